// The generator's signals under clock drift, on the fake world's loop (+6 dB at 2 kHz, room noise
// 20 dB under the signal, a path of 2000.37 samples, the delay set to 2000 as a user sets a found
// one), stepped pass by pass: the drift followed and named, no lock move and no small jump, the
// shown delay the path's, live and accumulated curves on the path's own. A sine holds no delay:
// before, its one frequency's phase was followed as a drift and named ("Clocks drift +100.0 ppm"
// at 2.6 s), where nothing can tell a jump of its arrival from a period of it. And a steady sweep
// on one clock accumulates all the time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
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

struct SignalCase {
    tf::Signal signal;
    float secs;  // a sweep's length; a chirp plays the same whatever it says
    double ppm;
    std::uint32_t fs;
};

std::string signal_name(tf::Signal s, float secs) {
    switch (s) {
        case tf::Signal::Pink:
            return "pink";
        case tf::Signal::Sine:
            return "sine";
        case tf::Signal::Chirp:
            return "chirp";
        case tf::Signal::Sweep:
            return "sweep_" + std::to_string(static_cast<int>(secs)) + "s";
        case tf::Signal::Off:
            break;
    }
    return "off";
}

std::string case_name(const SignalCase& c) {
    return signal_name(c.signal, c.secs) + (c.ppm < 0 ? "_minus" : "_plus") +
           std::to_string(static_cast<int>(std::fabs(c.ppm))) + "ppm_" +
           std::to_string(c.fs / 1000) + "k";
}

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << case_name(c);
}

std::vector<SignalCase> every_signal() {
    struct Played {
        tf::Signal signal;
        float secs;
    };
    const Played played[] = {{tf::Signal::Pink, 4.0f},
                             {tf::Signal::Sine, 4.0f},
                             {tf::Signal::Sweep, 1.0f},
                             {tf::Signal::Sweep, 4.0f},
                             {tf::Signal::Sweep, 10.0f}};
    std::vector<SignalCase> cases;
    for (const std::uint32_t fs : {48000u, 96000u})
        for (const double ppm : {20.0, -20.0, 100.0, -100.0, 200.0, -200.0})
            for (const Played& p : played) {
                if (p.signal != tf::Signal::Sweep || fs == 48000u || std::fabs(ppm) <= 100.0)
                    cases.push_back({p.signal, p.secs, ppm, fs});
            }
    // A 30 s sweep's pairs span 30 s: followed under drift, never named on one clock.
    for (const double ppm : {100.0, -100.0})
        cases.push_back({tf::Signal::Sweep, 30.0f, ppm, 48000u});
    // A chirp's rows (±20…±200 ppm, 48 and 96 kHz) take no small jump and read as on one clock
    // (ChirpUnderDrift), but are named at 6.2–7.2 s at ±20 ppm, 11.7–12.2 s at ±100 and
    // 15.7–16.1 s at ±200, and its curves miss by 5–13° live, as on one clock read on the arrival.
    return cases;
}

class EverySignalUnderDrift : public testing::TestWithParam<SignalCase> {};

