// The delay a run shows, which the engine keeps in its settings and sends to every client at each
// change: steady for a path that lies near half a sample under drift (it flipped between the two
// whole samples several times a minute), and on one clock following a path that grows slowly, as
// a long path does while the air warms, without naming a clock drift (the delay stayed where it
// began, 24 samples stale after 20 minutes, and "drift" was named). On two clocks the same slow
// growth is counted to the clocks, as it cannot be told from a rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "analyzer/run.hpp"
#include "analyzer/tests/loop_rig.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;
using test::named_ppm;

// 20 dB under the generator's -20 dBFS as the microphone hears it.
constexpr float kRoomNoise = 0.007f;

struct HalfSample : ::testing::TestWithParam<double> {};

// A path of 2000.50 samples (or 2001.50) in the run's terms: from the time the drift is followed
// the shown whole sample stays on one side, where every change would rewrite the settings and reach
// every client.
TEST_P(HalfSample, TheShownDelayHoldsItsSample) {
    const double ppm = GetParam();
    test::LoopRig rig(48000, ppm, 2000.5 / (1.0 + ppm * 1e-6), 0ns, kRoomNoise);
    ASSERT_TRUE(rig.start(2000.0, 3.0f));
    ASSERT_TRUE(rig.step());
    const double path = rig.path();
    // The pairing's lead may put it a sample further.
    ASSERT_NEAR(path - std::floor(path), 0.5, 0.05) << "the rig's path " << path;
    constexpr double kFrom = 30.0;
    constexpr double kTo = 270.0;
    std::optional<std::uint64_t> last;
    int changes = 0;
    double off = 0.0;
    bool named = false;
    while (rig.seconds() < kTo) {
        ASSERT_TRUE(rig.step());
        const project::Snapshot snap = rig.latest();
        if (rig.seconds() < kFrom) continue;
        if (const auto p = named_ppm(snap.status)) named = std::fabs(*p - ppm) < 1.0;
        off = std::max(off, std::fabs(static_cast<double>(snap.delay_samples) - path));
        if (last && *last != snap.delay_samples) ++changes;
        last = snap.delay_samples;
    }
    const double per_minute = changes / ((kTo - kFrom) / 60.0);
    std::printf("%+.0f ppm: path %.3f, %d changes (%.2f a minute), shown up to %.2f off\n", ppm,
                path, changes, per_minute, off);
    EXPECT_TRUE(named) << "the drift is named";
    EXPECT_EQ(changes, 0);
    EXPECT_LE(off, 0.8);
}

INSTANTIATE_TEST_SUITE_P(Drifts, HalfSample, ::testing::Values(100.0, -100.0),
                         [](const auto& info) { return info.param > 0 ? "Fast" : "Slow"; });

// 12000 samples growing by 0.2 % over 20 minutes (24 samples; a quarter of a kilometre of
// path warming by a degree does about that).
constexpr double kPath = 12000.0;
constexpr double kGrowth = 24.0;
constexpr double kGrowFrom = 10.0;
constexpr double kGrowSecs = 1200.0;
constexpr double kRunSecs = kGrowFrom + kGrowSecs + 30.0;

struct Growth {
    double ppm;
    settings::Clocks clocks;
    bool external;  // the reference looped back into the input, on its clock
};

void PrintTo(const Growth& g, std::ostream* os) {
    *os << g.ppm << " ppm, " << (g.external ? "external" : "internal") << " reference";
}

struct SlowPath : ::testing::TestWithParam<Growth> {};

TEST_P(SlowPath, IsThePathsOnOneClockAndTheClocksOnTwo) {
    const Growth c = GetParam();
    test::LoopRig rig(48000, c.ppm, kPath, 100ms, kRoomNoise);
    rig.clocks = c.clocks;
    if (c.external) rig.loop_reference();
    ASSERT_TRUE(rig.start(kPath, 3.0f));
    ASSERT_TRUE(rig.step());
    // On two clocks the rig's path counts the pairing's lead.
    const double path = c.external ? kPath : rig.path();
    while (rig.seconds() < kGrowFrom)
        ASSERT_TRUE(rig.step());
    rig.move_path(kGrowth, std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::duration<double>(kGrowSecs)));

    double shown_off = 0.0;  // from the path as it stands (one clock) or began (two)
    double read_off = 0.0;
    std::optional<double> named;
    std::optional<std::string> named_on_one;
    project::Snapshot snap;
    while (rig.seconds() < kRunSecs) {
        ASSERT_TRUE(rig.step());
        snap = rig.latest();
        if (const auto p = named_ppm(snap.status)) {
            named = p;
            if (c.external) named_on_one = snap.status;
        }
        if (rig.seconds() < 60.0) continue;
        const double want = c.external ? path + rig.moved() : path;
        shown_off = std::max(shown_off, std::fabs(static_cast<double>(snap.delay_samples) - want));
        if (const auto late = rig.read_late(snap.points))
            read_off = std::max(read_off, std::fabs(*late));
    }
    bool said_drift = false;
    for (const std::string& line : rig.log.texts())
        said_drift = said_drift || line.find("following clock drift") != std::string::npos;
    std::printf("%s: shown delay up to %.2f off, read up to %.3f late, named %s, end %llu\n",
                c.external ? "one clock" : "two clocks", shown_off, read_off,
                named ? std::to_string(*named).c_str() : "nothing",
                static_cast<unsigned long long>(snap.delay_samples));
    EXPECT_LE(shown_off, 1.0);
    EXPECT_LE(read_off, 0.1);
    if (c.external) {
        EXPECT_FALSE(named_on_one) << *named_on_one;
        EXPECT_FALSE(said_drift);
        EXPECT_NEAR(static_cast<double>(snap.delay_samples), kPath + kGrowth, 1.0);
    } else {
        // The growth's rate, 0.02 samples a second, is 0.42 ppm on top of the clocks'.
        ASSERT_TRUE(named);
        EXPECT_NEAR(*named, c.ppm, 1.0);
        EXPECT_TRUE(said_drift);
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, SlowPath,
                         ::testing::Values(Growth{0.0, settings::Clocks::Auto, true},
                                           Growth{50.0, settings::Clocks::Two, false}),
                         [](const auto& info) { return info.param.external ? "One" : "Two"; });

