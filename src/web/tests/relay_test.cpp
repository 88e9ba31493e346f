#include "web/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "util/clock.hpp"

namespace kv::web {
namespace {

using namespace std::chrono_literals;

TEST(Relay, BacklogRule) {
    constexpr std::uint64_t M = kBacklogLimit;
    struct Case {
        std::uint64_t before, size;
        bool behind;
    } cases[] = {
        {0, 64 * 1024 * 1024, false},  // nothing waiting: any line passes
        {10, M - 10, false},           // exactly the limit passes
        {10, M - 9, true},
        {10, M + 1, false},  // over the limit by itself: passes
        {M + 1, 0, true},    // behind such a line, even an empty one ends it
        {M, 0, false},
        {1, 0, false},
        {kTooFarBehind, 5, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(too_far_behind(c.before, c.size), c.behind) << c.before << " + " << c.size;
}

TEST(Relay, StatisticsLine) {
    const Mono t0 = ManualClock().now();
    WebState state = WebState::build(std::nullopt, WebOptions{}, t0);
    RelayCounters idle(state, t0);
    idle.bytes_down = 16;  // the text pings of a period
    idle.worst_ping = 40ms + 999us;
    EXPECT_EQ(stats_line(1, idle, 0),
              "web: browser 1: 0 kB/s down, 0.0 frames/s sent, 0.0 replaced/s, 0.0 lines/s up, "
              "worst ping 40 ms; page: worst pong 0 ms, passes 0.0/s, slowest pass 0 ms, slowest "
              "parse 0 ms");

    RelayCounters busy(state, t0);
    busy.bytes_down = 6'250'000;  // 625 kB/s
    busy.frames_sent = 301;
    busy.lines_up = 5;
    busy.worst_pong = 1500ms;
    busy.page_passes = 599;
    busy.page_slowest_pass = 12.5;  // ties go to even
    busy.page_slowest_parse = 3.51;
    EXPECT_EQ(stats_line(17, busy, 42),
              "web: browser 17: 625 kB/s down, 30.1 frames/s sent, 4.2 replaced/s, 0.5 lines/s "
              "up, worst ping 0 ms; page: worst pong 1500 ms, passes 59.9/s, slowest pass 12 ms, "
              "slowest parse 4 ms");

    busy.reset_period();
    EXPECT_EQ(busy.bytes_down + busy.frames_sent + busy.lines_up + busy.page_passes, 0u);
    EXPECT_EQ(busy.worst_pong, Duration(0));
    EXPECT_EQ(busy.page_slowest_pass, 0.0);
}

struct Pipes {
    boost::asio::io_context io;
    std::shared_ptr<Notifier> relay = std::make_shared<Notifier>(io.get_executor());
    std::shared_ptr<Notifier> pump = std::make_shared<Notifier>(io.get_executor());
};

TEST(Relay, FrameSlotKeepsTheNewestAndCountsTheReplaced) {
    Pipes p;
    FrameSlot slot(p.relay);
    EXPECT_FALSE(slot.take());
    EXPECT_FALSE(slot.put(line_of("Frames(1)")));
    EXPECT_EQ(slot.put(line_of("Frames(2)")), line_of("Frames(1)")) << "handed back for reuse";
    EXPECT_EQ(slot.take(), line_of("Frames(2)"));
    EXPECT_EQ(slot.replaced.load(), 1u);
    EXPECT_FALSE(slot.take());
    slot.put(line_of("Frames(3)"));
    EXPECT_EQ(slot.replaced.load(), 1u);
}

TEST(Relay, FrameSlotKeepsOneSentBufferForThePump) {
    Pipes p;
    FrameSlot slot(p.relay);
    EXPECT_FALSE(slot.take_back());

    LineBytes sent = line_of("Frames(1)");
    const char* storage = sent.data();
    slot.give_back(std::move(sent));
    auto back = slot.take_back();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data(), storage) << "the same memory, not a copy";
    EXPECT_FALSE(slot.take_back()) << "taken once";

    slot.give_back(line_of("Frames(2)"));
    slot.give_back(line_of("Frames(3)"));
    EXPECT_EQ(slot.take_back(), line_of("Frames(3)")) << "one is kept, the later";

    LineBytes huge;
    huge.reserve(FrameSlot::kSpareBytes + 1);
    slot.give_back(std::move(huge));
    EXPECT_FALSE(slot.take_back()) << "a buffer over the cap is not kept";
}

TEST(Relay, EngineLinesInOrderBoundedAndClosedBehindTheLast) {
    Pipes p;
    EngineLines lines(p.relay, p.pump, 3);
    for (const char* l : {"a", "b", "c"}) {
        LineBytes line = line_of(l);
        ASSERT_EQ(lines.try_push(line), EngineLines::Push::pushed);
    }
    LineBytes d = line_of("d");
    EXPECT_EQ(lines.try_push(d), EngineLines::Push::full);
    EXPECT_EQ(text_of(d), "d") << "a refused line stays with the pump";
    lines.close_sender();
    LineBytes got;
    for (const char* want : {"a", "b", "c"}) {
        ASSERT_EQ(lines.try_take(got), EngineLines::Take::line);
        EXPECT_EQ(text_of(got), want);
    }
    EXPECT_EQ(lines.try_take(got), EngineLines::Take::closed);

    EngineLines gone(p.relay, p.pump, 3);
    EXPECT_EQ(gone.try_take(got), EngineLines::Take::empty);
    gone.close_receiver();
    LineBytes e = line_of("e");
    EXPECT_EQ(gone.try_push(e), EngineLines::Push::closed);
}

}  // namespace
}  // namespace kv::web