TEST_P(EverySignalUnderDrift, IsFollowedAndNamed) {
    const SignalCase c = GetParam();
    const bool sine = c.signal == tf::Signal::Sine;
    const bool narrow = c.signal == tf::Signal::Sweep;
    test::LoopRig rig(c.fs, c.ppm, kPath, 100ms, kRoomNoise);
    rig.signal = c.signal;
    rig.sweep_secs = c.secs;
    // The run's own average, 3 s.
    ASSERT_TRUE(rig.start(kSet, 3.0f));
    // Two whole sweeps after the drift is named (a sweep's a period later than pink's), for the
    // accumulation to hold one.
    double length = std::max(35.0, (c.signal == tf::Signal::Sweep ? 3.0 : 2.0) * c.secs + 12.0);
    // A 10 s sweep is named up to 30 s in: its curves are judged from 10 s after that over a
    // period.
    if (narrow && c.secs > 4.0f) length = std::max(length, 50.0);
    std::optional<double> named_at;
    double worst_ppm = 0.0;
    double worst_shown = 0.0;
    test::CurveGap live;
    test::CurveGap accumulated;
    std::size_t judged = 0;
    double live_blank = 0.0;  // seconds from a second after naming without a live curve
    double last_t = 0.0;
    std::optional<std::string> wrong;
    while (rig.seconds() < length && !wrong) {
        ASSERT_TRUE(rig.step());
        const double t = rig.seconds();
        const double pass_secs = t - std::exchange(last_t, t);
        const project::Snapshot snap = rig.latest();
        if (snap.status.starts_with("Lock moved") || snap.status.starts_with("Arrival is")) {
            wrong = num::fixed(static_cast<float>(t), 1) + " s: " + snap.status;
        }
        if (const auto ppm = named_ppm(snap.status)) {
            if (!named_at) named_at = t;
            worst_ppm = std::max(worst_ppm, std::fabs(*ppm - c.ppm));
        }
        // A sweep's delay is placed once its rate is told.
        if (t > 2.0 && !sine && (!narrow || named_at)) {
            worst_shown = std::max(worst_shown,
                                   std::fabs(static_cast<double>(snap.delay_samples) - rig.path()));
        }
        if (sine || !named_at) continue;
        const auto l = curve_miss(rig, snap.points);
        if (t >= *named_at + 1.0 && !l) live_blank += pass_secs;
        if (t < *named_at + 10.0) continue;
        const auto a = curve_miss(rig, snap.accumulated);
        if (!l || !a) continue;
        ++judged;
        live.widen(*l);
        accumulated.widen(*a);
    }
    std::printf(
        "%s: named at %.1f s (%.2f ppm off), shown %.2f samples off, live %.3f dB %.2f deg, "
        "accumulated %.3f dB %.2f deg over %zu passes (%.1f s without a live curve), %llu small "
        "jumps\n",
        case_name(c).c_str(), named_at.value_or(-1.0), worst_ppm, worst_shown, live.db, live.deg,
        accumulated.db, accumulated.deg, judged, live_blank,
        static_cast<unsigned long long>(rig.view.small_jumps));
    EXPECT_FALSE(wrong) << *wrong;
    EXPECT_EQ(rig.view.small_jumps, 0u);
    for (const std::string& line : rig.log.texts())
        EXPECT_EQ(line.find("lock followed a buffer jump"), std::string::npos) << line;
    if (sine) {
        // A sine holds no delay: nothing is followed, nothing named.
        EXPECT_FALSE(named_at);
        return;
    }
    ASSERT_TRUE(named_at) << "never named; last: " << rig.latest().status;
    // A sweep's rate is told by passes a period apart, and counts once the frames of the next
    // pass's start agree that it grew steadily (a jump of the buffers between two passes reads
    // as a rate for one): two periods and a quarter, and a little (4 s sweeps at ±100/±200 ppm
    // 9.6–9.7 s, 10 s sweeps 25.0–25.1 s). At ±20 ppm the frames' walk may step by as much as the
    // path's own delay moves from band to band, and the rate counts once the pairs reach over a
    // second period (4 s sweeps 11.5–11.6 s). A 1 s sweep is named at 3.0–3.1 s.
    const double period = c.signal == tf::Signal::Sweep ? static_cast<double>(c.secs) : 0.0;
    const double periods = std::fabs(c.ppm) < 50.0 ? 3.0 : 2.5;
    // A 30 s sweep's frames hold bins enough to place the arrival only from 600 Hz up, half its
    // period in.
    const double bar = period < 20.0 ? std::max(periods * period + 0.3, 3.5) : 2.7 * period;
    EXPECT_LE(*named_at, c.signal == tf::Signal::Sweep ? bar : 10.0);
    EXPECT_LE(worst_ppm, 1.0);
    EXPECT_LE(worst_shown, 1.0);
    // A 30 s sweep keeps 21 s of its streams, less than a period: at naming its layers start
    // again and draw no curve for the 23 s left of the run (13.9–14.2 s blank after naming).
    if (c.secs > 20.0f) return;
    EXPECT_GT(judged, 0u);
    // Once named the live curve stays drawn, but while a short sweep's layer takes its frames
    // again (a period at most). A 10 s sweep's frames are read again along the line: before, its
    // curve went blank for a period 20 s after naming.
    EXPECT_LE(live_blank, c.secs > 4.0f ? 0.0 : period + 0.05);
    EXPECT_LE(live.db, 0.2);
    EXPECT_LE(accumulated.db, 0.2);
    // A sweep's own measurement misses by more than pink's 2°, its few bins a pass each against
    // the room's noise: on one clock, read where its delay is set, a 4 s sweep's curves miss by
    // 6.1° live and 3.5° accumulated at 48 kHz from 21 to 35 s (4.8° live at 96 kHz), a 1 s
    // sweep's by 5.6° and 2.7° from 13 s. Under drift they may stand a little past that.
    // A 10 s sweep's own curves miss by 3.9–5.2° live and 2.9–4.3° accumulated on one clock.
    // Before, its live curve read 179° and 1.46 dB off, from frames read before the rate was
    // named, for half a minute.
    const double deg = narrow ? 7.5 : 2.0;
    EXPECT_LE(live.deg, deg);
    EXPECT_LE(accumulated.deg, deg);
}

