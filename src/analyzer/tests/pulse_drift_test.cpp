// Clock drift on the private PulseAudio daemon (labels `audio` and `slow`): reference and
// microphone arrive in one stream, so after 45 s of a known room the drift estimates must say
// the clocks agree, and the clock warning must never show. With the microphone channel
// resampled by a known ratio, the run must name that drift, follow the arrival with its lock
// and keep the room's response on numpy's.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analyzer/run.hpp"
#include "analyzer/tests/filtered_loop.hpp"
#include "audio/testing/pulse_daemon.hpp"
#include "log/testing/log_capture.hpp"
#include "tf/grid.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The clock_ppm field of a "drift estimate" line; nothing for other lines.
std::optional<float> clock_ppm(const std::string& line) {
    if (line.rfind("drift estimate ", 0) != 0) return std::nullopt;
    const auto at = line.find(" clock_ppm=");
    if (at == std::string::npos) return std::nullopt;
    return std::strtof(line.c_str() + at + 11, nullptr);
}

TEST(DriftOnOneClock, FortyFiveSecondsOfOneStreamShowNoDriftAndNoWarning) {
    const std::string problem = test::use_pulse_harness();
    ASSERT_TRUE(problem.empty()) << problem;
    test::LoadedSink sink("kv_drift", 48000);
    ASSERT_TRUE(sink.loaded());
    const std::size_t delay = 301;
    test::FilteredLoop room(sink.name(), 48000, delay);
    ASSERT_TRUE(room.playing());
    test::LogCapture log("Karvelt::engine::analyzer");

    AnalyzerSettings s;
    s.host = "PulseAudio";
    s.device = "pulse:" + sink.name() + ".monitor";
    s.signal = tf::Signal::Pink;  // played by the test
    s.ref_channel = 0;
    s.mic_channel = 1;
    s.average_secs = 1.0f;
    s.delay_ms = static_cast<float>(delay) / 48.0f;
    AnalyzerHandle run = start(s);

    const auto end = Steady::now() + 45s;
    std::size_t polls = 0;
    while (Steady::now() < end) {
        const project::Snapshot snap = run.latest();
        ASSERT_TRUE(snap.running) << snap.status;
        EXPECT_EQ(snap.status.find("Clocks drift"), std::string::npos) << snap.status;
        ++polls;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(run.latest().delay_samples, delay);
    ASSERT_TRUE(room.playing());
    run.stop();

    std::optional<float> last;
    std::size_t estimates = 0;
    for (const std::string& line : log.texts()) {
        EXPECT_EQ(line.find("Clocks drift"), std::string::npos) << line;
        if (line.rfind("info ", 0) != 0) continue;
        if (const auto ppm = clock_ppm(line.substr(5))) {
            last = ppm;
            ++estimates;
        }
    }
    // One lock check every 2 s once the pairing window has filled.
    EXPECT_GE(estimates, 10u);
    ASSERT_TRUE(last) << "no drift estimate was logged";
    EXPECT_LT(std::fabs(*last), 0.5f);
    EXPECT_GT(polls, 500u);
}

// The ppm of a "Clocks drift" status, if it is one.
std::optional<double> status_ppm(const std::string& status) {
    const std::string head = "Clocks drift ";
    if (!status.starts_with(head)) return std::nullopt;
    return std::stod(status.substr(head.size()));
}

// The pure delay, in degrees per hertz, that best explains phase misses given as (frequency,
// degrees): from the lowest kilohertz first, where no miss wraps, then over them all.
double fitted_delay(const std::vector<std::pair<double, double>>& misses) {
    double per_hz = 0.0;
    for (const double top : {1000.0, 4000.0, 1e9}) {
        double num = 0.0;
        double den = 0.0;
        for (const auto& [f, deg] : misses) {
            if (f > top) continue;
            num += f * std::remainder(deg - per_hz * f, 360.0);
            den += f * f;
        }
        if (den > 0.0) per_hz += num / den;
    }
    return per_hz;
}

struct Drift {
    std::uint32_t rate;
    double ppm;
};

void PrintTo(const Drift& d, std::ostream* os) {
    *os << d.rate << " Hz, " << d.ppm << " ppm";
}

struct DriftBetweenClocks : ::testing::TestWithParam<Drift> {};

// The run stops once the drift is named; a large drift is named early, the estimate needing
// 30 s of lock checks.
TEST_P(DriftBetweenClocks, AResampledMicrophoneIsFollowedAndNamed) {
    const Drift c = GetParam();
    const std::string problem = test::use_pulse_harness();
    ASSERT_TRUE(problem.empty()) << problem;
    test::LoadedSink sink("kv_drift_" + std::to_string(c.rate), c.rate);
    ASSERT_TRUE(sink.loaded());
    // 50 ms: the resampled channel reads far enough behind the newest reference frame.
    const std::size_t delay = c.rate / 20;
    // Played through a stream that keeps the sink's time when a busy machine starves it.
    test::FilteredLoop room(sink.name(), c.rate, delay, c.ppm, true);
    ASSERT_TRUE(room.playing());
    // What has been played is what was written less what the stream holds, about its 150 ms
    // target: the lock is set on the arrival of that frame.
    const std::uint64_t held = std::uint64_t{c.rate} * 150 / 1000;
    const auto filled = Steady::now() + 10s;
    while (room.written() < held + c.rate / 2 && Steady::now() < filled)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(room.written(), held + c.rate / 2);
    const std::vector<float> freqs(tf::log_grid().begin(), tf::log_grid().end());
    const auto exact = test::numpy_response(KV_PYTHON3, room.filters(), c.rate, freqs);
    ASSERT_TRUE(exact) << "python3 with numpy (Debian's python3-numpy) did not run";

    AnalyzerSettings s;
    s.host = "PulseAudio";
    s.device = "pulse:" + sink.name() + ".monitor";
    s.signal = tf::Signal::Pink;  // played by the test
    s.ref_channel = 0;
    s.mic_channel = 1;
    s.sample_rate = c.rate;
    s.average_secs = 1.0f;
    s.delay_ms = static_cast<float>(delay) * 1000.0f / static_cast<float>(c.rate);
    AnalyzerHandle run = start(s);
    const auto running = Steady::now() + 10s;
    while (run.latest().frames == 0 && Steady::now() < running)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(run.latest().frames, 0u) << run.latest().status;
    // The lock set on the arrival of the frame being recorded now, as a user sets a found delay.
    const double played = static_cast<double>(room.written() - held);
    const auto set_lock = static_cast<std::uint64_t>(
        std::llround(static_cast<double>(delay) + played * (1.0 - 1.0 / (1.0 + c.ppm * 1e-6))));
    ASSERT_TRUE(run.send(command::SetDelay{set_lock}));
    const auto set = Steady::now() + 10s;
    while (run.latest().delay_samples != set_lock && Steady::now() < set)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(run.latest().delay_samples, set_lock);
    const auto began = Steady::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(Steady::now() - began).count();
    };

    std::optional<double> named_at;
    // The lock when first and last judged: seconds, samples.
    std::optional<std::pair<double, double>> first_lock;
    std::pair<double, double> last_lock{};
    double worst_db = 0.0, worst_deg = 0.0, worst_db_at = 0.0, worst_deg_at = 0.0;
    std::optional<double> residual;  // samples the lock stood off the arrival when first judged
    double residual_moved = 0.0;
    std::size_t judged = 0;
    while (seconds() < 45.0 && !named_at) {
        const project::Snapshot snap = run.latest();
        ASSERT_TRUE(snap.running) << snap.status;
        const double t = seconds();
        if (const auto ppm = status_ppm(snap.status)) {
            EXPECT_EQ(std::signbit(*ppm), std::signbit(c.ppm)) << snap.status;
            if (std::fabs(*ppm - c.ppm) <= 1.0) named_at = t;
        }
        if (t < 10.0 || snap.accumulated.empty()) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        ASSERT_EQ(snap.sample_rate, c.rate);
        const auto lock = static_cast<double>(snap.delay_samples);
        if (!first_lock) first_lock = std::pair{t, lock};
        last_lock = std::pair{t, lock};
        // The lock was set from the room's delay some way into the loop's drift: what it missed
        // of the arrival then is a pure delay, fitted and taken out; it must stay as it was.
        std::vector<std::pair<double, double>> misses;  // frequency, degrees
        for (std::size_t i = 0; i < freqs.size(); ++i) {
            const tf::Point& p = snap.accumulated[i];
            if (p.freq < 100.0f || p.freq > 16000.0f) continue;
            const auto [db, deg] = (*exact)[i];
            if (std::fabs(p.mag_db - db) > worst_db) {
                worst_db = std::fabs(p.mag_db - db);
                worst_db_at = p.freq;
            }
            misses.emplace_back(p.freq, std::remainder(p.phase_deg - deg, 360.0));
        }
        const double per_hz = fitted_delay(misses);
        const double off = -per_hz / 360.0 * c.rate;
        if (!residual) residual = off;
        residual_moved = std::max(residual_moved, std::fabs(off - *residual));
        for (const auto& [f, deg] : misses) {
            const double left = std::fabs(std::remainder(deg - per_hz * f, 360.0));
            if (left > worst_deg) {
                worst_deg = left;
                worst_deg_at = f;
            }
        }
        ++judged;
        std::this_thread::sleep_for(50ms);
    }
    const project::Snapshot last = run.latest();
    ASSERT_TRUE(room.playing());
    run.stop();
    ASSERT_TRUE(named_at) << "never named within 1 ppm in 45 s: " << last.status;
    EXPECT_LE(*named_at, 40.0);
    EXPECT_GT(judged, 100u);
    EXPECT_LE(worst_db, 0.2) << "at " << worst_db_at << " Hz";
    EXPECT_LE(worst_deg, 2.0) << "at " << worst_deg_at << " Hz";
    // The lock moved with the arrival, by the drift's samples a second. Polled against the
    // wall clock, which a busy machine puts a few tenths of a second off the stream's: the
    // accumulated response, which would smear, holds the lock to the arrival.
    ASSERT_TRUE(first_lock);
    const double moved = last_lock.second - first_lock->second;
    const double want = (last_lock.first - first_lock->first) * c.rate * c.ppm * 1e-6;
    EXPECT_NEAR(moved, want, 2.0 + 0.05 * std::fabs(want));
    ASSERT_TRUE(residual);
    EXPECT_LE(residual_moved, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Drifts, DriftBetweenClocks,
                         ::testing::Values(Drift{48000, 200.0}, Drift{96000, -100.0}));

}  // namespace
}  // namespace kv::analyzer
