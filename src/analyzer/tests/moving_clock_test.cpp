// A clock whose rate moves while the run goes on, as a converter's crystal warming up does, or as
// a rate that steps by a hundredth of a ppm now and then: the follower follows the rate of each
// moment. Before, its rate was the slope pooled over every stretch since the run began: warming
// up from +20 to +45 ppm over 10 minutes it named +23.3 at the end, read the microphone up to 5.7
// samples behind, took the accumulation back 78 times and left it 92 degrees off at 8-16 kHz;
// +20 to +21 left the read 3.1 samples off, and a step of 0.014 ppm after 47 minutes half a
// sample off for hours.
//
// Built twice: the ten-minute warm-ups, and with KV_LONG_RUNS_FULL the half-hour one and an
// 8-hour run whose rate steps.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "analyzer/tests/loop_rig.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;
using test::named_ppm;

// The clock's rate moves to `to` ppm from `at` seconds on, evenly over `over` seconds (at once
// when 0).
struct Move {
    double at;
    double to;
    double over;
};

struct MovingClock {
    const char* name;
    double from;  // ppm at the start
    std::vector<Move> moves;
    double secs;  // the run's length
};

void PrintTo(const MovingClock& c, std::ostream* os) {
    *os << c.name;
}

std::string name_of(const testing::TestParamInfo<MovingClock>& info) {
    return info.param.name;
}

class RateThatMoves : public testing::TestWithParam<MovingClock> {};

TEST_P(RateThatMoves, IsFollowedAsItMoves) {
    const MovingClock c = GetParam();
    // Pink noise through the peak, room noise 20 dB under it, the delay set to the path's whole
    // samples as a user sets a found one.
    test::LoopRig rig(48000, c.from, 2000.37, 100ms, 0.01f);
    ASSERT_TRUE(rig.start(2000.0));
    std::size_t next_move = 0;
    double worst_read = 0.0;
    double worst_ppm = 0.0;
    std::size_t named = 0;
    test::CurveGap accumulated;
    while (rig.seconds() < c.secs) {
        if (next_move < c.moves.size() && rig.seconds() >= c.moves[next_move].at) {
            const Move& m = c.moves[next_move++];
            rig.bend(m.to, std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::duration<double>(m.over)));
        }
        ASSERT_TRUE(rig.step());
        const double t = rig.seconds();
        if (t < 2.0) continue;
        worst_read =
            std::max(worst_read,
                     std::fabs(rig.view.read_at - rig.arrival(static_cast<double>(rig.view.fed))));
        const project::Snapshot snap = rig.latest();
        if (const auto ppm = named_ppm(snap.status)) {
            worst_ppm = std::max(worst_ppm, std::fabs(*ppm - rig.ppm_at(t)));
            ++named;
        }
        if (t < 10.0) continue;
        const auto a = rig.miss(snap, 0.0);
        ASSERT_TRUE(a) << "accumulating at " << t << " s";
        accumulated.widen(*a);
    }
    std::size_t take_backs = 0;
    for (const std::string& line : rig.log.texts()) {
        if (line.find("accumulation taken back") != std::string::npos) ++take_backs;
    }
    std::printf(
        "read %.4f samples off, named %.2f ppm off, accumulated %.3f dB %.2f deg, "
        "%zu take-backs\n",
        worst_read, worst_ppm, accumulated.db, accumulated.deg, take_backs);
    EXPECT_LE(worst_read, 0.2);
    EXPECT_GT(named, 0u) << "the drift never named";
    EXPECT_TRUE(named_ppm(rig.latest().status)) << rig.latest().status;
    EXPECT_LE(worst_ppm, 1.0);
    EXPECT_LE(accumulated.db, 0.2);
    EXPECT_LE(accumulated.deg, 2.0);
    EXPECT_EQ(take_backs, 0u);
}

#ifdef KV_LONG_RUNS_FULL
// Steps of a hundredth to a tenth of a ppm over 8 hours, the first at 47 minutes.
INSTANTIATE_TEST_SUITE_P(Full, RateThatMoves,
                         testing::Values(MovingClock{"warm_up_20_to_45_ppm_in_30_min",
                                                     20.0,
                                                     {{10.0, 45.0, 1800.0}},
                                                     1900.0},
                                         MovingClock{"steps_over_8_h",
                                                     20.0,
                                                     {{2820.0, 20.014, 0.0},
                                                      {7200.0, 20.114, 0.0},
                                                      {12600.0, 20.064, 0.0},
                                                      {18000.0, 20.074, 0.0},
                                                      {23400.0, 19.974, 0.0}},
                                                     28800.0}),
                         name_of);
#else
INSTANTIATE_TEST_SUITE_P(
    WarmingUp, RateThatMoves,
    testing::Values(
        MovingClock{"warm_up_20_to_45_ppm_in_10_min", 20.0, {{10.0, 45.0, 600.0}}, 700.0},
        MovingClock{"warm_up_20_to_21_ppm_in_10_min", 20.0, {{10.0, 21.0, 600.0}}, 700.0}),
    name_of);
#endif

}  // namespace
}  // namespace kv::analyzer