// A chirp and a 1 s sweep under drift: the drift named, the lock kept, the shown delay the
// path's, and the microphone read on the arrival once the line settles. Before, the chirp's
// one broad frame a period put the line 6.7 samples early through a minimum phase taken from bins
// it held none of (shown 8.4–8.8 samples off), and a 1 s sweep's line, started by its passes,
// was put back 30–60 samples by a frame read before it began (shown 29–58 samples off at
// 96 kHz).
TEST(ShortPeriodsUnderDrift, AreReadOnTheArrival) {
    for (const std::uint32_t fs : {48000u, 96000u})
        for (const double ppm : {100.0, -100.0})
            for (const SignalCase c : {SignalCase{tf::Signal::Chirp, 0.5f, ppm, fs},
                                       SignalCase{tf::Signal::Sweep, 1.0f, ppm, fs}}) {
                SCOPED_TRACE(case_name(c));
                test::LoopRig rig(c.fs, c.ppm, kPath, 100ms, kRoomNoise);
                rig.signal = c.signal;
                rig.sweep_secs = c.secs;
                ASSERT_TRUE(rig.start(kSet, 3.0f));
                std::optional<double> named_at;
                double worst_shown = 0.0;
                double worst_read = 0.0;
                std::optional<std::string> wrong;
                while (rig.seconds() < 30.0 && !wrong) {
                    ASSERT_TRUE(rig.step());
                    const double t = rig.seconds();
                    const project::Snapshot snap = rig.latest();
                    if (snap.status.starts_with("Lock moved") ||
                        snap.status.starts_with("Arrival is"))
                        wrong = num::fixed(static_cast<float>(t), 1) + " s: " + snap.status;
                    if (!named_at && named_ppm(snap.status)) named_at = t;
                    if (!named_at) continue;
                    worst_shown =
                        std::max(worst_shown,
                                 std::fabs(static_cast<double>(snap.delay_samples) - rig.path()));
                    if (t >= *named_at + 10.0)
                        worst_read = std::max(
                            worst_read, std::fabs(rig.view.read_at -
                                                  rig.arrival(static_cast<double>(rig.view.fed))));
                }
                std::printf("%s: named at %.1f s, shown %.2f samples off, read %.3f off\n",
                            case_name(c).c_str(), named_at.value_or(-1.0), worst_shown, worst_read);
                EXPECT_FALSE(wrong) << *wrong;
                ASSERT_TRUE(named_at) << "never named; last: " << rig.latest().status;
                EXPECT_LE(*named_at, 12.5);
                EXPECT_LE(worst_shown, 1.0);
                // A 1 s sweep's passes place its line within a tenth of a sample, and take no
                // small jump (before, the magnitude of the sweep's last bins put them 0.4–0.9
                // sample off, and the line took 1–2 small jumps at 96 kHz).
                EXPECT_LE(worst_read, c.signal == tf::Signal::Chirp ? 0.05 : 0.1);
                if (c.signal == tf::Signal::Sweep) {
                    EXPECT_EQ(rig.view.small_jumps, 0u);
                }
            }
}

