// A jump of the buffers while a sweep plays on clocks that do not drift (the reference internal,
// so the run must tell drift itself), inside the sweep's first period: pairs of passes a period
// apart read such a jump as a steady rate, which would be named as the clocks' drift. The narrow
// frames' own walk steps once where a rate grows steadily, so the rate is never named; nor is
// the pairs' scatter over three periods of a 30 s sweep.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "analyzer/tests/loop_rig.hpp"
#include "util/number_text.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;
using test::named_ppm;

using test::kPath;
using test::kRoomNoise;
using test::kSet;

TEST(SweepJumpOnSteadyClocks, IsNeverNamedDrift) {
    struct Case {
        float secs;
        std::int64_t jump;
        double at;  // seconds into the run
    };
    const Case cases[] = {
        {4.0f, 20, 2.0},
        {4.0f, 40, 3.0},
        {4.0f, 63, 5.0},
        {4.0f, -40, 6.5},
        {4.0f, -20, 2.5},
        {4.0f, 63, 8.0},
        {10.0f, 20, 3.0},
        {10.0f, 40, 6.0},
        {10.0f, 63, 8.0},
        {10.0f, -63, 12.0},
        {10.0f, -40, 2.0},
        {10.0f, -20, 7.0},
        // A 30 s sweep's pairs span 30 s: nothing jumps, or a jump in its first period (under
        // 100 Hz up to 7 s, where its frames place nothing).
        {30.0f, 0, 0.0},
        {30.0f, 40, 20.0},
        {30.0f, 63, 4.0},
        {30.0f, -20, 8.0},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(static_cast<int>(c.secs)) + " s sweep, jump " +
                                 std::to_string(c.jump) + " at " +
                                 num::fixed(static_cast<float>(c.at), 1) + " s";
        SCOPED_TRACE(name);
        test::LoopRig rig(48000, 0.0, kPath, 100ms, kRoomNoise);
        rig.signal = tf::Signal::Sweep;
        rig.sweep_secs = c.secs;
        ASSERT_TRUE(rig.start(kSet, 3.0f));
        bool jumped = false;
        std::optional<std::string> named;
        const double length = 3.0 * c.secs + 15.0;
        while (rig.seconds() < length) {
            if (!jumped && rig.seconds() >= c.at) {
                rig.world.jump("pulse:in", c.jump);
                jumped = true;
            }
            ASSERT_TRUE(rig.step());
            const project::Snapshot snap = rig.latest();
            if (!named && (named_ppm(snap.status) || rig.view.following))
                named = num::fixed(static_cast<float>(rig.seconds()), 1) + " s: " + snap.status;
        }
        const project::Snapshot last = rig.latest();
        std::printf("%s: %s, delay %llu (path %.2f)\n", name.c_str(),
                    named ? named->c_str() : "never named",
                    static_cast<unsigned long long>(last.delay_samples),
                    rig.path(static_cast<double>(c.jump)));
        EXPECT_FALSE(named) << *named;
        for (const std::string& line : rig.log.texts())
            EXPECT_EQ(line.find("following clock drift"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace kv::analyzer
