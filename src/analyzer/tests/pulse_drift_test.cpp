// Clock drift through the private PulseAudio daemon (label `audio`): the program's own output
// stream plays a known room on a sink, the reference on the left and, on the right, the same
// resampled by a known ratio (a microphone on a clock of its own) and filtered; the run records
// the sink's monitor. The run must follow the drift onto the true arrival (the accumulated
// response on numpy's, with no delay taken out), name it within 1 ppm, carry it through a gap,
// find the delay under it from a delay not set, follow and name it under a 10 s sweep, and on one
// clock name no drift whatever plays.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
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

// The ppm of a "Clocks drift" status, if it is one.
std::optional<double> status_ppm(const std::string& status) {
    const std::string head = "Clocks drift ";
    if (!status.starts_with(head)) return std::nullopt;
    return std::stod(status.substr(head.size()));
}

AnalyzerSettings loop_settings(const std::string& sink, std::uint32_t rate, double delay) {
    AnalyzerSettings s;
    s.host = "PulseAudio";
    s.device = "pulse:" + sink + ".monitor";
    s.signal = tf::Signal::Pink;  // played by the test
    s.ref_channel = 0;
    s.mic_channel = 1;
    s.sample_rate = rate;
    s.average_secs = 1.0f;
    s.delay_ms = static_cast<float>(delay * 1000.0 / rate);
    // The room resamples the microphone's channel to stand for a clock of its own: both channels
    // come from one device, which the run would take for one clock.
    s.clocks = settings::Clocks::Two;
    return s;
}

// How far the accumulated response may stand from numpy's. On a quiet machine it stays within
// 0.2 dB and 2 degrees, as on the fake world; beside busy processes the room's own stream
// underflows now and then, and the silence it leaves in both channels, a delay apart, bends the
// frames around it a little. A lock off the arrival by a tenth of a sample is 12 degrees at
// 16 kHz at 48 kHz.
constexpr double kDaemonDb = 0.5;
constexpr double kDaemonDegrees = 5.0;

// The largest misses of the responses judged from numpy's, 100 Hz to 16 kHz, and how many were
// judged.
struct Misses {
    double db = 0.0;
    double deg = 0.0;
    std::size_t judged = 0;

    void judge(const std::vector<tf::Point>& points,
               const std::vector<std::pair<double, double>>& exact) {
        for (std::size_t i = 0; i < points.size() && i < exact.size(); ++i) {
            const tf::Point& p = points[i];
            if (p.freq < 100.0f || p.freq > 16000.0f) continue;
            db = std::max(db, std::fabs(p.mag_db - exact[i].first));
            deg = std::max(deg, std::fabs(std::remainder(p.phase_deg - exact[i].second, 360.0)));
        }
        ++judged;
    }
};

struct Drift {
    std::uint32_t rate;
    double ppm;
};

void PrintTo(const Drift& d, std::ostream* os) {
    *os << d.rate << " Hz, " << d.ppm << " ppm";
}

// The room's exact response on the grid, worked out by numpy.
std::optional<std::vector<std::pair<double, double>>> exact_response(std::uint32_t rate) {
    const std::vector<float> freqs(tf::log_grid().begin(), tf::log_grid().end());
    return test::numpy_response(KV_PYTHON3, test::room_filters(rate), rate, freqs);
}

struct Loop {
    // Worked out before the room plays: on a busy machine python takes seconds to start, and
    // the arrival drifts on meanwhile.
    std::optional<std::vector<std::pair<double, double>>> exact;
    test::LoadedSink sink;
    test::FilteredLoop room;

    Loop(const Drift& d, std::size_t delay,
         test::FilteredLoop::Source source = test::FilteredLoop::Source::Pink,
         float sweep_secs = 4.0f)
        : exact(exact_response(d.rate)),
          sink("kv_drift_" + std::to_string(d.rate), d.rate),
          // Played through a stream that keeps the sink's time when a busy machine starves it.
          room(sink.name(), d.rate, delay, d.ppm, true, source, sweep_secs) {}

