// What a run keeps so that frames read before its line stood on the arrival can be read again
// along it: the streams, and copies of the sums a read again goes back to. On the fake world's
// loop (+6 dB at 2 kHz, room noise 20 dB under, a path of 2000.37 samples), stepped pass by pass.
// Before, a 10 s sweep kept a copy of its sums every 2 s that no read again could use (3.8 MB
// each at 48 kHz), and kept its streams on clocks the run knew to be one, the whole run long.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

#include "analyzer/tests/loop_rig.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;

using test::kPath;
using test::kRoomNoise;
using test::kSet;

struct KeepCase {
    const char* name;
    tf::Signal signal;
    float secs;  // a sweep's length
    double ppm;
    settings::Clocks clocks;
    bool external;  // the reference looped back into the input, on its clock
    double run_secs;
    double streams_secs;  // what each stream keeps at most, in seconds
    bool copies;          // whether copies of the sums are kept
    bool released;        // whether nothing is kept at the end: the line stood on the arrival
};

void PrintTo(const KeepCase& c, std::ostream* os) {
    *os << c.name;
}

struct KeptForReadingAgain : ::testing::TestWithParam<KeepCase> {};

// Each run keeps what its reads again can use, no more: the streams over the span they read,
// copies only where that span holds a whole average and more before one, nothing where no rate
// can be named; and a run under drift has its streams until its line stands on the arrival,
// reads its frames again then, and lets them go.
TEST_P(KeptForReadingAgain, KeepsWhatAReadAgainUses) {
    const KeepCase c = GetParam();
    test::LoopRig rig(48000, c.ppm, kPath, 0ns, kRoomNoise);
    rig.signal = c.signal;
    rig.sweep_secs = c.secs;
    rig.clocks = c.clocks;
    if (c.external) rig.loop_reference();
    ASSERT_TRUE(rig.start(kSet, 3.0f));
    double streams = 0.0;
    std::size_t copies = 0;
    std::optional<double> named_at;
    while (rig.seconds() < c.run_secs) {
        ASSERT_TRUE(rig.step());
        const test::CoreView& v = rig.view;
        EXPECT_EQ(v.kept.mic == 0, v.kept.ref == 0) << "at " << rig.seconds() << " s";
        streams = std::max(streams, static_cast<double>(v.kept.ref) / rig.rate);
        copies = std::max(copies, v.kept.copies);
        if (!named_at && test::named_ppm(rig.latest().status)) named_at = rig.seconds();
    }
    std::size_t read_again = 0;
    for (const std::string& line : rig.log.texts()) {
        if (line.find("frames read again along the followed line") != std::string::npos)
            ++read_again;
    }
    const test::CoreView& end = rig.view;
    std::printf(
        "%s: streams %.2f s, %zu copies, %zu reads again, named at %.1f s, at the end "
        "%zu samples and %zu copies\n",
        c.name, streams, copies, read_again, named_at.value_or(-1.0), end.kept.ref,
        end.kept.copies);
    if (c.released) {
        // Let go once the line stood on the arrival, maybe before the span was full.
        EXPECT_GT(streams, 0.0);
        EXPECT_LE(streams, c.streams_secs + 0.5);
    } else {
        EXPECT_NEAR(streams, c.streams_secs, 0.5);
    }
    if (c.copies) {
        EXPECT_GE(copies, 1u);
        // One every 2 s over the span a read again can go back to.
        EXPECT_LE(copies, 5u);
    } else {
        EXPECT_EQ(copies, 0u);
    }
    if (c.released) {
        ASSERT_TRUE(named_at) << "the drift is named";
        EXPECT_GE(read_again, 1u);
        EXPECT_EQ(end.kept.ref, 0u);
        EXPECT_EQ(end.kept.copies, 0u);
    } else if (c.streams_secs > 0.0) {
        EXPECT_FALSE(named_at);
        EXPECT_GT(end.kept.ref, 0u) << "still kept while a rate may come";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KeptForReadingAgain,
    testing::Values(
        // Two periods of a 10 s sweep and a second; a copy is never gone back to, as the streams
        // never hold the three periods its layer fills over.
        KeepCase{"sweep_10s_plus_100", tf::Signal::Sweep, 10.0f, 100.0, settings::Clocks::Two,
                 false, 50.0, 21.0, false, true},
        KeepCase{"sweep_10s_two_clocks_agree", tf::Signal::Sweep, 10.0f, 0.0, settings::Clocks::Two,
                 false, 35.0, 21.0, false, false},
        KeepCase{"sweep_10s_one_clock", tf::Signal::Sweep, 10.0f, 0.0, settings::Clocks::One, false,
                 35.0, 0.0, false, false},
        // `Auto` with the reference on the input's own clock.
        KeepCase{"sweep_10s_external_reference", tf::Signal::Sweep, 10.0f, 0.0,
                 settings::Clocks::Auto, true, 35.0, 0.0, false, false},
        // The longest span does not hold a 30 s sweep's two frames.
        KeepCase{"sweep_30s_two_clocks", tf::Signal::Sweep, 30.0f, 0.0, settings::Clocks::Two,
                 false, 35.0, 0.0, false, false},
        // A short sweep's layer takes its frames again within a few seconds of starting again.
        KeepCase{"sweep_1s_two_clocks", tf::Signal::Sweep, 1.0f, 0.0, settings::Clocks::Two, false,
                 20.0, 0.0, false, false},
        KeepCase{"pink_two_clocks", tf::Signal::Pink, 4.0f, 0.0, settings::Clocks::Two, false, 20.0,
                 12.0, true, false},
        KeepCase{"pink_plus_100", tf::Signal::Pink, 4.0f, 100.0, settings::Clocks::Two, false, 20.0,
                 12.0, true, true},
        KeepCase{"pink_one_clock", tf::Signal::Pink, 4.0f, 0.0, settings::Clocks::One, false, 20.0,
                 0.0, false, false}),
    [](const testing::TestParamInfo<KeepCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kv::analyzer
