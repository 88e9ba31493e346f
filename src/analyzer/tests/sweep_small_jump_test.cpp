// A jump of the buffers under 64 samples while a sweep plays, on one clock and on two: the lock
// check follows only jumps of 64 samples or more, and a sweep's frames never stand on a line as
// pink's do, so before, nothing followed it: the read point and the shown delay stayed where they
// were and the curves were read the jump off the arrival until the run started again. The
// sweep's narrow frames, each against the same band a period before, see the arrival step: the
// read point and the shown delay move onto it, and what was accumulated across it is taken back,
// as for pink's small jumps. Drift is never named for it, and a steady sweep takes none.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
using test::curve_miss;
using test::named_ppm;

using test::kPath;
using test::kRoomNoise;
using test::kSet;

struct JumpCase {
    float secs;  // the sweep's length
    double ppm;  // 0: one clock (run as two, the reference internal)
    std::int64_t jump;
    std::uint32_t fs;
    bool followed = true;
};

std::string case_name(const JumpCase& c) {
    const auto signed_name = [](double v) {
        return (v < 0.0 ? "minus" : "plus") + std::to_string(static_cast<int>(std::fabs(v)));
    };
    return "sweep_" + std::to_string(static_cast<int>(c.secs)) + "s_" + signed_name(c.ppm) +
           "ppm_jump_" + signed_name(static_cast<double>(c.jump)) + "_" +
           std::to_string(c.fs / 1000) + "k";
}

void PrintTo(const JumpCase& c, std::ostream* os) {
    *os << case_name(c);
}

// The fake world jumps the input's timeline: a positive jump is the input's stream gaining
// samples (or the output's losing them to a reference that kept counting), a negative one the
// reverse; the arrival moves the same way whichever stream it was. Under drift the jump comes
// more than a period after the rate was named, once the frames stand against their bands a
// period before along the followed line.
std::vector<JumpCase> jumps() {
    return {
        {4.0f, 0.0, 8, 48000u},
        {4.0f, 0.0, -20, 48000u},
        {4.0f, 0.0, 40, 48000u},
        {4.0f, 0.0, -63, 48000u},
        {4.0f, 100.0, 20, 48000u},
        {4.0f, 100.0, -40, 48000u},
        {4.0f, -100.0, 63, 48000u},
        {10.0f, 0.0, 20, 48000u},
        {10.0f, 0.0, -63, 48000u},
        {4.0f, 0.0, 40, 96000u},
        {4.0f, -100.0, -20, 96000u},
        // Jumps within a period of the rate's naming or a placement: not followed yet, no worse.
        {4.0f, -100.0, -8, 48000u, false},
        {10.0f, 100.0, -20, 48000u, false},
        {10.0f, -100.0, 40, 48000u, false},
        {10.0f, 100.0, 8, 96000u, false},
        // No jump: nothing moves.
        {4.0f, 0.0, 0, 48000u},
        {10.0f, 0.0, 0, 48000u},
        {4.0f, 100.0, 0, 96000u},
    };
}

class SweepSmallJump : public testing::TestWithParam<JumpCase> {};

