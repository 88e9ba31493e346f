// A jump of the arrival that the lock follows (a lost buffer, a microphone moved without a new
// Find) leaves the long-term sums as they were: the layers start again at the new lock, but
// their young averages wait until they are full before they add to the sums. Before, the first
// pass after the follow put each layer's young average in place of its sums: the accumulated
// curve read at the floor, then showed a few seconds of data, while the status went on counting
// the whole accumulation.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "analyzer/tests/loop_rig.hpp"
#include "util/number_text.hpp"

namespace kv::analyzer {
namespace {

TEST(FollowedJump, KeepsTheAccumulatedResponse) {
    struct Case {
        const char* name;
        double delay;
        std::int64_t step;  // the arrival moves this many samples at every pass
        int passes;         // for this many passes
    };
    const std::uint32_t rate = 48000;
    const Case cases[] = {
        {"a buffer lost", 300.0, 150, 1},
        {"a buffer played twice", 7000.0, -6000, 1},
        // 196 samples, 1.4 m, in two seconds.
        {"a walk away from the speaker", 300.0, 2, 98},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopRig rig(rate, 0.0, c.delay);
        ASSERT_TRUE(rig.start(c.delay, 3.0f));
        while (rig.seconds() < 60.0)
            ASSERT_TRUE(rig.step(50));
        const project::Snapshot before = rig.latest();
        const auto truth = rig.miss(before, 0.0);
        ASSERT_TRUE(truth);
        ASSERT_LE(truth->deg, 1.0) << "a minute of the room before the jump";
        const double t0 = rig.seconds();

        const double moved_by = static_cast<double>(c.step * c.passes);
        const std::string moved =
            "Lock moved " + num::fixed_signed(static_cast<float>(moved_by / rate * 1000.0), 1) +
            " ms, followed";
        std::optional<double> followed_at;
        test::CurveGap worst;
        std::optional<std::string> last_status;
        double paused = 0.0;  // seconds the status said the accumulation paused
        int shown = 0;
        int pauses = 0;
        bool pausing = false;
        for (int pass = 0; rig.seconds() < t0 + 25.0; ++pass) {
            if (pass < c.passes) rig.world.jump("pulse:in", c.step);
            ASSERT_TRUE(rig.step());
            const project::Snapshot now = rig.latest();
            if (!followed_at && now.status == moved) followed_at = rig.seconds();
            const auto gap = test::curve_gap(now.accumulated, before.accumulated);
            if (!gap) {
                ADD_FAILURE() << "the accumulated curve is gone at " << rig.seconds() << " s";
                break;
            }
            worst.widen(*gap);
            if (const auto p = test::paused_for(now.status)) {
                if (!pausing) ++pauses;
                pausing = true;
                shown = *p;
            } else if (pausing) {
                paused += shown;
                pausing = false;
            }
            if (const auto t = test::accumulating_for(now.status)) {
                // The time of the whole accumulation, which began with the run: it holds while
                // the accumulation adds nothing (the status says so from a second on, in whole
                // seconds, so each pause, and one not shown yet, may hold it a second more), and
                // never starts again.
                EXPECT_LE(*t, rig.seconds() - paused + 1.0) << now.status;
                EXPECT_GE(*t, rig.seconds() - paused - static_cast<double>(pauses + 1) - 1.0)
                    << now.status;
                last_status = now.status;
            }
        }
        ASSERT_TRUE(followed_at) << rig.latest().status;
        EXPECT_EQ(rig.latest().delay_samples, static_cast<std::uint64_t>(c.delay + moved_by));
        EXPECT_TRUE(last_status) << "the status counts the accumulation again after the jump";
        EXPECT_LE(worst.db, 0.05);
        EXPECT_LE(worst.deg, 0.5);
    }
}

}  // namespace
}  // namespace kv::analyzer
