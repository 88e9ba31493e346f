// A microphone carried during a run (along a row, a couple of metres in half a minute), on the
// fake world's loop with room noise 20 dB under the signal, on one clock and under drift. The
// path moves smoothly; before, that was rightly not taken for drift but not followed either: the
// shown delay stayed where it was (6.4 samples off after 6 over 30 s), the live curve turned
// 180 degrees at 16 kHz, and the accumulation added nothing for the whole move while the status
// went on counting it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "analyzer/tests/loop_rig.hpp"
#include "util/number_text.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;

// 20 dB under the generator's -20 dBFS as the microphone hears it (-21.7 dB).
constexpr float kRoomNoise = 0.007f;
constexpr double kMoveFrom = 20.0;
constexpr double kMoveSecs = 30.0;
constexpr double kRunSecs = 60.0;

struct Move {
    double ppm;
    double per_sec;  // samples a second the path grows by (shrinks when negative)
};

void PrintTo(const Move& m, std::ostream* os) {
    *os << m.ppm << " ppm, " << m.per_sec << " samples a second";
}

struct MovedMicrophone : ::testing::TestWithParam<Move> {};

// The path is followed: the shown delay within a sample of the path's and the live curve on
// what was measured before the move (within 2 degrees, 100 Hz to 16 kHz) from 2 s after the move
// starts to its end, and from 5 s after it stopped (the frames read while the stop was not seen
// yet leave the 3 s average); neither the named drift nor the accumulated curve moves; and
// whenever the accumulation adds nothing the status says so and its time stands. The curve
// measured before the move is the judge: under drift the run's own curves stand up to 2 degrees
// off the path at 16 kHz with room noise this loud, moved or not.
TEST_P(MovedMicrophone, IsFollowedWithoutNamingDrift) {
    const Move c = GetParam();
    test::LoopRig rig(48000, c.ppm, 2000.37, 0ns, kRoomNoise);
    ASSERT_TRUE(rig.start(2000.0, 3.0f));
    while (rig.seconds() < kMoveFrom)
        ASSERT_TRUE(rig.step());
    const project::Snapshot before = rig.latest();
    ASSERT_FALSE(before.accumulated.empty());
    rig.move_path(c.per_sec * kMoveSecs, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::duration<double>(kMoveSecs)));

    test::CurveGap live;        // from 2 s after the move starts to its end
    test::CurveGap live_after;  // from 5 s after it ends
    test::CurveGap kept;        // the accumulated curve, all along
    double delay_off = 0.0;
    std::optional<std::string> wrong_status;
    // When the accumulated curve last changed, and the pauses the status showed.
    double changed_at = rig.seconds();
    double said_at = 0.0;
    std::vector<tf::Point> last_accumulated = before.accumulated;
    double paused = 0.0;
    int shown = 0;
    int pauses = 0;
    std::optional<int> timer;
    while (rig.seconds() < kRunSecs) {
        ASSERT_TRUE(rig.step());
        const project::Snapshot snap = rig.latest();
        const double t = rig.seconds();
        const double end = kMoveFrom + kMoveSecs;
        if (t > kMoveFrom + 2.0) {
            delay_off = std::max(delay_off, std::fabs(static_cast<double>(snap.delay_samples) -
                                                      rig.path(rig.moved())));
        }
        const auto now_live = test::curve_gap(snap.points, before.accumulated);
        ASSERT_TRUE(now_live) << "at " << t << " s";
        test::CurveGap& judged = t < end ? live : live_after;
        if ((t > kMoveFrom + 2.0 && t < end) || t > end + 5.0) judged.widen(*now_live);
        const auto now_kept = test::curve_gap(snap.accumulated, before.accumulated);
        ASSERT_TRUE(now_kept) << "the accumulated curve is gone at " << t << " s";
        kept.widen(*now_kept);

        // No drift named on one clock; the clocks' own under drift.
        if (snap.status.starts_with("Clocks drift ")) {
            const double named = std::stod(snap.status.substr(13));
            if (std::fabs(named - c.ppm) > 1.0) wrong_status = snap.status;
        }
        if (snap.accumulated != last_accumulated) {
            last_accumulated = snap.accumulated;
            changed_at = t;
        }
        const auto pausing = test::paused_for(snap.status);
        if (pausing) {
            if (shown == 0) ++pauses;
            shown = std::max(shown, *pausing);
        } else if (shown != 0) {
            paused += shown;
            shown = 0;
        }
        // Nothing added for a second and more is said, or the averages fill again (the curve
        // shows what was added a frame of the longest layer later).
        if (pausing || snap.status.starts_with("Averaging")) said_at = t;
        if (t - changed_at > 1.2 && t - said_at > 0.5) {
            wrong_status = num::fixed(static_cast<float>(t), 2) + " s: nothing added since " +
                           num::fixed(static_cast<float>(changed_at), 2) + " s, status " +
                           snap.status;
        }
        if (const auto a = test::accumulating_for(snap.status)) timer = a;
        if (wrong_status) break;
    }
    std::printf(
        "delay %.2f samples off; live %.3f dB %.2f deg, after %.3f dB %.2f deg; "
        "accumulated %.3f dB %.2f deg\n",
        delay_off, live.db, live.deg, live_after.db, live_after.deg, kept.db, kept.deg);
    EXPECT_FALSE(wrong_status) << *wrong_status;
    EXPECT_LE(delay_off, 1.0);
    EXPECT_LE(live.deg, 2.0);
    EXPECT_LE(live.db, 0.2);
    EXPECT_LE(live_after.deg, 2.0);
    EXPECT_LE(kept.deg, 2.0);
    EXPECT_LE(kept.db, 0.2);
    if (c.ppm == 0.0) {
        // The timer stood while the accumulation paused (each pause a second more at most).
        ASSERT_TRUE(timer) << rig.latest().status;
        EXPECT_LE(*timer, kRunSecs - paused + 1.0);
        EXPECT_GE(*timer, kRunSecs - paused - static_cast<double>(pauses) - 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, MovedMicrophone,
                         ::testing::Values(Move{0.0, 0.1}, Move{0.0, 0.2}, Move{0.0, 1.0},
                                           Move{0.0, -1.0}, Move{100.0, 0.1}, Move{100.0, 1.0},
                                           Move{-100.0, 0.1}, Move{-100.0, 1.0}));

}  // namespace
}  // namespace kv::analyzer