TEST_P(SweepSmallJump, IsFollowedWithinAPeriod) {
    const JumpCase c = GetParam();
    test::LoopRig rig(c.fs, c.ppm, kPath, 100ms, kRoomNoise);
    rig.signal = tf::Signal::Sweep;
    rig.sweep_secs = c.secs;
    ASSERT_TRUE(rig.start(kSet, 3.0f));
    const auto period = static_cast<double>(c.secs);
    const bool drifts = c.ppm != 0.0;
    // Under drift a 4 s sweep's rate is named by 10 s; then the layers, started again where the
    // read point moved, take two periods and a few seconds to fill.
    const double jump_at = 3.0 * period + 4.3;
    const double length = jump_at + 5.0 * period + 10.0;
    // How far the read point stands off the arrival (late when positive) at the newest sample.
    const auto read_miss = [&](double jumped) {
        return rig.view.read_at - rig.arrival(static_cast<double>(rig.view.fed), jumped);
    };
    double before = 0.0;  // the read point's miss just before the jump
    bool jumped = false;
    std::optional<double> off_since;  // the read point last stood off the jump's new arrival
    std::optional<std::string> wrong;
    std::optional<std::string> named_one_clock;
    std::uint64_t small_before = 0;
    while (rig.seconds() < length) {
        if (!jumped && rig.seconds() >= jump_at) {
            before = read_miss(0.0);
            small_before = rig.view.small_jumps;
            rig.world.jump("pulse:in", c.jump);
            jumped = true;
        }
        ASSERT_TRUE(rig.step());
        const project::Snapshot snap = rig.latest();
        const double t = rig.seconds();
        if (snap.status.starts_with("Lock moved") || snap.status.starts_with("Arrival is"))
            wrong = num::fixed(static_cast<float>(t), 1) + " s: " + snap.status;
        if (!drifts && !named_one_clock && (named_ppm(snap.status) || rig.view.following))
            named_one_clock = num::fixed(static_cast<float>(t), 1) + " s: " + snap.status;
        if (jumped && std::fabs(read_miss(static_cast<double>(c.jump)) - before) > 0.5)
            off_since = t;
    }
    ASSERT_TRUE(jumped);
    const double followed_in = off_since ? *off_since - jump_at : 0.0;
    // From a period after the read point moved the live layer holds the new arrival's frames
    // only.
    const project::Snapshot last = rig.latest();
    const double after = read_miss(static_cast<double>(c.jump));
    const auto live = curve_miss(rig, last.points, -after);
    const auto accumulated = curve_miss(rig, last.accumulated, -after);
    const double shown_off =
        static_cast<double>(last.delay_samples) - rig.path(static_cast<double>(c.jump));
    std::printf(
        "%s: followed %.1f s after the jump, read %.3f -> %.3f samples off the arrival, shown "
        "%llu (%.2f off the path), live %.3f dB %.1f deg, accumulated %.3f dB %.1f deg, %llu "
        "small jumps, last \"%s\"\n",
        case_name(c).c_str(), followed_in, before, after,
        static_cast<unsigned long long>(last.delay_samples), shown_off, live ? live->db : -1.0,
        live ? live->deg : -1.0, accumulated ? accumulated->db : -1.0,
        accumulated ? accumulated->deg : -1.0,
        static_cast<unsigned long long>(rig.view.small_jumps - small_before), last.status.c_str());
    EXPECT_FALSE(wrong) << *wrong;
    EXPECT_FALSE(named_one_clock) << *named_one_clock;
    for (const std::string& line : rig.log.texts()) {
        EXPECT_EQ(line.find("lock followed a buffer jump"), std::string::npos) << line;
        if (!drifts) {
            EXPECT_EQ(line.find("following clock drift"), std::string::npos) << line;
        }
    }
    if (drifts) {
        // The rate followed stays (a jump not followed yet turns it by up to 1.3 ppm).
        EXPECT_NEAR(rig.view.ppm, c.ppm, c.followed ? 1.0 : 1.5);
    }
    if (!c.followed) {
        // The read point and the shown delay stand on the old arrival or on the new one, never
        // a step of their own off both.
        const auto jump = static_cast<double>(c.jump);
        EXPECT_LE(std::min(std::fabs(after - before), std::fabs(after - before + jump)), 0.5);
        EXPECT_LE(std::min(std::fabs(shown_off), std::fabs(shown_off + jump)), 1.5);
        return;
    }
    // Within a period and a few seconds the read point stands on the new arrival as it stood
    // on the old one, and stays there.
    EXPECT_LE(followed_in, period + 4.0);
    EXPECT_LE(std::fabs(after - before), 0.5);
    EXPECT_LE(std::fabs(shown_off), 1.0);
    if (c.jump == 0) {
        EXPECT_EQ(rig.view.small_jumps, small_before) << "a steady sweep takes no jump";
    } else {
        EXPECT_GE(rig.view.small_jumps, small_before + 1);
    }
    ASSERT_TRUE(live) << "no live curve at the end";
    ASSERT_TRUE(accumulated) << "no accumulated curve at the end";
    // A sweep's own curves against the room's noise miss by up to 7.5° accumulated (the
    // every-signal table's bar), a pass's live curve under drift by up to 9.2° here; a read a
    // jump off turns them by 180° at a few kHz.
    EXPECT_LE(live->db, 0.2);
    EXPECT_LE(live->deg, 10.0);
    EXPECT_LE(accumulated->db, 0.2);
    EXPECT_LE(accumulated->deg, 7.5);
}

INSTANTIATE_TEST_SUITE_P(Table, SweepSmallJump, testing::ValuesIn(jumps()),
                         [](const testing::TestParamInfo<JumpCase>& info) {
                             return case_name(info.param);
                         });

}  // namespace
}  // namespace kv::analyzer
