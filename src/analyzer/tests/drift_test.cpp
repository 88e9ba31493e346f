// Clock drift between the generator's output and the microphone's input, on the fake world:
// the input's clock runs off by a known ratio, so the arrival moves steadily. The run must follow
// it to a fraction of a sample, name the drift, keep the measured response on the truth and
// still follow a real jump of the buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "analyzer/drift.hpp"
#include "analyzer/run.hpp"
#include "analyzer/tests/stepper.hpp"
#include "log/testing/log_capture.hpp"
#include "util/number_text.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;
using audio::Direction;
using audio::fake::FakeDevice;
using audio::fake::FakeWorld;
using audio::fake::kPulse;

// The microphone's path: a bilinear peak of +6 dB at 2 kHz.
struct Peak {
    std::vector<double> b;
    std::vector<double> a;
    explicit Peak(double fs) {
        const double big_a = std::pow(10.0, 6.0 / 40.0);
        const double w = 2.0 * std::numbers::pi * 2000.0 / fs;
        const double alpha = std::sin(w) / (2.0 * 1.0);
        b = {1 + alpha * big_a, -2 * std::cos(w), 1 - alpha * big_a};
        a = {1 + alpha / big_a, -2 * std::cos(w), 1 - alpha / big_a};
    }
    std::complex<double> at(double f, double fs) const {
        const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
        return (b[0] + b[1] * z1 + b[2] * z1 * z1) / (a[0] + a[1] * z1 + a[2] * z1 * z1);
    }
};

// A stereo output and input at one rate; output 1 reaches input 1 through the peak, `delay`
// frames late, and the run takes its reference from the generator (the output's clock) and
// its microphone from the input (the input's clock).
struct DriftRig {
    FakeWorld world;
    ManualClock clock;
    test::Stepper stepper{world};
    std::optional<AnalyzerHandle> handle;
    std::uint32_t rate;
    Peak peak;

    DriftRig(std::uint32_t fs, double ppm, double delay) : rate(fs), peak(fs) {
        world.attach_clock(&clock);
        world.add_device(kPulse, FakeDevice::simple("out", Direction::Output, 2, fs));
        world.add_device(kPulse, FakeDevice::simple("in", Direction::Input, 2, fs));
        world.connect({.from = "pulse:out",
                       .from_channel = 0,
                       .to = "pulse:in",
                       .to_channel = 0,
                       .delay = delay,
                       .b = peak.b,
                       .a = peak.a});
        world.set_clock_ppm("pulse:in", ppm);
    }
    ~DriftRig() {
        stepper.release();
        handle.reset();
        world.attach_clock(nullptr);
    }

    bool start(double delay) {
        AnalyzerSettings s;
        s.host = "PulseAudio";
        s.device = "pulse:in";
        s.out_device = "pulse:out";
        s.out_channels = {0};
        s.signal = tf::Signal::Pink;
        s.gen_db = -20.0f;  // the peak must not clip
        s.mic_channel = 0;
        s.ref_internal = true;
        s.average_secs = 1.0f;
        s.delay_ms = static_cast<float>(delay * 1000.0 / rate);
        RunContext c;
        c.layer = &world.layer();
        c.clock = &clock;
        c.sleep = [this](std::chrono::nanoseconds d) { stepper.sleep(d); };
        c.spawn = stepper.spawner();
        handle.emplace(analyzer::start(std::move(s), c));
        return stepper.ready();
    }

    project::Snapshot latest() { return handle->latest(); }

    double seconds() const { return std::chrono::duration<double>(world.now()).count(); }