// A chirp under drift at 48 and 96 kHz: the drift named, the lock kept, the shown delay the
// path's, no small jump, and its curves from 10 s after naming as near the path's as the same
// chirp's on one clock read on the arrival, whose 20 % duty over room noise 20 dB under limits
// them. Before, the line's first placements on the arrival after the rate was followed (a frame
// a period, its path's magnitude from one or two frames) moved the read point by 0.15-0.5 sample
// and were counted as 1-2 small jumps a run. Drifted, its curves stand within 0.3 dB and 2 deg
// of one clock's (48 kHz: one clock 0.21 dB 13.6 deg live, 0.38 dB 7.2 deg accumulated).
TEST(ChirpUnderDrift, TakesNoSmallJumpAndReadsAsOnOneClock) {
    constexpr double kChirpDb = 0.3;
    constexpr double kChirpDeg = 2.0;
    for (const std::uint32_t fs : {48000u, 96000u}) {
        test::LoopRig still(fs, 0.0, kPath, 100ms, kRoomNoise);
        still.signal = tf::Signal::Chirp;
        ASSERT_TRUE(still.start(kSet, 3.0f));
        test::CurveGap own_live;
        test::CurveGap own_accumulated;
        while (still.seconds() < 30.0) {
            ASSERT_TRUE(still.step());
            if (still.seconds() < 10.0) continue;
            const project::Snapshot snap = still.latest();
            const auto l = curve_miss(still, snap.points, kPath - kSet);
            const auto a = curve_miss(still, snap.accumulated, kPath - kSet);
            if (!l || !a) continue;
            own_live.widen(*l);
            own_accumulated.widen(*a);
        }
        std::printf(
            "chirp on one clock at %u: live %.3f dB %.2f deg, accumulated %.3f dB %.2f deg\n", fs,
            own_live.db, own_live.deg, own_accumulated.db, own_accumulated.deg);
        for (const double ppm : {20.0, -20.0, 100.0, -100.0, 200.0, -200.0}) {
            const SignalCase c{tf::Signal::Chirp, 0.5f, ppm, fs};
            SCOPED_TRACE(case_name(c));
            test::LoopRig rig(c.fs, c.ppm, kPath, 100ms, kRoomNoise);
            rig.signal = c.signal;
            ASSERT_TRUE(rig.start(kSet, 3.0f));
            std::optional<double> named_at;
            double worst_shown = 0.0;
            test::CurveGap live;
            test::CurveGap accumulated;
            std::size_t judged = 0;
            std::optional<std::string> wrong;
            while (rig.seconds() < 32.0 && !wrong) {
                ASSERT_TRUE(rig.step());
                const double t = rig.seconds();
                const project::Snapshot snap = rig.latest();
                if (snap.status.starts_with("Lock moved") || snap.status.starts_with("Arrival is"))
                    wrong = num::fixed(static_cast<float>(t), 1) + " s: " + snap.status;
                if (!named_at && named_ppm(snap.status)) named_at = t;
                if (!named_at) continue;
                worst_shown = std::max(
                    worst_shown, std::fabs(static_cast<double>(snap.delay_samples) - rig.path()));
                if (t < *named_at + 10.0) continue;
                const auto l = curve_miss(rig, snap.points);
                const auto a = curve_miss(rig, snap.accumulated);
                if (!l || !a) continue;
                ++judged;
                live.widen(*l);
                accumulated.widen(*a);
            }
            std::printf(
                "%s: named at %.1f s, shown %.2f samples off, live %.3f dB %.2f deg, accumulated "
                "%.3f dB %.2f deg over %zu passes, %llu small jumps\n",
                case_name(c).c_str(), named_at.value_or(-1.0), worst_shown, live.db, live.deg,
                accumulated.db, accumulated.deg, judged,
                static_cast<unsigned long long>(rig.view.small_jumps));
            EXPECT_FALSE(wrong) << *wrong;
            EXPECT_EQ(rig.view.small_jumps, 0u);
            ASSERT_TRUE(named_at) << "never named; last: " << rig.latest().status;
            EXPECT_LE(worst_shown, 1.0);
            EXPECT_GT(judged, 0u);
            EXPECT_LE(live.db, std::max(0.2, own_live.db + kChirpDb));
            EXPECT_LE(live.deg, std::max(2.0, own_live.deg + kChirpDeg));
            EXPECT_LE(accumulated.db, std::max(0.2, own_accumulated.db + kChirpDb));
            // At 96 kHz the accumulated curve under drift misses by 2.9–9.3°, where one clock,
            // no longer turned by the lock check's whole-sample lag flickering by one, misses by
            // 3.5°.
            EXPECT_LE(accumulated.deg,
                      fs == 96000u ? 10.0 : std::max(2.0, own_accumulated.deg + kChirpDeg));
        }
    }
}

