// Clock drift between the generator's output and the microphone's input, on the fake world:
// the input's clock runs off by a known ratio, so the arrival moves steadily. The run must follow
// it onto the true arrival, to a fraction of a sample, name the drift, keep the measured response
// on the truth, find the delay under it and still follow a real jump of the buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "analyzer/drift.hpp"
#include "analyzer/run.hpp"
#include "analyzer/tests/loop_rig.hpp"
#include "log/testing/log_capture.hpp"
#include "util/number_text.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;

// A stereo output and input at one rate; output 1 reaches input 1 through the loop's peak,
// `delay` frames late (a fraction included), with room noise 66 dB down, and the run takes its
// reference from the generator (the output's clock) and its microphone from the input (the
// input's clock); the run's own sleeps are stepped.
struct DriftRig : test::LoopRig {
    DriftRig(std::uint32_t fs, double ppm_off, double route_delay, float noise_rms = 0.0005f)
        : LoopRig(fs, ppm_off, route_delay, 0ns, noise_rms) {}

    // How far the run reads the microphone from the arrival, in samples, after the last pass.
    double read_miss(double jumped = 0.0) const {
        return std::fabs(view.read_at - arrival(static_cast<double>(view.fed), jumped));
    }

    // The largest miss of the accumulated response from the path's own, from 100 Hz to 16 kHz,
    // in dB and degrees; nothing while nothing is accumulated.
    std::optional<std::pair<double, double>> worst(const project::Snapshot& snap) const {
        const auto g = miss(snap, 0.0);
        if (!g) return std::nullopt;
        return std::pair{g->db, g->deg};
    }
};

// The ppm of a "Clocks drift" status, if it is one.
std::optional<double> clock_ppm(const std::string& status) {
    const std::string head = "Clocks drift ";
    if (!status.starts_with(head)) return std::nullopt;
    return std::stod(status.substr(head.size()));
}

struct Drift {
    std::uint32_t rate;
    double ppm;
};

void PrintTo(const Drift& d, std::ostream* os) {
    *os << d.rate << " Hz, " << d.ppm << " ppm";
}

// On one clock the follower hands the layers exactly the samples a whole lock pairs, whether or
// not the lock is the arrival, and never starts following.
TEST(DriftFollower, OnOneClockPassesTheSamplesThroughUnchanged) {
    const std::size_t arrival = 37;
    for (const std::uint64_t lock : {std::uint64_t{37}, std::uint64_t{0}, std::uint64_t{500}}) {
        SCOPED_TRACE(lock);
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.2f);
        std::vector<float> source;
        std::vector<float> all_mic;
        DriftFollower follower(48000.0f);
        follower.restart(lock, 0.0);
        std::vector<float> mic, ref, mic_out, ref_out;
        std::uint64_t out = 0;
        for (int pass = 0; pass < 1500; ++pass) {  // 30 s
            mic.clear();
            ref.clear();
            for (int i = 0; i < 960; ++i) {
                source.push_back(noise(rng));
                ref.push_back(source.back());
                const std::size_t at = source.size() - 1;
                // A little room noise on the microphone.
                mic.push_back((at >= arrival ? 0.5f * source[at - arrival] : 0.0f) +
                              0.01f * noise(rng));
                all_mic.push_back(mic.back());
            }
            follower.feed(mic, ref, mic_out, ref_out);
            ASSERT_EQ(mic_out.size(), ref_out.size());
            for (std::size_t i = 0; i < mic_out.size(); ++i, ++out) {
                ASSERT_EQ(ref_out[i], source[out]);
                ASSERT_EQ(mic_out[i], all_mic[out + lock]);
            }
        }
        EXPECT_GT(out, 1500u * 960u - 1000u);
        EXPECT_FALSE(follower.following());
        EXPECT_EQ(follower.offset_now(), 0.0);
    }
}

// A jump back further than the follower reads behind the newest sample (-6000 samples, a buffer
// doubled) is taken by the frames' measure: the samples it needs are still there, so the jump is
// taken and reads them (before, only 4096 were kept and it was refused).
TEST(DriftFollower, AJumpFarBackReadsWhatItNeeds) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> all_mic;
    DriftFollower follower(48000.0f);
    follower.restart(8000, 0.0);
    std::vector<float> mic, ref, mic_out, ref_out;
    std::uint64_t out = 0;
    double lock = 8000.0;
    for (int pass = 0; pass < 200; ++pass) {
        if (pass == 100) {
            ASSERT_TRUE(follower.take_jump(-6000.0));
            lock = 2000.0;
        }
        mic.clear();
        ref.clear();
        for (int i = 0; i < 960; ++i) {
            ref.push_back(noise(rng));
            mic.push_back(noise(rng));
            all_mic.push_back(mic.back());
        }
        follower.feed(mic, ref, mic_out, ref_out);
        for (std::size_t i = 0; i < mic_out.size(); ++i, ++out) {
            ASSERT_EQ(mic_out[i], all_mic[out + static_cast<std::uint64_t>(lock)])
                << "sample " << out << " at lock " << lock;
        }
    }
}

