// An input that stalls while the clocks drift: the interface hangs for seconds, its frames are
// lost, and the generator's reference plays on. Once the input is back its samples pair with the
// reference of their own time, the pairing's skew and the follower's line go on together, the
// lock check sees no jump, and what the run measures stays on the room. Before, the pairing's
// skew grew with every reference sample of the stall while the follower's line stood still:
// 2 s at +100 ppm left the follower 9.6 samples from the arrival after a -2.4-sample jump, and
// 20 s at +200 ppm made the lock follow a jump of +4.0 ms that was not there; a stall shorter than
// the pairing window paired the input with the reference of a second before for good.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "analyzer/tests/loop_rig.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;

struct Stall {
    double ppm;
    double secs;
};

void PrintTo(const Stall& s, std::ostream* os) {
    *os << s.secs << " s at " << s.ppm << " ppm";
}

std::string name_of(const testing::TestParamInfo<Stall>& info) {
    const auto ppm = static_cast<long>(std::lround(info.param.ppm));
    return std::to_string(static_cast<long>(info.param.secs)) + "s_" +
           (ppm < 0 ? "minus" : "plus") + std::to_string(std::labs(ppm)) + "ppm";
}

// The "offset_ms" of a "drift estimate" line, in ms.
std::optional<double> check_offset(const std::string& line) {
    if (!line.starts_with("info drift estimate ")) return std::nullopt;
    const auto at = line.find(" offset_ms=");
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(line.c_str() + at + 11, nullptr);
}

class StallUnderDrift : public testing::TestWithParam<Stall> {};

TEST_P(StallUnderDrift, TheRunGoesOnOnTheArrival) {
    const Stall c = GetParam();
    const std::uint32_t rate = 48000;
    // Pink noise through the peak, room noise 20 dB under it; the delay set to the path's whole
    // samples, as a user sets a found one.
    test::LoopRig rig(rate, c.ppm, 2000.37, 100ms, 0.01f);
    ASSERT_TRUE(rig.start(2000.0));
    const double stall_at = 20.0;
    const double back_at = stall_at + c.secs;
    while (rig.seconds() < stall_at)
        ASSERT_TRUE(rig.step());
    // The input's frames of the stall, at its own clock.
    rig.world.drop_frames("pulse:in",
                          static_cast<std::uint64_t>(c.secs * rate * (1.0 + c.ppm * 1e-6)));
    const std::size_t lines_before = rig.log.texts().size();
    // A read off the arrival by a sixtieth of a sample is 2 degrees at 16 kHz.
    const double two_degrees = 2.0 / 360.0 * rate / 16000.0;
    double worst_live = 0.0;
    test::CurveGap accumulated;
    std::size_t judged = 0;
    while (rig.seconds() < back_at + 10.0) {
        ASSERT_TRUE(rig.step());
        const project::Snapshot snap = rig.latest();
        EXPECT_FALSE(snap.status.starts_with("Lock moved")) << "at " << rig.seconds() << " s";
        const auto a = rig.miss(snap, 0.0);
        ASSERT_TRUE(a) << "accumulating at " << rig.seconds() << " s";
        accumulated.widen(*a);
        if (rig.seconds() < back_at + 2.0) continue;
        const auto late = rig.read_late(snap.points);
        ASSERT_TRUE(late) << "a live curve at " << rig.seconds() << " s";
        worst_live = std::max(worst_live, std::fabs(*late));
        ++judged;
    }
    // The lock checks after the stall read the search's window at the pairing's skew and expect
    // the arrival where the follower reads it: had the two parted, the checks would see them
    // apart.
    const std::vector<std::string> lines = rig.log.texts();
    std::size_t checks = 0;
    double worst_check = 0.0;
    for (std::size_t i = lines_before; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find("action=Pending"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("action=Follow"), std::string::npos) << lines[i];
        if (const auto ms = check_offset(lines[i])) {
            ++checks;
            worst_check = std::max(worst_check, std::fabs(*ms) * rate / 1000.0);
        }
    }
    std::printf(
        "live read %.4f samples off, checks %.1f samples off; accumulated %.3f dB %.2f deg\n",
        worst_live, worst_check, accumulated.db, accumulated.deg);
    EXPECT_GT(judged, 50u);
    EXPECT_LE(worst_live, two_degrees);
    EXPECT_GE(checks, 2u);
    // The check's lag and the lock are whole samples: a sample either way is their rounding.
    EXPECT_LE(worst_check, 1.5);
    EXPECT_LE(accumulated.db, 0.2);
    EXPECT_LE(accumulated.deg, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StallUnderDrift,
                         testing::Values(Stall{100.0, 1.0}, Stall{-100.0, 1.0}, Stall{200.0, 1.0},
                                         Stall{-200.0, 1.0}, Stall{100.0, 2.0}, Stall{-100.0, 2.0},
                                         Stall{200.0, 2.0}, Stall{-200.0, 2.0}, Stall{100.0, 5.0},
                                         Stall{-100.0, 5.0}, Stall{200.0, 5.0}, Stall{-200.0, 5.0},
                                         Stall{100.0, 20.0}, Stall{-100.0, 20.0},
                                         Stall{200.0, 20.0}, Stall{-200.0, 20.0},
                                         Stall{100.0, 60.0}, Stall{-100.0, 60.0},
                                         Stall{200.0, 60.0}, Stall{-200.0, 60.0}),
                         name_of);

}  // namespace
}  // namespace kv::analyzer