    // The largest miss of the accumulated response from the path's own, from 100 Hz to 16 kHz,
    // in dB and degrees, when the lock stood `late` samples before the arrival; nothing while
    // nothing is accumulated.
    std::optional<std::pair<double, double>> worst(const project::Snapshot& snap,
                                                   double late) const {
        if (snap.accumulated.empty()) return std::nullopt;
        double db = 0.0;
        double deg = 0.0;
        for (const tf::Point& p : snap.accumulated) {
            if (p.freq < 100.0f || p.freq > 16000.0f) continue;
            const std::complex<double> want =
                peak.at(p.freq, rate) *
                std::polar(1.0, -2.0 * std::numbers::pi * p.freq * late / rate);
            const double d = p.mag_db - 20.0 * std::log10(std::abs(want));
            const double a =
                std::remainder(p.phase_deg - std::arg(want) * 180.0 / std::numbers::pi, 360.0);
            db = std::max(db, std::isfinite(d) ? std::fabs(d) : 1e9);
            deg = std::max(deg, std::isfinite(a) ? std::fabs(a) : 1e9);
        }
        return std::pair{db, deg};
    }
};

// The reference frames the pairing dropped at the start so that both streams begin together.
double lead(const test::LogCapture& log) {
    for (const std::string& t : log.texts()) {
        const auto at = t.find(" lead=");
        if (at != std::string::npos) return std::stod(t.substr(at + 6));
    }
    return 0.0;
}

// The ppm of a "Clocks drift" status, if it is one.
std::optional<double> clock_ppm(const std::string& status) {
    const std::string head = "Clocks drift ";
    if (!status.starts_with(head)) return std::nullopt;
    return std::stod(status.substr(head.size()));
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

TEST(ClockDrift, IsFollowedNamedAndKeepsTheResponseOnTheTruth) {
    // Long enough that 45 s at -200 ppm leave the arrival after the reference.
    const double delay = 2000.0;
    for (const std::uint32_t rate : {48000u, 96000u}) {
        for (const double ppm : {20.0, -20.0, 50.0, -50.0, 100.0, -100.0, 200.0, -200.0}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(ppm) + " ppm");
            DriftRig rig(rate, ppm, delay);
            test::LogCapture log("Karvelt::engine::analyzer");
            ASSERT_TRUE(rig.start(delay));
            const double r = ppm * 1e-6;
            std::optional<double> named_at;
            double worst_db = 0.0;
            double worst_deg = 0.0;
            double worst_lock = 0.0;
            std::size_t judged = 0;
            while (rig.seconds() < 45.0) {
                ASSERT_TRUE(rig.stepper.step());
                const project::Snapshot snap = rig.latest();
                const double t = rig.seconds();
                // The input's frame m hears the output's frame m / (1 + r) − delay, and the
                // paired reference n is the output's frame n + lead: the microphone hears it
                // (n + lead + delay)(1 + r) − n samples later.
                const double first = (delay + lead(log)) * (1.0 + r);
                // The lock follows the drift from where it was set.
                const double truth = delay + t * rate * r;
                if (t > 2.0) {
                    worst_lock = std::max(
                        worst_lock, std::fabs(static_cast<double>(snap.delay_samples) - truth));
                }
                const auto ppm_read = clock_ppm(snap.status);
                if (ppm_read && !named_at && std::fabs(*ppm_read - ppm) <= 1.0) named_at = t;
                if (t < 10.0) continue;
                // The lock, set at the run's start, stands this far before the arrival then.
                const auto miss = rig.worst(snap, first - delay);
                ASSERT_TRUE(miss) << "accumulating at " << t << " s";
                worst_db = std::max(worst_db, miss->first);
                worst_deg = std::max(worst_deg, miss->second);
                ++judged;
            }
            EXPECT_GT(judged, 1000u);
            EXPECT_LE(worst_db, 0.2);
            EXPECT_LE(worst_deg, 2.0);
            EXPECT_LE(worst_lock, 1.0);
            ASSERT_TRUE(named_at) << "the drift is never named within 1 ppm: "
                                  << rig.latest().status;
            EXPECT_LE(*named_at, 40.0);
            const auto last = clock_ppm(rig.latest().status);
            ASSERT_TRUE(last) << rig.latest().status;
            EXPECT_NEAR(*last, ppm, 1.0);
            EXPECT_TRUE(rig.latest().warning);
        }
    }
}