// The lock set a few samples off a fractional arrival, as a late or rounded delay leaves it
// (before, that offset stayed in every frame: 178 degrees at 16 kHz for 2.6 samples); the
// follower puts its line on the arrival, so the phase reads true, and the drift is named from the
// followed rate (before, from 30 s of lock checks, and never at 1000 ppm, whose checks stay under
// quality 6). The delay shown is the path's, steady while the arrival drifts (before, it was the
// arrival counted since the run began, 12 ms a minute further at 200 ppm).
struct SteadyDrift : ::testing::TestWithParam<Drift> {};

TEST_P(SteadyDrift, IsFollowedOnTheTrueArrivalAndNamed) {
    const Drift c = GetParam();
    // Long enough that 45 s at -200 ppm leave the arrival after the reference.
    DriftRig rig(c.rate, c.ppm, 2000.37);
    ASSERT_TRUE(rig.start(2003.0));
    std::optional<double> named_at;
    double worst_db = 0.0;
    double worst_deg = 0.0;
    double worst_shown = 0.0;
    double worst_read = 0.0;
    std::size_t judged = 0;
    while (rig.seconds() < 45.0) {
        ASSERT_TRUE(rig.step());
        const project::Snapshot snap = rig.latest();
        const double t = rig.seconds();
        if (t > 2.0) {
            worst_shown = std::max(worst_shown,
                                   std::fabs(static_cast<double>(snap.delay_samples) - rig.path()));
            worst_read = std::max(worst_read, rig.read_miss());
        }
        if (const auto ppm = clock_ppm(snap.status)) {
            EXPECT_NEAR(*ppm, c.ppm, 1.0) << "at " << t << " s";
            if (!named_at) named_at = t;
        }
        if (t < 10.0) continue;
        const auto miss = rig.worst(snap);
        ASSERT_TRUE(miss) << "accumulating at " << t << " s";
        worst_db = std::max(worst_db, miss->first);
        worst_deg = std::max(worst_deg, miss->second);
        ++judged;
    }
    std::printf("read %.3f, shown %.3f samples off; %.3f dB, %.2f deg\n", worst_read, worst_shown,
                worst_db, worst_deg);
    EXPECT_GT(judged, 1000u);
    EXPECT_LE(worst_db, 0.2);
    EXPECT_LE(worst_deg, 2.0);
    EXPECT_LE(worst_read, 0.5);
    EXPECT_LE(worst_shown, 1.0);
    ASSERT_TRUE(named_at) << "the drift is never named: " << rig.latest().status;
    EXPECT_LE(*named_at, 40.0);
    // A fixed number of decimals.
    const std::string status = rig.latest().status;
    EXPECT_EQ(status, "Clocks drift " + num::fixed_signed(static_cast<float>(c.ppm), 1) +
                          " ppm: input and output are not on one clock");
    EXPECT_TRUE(rig.latest().warning);
}

INSTANTIATE_TEST_SUITE_P(Drifts, SteadyDrift,
                         ::testing::Values(Drift{48000, 20.0}, Drift{48000, -20.0},
                                           Drift{48000, 50.0}, Drift{48000, -50.0},
                                           Drift{48000, 100.0}, Drift{48000, -100.0},
                                           Drift{48000, 200.0}, Drift{48000, -200.0},
                                           Drift{48000, 600.0}, Drift{48000, 1000.0},
                                           Drift{96000, 50.0}, Drift{96000, -50.0},
                                           Drift{96000, 200.0}, Drift{96000, -200.0}));

// From a delay not set, Find delay and then its acceptance (the owner sets the found delay) under
// drift: the microphone is read on the arrival within 10 s and stays there, and the found delay,
// shown, is the path's. Before, the found lag was the arrival smeared over the search's window
// (5 samples off at 200 ppm, 12 at 96 kHz) and nothing corrected it; at 1000 ppm no search
// reached quality 6 and the find never ended.
struct FoundUnderDrift : ::testing::TestWithParam<Drift> {};