    // Where the arrival is now, from what the room has played: what was written less what the
    // stream holds, about its 150 ms target; off by what the wall clock misses of the stream's.
    double arrival(const Drift& d, std::size_t delay) const {
        const double played = static_cast<double>(room.written()) - 0.15 * d.rate;
        return static_cast<double>(delay) + played * (1.0 - 1.0 / (1.0 + d.ppm * 1e-6));
    }
    // The delay a user sets on the arrival as it is now, in whole samples.
    command::SetDelay on_arrival(const Drift& d, std::size_t delay) const {
        return command::SetDelay{static_cast<std::uint64_t>(std::llround(arrival(d, delay)))};
    }
};

// Seconds since it was made, by the wall clock the daemon's streams run on.
struct Seconds {
    Steady::time_point began = Steady::now();
    double operator()() const {
        return std::chrono::duration<double>(Steady::now() - began).count();
    }
};

struct PulseDrift : ::testing::TestWithParam<Drift> {
    void SetUp() override {
        const std::string problem = test::use_pulse_harness();
        ASSERT_TRUE(problem.empty()) << problem;
    }
};

// The delay set once the run runs on where the arrival is then, in whole samples, as a user sets
// a found delay (a few samples off: the run's first frames and the wall clock lag the stream);
// a gap of 1.5 s at 20 s.
using SteadyThroughTheDaemon = PulseDrift;

