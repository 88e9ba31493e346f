// Stop and Start while the clocks drift: the delay a run shows, and the engine keeps and starts
// the next run at, is the path's delay, so the next run starts on the arrival. Before, the shown
// delay was the arrival counted in both streams' samples since the run began, which grows by the
// drift every second: after 2 minutes at +200 ppm the next run started 1152 samples off, with
// "Arrival is -24.0 ms from the delay" until Find and the response 180 degrees off; 10 minutes at
// +20 ppm left it 575 samples off.
//
// Built twice: 2 minutes at ±200 ppm, and with KV_LONG_RUNS_FULL 10 minutes at ±20 ppm too.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

#include "analyzer/tests/loop_rig.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;

struct Session {
    double ppm;
    double secs;  // the first run's length
};

void PrintTo(const Session& s, std::ostream* os) {
    *os << s.ppm << " ppm, stopped after " << s.secs << " s";
}

std::string name_of(const testing::TestParamInfo<Session>& info) {
    const auto ppm = static_cast<long>(std::lround(info.param.ppm));
    return (ppm < 0 ? "minus" : "plus") + std::to_string(std::labs(ppm)) + "ppm_" +
           std::to_string(static_cast<long>(info.param.secs)) + "s";
}

class StopStartUnderDrift : public testing::TestWithParam<Session> {};

TEST_P(StopStartUnderDrift, TheNextRunStartsOnTheArrival) {
    const Session c = GetParam();
    // Pink noise through the peak, room noise 20 dB under it; the first run starts at the path's
    // whole samples, as a user sets a found delay.
    test::LoopRig rig(48000, c.ppm, 2000.37, 100ms, 0.01f);
    ASSERT_TRUE(rig.start(2000.0));
    double worst_shown = 0.0;
    while (rig.seconds() < c.secs) {
        ASSERT_TRUE(rig.step());
        if (rig.seconds() < 2.0) continue;
        worst_shown = std::max(
            worst_shown, std::fabs(static_cast<double>(rig.latest().delay_samples) - rig.path()));
    }
    const double first_path = rig.path();
    const project::Snapshot last = rig.stop();
    const double kept = test::LoopRig::kept_delay(last);
    EXPECT_NEAR(kept, first_path, 1.0) << "the delay the engine keeps";

    const double restarted = rig.seconds();
    ASSERT_TRUE(rig.start(kept));
    double worst_read = 0.0;
    double worst_next_shown = 0.0;
    while (rig.seconds() < restarted + 30.0) {
        ASSERT_TRUE(rig.step());
        const project::Snapshot snap = rig.latest();
        EXPECT_FALSE(snap.status.starts_with("Arrival is"))
            << snap.status << " at " << rig.seconds() - restarted << " s";
        if (rig.seconds() < restarted + 2.0) continue;
        worst_read =
            std::max(worst_read,
                     std::fabs(rig.view.read_at - rig.arrival(static_cast<double>(rig.view.fed))));
        worst_next_shown = std::max(
            worst_next_shown, std::fabs(static_cast<double>(snap.delay_samples) - rig.path()));
    }
    std::printf(
        "shown %.2f samples off the path; kept %.0f for a path of %.2f; the next run "
        "read %.4f off the arrival, shown %.2f off the path\n",
        worst_shown, kept, first_path, worst_read, worst_next_shown);
    EXPECT_LE(worst_shown, 1.0);
    EXPECT_LE(worst_read, 1.0);
    EXPECT_LE(worst_next_shown, 1.0);
}

#ifdef KV_LONG_RUNS_FULL
INSTANTIATE_TEST_SUITE_P(Full, StopStartUnderDrift,
                         testing::Values(Session{200.0, 120.0}, Session{-200.0, 120.0},
                                         Session{20.0, 600.0}, Session{-20.0, 600.0}),
                         name_of);
#else
INSTANTIATE_TEST_SUITE_P(AfterTwoMinutes, StopStartUnderDrift,
                         testing::Values(Session{200.0, 120.0}, Session{-200.0, 120.0}), name_of);
#endif

}  // namespace
}  // namespace kv::analyzer
