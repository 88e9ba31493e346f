// A followed drift through gaps and slips: the microphone loses the reference for a while (an
// amplifier muted, a generator pulled down, a microphone knocked) after minutes of running. The
// line the follower learnt carries on through the gap and after it: the offset it reached never
// moves, the rate learnt over minutes is not replaced by one learnt over the first half second
// after, and what the run accumulated stays on the truth. Before, the follower refitted its rate
// from half a second of frames and applied it from the start of the run: 34 samples off after 10
// minutes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "analyzer/drift.hpp"
#include "analyzer/run_core.hpp"
#include "analyzer/tests/drifting_source.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;

struct Gap {
    double at;    // seconds into the run
    double secs;  // how long
};

struct Drift {
    std::uint32_t rate;
    double ppm;
    double run_secs;  // gaps follow from here
};

void PrintTo(const Drift& d, std::ostream* os) {
    *os << d.rate << " Hz, " << d.ppm << " ppm, after " << d.run_secs << " s";
}

// A gap of each length, one after another with time to settle between them.
std::vector<Gap> gaps_after(double secs) {
    return {{secs, 0.5}, {secs + 20.0, 1.5}, {secs + 40.0, 5.0}, {secs + 70.0, 30.0}};
}

// A delay long enough that a slow microphone clock leaves the arrival after the reference for
// the whole run.
double delay_for(const Drift& d, double total) {
    return 0.05 * d.rate + std::fabs(d.ppm) * 1e-6 * d.rate * total * 1.1;
}

struct FollowerGaps : ::testing::TestWithParam<Drift> {};

TEST_P(FollowerGaps, TheOffsetAndTheRateCarryOn) {
    const Drift c = GetParam();
    const std::vector<Gap> gaps = gaps_after(c.run_secs);
    const double total = gaps.back().at + gaps.back().secs + 10.0;
    const double fs = c.rate;
    const double delay = delay_for(c, total);
    test::DriftingSource source(c.ppm, delay);
    for (const Gap& g : gaps)
        source.gap(static_cast<std::uint64_t>(g.at * fs),
                   static_cast<std::uint64_t>((g.at + g.secs) * fs));
    DriftFollower follower(static_cast<float>(fs));
    follower.restart(static_cast<std::uint64_t>(std::llround(delay)), 0.0);
    std::vector<float> mic, ref, mic_out, ref_out;
    const auto block = static_cast<std::size_t>(fs / 50);
    double worst_offset = 0.0;
    double worst_offset_at = 0.0;
    double worst_ppm = 0.0;
    for (std::uint64_t fed = 0; fed < total * fs;) {
        source.next(block, mic, ref);
        follower.feed(mic, ref, mic_out, ref_out);
        fed += block;
        const double t = static_cast<double>(fed) / fs;
        if (t < 10.0) continue;
        ASSERT_TRUE(follower.following()) << "at " << t << " s";
        const double off = std::fabs(static_cast<double>(follower.lock()) + follower.offset_now() -
                                     source.arrival(follower.fed()));
        if (off > worst_offset) {
            worst_offset = off;
            worst_offset_at = t;
        }
        worst_ppm = std::max(worst_ppm, std::fabs(follower.ppm() - c.ppm));
    }
    // Within a sample is what the shown delay needs; the phase at 16 kHz needs a fiftieth.
    EXPECT_LE(worst_offset, 0.05) << "at " << worst_offset_at << " s";
    EXPECT_LE(worst_ppm, 1.0);
}

INSTANTIATE_TEST_SUITE_P(TenMinutes, FollowerGaps,
                         ::testing::Values(Drift{48000, 20.0, 600.0}, Drift{48000, -20.0, 600.0},
                                           Drift{48000, 100.0, 600.0}, Drift{48000, -100.0, 600.0},
                                           Drift{48000, 200.0, 600.0}, Drift{48000, -200.0, 600.0},
                                           Drift{96000, 20.0, 600.0}, Drift{96000, -20.0, 600.0},
                                           Drift{96000, 100.0, 600.0}, Drift{96000, -100.0, 600.0},
                                           Drift{96000, 200.0, 600.0},
                                           Drift{96000, -200.0, 600.0}));

// The error of a refit grew with the time since the lock was set: +111 and -70 samples after an
// hour.
INSTANTIATE_TEST_SUITE_P(AnHour, FollowerGaps,
                         ::testing::Values(Drift{48000, 200.0, 3600.0},
                                           Drift{48000, -100.0, 3600.0}));

