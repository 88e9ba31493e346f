// A run and the meter on the private PulseAudio daemon (label `audio`), in real time: the run's
// own pink noise measured against the internal reference, the meter on a full-scale sine, and a
// sink that goes away ending both.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "analyzer/meter.hpp"
#include "analyzer/run.hpp"
#include "audio/testing/pulse_daemon.hpp"
#include "tf/grid.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct PulseRun : ::testing::Test {
    void SetUp() override {
        const std::string problem = kv::test::use_pulse_harness();
        ASSERT_TRUE(problem.empty()) << problem;
    }

    static AnalyzerSettings settings(const std::string& sink) {
        AnalyzerSettings s;
        s.host = "PulseAudio";
        s.device = "pulse:" + sink + ".monitor";
        s.out_device = "pulse:" + sink;
        s.out_channels = {0};
        s.mic_channel = 0;
        s.ref_internal = true;
        s.signal = tf::Signal::Pink;
        s.gen_db = -12.0f;
        s.average_secs = 1.0f;
        s.accumulate = false;
        return s;
    }

    static meter::MeterParams meter_params(const std::string& sink) {
        meter::MeterParams p;
        p.host = "PulseAudio";
        p.device = "pulse:" + sink + ".monitor";
        return p;
    }

    // Polls every 50 ms until `done` or `limit` has passed.
    template <class F>
    static bool wait_for(F&& done, std::chrono::seconds limit) {
        const auto end = Steady::now() + limit;
        while (Steady::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }
};

TEST_F(PulseRun, ItsOwnPinkNoiseMeasuresFlatAgainstTheInternalReference) {
    kv::test::LoadedSink sink("kv_run_flat", 48000);
    ASSERT_TRUE(sink.loaded());
    AnalyzerHandle run = start(settings(sink.name()));
    run.send(command::FindDelay{});
    ASSERT_TRUE(wait_for([&] { return run.latest().found_delay.has_value(); }, 15s))
        << run.latest().status;
    const project::Snapshot found = run.latest();
    // The output's buffer, sized for a measurement (150 ms), and the monitor's: well inside
    // the half second the finder searches.
    EXPECT_LT(*found.found_delay, 14400u);
    EXPECT_GT(found.found_quality, 6.0f);
    run.send(command::SetDelay{*found.found_delay});
    ASSERT_TRUE(wait_for(
        [&] {
            const project::Snapshot s = run.latest();
            return s.delay_samples == *found.found_delay && s.frames >= 6;
        },
        15s))
        << run.latest().status;
    std::this_thread::sleep_for(1s);
    const project::Snapshot s = run.latest();
    ASSERT_TRUE(s.running) << s.status;
    ASSERT_EQ(s.points.size(), 240u);
    std::size_t coherent = 0;
    for (const tf::Point& p : s.points) {
        if (p.coherence < 0.9f) continue;
        ++coherent;
        EXPECT_NEAR(p.mag_db, 0.0f, 0.5f) << p.freq << " Hz";
        EXPECT_NEAR(p.phase_deg, 0.0f, 5.0f) << p.freq << " Hz";
    }
    EXPECT_GT(coherent, 150u);
}

TEST_F(PulseRun, ASinkAt48kHzAskedFor96kHzMeasuresAt48kHzAndSaysSo) {
    kv::test::LoadedSink sink("kv_run_rate", 48000);
    ASSERT_TRUE(sink.loaded());
    AnalyzerSettings s = settings(sink.name());
    s.sample_rate = 96000;
    AnalyzerHandle run = start(s);
    ASSERT_TRUE(wait_for([&] { return run.latest().status != "Opening input"; }, 15s));
    const project::Snapshot first = run.latest();
    EXPECT_TRUE(first.running) << first.status;
    EXPECT_EQ(first.sample_rate, 48000u);
    EXPECT_EQ(first.status, "Input runs at 48000 Hz, 96000 Hz asked");
    EXPECT_TRUE(first.warning);
}