TEST_P(FoundUnderDrift, TheLockLandsOnTheArrival) {
    const Drift c = GetParam();
    DriftRig rig(c.rate, c.ppm, 2000.37);
    ASSERT_TRUE(rig.start(0.0));
    ASSERT_TRUE(rig.handle->send(command::FindDelay{}));
    std::optional<double> accepted_at;
    double worst = 0.0;
    double worst_shown = 0.0;
    while (rig.seconds() < 40.0) {
        ASSERT_TRUE(rig.step());
        const project::Snapshot snap = rig.latest();
        const double t = rig.seconds();
        if (!accepted_at) {
            if (!snap.found_delay) continue;
            ASSERT_TRUE(rig.handle->send(command::SetDelay{*snap.found_delay}));
            accepted_at = t;
        }
        if (t > *accepted_at + 10.0) {
            worst = std::max(worst, rig.read_miss());
            worst_shown = std::max(worst_shown,
                                   std::fabs(static_cast<double>(snap.delay_samples) - rig.path()));
        }
    }
    ASSERT_TRUE(accepted_at) << "never found: " << rig.latest().status << ", quality "
                             << rig.latest().found_quality;
    EXPECT_LT(*accepted_at, 20.0);
    EXPECT_LE(worst, 1.0);
    EXPECT_LE(worst_shown, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Drifts, FoundUnderDrift,
                         ::testing::Values(Drift{48000, 20.0}, Drift{48000, -20.0},
                                           Drift{48000, 100.0}, Drift{48000, -100.0},
                                           Drift{48000, 200.0}, Drift{48000, -200.0},
                                           Drift{48000, 1000.0}, Drift{96000, 20.0},
                                           Drift{96000, -20.0}, Drift{96000, 200.0},
                                           Drift{96000, -200.0}));

// A drift under half a ppm is followed too: before, 0.4 ppm was not, and the lock ended 11
// samples behind after 10 minutes with the phase up to 30 degrees off in the first 30 s. A drift
// this small is no clock warning.
TEST(ClockDrift, UnderHalfAPpmIsFollowedToo) {
    for (const double ppm : {0.4, -0.3}) {
        SCOPED_TRACE(ppm);
        DriftRig rig(48000, ppm, 2000.0);
        ASSERT_TRUE(rig.start(2000.0));
        double worst_deg = 0.0;
        while (rig.seconds() < 60.0) {
            ASSERT_TRUE(rig.step());
            const project::Snapshot snap = rig.latest();
            EXPECT_FALSE(snap.status.starts_with("Clocks")) << snap.status;
            if (rig.seconds() < 10.0) continue;
            const auto miss = rig.worst(snap);
            ASSERT_TRUE(miss);
            worst_deg = std::max(worst_deg, miss->second);
        }
        EXPECT_LE(worst_deg, 2.0);
    }
}

// With room noise 20 dB under the signal the first seconds of following read the microphone a
// few hundredths of a sample off while the line settles on the arrival; the sums start again once
// it has, so that the accumulated phase at 16 kHz is within 2 degrees from 10 s on. Before, the
// sums started with following, 2.5 s in, and read 5 degrees at 9 s and 2.9 at 19 s at -200 ppm
// (the room's noise also bent the path's magnitude, and the arrival with it, by 0.02 sample).
TEST(ClockDrift, TheSumsStartOnceTheLineHasSettled) {
    for (const double ppm : {200.0, -200.0}) {
        SCOPED_TRACE(ppm);
        DriftRig rig(48000, ppm, 2000.37, 0.01f);
        ASSERT_TRUE(rig.start(2000.0));
        double worst = 0.0;
        while (rig.seconds() < 30.0) {
            ASSERT_TRUE(rig.step());
            if (rig.seconds() < 10.0) continue;
            const project::Snapshot snap = rig.latest();
            const auto at = std::min_element(snap.accumulated.begin(), snap.accumulated.end(),
                                             [](const tf::Point& a, const tf::Point& b) {
                                                 return std::fabs(a.freq - 16000.0f) <
                                                        std::fabs(b.freq - 16000.0f);
                                             });
            ASSERT_NE(at, snap.accumulated.end());
            const double want =
                std::arg(rig.peak.at(at->freq, rig.rate)) * 180.0 / std::numbers::pi;
            worst = std::max(worst, std::fabs(std::remainder(at->phase_deg - want, 360.0)));
        }
        std::printf("accumulated phase at 16 kHz %.2f deg off from 10 s\n", worst);
        EXPECT_LE(worst, 2.0);
    }
}

// Clocks too far apart for the frames to follow (a device at 47.04 kHz where 48 kHz was asked):
// the status says so, where before it showed a silent "conf 0.02".
TEST(ClockDrift, ClocksTooFarApartAreReported) {
    struct Case {
        double ppm;
        std::string text;
    };
    const Case cases[] = {
        {-20000.0, "Clocks differ by about 20000 ppm: too far apart to measure"},
        {8000.0, "Clocks differ by about 8000 ppm: too far apart to measure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ppm);
        DriftRig rig(48000, c.ppm, 2000.0);
        ASSERT_TRUE(rig.start(2000.0));
        std::optional<double> shown_at;
        while (rig.seconds() < 30.0) {
            ASSERT_TRUE(rig.step());
            const project::Snapshot snap = rig.latest();
            if (snap.status == c.text && !shown_at) shown_at = rig.seconds();
            if (shown_at) {
                EXPECT_EQ(snap.status, c.text) << "at " << rig.seconds() << " s";
                EXPECT_TRUE(snap.warning);
            }
        }
        ASSERT_TRUE(shown_at) << rig.latest().status;
        EXPECT_LT(*shown_at, 15.0);
    }
}

// A few samples lost while the clocks drift (a hole the stream did not fill): the frames take the
// jump into their offset without the lock check, it stays out of the named drift (a jump of 20
// samples halfway named -100 ppm as about -120) and out of the accumulated response, and the
// delay shown moves by it: a jump is the path's.
TEST(ClockDrift, ASmallJumpStaysOutOfTheDriftAndTheResponse) {
    const std::int64_t jump = 20;
    DriftRig rig(48000, -100.0, 2000.0);
    ASSERT_TRUE(rig.start(2000.0));
    bool jumped = false;
    double worst_db = 0.0;
    double worst_deg = 0.0;
    double worst_lock = 0.0;
    double worst_read = 0.0;
    while (rig.seconds() < 45.0) {
        ASSERT_TRUE(rig.step());
        if (!jumped && rig.seconds() >= 15.0) {
            rig.world.jump("pulse:in", jump);
            jumped = true;
        }
        const double t = rig.seconds();
        const project::Snapshot snap = rig.latest();
        const double jumped_by = jumped ? static_cast<double>(jump) : 0.0;
        // A second for the frames to agree on the jump.
        if (t > 2.0 && (t < 15.0 || t > 16.5)) {
            worst_lock = std::max(worst_lock, std::fabs(static_cast<double>(snap.delay_samples) -
                                                        rig.path(jumped_by)));
            worst_read = std::max(worst_read, rig.read_miss(jumped_by));
        }
        if (const auto ppm = clock_ppm(snap.status)) {
            EXPECT_NEAR(*ppm, -100.0, 1.0);
        }
        if (t < 10.0) continue;
        const auto miss = rig.worst(snap);
        ASSERT_TRUE(miss);
        worst_db = std::max(worst_db, miss->first);
        worst_deg = std::max(worst_deg, miss->second);
    }
    EXPECT_LE(worst_lock, 1.0);
    EXPECT_LE(worst_read, 0.5);
    EXPECT_LE(worst_db, 0.2);
    // The frames the layers finished before the drift's frames agreed on the jump carried it
    // into the sums (2.2 degrees) until the sums were taken back to before it.
    EXPECT_LE(worst_deg, 2.0);
    ASSERT_TRUE(clock_ppm(rig.latest().status)) << rig.latest().status;
}

// A buffer lost (or doubled) while the clocks drift, and on one clock: the jump is seen twice and
// followed as always, and the microphone is read on the arrival as it is then, drift included,
// to the sample (before, it landed where the first seconds' drift, held in the baseline, put it,
// and then where the search's whole lag over a smeared window put it, 2 samples off); the delay
// shown moves by the jump.
TEST(ClockDrift, ARealJumpIsFollowedOntoTheArrival) {
    struct Case {
        std::uint32_t rate;
        double ppm;
        std::int64_t jump;
    };
    const double delay = 300.0;
    for (const Case c : {Case{48000, -100.0, 150}, Case{48000, 50.0, -100}, Case{96000, 200.0, 400},
                         Case{48000, 0.0, 150}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.ppm) + " ppm, jump " +
                     std::to_string(c.jump));
        DriftRig rig(c.rate, c.ppm, delay);
        ASSERT_TRUE(rig.start(delay));
        while (rig.seconds() < 20.0)
            ASSERT_TRUE(rig.step(50));
        EXPECT_NEAR(static_cast<double>(rig.latest().delay_samples), rig.path(), 1.0);
        rig.world.jump("pulse:in", c.jump);
        const float ms = static_cast<float>(c.jump) / static_cast<float>(c.rate) * 1000.0f;
        const std::string moved = "Lock moved " + num::fixed_signed(ms, 1) + " ms, followed";
        std::optional<double> moved_at;
        double worst = 0.0;
        while (rig.seconds() < 35.0) {
            ASSERT_TRUE(rig.step());
            const project::Snapshot snap = rig.latest();
            if (!moved_at && snap.status.starts_with(moved)) moved_at = rig.seconds();
            if (moved_at) {
                const auto jumped_by = static_cast<double>(c.jump);
                worst = std::max(
                    {worst, rig.read_miss(jumped_by),
                     std::fabs(static_cast<double>(snap.delay_samples) - rig.path(jumped_by))});
            }
        }
        ASSERT_TRUE(moved_at) << rig.latest().status;
        EXPECT_LT(*moved_at, 27.0);
        EXPECT_LE(worst, 1.0);
    }
}

}  // namespace
}  // namespace kv::analyzer