// A sweep on one clock with the delay set where a user sets a found one, nothing moving: the
// accumulation takes every pass, so the status never says it paused and its timer keeps time.
// Before, a sweep's frames, which share their few bins only with frames a period apart, stood off
// the follower's line although nothing moved, and the sums paused for up to 7 s at a time.
TEST(SteadySweep, OnOneClockNeverPauses) {
    for (const float secs : {1.0f, 4.0f, 10.0f, 30.0f}) {
        SCOPED_TRACE(signal_name(tf::Signal::Sweep, secs));
        test::LoopRig rig(48000, 0.0, kPath, 100ms, kRoomNoise);
        rig.signal = tf::Signal::Sweep;
        rig.sweep_secs = secs;
        ASSERT_TRUE(rig.start(kSet, 3.0f));
        std::size_t passes = 0;
        std::size_t paused = 0;
        std::optional<std::string> first_pause;
        std::optional<int> timer;
        // The status shows the accumulation's timer once the run's average holds its two
        // sweeps.
        const double length = std::max(60.0, 2.0 * secs + 15.0);
        while (rig.seconds() < length) {
            ASSERT_TRUE(rig.step());
            const std::string status = rig.latest().status;
            ++passes;
            if (test::paused_for(status)) {
                ++paused;
                if (!first_pause)
                    first_pause =
                        num::fixed(static_cast<float>(rig.seconds()), 1) + " s: " + status;
            }
            if (const auto s = test::accumulating_for(status)) timer = *s;
        }
        EXPECT_EQ(paused, 0u) << "of " << passes << " passes; first " << *first_pause;
        // The timer counts from the run's start.
        ASSERT_TRUE(timer) << rig.latest().status;
        EXPECT_GE(*timer, static_cast<int>(length) - 2);
        EXPECT_FALSE(rig.view.following);
    }
}

// Pink at 96 kHz under drift: from 5 s after naming the microphone is read on the arrival within
// a hundredth of a sample. Before, the path's minimum phase held the band's last bin's magnitude
// (20 kHz) up to half the rate, and that one bin's noise turned the phase below as a delay
// does: the read point stood up to 0.032 sample off at +200 ppm, 0.018 at -200, 0.015 at +100
// and 0.021 at -100 (now 0.004-0.005), for seconds at a time; 0.03 sample is 1.8 deg at 16 kHz.
TEST(PinkAt96k, IsReadOnTheArrival) {
    for (const double ppm : {200.0, -200.0, 100.0, -100.0}) {
        SCOPED_TRACE(ppm);
        test::LoopRig rig(96000, ppm, kPath, 100ms, kRoomNoise);
        ASSERT_TRUE(rig.start(kSet, 3.0f));
        std::optional<double> named_at;
        double worst_read = 0.0;
        while (rig.seconds() < 35.0) {
            ASSERT_TRUE(rig.step());
            const double t = rig.seconds();
            if (!named_at && named_ppm(rig.latest().status)) named_at = t;
            if (!named_at || t < *named_at + 5.0) continue;
            worst_read = std::max(
                worst_read,
                std::fabs(rig.view.read_at - rig.arrival(static_cast<double>(rig.view.fed))));
        }
        std::printf("pink at 96 kHz, %+.0f ppm: read %.4f sample off the arrival\n", ppm,
                    worst_read);
        ASSERT_TRUE(named_at) << "never named; last: " << rig.latest().status;
        EXPECT_LE(worst_read, 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EverySignalUnderDrift, testing::ValuesIn(every_signal()),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                             return case_name(info.param);
                         });

// One clock, the delay set 0.37 sample short of the path at 96 kHz, where the lock check's
// whole lag goes between the set delay and the next sample: the accumulated curve stays where the
// microphone is read. Before, each such check turned the sums by a sample while the frames were
// read where they were, and a 1 s or 4 s sweep's accumulated curve walked 36–47° away from
// where the microphone is read at 16 kHz over 40 s.
TEST(SweepOnOneClock, AccumulatesWhereTheMicrophoneIsRead) {
    for (const float secs : {1.0f, 4.0f}) {
        SCOPED_TRACE(signal_name(tf::Signal::Sweep, secs));
        test::LoopRig rig(96000, 0.0, kPath, 100ms, kRoomNoise);
        rig.signal = tf::Signal::Sweep;
        rig.sweep_secs = secs;
        rig.clocks = settings::Clocks::One;
        ASSERT_TRUE(rig.start(kSet, 3.0f));
        test::CurveGap accumulated;
        std::size_t judged = 0;
        while (rig.seconds() < 40.0) {
            ASSERT_TRUE(rig.step());
            const project::Snapshot snap = rig.latest();
            const double late = rig.arrival(static_cast<double>(rig.view.fed)) - rig.view.read_at;
            const auto a = curve_miss(rig, snap.accumulated, late);
            if (!a) continue;
            ++judged;
            accumulated.widen(*a);
        }
        std::printf("sweep_%.0fs one clock: accumulated %.3f dB %.2f deg over %zu passes\n",
                    static_cast<double>(secs), accumulated.db, accumulated.deg, judged);
        EXPECT_GT(judged, 0u);
        EXPECT_LE(accumulated.db, 0.2);
        EXPECT_LE(accumulated.deg, 7.5);
    }
}

}  // namespace
}  // namespace kv::analyzer
