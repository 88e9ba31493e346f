// Find delay on a long path while the clocks drift fast, on the fake world's loop with room noise
// 20 dB under the signal, from a delay not set. Over the search's window a drift of 1000 ppm
// smears the arrival, and the longer the path the less of it stands out: before, nothing was
// found in a minute on a path of 8000 or 12000 samples, or only after 20 s and more, while the
// frames were sent to look wherever the noise of each weak search put the arrival.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>

#include "analyzer/tests/loop_rig.hpp"

namespace kv::analyzer {
namespace {

struct LongPath {
    std::uint32_t rate;
    double ppm;
    double path;
};

void PrintTo(const LongPath& c, std::ostream* os) {
    *os << c.rate << " Hz, " << c.ppm << " ppm, " << c.path << " samples";
}

struct FoundOnALongPath : ::testing::TestWithParam<LongPath> {};

// Found within 20 s, and once the found delay is set (as the owner sets it) the run reads the
// microphone on the arrival and shows the path's delay, each to a sample, from 2 s on.
TEST_P(FoundOnALongPath, WithinTwentySecondsAndTheLockOnTheArrival) {
    using namespace std::chrono_literals;
    const LongPath c = GetParam();
    test::LoopRig rig(c.rate, c.ppm, c.path, 0ns, 0.007f);
    ASSERT_TRUE(rig.start(0.0));
    ASSERT_TRUE(rig.handle->send(command::FindDelay{}));
    std::optional<double> accepted_at;
    double worst = 0.0;
    double worst_shown = 0.0;
    while (rig.seconds() < 40.0) {
        ASSERT_TRUE(rig.step());
        const project::Snapshot snap = rig.latest();
        if (!accepted_at) {
            if (!snap.found_delay) continue;
            ASSERT_TRUE(rig.handle->send(command::SetDelay{*snap.found_delay}));
            accepted_at = rig.seconds();
        }
        if (rig.seconds() > *accepted_at + 2.0) {
            worst = std::max(worst, std::fabs(rig.view.read_at -
                                              rig.arrival(static_cast<double>(rig.view.fed))));
            worst_shown = std::max(worst_shown,
                                   std::fabs(static_cast<double>(snap.delay_samples) - rig.path()));
        }
    }
    ASSERT_TRUE(accepted_at) << "never found: " << rig.latest().status << ", quality "
                             << rig.latest().found_quality;
    std::printf("found at %.1f s; read %.3f, shown %.2f samples off after\n", *accepted_at, worst,
                worst_shown);
    EXPECT_LE(*accepted_at, 20.0);
    EXPECT_LE(worst, 1.0);
    EXPECT_LE(worst_shown, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Drifts, FoundOnALongPath,
    ::testing::Values(LongPath{48000, 1000.0, 8000.37}, LongPath{48000, -1000.0, 8000.37},
                      LongPath{48000, 1000.0, 12000.37}, LongPath{48000, -1000.0, 12000.37},
                      LongPath{96000, -1000.0, 12000.37}, LongPath{44100, 1000.0, 12000.37}));

}  // namespace
}  // namespace kv::analyzer