// A few samples lost while the clocks drift (a hole the stream did not fill): the frames take the
// jump into their offset without the lock check, it stays out of the named drift (a jump of 20
// samples halfway named -100 ppm as about -120) and out of the accumulated response.
TEST(ClockDrift, ASmallJumpStaysOutOfTheDriftAndTheResponse) {
    const double delay = 2000.0;
    const double ppm = -100.0;
    const std::uint32_t rate = 48000;
    const std::int64_t jump = 20;
    DriftRig rig(rate, ppm, delay);
    test::LogCapture log("Karvelt::engine::analyzer");
    ASSERT_TRUE(rig.start(delay));
    bool jumped = false;
    double worst_db = 0.0;
    double worst_deg = 0.0;
    double worst_lock = 0.0;
    while (rig.seconds() < 45.0) {
        ASSERT_TRUE(rig.stepper.step());
        if (!jumped && rig.seconds() >= 15.0) {
            rig.world.jump("pulse:in", jump);
            jumped = true;
        }
        const double t = rig.seconds();
        const project::Snapshot snap = rig.latest();
        const double truth =
            delay + (jumped ? static_cast<double>(jump) : 0.0) + t * rate * ppm * 1e-6;
        // A second for the frames to agree on the jump.
        if (t > 2.0 && (t < 15.0 || t > 16.5)) {
            worst_lock =
                std::max(worst_lock, std::fabs(static_cast<double>(snap.delay_samples) - truth));
        }
        if (t < 10.0) continue;
        const double first = (delay + lead(log)) * (1.0 + ppm * 1e-6);
        const auto miss = rig.worst(snap, first - delay);
        ASSERT_TRUE(miss);
        worst_db = std::max(worst_db, miss->first);
        worst_deg = std::max(worst_deg, miss->second);
    }
    EXPECT_LE(worst_lock, 1.0);
    EXPECT_LE(worst_db, 0.2);
    // The frames the layers finished before the drift's frames agreed on the jump carried it
    // into the sums (2.2 degrees) until the sums were taken back to before it.
    EXPECT_LE(worst_deg, 2.0);
    const auto named = clock_ppm(rig.latest().status);
    ASSERT_TRUE(named) << rig.latest().status;
    EXPECT_NEAR(*named, ppm, 1.0);
}

// A buffer lost (or doubled) while the clocks drift, and on one clock: the jump is seen twice and
// followed as always, and the lock lands on the arrival as it is then, drift included, to the
// sample (before, it landed where the first seconds' drift, held in the baseline, put it, and
// then where the search's whole lag over a smeared window put it, 2 samples off).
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
        test::LogCapture log("Karvelt::engine::analyzer");
        ASSERT_TRUE(rig.start(delay));
        const auto truth = [&](double jump) {
            return delay + jump + rig.seconds() * c.rate * c.ppm * 1e-6;
        };
        while (rig.seconds() < 20.0)
            ASSERT_TRUE(rig.stepper.step(50));
        EXPECT_NEAR(static_cast<double>(rig.latest().delay_samples), truth(0.0), 1.0);
        rig.world.jump("pulse:in", c.jump);
        const float ms = static_cast<float>(c.jump) / static_cast<float>(c.rate) * 1000.0f;
        const std::string moved = "Lock moved " + num::fixed_signed(ms, 1) + " ms, followed";
        std::optional<double> moved_at;
        double worst = 0.0;
        while (rig.seconds() < 35.0) {
            ASSERT_TRUE(rig.stepper.step());
            const project::Snapshot snap = rig.latest();
            if (!moved_at && snap.status.starts_with(moved)) moved_at = rig.seconds();
            if (moved_at) {
                worst = std::max(worst, std::fabs(static_cast<double>(snap.delay_samples) -
                                                  truth(static_cast<double>(c.jump))));
            }
        }
        ASSERT_TRUE(moved_at) << rig.latest().status;
        EXPECT_LT(*moved_at, 27.0);
        EXPECT_LE(worst, 1.0);
    }
}

}  // namespace
}  // namespace kv::analyzer