// A slip of the microphone's buffers by part of a sample or a few (what a tenth of a second lost
// does to an arrival that drifts at 200 ppm, or a lost buffer of a few samples): the frames agree
// on it and the offset takes it within two seconds. Before, a slip under 4 samples was taken for
// scatter and the line crept after it.
TEST(DriftFollower, ASlipIsTakenWhateverItsSize) {
    for (const double slip : {0.3, -0.5, 2.5}) {
        SCOPED_TRACE(slip);
        const double fs = 48000.0;
        const double delay = 2400.0;
        test::DriftingSource source(200.0, delay);
        source.slip(static_cast<std::uint64_t>(30.0 * fs), slip);
        DriftFollower follower(static_cast<float>(fs));
        follower.restart(static_cast<std::uint64_t>(delay), 0.0);
        std::vector<float> mic, ref, mic_out, ref_out;
        double worst = 0.0;
        std::uint64_t jumps_before = 0;
        for (std::uint64_t fed = 0; fed < 45.0 * fs;) {
            source.next(960, mic, ref);
            follower.feed(mic, ref, mic_out, ref_out);
            fed += 960;
            const double t = static_cast<double>(fed) / fs;
            // The reference heard by the slipped microphone is 50 ms older.
            if (t < 29.9) jumps_before = follower.small_jumps();
            if (t < 10.0 || (t >= 29.9 && t < 32.0)) continue;
            worst =
                std::max(worst, std::fabs(static_cast<double>(follower.lock()) +
                                          follower.offset_now() - source.arrival(follower.fed())));
        }
        EXPECT_LE(worst, 0.05);
        EXPECT_EQ(follower.small_jumps(), jumps_before + 1);
    }
}

// The whole run through the gaps: the drift stays named within 1 ppm, the microphone read on the
// arrival, the delay shown on the path and the accumulated response on the truth (a pure delay,
// so 0 dB and 0 degrees). Before, the
// shown delay swung -92..+44 samples for 30 s after a 1.5 s mute at 5:00, the named drift went
// for 35 s and came back as +88.4 ppm, and the accumulated phase went from 0.13 to 6.3 degrees.
TEST(RunGaps, TheNamedDriftTheLockAndTheSumsCarryOn) {
    const Drift c{48000, 100.0, 300.0};
    const std::vector<Gap> gaps = {{300.0, 1.5}, {360.0, 30.0}};
    const double total = 420.0;
    const double fs = c.rate;
    const double delay = std::round(delay_for(c, total));
    test::DriftingSource source(c.ppm, delay);
    for (const Gap& g : gaps)
        source.gap(static_cast<std::uint64_t>(g.at * fs),
                   static_cast<std::uint64_t>((g.at + g.secs) * fs));
    CoreSettings s;
    s.generator = {
        .sine_hz = 1000.0f, .sweep_secs = 4.0f, .gen_db = -20.0f, .signal = tf::Signal::Pink};
    s.average_secs = 1.0f;
    s.delay_ms = static_cast<float>(delay / fs * 1000.0);
    Clock::Mono now{std::chrono::hours(24)};
    RunCore core(s, static_cast<float>(fs), false, {}, now);
    std::vector<float> mic, ref;
    const auto block = static_cast<std::size_t>(fs / 50);
    const auto in_gap = [&](double t, double after) {
        for (const Gap& g : gaps)
            if (t >= g.at && t < g.at + g.secs + after) return true;
        return false;
    };
    bool named = false;
    double worst_lock = 0.0;
    double worst_read = 0.0;
    double worst_db = 0.0;
    double worst_deg = 0.0;
    for (std::uint64_t fed = 0; fed < total * fs;) {
        now += 20ms;
        source.next(block, mic, ref);
        fed += block;
        const PassOutput out = core.pass({.mic = &mic, .ref = &ref}, now);
        const double t = static_cast<double>(fed) / fs;
        const std::string& status = out.status.status;
        if (status.starts_with("Clocks drift ")) {
            named = true;
            EXPECT_NEAR(std::stod(status.substr(13)), c.ppm, 1.0) << "at " << t << " s";
        } else {
            EXPECT_FALSE(named) << "the drift no longer named at " << t << " s: " << status;
        }
        if (t > 10.0 && !in_gap(t, 2.0)) {
            // The delay shown is the path's: the arrival where the run began.
            worst_lock = std::max(
                worst_lock,
                std::fabs(static_cast<double>(out.status.delay_samples) - source.arrival(0)));
            worst_read =
                std::max(worst_read, std::fabs(static_cast<double>(core.follower().lock()) +
                                               core.follower().offset_now() -
                                               source.arrival(core.follower().fed())));
        }
        if (t < gaps.front().at || !out.full || !out.accumulate) continue;
        for (const tf::Point& p : out.full->accumulated) {
            if (p.freq < 100.0f || p.freq > 16000.0f) continue;
            worst_db = std::max(worst_db, static_cast<double>(std::fabs(p.mag_db)));
            worst_deg = std::max(
                worst_deg, std::fabs(std::remainder(static_cast<double>(p.phase_deg), 360.0)));
        }
    }
    EXPECT_TRUE(named);
    EXPECT_LE(worst_lock, 1.0);
    EXPECT_LE(worst_read, 0.5);
    EXPECT_LE(worst_db, 0.2);
    EXPECT_LE(worst_deg, 2.0);
}

}  // namespace
}  // namespace kv::analyzer