TEST_F(PulseRun, TheMeterReadsAFullScaleSine) {
    kv::test::LoadedSink sink("kv_meter_sine", 48000);
    ASSERT_TRUE(sink.loaded());
    AnalyzerSettings s = settings(sink.name());
    s.signal = tf::Signal::Sine;
    s.sine_hz = 1000.0f;
    s.gen_db = 0.0f;
    s.out_channels = {0, 1};
    AnalyzerHandle player = start(s);
    meter::MeterHandle m = meter::start(meter_params(sink.name()));
    // A second meter on the same sine with a flat +6 dB microphone calibration.
    meter::MeterParams flat = meter_params(sink.name());
    flat.calibration.assign(240, 6.0f);
    meter::MeterHandle calibrated = meter::start(flat);
    // The output starts with its buffer's silence: the meters' windows are read only once they
    // have filled with the sine, not counted from their start.
    ASSERT_TRUE(wait_for(
        [&] {
            const project::Snapshot p = player.latest();
            return p.frames > 0 && p.mic_db > -10.0f;
        },
        15s))
        << player.latest().status;
    const std::uint64_t from = m.latest().frames;
    const std::uint64_t from_calibrated = calibrated.latest().frames;
    ASSERT_TRUE(wait_for(
        [&] {
            return m.latest().frames > from + 100 &&
                   calibrated.latest().frames > from_calibrated + 100;
        },
        15s))
        << m.latest().status << " / " << calibrated.latest().status;
    const proto::MeterSnapshot r = m.latest();
    EXPECT_NEAR(r.spl_db[0], -3.01f, 0.05f);
    EXPECT_NEAR(r.mic_db, -3.01f, 0.05f);
    EXPECT_TRUE(r.clipping);
    EXPECT_EQ(r.status, "Microphone clipping");
    EXPECT_TRUE(r.warning);

    const proto::MeterSnapshot c = calibrated.latest();
    for (std::size_t w = 0; w < 3; ++w)
        EXPECT_NEAR(c.spl_db[w], r.spl_db[w] - 6.0f, 0.05f) << "weighting " << w;
    EXPECT_NEAR(c.spl_db[0], -9.01f, 0.05f);
    // The bands around the tone, where it stands far above the noise of the window's edges.
    const auto at_1k = static_cast<std::size_t>(std::lround(tf::grid_position(1000.0f)));
    ASSERT_EQ(c.spectrum.size(), 240u);
    for (std::size_t i = at_1k - 3; i <= at_1k + 3; ++i)
        EXPECT_NEAR(c.spectrum[i].mag_db, r.spectrum[i].mag_db - 6.0f, 0.1f) << c.spectrum[i].freq;
    EXPECT_NEAR(c.mic_db, r.mic_db, 0.05f) << "the raw input level is uncalibrated";
}

TEST_F(PulseRun, UnloadingTheSinkEndsTheRunAndTheMeterAsLost) {
    kv::test::LoadedSink sink("kv_run_gone", 48000);
    ASSERT_TRUE(sink.loaded());
    AnalyzerSettings s = settings(sink.name());
    s.ref_internal = false;
    s.ref_channel = 1;
    AnalyzerHandle run = start(s);
    meter::MeterHandle m = meter::start(meter_params(sink.name()));
    ASSERT_TRUE(wait_for([&] { return run.latest().frames > 0 && m.latest().frames > 0; }, 15s));
    ASSERT_TRUE(sink.unload());
    ASSERT_TRUE(wait_for([&] { return !run.latest().running && !m.latest().running; }, 15s));
    const project::Snapshot a = run.latest();
    EXPECT_EQ(a.status, "Input device lost");
    EXPECT_TRUE(a.lost);
    EXPECT_TRUE(a.warning);
    const proto::MeterSnapshot b = m.latest();
    EXPECT_EQ(b.status, "Input device lost");
    EXPECT_TRUE(b.lost);
}

}  // namespace
}  // namespace kv::analyzer
