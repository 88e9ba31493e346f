// The lock check under every signal the generator plays, on the fake world's loop on one clock
// (the room: +6 dB at 2 kHz, room noise 20 dB under the signal, a path of 2000.37
// samples, the delay set to 2000 as a user sets a found one). A sweep longer than the search
// window leaves each window part of one sweep; before, its cut ends read as an arrival at lag 0
// (quality up to 79), the baseline was taken from such windows, and every right answer after it
// was followed as a jump: "Lock moved +41.7 ms, followed" under a 10 s sweep, and back and forth
// under a 30 s one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "analyzer/tests/loop_rig.hpp"
#include "log/testing/log_capture.hpp"
#include "util/number_text.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;

using test::kPath;
constexpr std::uint64_t kSet = 2000;
using test::kRoomNoise;

// The lock checks that ended in an action, from the log.
std::size_t checks(const test::LogCapture& log) {
    std::size_t n = 0;
    for (const std::string& line : log.texts())
        if (line.starts_with("info drift estimate ")) ++n;
    return n;
}

TEST(LockUnderEverySignal, OnOneClockTheLockNeverMoves) {
    struct Case {
        const char* name;
        tf::Signal signal;
        float secs;  // the sweep's length; a chirp plays the same whatever it says
    };
    const Case cases[] = {
        {"sine", tf::Signal::Sine, 4.0f},         {"pink", tf::Signal::Pink, 4.0f},
        {"sweep 1 s", tf::Signal::Sweep, 1.0f},   {"sweep 4 s", tf::Signal::Sweep, 4.0f},
        {"sweep 10 s", tf::Signal::Sweep, 10.0f}, {"sweep 30 s", tf::Signal::Sweep, 30.0f},
        {"chirp 1 s", tf::Signal::Chirp, 1.0f},   {"chirp 4 s", tf::Signal::Chirp, 4.0f},
        {"chirp 10 s", tf::Signal::Chirp, 10.0f}, {"chirp 30 s", tf::Signal::Chirp, 30.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log("Karvelt::engine::analyzer");
        test::LoopRig rig(48000, 0.0, kPath, 50ms, kRoomNoise);
        rig.signal = c.signal;
        rig.sweep_secs = c.secs;
        ASSERT_TRUE(rig.start(static_cast<double>(kSet)));
        // Two whole sweeps and more: the 30 s sweep went off at 27 s and back at 47 s.
        const double length = std::max(40.0, 2.0 * c.secs + 10.0);
        std::optional<std::string> wrong;
        while (rig.seconds() < length && !wrong) {
            ASSERT_TRUE(rig.step());
            const project::Snapshot snap = rig.latest();
            const std::string& s = snap.status;
            // A drift step taken on one clock turns the accumulation: the status shows it.
            if (snap.delay_samples != kSet || s.starts_with("Arrival is") ||
                s.starts_with("Lock moved") ||
                (s.starts_with("Accumulating") && !s.ends_with("drift +0.00 ms"))) {
                wrong = num::fixed(static_cast<float>(rig.seconds()), 2) + " s: delay " +
                        std::to_string(snap.delay_samples) + ", " + s;
            }
        }
        EXPECT_FALSE(wrong) << *wrong;
        // The checks ran (none under a sine, which carries no delay).
        if (c.signal == tf::Signal::Sine) {
            EXPECT_EQ(checks(log), 0u);
        } else {
            EXPECT_GE(checks(log), 5u);
        }
    }
}

// A real jump of the buffers under a long sweep is still followed: the windows that hold a whole
// octave above 2 kHz tell it.
TEST(LockUnderEverySignal, ARealJumpUnderALongSweepIsFollowed) {
    struct Case {
        float secs;
        std::int64_t jump;
    };
    for (const Case c : {Case{10.0f, 150}, Case{10.0f, -400}, Case{30.0f, 150}}) {
        SCOPED_TRACE(std::to_string(c.secs) + " s sweep, jump " + std::to_string(c.jump));
        test::LoopRig rig(48000, 0.0, kPath, 50ms, kRoomNoise);
        rig.signal = tf::Signal::Sweep;
        rig.sweep_secs = c.secs;
        ASSERT_TRUE(rig.start(static_cast<double>(kSet)));
        // Once the baseline is learnt: the first window that holds a 30 s sweep's top octaves
        // ends 23 s in.
        const double jump_at = c.secs + 10.0;
        while (rig.seconds() < jump_at)
            ASSERT_TRUE(rig.step(20));
        ASSERT_EQ(rig.latest().delay_samples, kSet) << rig.latest().status;
        rig.world.jump("pulse:in", c.jump);
        const std::string moved =
            "Lock moved " + num::fixed_signed(static_cast<float>(c.jump) / 48000.0f * 1000.0f, 1) +
            " ms, followed";
        std::optional<double> moved_at;
        while (rig.seconds() < jump_at + c.secs + 15.0 && !moved_at) {
            ASSERT_TRUE(rig.step());
            if (rig.latest().status == moved) moved_at = rig.seconds();
        }
        ASSERT_TRUE(moved_at) << rig.latest().status;
        // It stays where the jump took it.
        while (rig.seconds() < *moved_at + 20.0) {
            ASSERT_TRUE(rig.step());
            const project::Snapshot snap = rig.latest();
            ASSERT_NEAR(static_cast<double>(snap.delay_samples),
                        static_cast<double>(static_cast<std::int64_t>(kSet) + c.jump), 1.0)
                << "at " << rig.seconds() << " s: " << snap.status;
            ASSERT_FALSE(snap.status.starts_with("Arrival is")) << snap.status;
        }
    }
}

}  // namespace
}  // namespace kv::analyzer
