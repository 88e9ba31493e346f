// The generator's signal changed during a run, on the fake world's loop (+6 dB at 2 kHz, room
// noise 20 dB under the signal, a path of 2000.37 samples, the delay set to 2000 as a user sets a
// found one), stepped pass by pass: a change keeps the followed rate and the path, takes no jump
// and no path move, and from 10 s after pink's return the run shows what a run started on pink
// shows: the drift named, the shown delay the path's, live and accumulated curves on the path's
// own where the run reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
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
// Pink plays again from here, and the run is judged from 10 s later to its end.
constexpr double kPinkAgain = 100.0;
constexpr double kJudgedFrom = kPinkAgain + 10.0;
constexpr double kEnd = 135.0;

struct Played {
    double at;  // seconds into the run
    tf::Signal signal;
};

struct ChangeCase {
    const char* name;
    std::vector<Played> changes;  // pink plays from the start
    double ppm;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<Played> kThroughSine = {{60.0, tf::Signal::Sine}, {kPinkAgain, tf::Signal::Pink}};
const std::vector<Played> kThroughSweepAndSine = {
    {40.0, tf::Signal::Sweep}, {80.0, tf::Signal::Sine}, {kPinkAgain, tf::Signal::Pink}};

class SignalChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(SignalChange, KeepsTheRateAndThePathAndPinkComesBack) {
    const ChangeCase c = GetParam();
    test::LoopRig rig(48000, c.ppm, kPath, 100ms, kRoomNoise);
    ASSERT_TRUE(rig.start(kSet, 3.0f));
    std::size_t next = 0;
    std::optional<double> rate_before;  // the rate followed when the first change came
    double worst_rate = 0.0;            // its largest move since, up to pink's return
    double worst_shown = 0.0;           // the shown delay's largest move from the path, likewise
    double judged_ppm = 0.0;
    double judged_shown = 0.0;
    test::CurveGap live;
    test::CurveGap accumulated;
    std::size_t judged = 0;
    std::size_t unnamed = 0;  // judged passes under drift that did not name it
    std::optional<std::string> wrong;
    while (rig.seconds() < kEnd && !wrong) {
        if (next < c.changes.size() && rig.seconds() >= c.changes[next].at) {
            if (!rate_before) rate_before = rig.view.ppm;
            ASSERT_TRUE(
                rig.handle->send(command::SetGenerator{{.sine_hz = 1000.0f,
                                                        .sweep_secs = 10.0f,
                                                        .gen_db = -20.0f,
                                                        .signal = c.changes[next].signal}}));
            ++next;
        }
        ASSERT_TRUE(rig.step());
        const double t = rig.seconds();
        const project::Snapshot snap = rig.latest();
        if (snap.status.starts_with("Lock moved") || snap.status.starts_with("Arrival is")) {
            wrong = num::fixed(static_cast<float>(t), 1) + " s: " + snap.status;
        }
        const double shown = std::fabs(static_cast<double>(snap.delay_samples) - rig.path());
        if (rate_before && t < kPinkAgain) {
            worst_rate = std::max(worst_rate, std::fabs(rig.view.ppm - *rate_before));
            worst_shown = std::max(worst_shown, shown);
        }
        if (t < kJudgedFrom) continue;
        judged_shown = std::max(judged_shown, shown);
        if (c.ppm != 0.0) {
            if (const auto ppm = named_ppm(snap.status)) {
                judged_ppm = std::max(judged_ppm, std::fabs(*ppm - c.ppm));
            } else {
                ++unnamed;
            }
        }
        // On one clock the run reads where the delay was set, 0.37 sample before the arrival.
        const double late = rig.arrival(static_cast<double>(rig.view.fed)) - rig.view.read_at;
        const auto l = curve_miss(rig, snap.points, late);
        const auto a = curve_miss(rig, snap.accumulated, late);
        if (!l || !a) {
            wrong = num::fixed(static_cast<float>(t), 1) + " s: no curve drawn";
            continue;
        }
        ++judged;
        live.widen(*l);
        accumulated.widen(*a);
    }
    std::size_t taken_back = 0;
    std::size_t followed = 0;
    for (const std::string& line : rig.log.texts()) {
        if (line.find("accumulation taken back") != std::string::npos) ++taken_back;
        if (line.find("lock followed a buffer jump") != std::string::npos) ++followed;
    }
    std::printf(
        "%s: rate moved %.2f ppm and shown delay %.2f samples off the path until pink came back; "
        "from 10 s after: shown %.2f off, named %.2f ppm off (%zu passes unnamed), live %.3f dB "
        "%.2f deg, accumulated %.3f dB %.2f deg over %zu passes; %llu small jumps, %zu taken "
        "back, %zu lock moves\n",
        c.name, worst_rate, worst_shown, judged_shown, judged_ppm, unnamed, live.db, live.deg,
        accumulated.db, accumulated.deg, judged,
        static_cast<unsigned long long>(rig.view.small_jumps), taken_back, followed);
    EXPECT_FALSE(wrong) << *wrong;
    EXPECT_EQ(rig.view.small_jumps, 0u);
    EXPECT_EQ(taken_back, 0u);
    EXPECT_EQ(followed, 0u);
    EXPECT_LE(worst_rate, 0.5);
    EXPECT_LE(worst_shown, 1.0);
    EXPECT_LE(judged_shown, 1.0);
    EXPECT_EQ(unnamed, 0u);
    EXPECT_LE(judged_ppm, 1.0);
    EXPECT_GT(judged, 0u);
    EXPECT_LE(live.db, 0.2);
    EXPECT_LE(live.deg, 2.0);
    EXPECT_LE(accumulated.db, 0.2);
    EXPECT_LE(accumulated.deg, 2.0);
}

std::string case_name(const testing::TestParamInfo<ChangeCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignalChange,
    testing::Values(ChangeCase{"sweep_then_sine_one_clock", kThroughSweepAndSine, 0.0},
                    ChangeCase{"sweep_then_sine_plus100ppm", kThroughSweepAndSine, 100.0},
                    ChangeCase{"sweep_then_sine_minus100ppm", kThroughSweepAndSine, -100.0},
                    ChangeCase{"sine_one_clock", kThroughSine, 0.0},
                    ChangeCase{"sine_plus100ppm", kThroughSine, 100.0},
                    ChangeCase{"sine_minus100ppm", kThroughSine, -100.0}),
    case_name);

}  // namespace
}  // namespace kv::analyzer