// How late a response reads the microphone against the path, in samples, from its phase over
// 500 Hz - 4 kHz, where a few samples turn it by less than half a turn.
std::optional<double> late_below_4k(const test::LoopRig& rig, const std::vector<tf::Point>& pts) {
    double ff = 0.0;
    double fp = 0.0;
    for (const tf::Point& p : pts) {
        if (p.freq < 500.0f || p.freq > 4000.0f || !(p.coherence >= 0.5f)) continue;
        const double want = std::arg(rig.peak.at(p.freq, rig.rate)) * 180.0 / std::numbers::pi;
        const double off = std::remainder(p.phase_deg - want, 360.0);
        ff += static_cast<double>(p.freq) * p.freq;
        fp += static_cast<double>(p.freq) * off;
    }
    if (!(ff > 0.0)) return std::nullopt;
    return -fp / ff * rig.rate / 360.0;
}

struct TypedDelay : ::testing::TestWithParam<double> {};

// How a run read and showed a typed delay over a stretch of passes.
struct TypedStretch {
    double worst_read = 0.0;  // samples between where it read and where the typed delay says
    std::optional<std::uint64_t> other_shown;
    int judged = 0;
};

// Steps the run to `to` seconds and judges it from `from` against the delay `typed`.
TypedStretch judge_typed(test::LoopRig& rig, std::uint64_t typed, double from, double to) {
    const double path = rig.path();
    TypedStretch out;
    while (rig.seconds() < to) {
        if (!rig.step()) {
            ADD_FAILURE() << "the run stopped stepping";
            return out;
        }
        if (rig.seconds() < from) continue;
        const project::Snapshot snap = rig.latest();
        if (snap.delay_samples != typed) out.other_shown = snap.delay_samples;
        if (const auto late = late_below_4k(rig, snap.points)) {
            // Read past the arrival, the response leads it.
            out.worst_read =
                std::max(out.worst_read, std::fabs(*late - (path - static_cast<double>(typed))));
            ++out.judged;
        }
    }
    return out;
}

// A delay the user types three samples off the arrival is what was asked for, under drift as on
// one clock: shown as typed and read there (plus the drift followed). Under drift it was put back
// on the arrival about ten seconds later, the shown delay with it. The engine starts the next run
// at it with its mark, and that run keeps it too, reading it plus the drift from its own start:
// without the mark a Stop and Start put it on the arrival again, and with it alone the drift
// before the rate was known stayed out of the read (0.42 sample at ±100 ppm).
TEST_P(TypedDelay, IsKeptAsTypedAcrossAStopAndStart) {
    const double ppm = GetParam();
    test::LoopRig rig(48000, ppm, 2000.37, 0ns, kRoomNoise);
    ASSERT_TRUE(rig.start(2000.0, 1.0f));
    ASSERT_TRUE(rig.step());
    const double path = rig.path();
    while (rig.seconds() < 15.0)
        ASSERT_TRUE(rig.step());
    const auto typed = static_cast<std::uint64_t>(std::llround(path)) + 3;
    rig.handle->send(command::SetDelay{typed, true});
    const TypedStretch first = judge_typed(rig, typed, 20.0, 55.0);

    const project::Snapshot last = rig.stop();
    ASSERT_EQ(test::LoopRig::kept_delay(last), static_cast<double>(typed));
    rig.delay_typed = true;
    ASSERT_TRUE(rig.start(test::LoopRig::kept_delay(last), 1.0f));
    ASSERT_TRUE(rig.step());
    const double restarted = rig.seconds();
    const TypedStretch next = judge_typed(rig, typed, restarted + 5.0, restarted + 40.0);

    std::printf(
        "%+.0f ppm: path %.2f, typed %llu, read up to %.3f samples from it, after a "
        "restart on path %.2f up to %.3f\n",
        ppm, path, static_cast<unsigned long long>(typed), first.worst_read, rig.path(),
        next.worst_read);
    for (const TypedStretch& t : {first, next}) {
        EXPECT_FALSE(t.other_shown) << "shown " << *t.other_shown;
        EXPECT_GT(t.judged, 100);
        EXPECT_LE(t.worst_read, 0.15);
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, TypedDelay, ::testing::Values(0.0, 100.0, -100.0),
                         [](const auto& info) {
                             return info.param == 0.0 ? std::string("One")
                                    : info.param > 0  ? std::string("Fast")
                                                      : std::string("Slow");
                         });

}  // namespace
}  // namespace kv::analyzer
