#include "web/token_bucket.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "util/clock.hpp"
#include "web/state.hpp"

namespace kv::web {
namespace {

using namespace std::chrono_literals;

const Mono t0 = ManualClock().now();

TEST(TokenBucket, NewBucketIsFullAndRefusesWhenEmpty) {
    TokenBucket b(16, 5, t0);
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(b.take(t0, 1)) << "take " << i;
    EXPECT_FALSE(b.take(t0, 1));
}

TEST(TokenBucket, RefillsAtItsRate) {
    TokenBucket b(16, 5, t0);
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(b.take(t0, 1));
    EXPECT_FALSE(b.take(t0 + 199ms, 1));
    EXPECT_TRUE(b.take(t0 + 200ms, 1));
    EXPECT_FALSE(b.take(t0 + 200ms, 1));
}

TEST(TokenBucket, NeverHoldsMoreThanItsCapacity) {
    TokenBucket b(16, 5, t0);
    EXPECT_FALSE(b.take(t0 + 1000s, 17));
    EXPECT_DOUBLE_EQ(b.tokens, 16.0);
    EXPECT_TRUE(b.take(t0 + 1000s, 16));
}

TEST(TokenBucket, EarlierInstantAddsNothingAndKeepsLast) {
    TokenBucket b(4, 1, t0 + 10s);
    ASSERT_TRUE(b.take(t0 + 10s, 4));
    EXPECT_FALSE(b.take(t0 + 5s, 1));
    EXPECT_EQ(b.last, t0 + 10s);
    EXPECT_DOUBLE_EQ(b.tokens, 0.0);
}

TEST(TokenBucket, FailedTakeKeepsTheRefill) {
    TokenBucket b(2, 0.5, t0);
    b.tokens = 0.4;
    EXPECT_FALSE(b.take(t0 + 1s, 1));
    EXPECT_NEAR(b.tokens, 0.9, 1e-12);
    EXPECT_TRUE(b.take(t0 + 1300ms, 1));
    EXPECT_NEAR(b.tokens, 0.05, 1e-12);
}

TEST(TokenBucket, CommandBucketStartsWithItsBurst) {
    WebState state = WebState::build(std::nullopt, WebOptions{}, t0);
    TokenBucket b(state.command_burst, state.command_rate, t0);
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(b.take(t0, 1));
    EXPECT_FALSE(b.take(t0, 1));
    EXPECT_TRUE(b.take(t0 + 1ms, 1));
}

TEST(TokenBucket, ReserveRunsIntoDebtAndTellsTheWait) {
    TokenBucket b(1, 0.5, t0);
    EXPECT_DOUBLE_EQ(b.reserve(t0), 0.0);
    EXPECT_DOUBLE_EQ(b.reserve(t0), 2.0);  // the next token is 2 s away
    EXPECT_DOUBLE_EQ(b.reserve(t0), 4.0);  // and the one after it 4 s
    b.give_back();
    b.give_back();
    EXPECT_DOUBLE_EQ(b.reserve(t0 + 1s), 1.0);  // 0.5 refilled, one taken: -0.5 left
}

TEST(TokenBucket, GiveBackNeverExceedsCapacity) {
    TokenBucket b(1, 0.5, t0);
    b.give_back();
    EXPECT_DOUBLE_EQ(b.tokens, 1.0);
}

TEST(WebState, CopiesShareTheirBuckets) {
    WebState a = WebState::build(std::nullopt, WebOptions{}, t0);
    WebState b = a;
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(a.connect_rate->take(t0, 1));
    EXPECT_FALSE(b.connect_rate->take(t0, 1));
    auto permit = b.remotes->try_take();
    EXPECT_EQ(a.remotes->available(), 7u);
}

TEST(WebState, BuiltWithTheRemotesLimits) {
    WebState s = WebState::build(std::nullopt, WebOptions{}, t0);
    struct Case {
        const char* name;
        TokenBucket bucket;
        double capacity, rate;
    } cases[] = {
        {"command_pace", s.command_pace->peek(), 100, 20},
        {"import_pace", s.import_pace->peek(), 1, 0.5},
        {"start_pace", s.start_pace->peek(), 4, 4},
        {"connect_rate", s.connect_rate->peek(), 16, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.bucket.capacity, c.capacity) << c.name;
        EXPECT_EQ(c.bucket.rate, c.rate) << c.name;
        EXPECT_EQ(c.bucket.tokens, c.capacity) << c.name << " starts full";
    }
    EXPECT_EQ(s.remotes->available(), 8u);
    EXPECT_EQ(s.file_reads->available(), 16u);
    EXPECT_EQ(s.engine_addr.port(), 27430);
    EXPECT_FALSE(s.last_settings->peek());
}

}  // namespace
}  // namespace kv::web
