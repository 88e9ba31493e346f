// Long runs on two clocks, on the fake world stepped faster than real time. The streams' counts
// part by |drift| × rate samples a second; the pairing once kept both histories on the same
// count and, when the faster one's surplus passed the pairing window (after 22:45 at 1000 ppm,
// 1.9 h at 200 ppm), took the drift for a stream that stood still and paired the streams again
// newest to newest: the follower's drift then pointed a window off, the accumulation froze or
// jumped, the live curve was noise and the lock followed a meaningless arrival. Before that, once
// the arrival had drifted half a second along the histories (42 min at 200 ppm) the lock checks
// no longer saw it, and a jump was never followed. A run must go on measuring the room, and
// following its jumps, for as long as it lasts.
//
// Built twice: the run lengths that cross the old failure point cheaply, and with
// KV_LONG_RUNS_FULL the full lengths (8 h at ±200 ppm, 1 h at ±1000 ppm).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "analyzer/tests/loop_rig.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;

struct LongRun {
    double ppm;
    double minutes;
    // When the input jumps by 150 frames, which the lock must follow; never when 0.
    double jump_at = 0.0;
};

std::string name_of(const testing::TestParamInfo<LongRun>& info) {
    const auto ppm = static_cast<long>(std::lround(info.param.ppm));
    const auto minutes = static_cast<long>(std::lround(info.param.minutes));
    return (ppm < 0 ? "minus" : "plus") + std::to_string(std::labs(ppm)) + "ppm_" +
           std::to_string(minutes) + "min";
}

void PrintTo(const LongRun& c, std::ostream* os) {
    *os << c.ppm << " ppm for " << c.minutes << " min";
    if (c.jump_at > 0.0) *os << ", a jump at " << c.jump_at << " min";
}

class LongRunUnderDrift : public testing::TestWithParam<LongRun> {};

TEST_P(LongRunUnderDrift, StaysPairedAndKeepsMeasuringTheRoom) {
    const LongRun c = GetParam();
    const std::uint32_t rate = 48000;
    const double delay = 2000.0;
    test::LoopRig rig(rate, c.ppm, delay, 100ms);
    test::LogCapture log("Karvelt::engine::analyzer");
    ASSERT_TRUE(rig.start(delay));
    test::CurveGap accumulated;
    test::CurveGap live;
    std::size_t lines_seen = 0;
    // The log, read once a minute: a re-pairing is there.
    const auto read_log = [&] {
        const std::vector<std::string> texts = log.texts();
        for (; lines_seen < texts.size(); ++lines_seen) {
            if (texts[lines_seen].find("stood still") != std::string::npos)
                ADD_FAILURE() << "by " << rig.seconds() << " s: " << texts[lines_seen];
        }
    };
    // 150 frames, 3.1 ms; the status gives the step the lock check saw, a sample or two more
    // under the drift.
    const std::int64_t jump = 150;
    const std::string moved = "Lock moved +3.";
    std::optional<double> jumped_at;
    std::optional<double> followed_at;
    // The worst of each hour, for the record.
    std::vector<test::CurveGap> hours;
    // How far the delay shown stands from the path's: it stays put while the arrival drifts
    // (before, it drifted with it: 720 ms more than the path after an hour at +200 ppm, and 0
    // from 42 s on at -1000 ppm).
    double worst_shown = 0.0;
    std::size_t passes = 0;
    while (rig.seconds() < c.minutes * 60.0) {
        if (c.jump_at > 0.0 && !jumped_at && rig.seconds() >= c.jump_at * 60.0) {
            rig.world.jump("pulse:in", jump);
            jumped_at = rig.seconds();
        }
        ASSERT_TRUE(rig.step());
        if (++passes % 600 == 0) read_log();
        if (rig.seconds() < 60.0) continue;
        const project::Snapshot snap = rig.latest();
        if (jumped_at && !followed_at && snap.status.starts_with(moved))
            followed_at = rig.seconds();
        if (!jumped_at || followed_at) {
            const double path = rig.path(followed_at ? static_cast<double>(jump) : 0.0);
            worst_shown =
                std::max(worst_shown, std::fabs(static_cast<double>(snap.delay_samples) - path));
        }
        const auto a = rig.miss(snap, 0.0);
        ASSERT_TRUE(a) << "accumulating at " << rig.seconds() << " s";
        accumulated.widen(*a);
        const auto hour = static_cast<std::size_t>(rig.seconds() / 3600.0);
        if (hours.size() <= hour) hours.resize(hour + 1);
        hours[hour].widen(*a);
        // The layers' own averages: a second of frames, so noisier, but on the room; they start
        // again once the lock follows a jump.
        if (jumped_at && (!followed_at || rig.seconds() < *followed_at + 5.0)) continue;
        project::Snapshot now = snap;
        now.accumulated = snap.points;
        const auto l = rig.miss(now, 0.0);
        ASSERT_TRUE(l) << "at " << rig.seconds() << " s";
        live.widen(*l);
    }
    read_log();
    for (std::size_t h = 0; h < hours.size(); ++h)
        std::printf("hour %zu: accumulated %.3f dB %.2f deg\n", h, hours[h].db, hours[h].deg);
    std::printf("accumulated %.3f dB %.2f deg, live %.3f dB %.2f deg, shown %.2f samples off\n",
                accumulated.db, accumulated.deg, live.db, live.deg, worst_shown);
    EXPECT_LE(accumulated.db, 0.2);
    EXPECT_LE(accumulated.deg, 2.0);
    EXPECT_LE(live.db, 0.5);
    EXPECT_LE(live.deg, 5.0);
    EXPECT_LE(worst_shown, 1.0);
    if (jumped_at) {
        ASSERT_TRUE(followed_at) << "a jump at " << *jumped_at << " s: " << rig.latest().status;
        EXPECT_LE(*followed_at - *jumped_at, 10.0);
    }
}

#ifdef KV_LONG_RUNS_FULL
INSTANTIATE_TEST_SUITE_P(Full, LongRunUnderDrift,
                         testing::Values(LongRun{200.0, 480.0, 470.0}, LongRun{-200.0, 480.0},
                                         LongRun{1000.0, 60.0}, LongRun{-1000.0, 60.0}),
                         name_of);
#else
// Past the point where 1000 ppm used to pair the streams again (22:45).
INSTANTIATE_TEST_SUITE_P(PastTheWindow, LongRunUnderDrift,
                         testing::Values(LongRun{1000.0, 24.0}, LongRun{-1000.0, 24.0}), name_of);
#endif

}  // namespace
}  // namespace kv::analyzer
