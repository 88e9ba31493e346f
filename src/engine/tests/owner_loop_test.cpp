// The owner loop's messages and its shutdown sequence, on a real owner thread.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/owner.hpp"
#include "engine/tests/fixtures.hpp"
#include "engine/tests/shutdown_check.hpp"
#include "log/testing/log_capture.hpp"
#include "settings/engine.hpp"

namespace kv::engine::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(OwnerLoop, ACommandsChangesArePublishedWithItsOrigin) {
    OwnerFixture f;
    EXPECT_FALSE(owner::handle_message(f.state, command(2, 7, proto::cmd::SetDelay{4.0f})));
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].origin, std::optional<ClientId>(2));
    EXPECT_EQ(sent[0].line, 7u);
    EXPECT_EQ(std::get<proto::delta::Settings>(sent[0].delta).settings.delay_ms, 4.0f);
}

TEST(OwnerLoop, ANewSubscriberGetsTheChangesSoFarInItsStateAndOnlyLaterDeltas) {
    OwnerFixture f;
    owner::handle_message(f.state, command(1, 1, proto::cmd::SetDelay{4.0f}));
    f.state.run.status = "Waiting for Mic";  // changed by the owner, not yet published
    std::optional<Subscription> answer;
    owner::handle_message(
        f.state,
        owner_msg::Subscribe{
            SubscribeReply([&](std::optional<Subscription> s) { answer = std::move(s); }), 2});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->state.settings.delay_ms, 4.0f);
    EXPECT_EQ(answer->state.run.status, "Waiting for Mic");
    EXPECT_FALSE(answer->deltas.try_recv().ok());
    // The earlier client got the owner's change as a delta without origin.
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].origin, std::nullopt);
    EXPECT_EQ(std::get<proto::delta::Run>(sent[1].delta).run.status, "Waiting for Mic");
    owner::handle_message(f.state, command(1, 2, proto::cmd::SetDelay{5.0f}));
    EXPECT_TRUE(answer->deltas.try_recv().ok());
}

TEST(OwnerLoop, ADroppedSubscriptionAnswersNothing) {
    bool answered = false;
    bool got = true;
    {
        auto [tx, rx] = channel<OwnerMsg>();
        tx.send(owner_msg::Subscribe{SubscribeReply([&](std::optional<Subscription> s) {
                                         answered = true;
                                         got = s.has_value();
                                     }),
                                     std::nullopt});
    }
    EXPECT_TRUE(answered);
    EXPECT_FALSE(got);
}

TEST(OwnerLoop, ShutdownIsPublishedWithItsOrigin) {
    OwnerFixture f;
    EXPECT_TRUE(owner::handle_message(f.state, command(3, 5, proto::cmd::Shutdown{})));
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].delta, proto::Delta(proto::delta::Stopping{}));
    EXPECT_EQ(sent[0].origin, std::optional<ClientId>(3));
    EXPECT_EQ(sent[0].line, 5u);
}

TEST(OwnerLoop, ShutdownStopsTheRunWithoutChangingTheRunRecord) {
    OwnerFixture f(with_input());
    f.state.timing.flush_wait = 1ms;
    owner::start_run(f.state);
    owner::publish_changes(f.state, Origin{});
    f.sent();
    owner::shut_down(f.state, f.owner);
    EXPECT_TRUE(f.audio.analyzer()->stopped());
    EXPECT_FALSE(f.state.run_handle);
    EXPECT_TRUE(f.state.run.running);
    owner::publish_changes(f.state, Origin{});
    EXPECT_TRUE(f.sent().empty());
}

TEST(OwnerLoop, ShutdownOrderAgainstAStuckDiskThread) {
    shut_down_against_a_stuck_disk(50ms);
}

// Each reading of the time is a millisecond later: a queue that never runs dry still sees the
// tick come due.
class SteppingClock final : public Clock {
  public:
    Mono now() const override {
        std::lock_guard lock(mu_);
        return mono_ += 1ms;
    }
    Wall wall_now() const override { return ManualClock::default_wall_start(); }

  private:
    mutable std::mutex mu_;
    mutable Mono mono_ = Mono(24h);
};

TEST(OwnerLoop, TicksKeepComingWhileMessagesArrive) {
    OwnerFixture f(with_input(settings::View::Spl));
    SteppingClock clock;
    f.state.clock = &clock;
    f.state.timing.tick = 5ms;
    f.state.timing.flush_wait = 1ms;
    auto tx = f.state.owner_tx;
    for (std::uint32_t line = 1; line <= 200; ++line)
        tx.send(command(1, line, proto::cmd::SetDelay{1.0f * static_cast<float>(line % 2)}));
    tx.send(command(std::nullopt, 0, proto::cmd::Shutdown{}));
    owner::run(std::move(f.state), std::move(f.owner));
    // Every tick puts a frame; a loop that ticked only on a quiet channel would put none.
    (void)f.frames.take();
    EXPECT_GE(f.frames.seen_version(), 20u);
    EXPECT_EQ(f.audio.meter_starts(), 1);
}

}  // namespace
}  // namespace kv::engine::test
