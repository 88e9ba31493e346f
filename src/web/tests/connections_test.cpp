#include "web/connections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::web {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using Refusal = ConnectionLimits::Refusal;
using Slot = ConnectionLimits::Slot;

const auto kA = ip::make_address("10.0.0.1");
const auto kB = ip::make_address("10.0.0.2");
const auto kC = ip::make_address("10.0.0.3");

class Connections : public ::testing::Test {
  protected:
    std::shared_ptr<ConnectionLimits> make(ConnectionRules rules) {
        limits = std::make_shared<ConnectionLimits>(rules);
        return limits;
    }
    // A connection that waits for its head and notes its eviction under `name`.
    Slot waiting(const ip::address& peer, std::string name) {
        auto opened = limits->try_open(peer, clock.now());
        EXPECT_TRUE(std::holds_alternative<Slot>(opened)) << name;
        Slot slot = std::get<Slot>(std::move(opened));
        slot.await_request(clock.now(), [this, name] { evicted.push_back(name); });
        clock.advance(10ms);
        return slot;
    }
    std::optional<Refusal> refusal(const ip::address& peer) {
        auto opened = limits->try_open(peer, clock.now());
        if (auto* r = std::get_if<ConnectionLimits::Refused>(&opened)) return r->why;
        return std::nullopt;
    }

    ManualClock clock;
    std::shared_ptr<ConnectionLimits> limits;
    std::vector<std::string> evicted;
};

TEST_F(Connections, LimitsInAllAndPerAddress) {
    make({.max_total = 4, .max_per_peer = 2});
    auto a1 = limits->try_open(kA, clock.now());
    auto a2 = limits->try_open(kA, clock.now());
    EXPECT_EQ(refusal(kA), Refusal::full) << "two per address";
    auto b1 = limits->try_open(kB, clock.now());
    auto b2 = limits->try_open(kB, clock.now());
    EXPECT_EQ(refusal(kC), Refusal::full) << "four in all, none of them waiting for a head";
    a1 = ConnectionLimits::Refused{};  // the slot goes
    EXPECT_EQ(limits->open(), 3u);
    auto c1 = limits->try_open(kC, clock.now());
    EXPECT_TRUE(std::holds_alternative<Slot>(c1)) << "a closed connection frees its place";
    EXPECT_EQ(refusal(kA), Refusal::full) << "the total is full again";
}

// Eight addresses holding every place with heads that never come: a newcomer takes the place of
// the oldest waiting head of an address that waits with the most.
TEST_F(Connections, ANewcomerTakesTheOldestPlaceOfTheBusiestAddress) {
    make({.max_total = 6, .max_per_peer = 4});
    std::vector<Slot> held;
    held.push_back(waiting(kA, "a1"));
    held.push_back(waiting(kB, "b1"));
    held.push_back(waiting(kA, "a2"));
    held.push_back(waiting(kA, "a3"));
    held.push_back(waiting(kB, "b2"));
    held.push_back(waiting(kB, "b3"));
    // Same count: B does not win a place from A, nor A from B.
    EXPECT_EQ(refusal(kB), Refusal::full);
    EXPECT_TRUE(evicted.empty());

    Slot c = waiting(kC, "c1");
    EXPECT_EQ(evicted, std::vector<std::string>{"a1"}) << "the oldest of the first busiest";
    EXPECT_TRUE(held[0].evicted());
    EXPECT_FALSE(held[0].request_arrived()) << "an evicted connection ends";
    EXPECT_EQ(limits->open(), 6u);
    held[0] = Slot();  // the evicted connection ending frees nothing twice
    EXPECT_EQ(limits->open(), 6u);

    // A head that arrived keeps its place.
    for (std::size_t i = 1; i < held.size(); ++i)
        EXPECT_TRUE(held[i].request_arrived());
    EXPECT_TRUE(c.request_arrived());
    EXPECT_EQ(limits->waiting(), 0u);
    EXPECT_EQ(refusal(ip::make_address("10.0.0.4")), Refusal::full);
    EXPECT_EQ(evicted.size(), 1u);
}