TEST_P(SteadyThroughTheDaemon, FollowedOnTheArrivalAndThroughAGap) {
    const Drift c = GetParam();
    // 50 ms: the resampled channel reads far enough behind the newest reference frame.
    const std::size_t delay = c.rate / 20;
    Loop loop(c, delay);
    ASSERT_TRUE(loop.sink.loaded());
    ASSERT_TRUE(loop.room.playing());
    ASSERT_TRUE(loop.exact) << "python3 with numpy (Debian's python3-numpy) did not run";

    test::LogCapture log("Karvelt::engine::analyzer");
    AnalyzerHandle run = start(loop_settings(loop.sink.name(), c.rate, 0.0));
    const Seconds seconds;
    while (run.latest().frames == 0 && seconds() < 10.0)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(run.latest().frames, 0u) << run.latest().status;
    ASSERT_TRUE(run.send(loop.on_arrival(c, delay)));
    std::optional<double> named_at;
    bool interrupted = false;
    Misses misses;
    while (seconds() < 40.0) {
        const project::Snapshot snap = run.latest();
        ASSERT_TRUE(snap.running) << snap.status;
        const double t = seconds();
        if (!interrupted && t >= 20.0) {
            loop.room.interrupt(c.rate * 3 / 2);
            interrupted = true;
        }
        if (const auto ppm = status_ppm(snap.status)) {
            EXPECT_NEAR(*ppm, c.ppm, 1.0) << "at " << t << " s";
            if (!named_at) named_at = t;
        }
        if (t >= 10.0 && !snap.accumulated.empty()) {
            ASSERT_EQ(snap.sample_rate, c.rate);
            misses.judge(snap.accumulated, *loop.exact);
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(loop.room.playing());
    run.stop();
    ASSERT_TRUE(named_at) << "never named";
    EXPECT_LE(*named_at, 40.0);
    EXPECT_GT(misses.judged, 100u);
    EXPECT_LE(misses.db, kDaemonDb);
    // 5 degrees at 16 kHz is a twentieth of a sample at 48 kHz: the lock with its offset is on
    // the arrival, and so the shown delay within a sample of it.
    EXPECT_LE(misses.deg, kDaemonDegrees);
    // A lock check whose step is the followed drift is never a buffer jump (before, at 96 kHz and
    // 200 ppm checks landed 8 to 21 ms off and emptied the drift readings each time).
    std::size_t checks = 0;
    for (const std::string& line : log.texts()) {
        if (!line.starts_with("info drift estimate ")) continue;
        ++checks;
        EXPECT_EQ(line.find("action=Pending"), std::string::npos) << line;
        EXPECT_EQ(line.find("action=Follow"), std::string::npos) << line;
    }
    EXPECT_GE(checks, 10u);
}

INSTANTIATE_TEST_SUITE_P(Drifts, SteadyThroughTheDaemon,
                         ::testing::Values(Drift{48000, 200.0}, Drift{96000, -200.0}));

// From a delay not set: Find delay, then its acceptance as the owner does it (the found delay
// set). Within 10 s the lock with its offset is on the arrival, and the find completes at
// 1000 ppm too.
using FoundThroughTheDaemon = PulseDrift;

TEST_P(FoundThroughTheDaemon, TheLockLandsOnTheArrival) {
    const Drift c = GetParam();
    const std::size_t delay = c.rate / 20;
    Loop loop(c, delay);
    ASSERT_TRUE(loop.sink.loaded());
    ASSERT_TRUE(loop.room.playing());
    ASSERT_TRUE(loop.exact) << "python3 with numpy (Debian's python3-numpy) did not run";

    AnalyzerHandle run = start(loop_settings(loop.sink.name(), c.rate, 0.0));
    ASSERT_TRUE(run.send(command::FindDelay{}));
    const Seconds seconds;
    std::optional<double> accepted_at;
    std::optional<std::uint64_t> found;
    while (!accepted_at && seconds() < 20.0) {
        const project::Snapshot snap = run.latest();
        ASSERT_TRUE(snap.running) << snap.status;
        if (snap.found_delay) {
            found = snap.found_delay;
            ASSERT_TRUE(run.send(command::SetDelay{*found}));
            accepted_at = seconds();
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(accepted_at) << "never found: " << run.latest().status << ", quality "
                             << run.latest().found_quality;
    // The accumulation starts again with the delay set; what it holds 10 s on is judged.
    Misses misses;
    std::optional<double> named;
    while (seconds() < *accepted_at + 25.0) {
        const project::Snapshot snap = run.latest();
        ASSERT_TRUE(snap.running) << snap.status;
        if (const auto ppm = status_ppm(snap.status)) {
            EXPECT_NEAR(*ppm, c.ppm, 1.0);
            named = ppm;
        }
        if (seconds() >= *accepted_at + 10.0 && !snap.accumulated.empty()) {
            misses.judge(snap.accumulated, *loop.exact);
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(loop.room.playing());
    run.stop();
    EXPECT_TRUE(named) << "never named";
    EXPECT_GT(misses.judged, 100u);
    EXPECT_LE(misses.db, kDaemonDb);
    EXPECT_LE(misses.deg, kDaemonDegrees);
}

INSTANTIATE_TEST_SUITE_P(Drifts, FoundThroughTheDaemon,
                         ::testing::Values(Drift{48000, 1000.0}, Drift{96000, 200.0}));

// Stop and Start while the clocks drift, through the sound server: the delay the run shows stays
// on the path while the arrival drifts, the engine keeps it, and the next run, whose streams start
// both clocks' counts again (the room starts again with them), starts on the arrival. Before, the
// shown delay grew with the drift (9.6 samples a second at 200 ppm) and the next run started that
// far off the arrival, 384 samples after 40 s.
TEST(StopStartThroughTheDaemon, TheNextRunStartsOnTheArrival) {
    const std::string problem = test::use_pulse_harness();
    ASSERT_TRUE(problem.empty()) << problem;
    const Drift c{48000, 200.0};
    const std::size_t delay = c.rate / 20;
    const auto exact = exact_response(c.rate);
    ASSERT_TRUE(exact) << "python3 with numpy (Debian's python3-numpy) did not run";
    test::LoadedSink sink("kv_restart_" + std::to_string(c.rate), c.rate);
    ASSERT_TRUE(sink.loaded());
    std::optional<test::FilteredLoop> room;
    room.emplace(sink.name(), c.rate, delay, c.ppm, true);
    ASSERT_TRUE(room->playing());

    AnalyzerHandle first = start(loop_settings(sink.name(), c.rate, 0.0));
    auto began = Steady::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(Steady::now() - began).count();
    };
    while (first.latest().frames == 0 && seconds() < 10.0)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(first.latest().frames, 0u) << first.latest().status;
    // The arrival now, from what the room has played, as the loop's own tests set it.
    const double played = static_cast<double>(room->written()) - 0.15 * c.rate;
    ASSERT_TRUE(first.send(command::SetDelay{static_cast<std::uint64_t>(
        std::llround(static_cast<double>(delay) + played * (1.0 - 1.0 / (1.0 + c.ppm * 1e-6))))}));
    std::optional<std::uint64_t> settled;
    double wandered = 0.0;
    while (seconds() < 40.0) {
        const project::Snapshot snap = first.latest();
        ASSERT_TRUE(snap.running) << snap.status;
        if (seconds() >= 10.0) {
            if (!settled) settled = snap.delay_samples;
            wandered = std::max(wandered, std::fabs(static_cast<double>(snap.delay_samples) -
                                                    static_cast<double>(*settled)));
        }
        std::this_thread::sleep_for(50ms);
    }
    first.stop();
    const project::Snapshot last = first.latest();
    // The delay the engine keeps: the record's delay in single-precision milliseconds.
    const float kept_ms =
        static_cast<float>(last.delay_samples) / static_cast<float>(last.sample_rate) * 1000.0f;

    room.reset();
    room.emplace(sink.name(), c.rate, delay, c.ppm, true);
    ASSERT_TRUE(room->playing());
    AnalyzerSettings s = loop_settings(sink.name(), c.rate, 0.0);
    s.delay_ms = kept_ms;
    AnalyzerHandle next = start(s);
    began = Steady::now();
    Misses misses;
    double next_apart = 0.0;
    while (seconds() < 25.0) {
        const project::Snapshot snap = next.latest();
        ASSERT_TRUE(snap.running) << snap.status;
        EXPECT_FALSE(snap.status.starts_with("Arrival is")) << snap.status;
        EXPECT_FALSE(snap.status.starts_with("Lock moved")) << snap.status;
        if (seconds() >= 10.0 && !snap.accumulated.empty()) {
            misses.judge(snap.accumulated, *exact);
            next_apart = std::max(next_apart, std::fabs(static_cast<double>(snap.delay_samples) -
                                                        static_cast<double>(last.delay_samples)));
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(room->playing());
    next.stop();
    std::printf(
        "shown delay wandered %.0f samples; the next run %.0f samples from it, "
        "accumulated %.3f dB %.2f deg\n",
        wandered, next_apart, misses.db, misses.deg);
    // A sample either way is the rounding of a path a fraction off a whole sample.
    EXPECT_LE(wandered, 1.0);
    // The room starts playing a moment before the next run's streams: a few samples more drift.
    EXPECT_LE(next_apart, 8.0);
    EXPECT_GT(misses.judged, 100u);
    EXPECT_LE(misses.db, kDaemonDb);
    EXPECT_LE(misses.deg, kDaemonDegrees);
}

// How far a response places the microphone's read from the arrival, in samples (late when
// positive): the least-squares slope of its phase's miss from numpy's over 1-16 kHz, on the
// points with coherence 0.5 or more; nothing when none qualifies.
std::optional<double> read_late(const std::vector<tf::Point>& points,
                                const std::vector<std::pair<double, double>>& exact,
                                std::uint32_t rate) {
    double ff = 0.0;
    double fp = 0.0;
    for (std::size_t i = 0; i < points.size() && i < exact.size(); ++i) {
        const tf::Point& p = points[i];
        if (p.freq < 1000.0f || p.freq > 16000.0f || !(p.coherence >= 0.5f)) continue;
        const double off = std::remainder(p.phase_deg - exact[i].second, 360.0);
        ff += static_cast<double>(p.freq) * p.freq;
        fp += static_cast<double>(p.freq) * off;
    }
    if (!(ff > 0.0)) return std::nullopt;
    return -fp / ff * rate / 360.0;
}

// The interface hangs while the clocks drift: the sound server stops the sink, and with it the
// room and the monitor the run records, for a few seconds. When it plays again the run goes on
// on the arrival: the live response back on the room within 2 s, the drift named on, no jump
// followed, the accumulated response and the delay shown as they were.
struct HangThroughTheDaemon : ::testing::TestWithParam<double> {
    void SetUp() override {
        const std::string problem = test::use_pulse_harness();
        ASSERT_TRUE(problem.empty()) << problem;
    }
};

TEST_P(HangThroughTheDaemon, TheRunGoesOnOnTheArrival) {
    const double hang = GetParam();
    const Drift c{48000, 200.0};
    const std::size_t delay = c.rate / 20;
    Loop loop(c, delay);
    ASSERT_TRUE(loop.sink.loaded());
    ASSERT_TRUE(loop.room.playing());
    ASSERT_TRUE(loop.exact) << "python3 with numpy (Debian's python3-numpy) did not run";
    test::LogCapture log("Karvelt::engine::analyzer");
    AnalyzerHandle run = start(loop_settings(loop.sink.name(), c.rate, 0.0));
    const Seconds seconds;
    while (run.latest().frames == 0 && seconds() < 10.0)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(run.latest().frames, 0u) << run.latest().status;
    ASSERT_TRUE(run.send(loop.on_arrival(c, delay)));
    const double hang_at = 15.0;
    double live_before = 0.0;
    while (seconds() < hang_at) {
        if (seconds() > 8.0) {
            if (const auto late = read_late(run.latest().points, *loop.exact, c.rate))
                live_before = std::max(live_before, std::fabs(*late));
        }
        std::this_thread::sleep_for(50ms);
    }
    const project::Snapshot before = run.latest();
    const std::size_t lines_before = log.texts().size();
    ASSERT_TRUE(test::pactl("suspend-sink " + loop.sink.name() + " 1"));
    while (seconds() < hang_at + hang)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(test::pactl("suspend-sink " + loop.sink.name() + " 0"));
    const double back_at = seconds();
    bool stalled = false;
    Misses misses;
    double worst_live = 0.0;
    while (seconds() < back_at + 15.0) {
        const project::Snapshot snap = run.latest();
        ASSERT_TRUE(snap.running) << snap.status;
        stalled = stalled || snap.no_input_ms > 0;
        EXPECT_FALSE(snap.status.starts_with("Lock moved")) << snap.status;
        if (seconds() >= back_at + 2.0) {
            EXPECT_TRUE(status_ppm(snap.status)) << snap.status;
            EXPECT_EQ(snap.delay_samples, before.delay_samples);
            if (!snap.accumulated.empty()) misses.judge(snap.accumulated, *loop.exact);
            if (const auto late = read_late(snap.points, *loop.exact, c.rate))
                worst_live = std::max(worst_live, std::fabs(*late));
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(loop.room.playing());
    run.stop();
    std::printf("live read %.4f samples off (%.4f before), accumulated %.3f dB %.2f deg\n",
                worst_live, live_before, misses.db, misses.deg);
    const std::vector<std::string> lines = log.texts();
    for (std::size_t i = lines_before; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find("action=Pending"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("action=Follow"), std::string::npos) << lines[i];
    }
    EXPECT_TRUE(stalled) << "the input never stood still";
    EXPECT_GT(misses.judged, 100u);
    EXPECT_LE(misses.db, kDaemonDb);
    EXPECT_LE(misses.deg, kDaemonDegrees);
    // The daemon's bound of the accumulated response, 5 degrees at 16 kHz, as a read's miss.
    EXPECT_LE(worst_live, kDaemonDegrees / 360.0 * c.rate / 16000.0);
}

INSTANTIATE_TEST_SUITE_P(Hangs, HangThroughTheDaemon, ::testing::Values(2.0, 20.0));

// Programme material on one clock (a low-passed recording with a beat through the loop): its
// lock checks wander by tens of samples, which before named a drift of up to 92 ppm in red. The
// run goes on until it has made fifteen lock checks (one every 2 s of the streams once the
// pairing window has filled, as many as 40 s of a quiet machine made), however long a busy machine
// takes for them; the wall clock only ends a run that never makes them.
TEST(DriftOnOneClock, ProgrammeNamesNoDrift) {
    const std::string problem = test::use_pulse_harness();
    ASSERT_TRUE(problem.empty()) << problem;
    const Drift c{48000, 0.0};
    const std::size_t delay = 301;
    Loop loop(c, delay, test::FilteredLoop::Source::Programme);
    ASSERT_TRUE(loop.sink.loaded());
    ASSERT_TRUE(loop.room.playing());
    test::LogCapture log("Karvelt::engine::analyzer");
    AnalyzerHandle run = start(loop_settings(loop.sink.name(), c.rate, static_cast<double>(delay)));
    const auto checks_logged = [&] {
        std::vector<std::string> lines;
        for (std::string& line : log.texts())
            if (line.starts_with("info drift estimate ")) lines.push_back(std::move(line));
        return lines;
    };
    constexpr std::size_t kChecks = 15;
    const auto give_up = Steady::now() + 300s;
    std::size_t polls = 0;
    while (checks_logged().size() < kChecks && Steady::now() < give_up) {
        const project::Snapshot snap = run.latest();
        ASSERT_TRUE(snap.running) << snap.status;
        EXPECT_FALSE(snap.status.starts_with("Clocks")) << snap.status;
        ++polls;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(loop.room.playing());
    run.stop();
    // The status was watched through the whole of it: the checks take 30 s of the streams.
    EXPECT_GT(polls, 100u);
    const std::vector<std::string> checks = checks_logged();
    EXPECT_GE(checks.size(), kChecks) << "lock checks made before the run was given up";
    for (const std::string& line : checks) {
        const auto at = line.find(" clock_ppm=");
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_EQ(std::strtof(line.c_str() + at + 11, nullptr), 0.0f) << line;
    }
}

// A sweep longer than the search window on one clock, the delay set right: the lock stays and no
// arrival warning shows. The room plays the generator's 10 s sweep and its filtered copy; the
// run's own generator plays the same sweep into a sink of its own, so that the run knows what
// plays. Before, a window of part of the sweep put the baseline at lag 0 (its cut ends line up
// in both channels) and the lock followed the right arrival as a jump of the whole delay.
TEST(DriftOnOneClock, ALongSweepKeepsTheLock) {
    const std::string problem = test::use_pulse_harness();
    ASSERT_TRUE(problem.empty()) << problem;
    const Drift c{48000, 0.0};
    const std::size_t delay = 2400;
    const float sweep_secs = 10.0f;
    Loop loop(c, delay, test::FilteredLoop::Source::Sweep, sweep_secs);
    ASSERT_TRUE(loop.sink.loaded());
    ASSERT_TRUE(loop.room.playing());
    test::LoadedSink generator_sink("kv_sweep_generator", c.rate);
    ASSERT_TRUE(generator_sink.loaded());
    test::LogCapture log("Karvelt::engine::analyzer");
    AnalyzerSettings s = loop_settings(loop.sink.name(), c.rate, static_cast<double>(delay));
    s.out_device = "pulse:" + generator_sink.name();
    s.out_channels = {0};
    s.signal = tf::Signal::Sweep;
    s.sweep_secs = sweep_secs;
    AnalyzerHandle run = start(s);
    const auto end = Steady::now() + 45s;
    std::size_t polls = 0;
    while (Steady::now() < end) {
        const project::Snapshot snap = run.latest();
        ASSERT_TRUE(snap.running) << snap.status;
        // Until the input is open the record holds no delay.
        if (snap.sample_rate == 0) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        ASSERT_EQ(snap.delay_samples, delay) << snap.status;
        ASSERT_FALSE(snap.status.starts_with("Arrival is")) << snap.status;
        ASSERT_FALSE(snap.status.starts_with("Lock moved")) << snap.status;
        ++polls;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(loop.room.playing());
    run.stop();
    EXPECT_GT(polls, 400u);
    std::size_t checks = 0;
    for (const std::string& line : log.texts()) {
        if (!line.starts_with("info drift estimate ")) continue;
        ++checks;
        EXPECT_EQ(line.find("action=Pending"), std::string::npos) << line;
    }
    // The windows that hold the sweep's top octaves: more than half of them.
    EXPECT_GE(checks, 8u);
}

// A 10 s sweep with the microphone on a clock of its own, the delay set where the arrival is once
// the run runs: the drift is told from the sweep's passes a period apart and named, and the lock
// never moves. The run's own generator plays the same sweep into a sink of its own, so that the
// run knows what plays. Before, the arrival's walk was followed as buffer jumps every 20 s and
// nothing was named; then the lock check's baseline was taken during the walk.
using SweepThroughTheDaemon = PulseDrift;

TEST_P(SweepThroughTheDaemon, FollowedAndNamedWithoutALockMove) {
    const Drift c = GetParam();
    const std::size_t delay = c.rate / 20;
    const float sweep_secs = 10.0f;
    Loop loop(c, delay, test::FilteredLoop::Source::Sweep, sweep_secs);
    ASSERT_TRUE(loop.sink.loaded());
    ASSERT_TRUE(loop.room.playing());
    test::LoadedSink generator_sink("kv_sweep_generator", c.rate);
    ASSERT_TRUE(generator_sink.loaded());
    test::LogCapture log("Karvelt::engine::analyzer");
    AnalyzerSettings s = loop_settings(loop.sink.name(), c.rate, 0.0);
    s.out_device = "pulse:" + generator_sink.name();
    s.out_channels = {0};
    s.signal = tf::Signal::Sweep;
    s.sweep_secs = sweep_secs;
    AnalyzerHandle run = start(s);
    const Seconds seconds;
    // A sweep's layers draw nothing before a period has passed: the delay is set once the input
    // runs.
    while (run.latest().sample_rate == 0 && seconds() < 10.0)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(run.latest().sample_rate, 0u) << run.latest().status;
    ASSERT_TRUE(run.send(loop.on_arrival(c, delay)));
    std::optional<double> named_at;
    std::optional<std::string> wrong;
    // The rate is told once pairs of passes reach over more than a period: on the fake world
    // 29 s in; a busy machine's stream may start a little late.
    while (seconds() < 50.0 && !wrong) {
        const project::Snapshot snap = run.latest();
        ASSERT_TRUE(snap.running) << snap.status;
        const double t = seconds();
        if (snap.status.starts_with("Lock moved") || snap.status.starts_with("Arrival is"))
            wrong = std::to_string(t) + " s: " + snap.status;
        if (const auto ppm = status_ppm(snap.status)) {
            EXPECT_NEAR(*ppm, c.ppm, 1.0) << "at " << t << " s";
            if (!named_at) named_at = t;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(loop.room.playing());
    run.stop();
    EXPECT_FALSE(wrong) << *wrong;
    ASSERT_TRUE(named_at) << "never named; last: " << run.latest().status;
    std::printf("%+.0f ppm: named at %.1f s\n", c.ppm, *named_at);
    std::size_t checks = 0;
    for (const std::string& line : log.texts()) {
        EXPECT_EQ(line.find("lock followed a buffer jump"), std::string::npos) << line;
        if (!line.starts_with("info drift estimate ")) continue;
        ++checks;
        EXPECT_EQ(line.find("action=Pending"), std::string::npos) << line;
        EXPECT_EQ(line.find("action=Follow"), std::string::npos) << line;
    }
    // The checks judged the lock once the rate was followed.
    EXPECT_GE(checks, 3u);
}

INSTANTIATE_TEST_SUITE_P(Drifts, SweepThroughTheDaemon,
                         ::testing::Values(Drift{48000, 100.0}, Drift{48000, -100.0}));

}  // namespace
}  // namespace kv::analyzer