TEST_F(Connections, ANewcomerHoldingAsManyAsTheBusiestWaits) {
    make({.max_total = 4, .max_per_peer = 4});
    auto a1 = waiting(kA, "a1");
    auto a2 = waiting(kA, "a2");
    auto b1 = waiting(kB, "b1");
    auto b2 = waiting(kB, "b2");
    ASSERT_TRUE(b1.request_arrived());
    ASSERT_TRUE(b2.request_arrived());
    // B holds two served connections and A two waiting heads: not more than B's.
    EXPECT_EQ(refusal(kB), Refusal::full);
    // C holds none: it takes one of A's.
    auto c1 = waiting(kC, "c1");
    EXPECT_EQ(evicted, std::vector<std::string>{"a1"});
    // C holds one, A one waiting: alike.
    EXPECT_EQ(refusal(kC), Refusal::full);
    EXPECT_EQ(evicted.size(), 1u);
}

TEST_F(Connections, AnAddressWithManySlowHeadsWaits) {
    make({.max_total = 64,
          .max_per_peer = 16,
          .slow_heads_to_wait = 3,
          .slow_head_memory = 30s,
          .slow_peer_wait = 20s});
    auto cut = [&](const ip::address& peer) {
        auto slot = waiting(peer, "slow");
        slot.request_too_slow(clock.now());
    };
    // Two within the memory, the third after it: counted afresh.
    cut(kA);
    cut(kA);
    clock.advance(31s);
    cut(kA);
    EXPECT_EQ(refusal(kA), std::nullopt);
    cut(kA);
    cut(kA);
    const auto third = clock.now();  // when the third was cut
    EXPECT_EQ(refusal(kA), Refusal::waits) << "three within the memory";
    const auto opened = limits->try_open(kA, clock.now());
    ASSERT_TRUE(std::holds_alternative<ConnectionLimits::Refused>(opened));
    EXPECT_EQ(std::get<ConnectionLimits::Refused>(opened).waits_until, third + 20s)
        << "the wait runs from the third";
    EXPECT_EQ(refusal(kB), std::nullopt) << "another address is let in";
    clock.advance(19s);
    EXPECT_EQ(refusal(kA), Refusal::waits);
    clock.advance(1s);
    EXPECT_EQ(refusal(kA), std::nullopt) << "let in again after the wait";
    cut(kA);
    cut(kA);
    EXPECT_EQ(refusal(kA), std::nullopt) << "the count started afresh";

    // Heads that arrived count nothing, nor do connections between requests that lose their
    // places; a first head still awaited when its place goes counts as a slow one.
    make({.max_total = 2,
          .max_per_peer = 16,
          .slow_heads_to_wait = 2,
          .slow_head_memory = 30s,
          .slow_peer_wait = 20s});
    {
        auto served = waiting(kA, "a served");
        ASSERT_TRUE(served.request_arrived());
        served.await_request(clock.now(), [] {});
        auto b1 = waiting(kB, "b1");
        auto c1 = waiting(kC, "c1");
        EXPECT_TRUE(served.evicted());
    }
    {
        auto a1 = waiting(kA, "a1");
        auto a2 = waiting(kA, "a2");
        auto b1 = waiting(kB, "b1");
        EXPECT_TRUE(a1.evicted());
        auto c1 = waiting(kC, "c1");
        EXPECT_TRUE(a2.evicted());
    }
    EXPECT_EQ(refusal(kA), Refusal::waits) << "two given up unserved";
    EXPECT_EQ(refusal(kB), std::nullopt);

    make({.max_total = 64,
          .max_per_peer = 16,
          .slow_heads_to_wait = 3,
          .slow_head_memory = 30s,
          .slow_peer_wait = 20s});
    for (int i = 0; i < 5; ++i) {
        auto slot = waiting(kB, "fine");
        ASSERT_TRUE(slot.request_arrived());
        slot.request_too_slow(clock.now());
    }
    EXPECT_EQ(refusal(kB), std::nullopt);
}

}  // namespace
}  // namespace kv::web
