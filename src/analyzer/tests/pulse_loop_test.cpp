// A run measuring a known room in real time on the private PulseAudio daemon (label `audio`):
// pacat plays pink noise on the left of a sink and the same through two filters, D samples late,
// on the right; the run records the sink's monitor with the reference on the left. The delay
// must be found to the sample and the response must be the filters' exact one, which numpy
// works out.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ostream>
#include <thread>

#include "analyzer/run.hpp"
#include "analyzer/tests/filtered_loop.hpp"
#include "audio/testing/pulse_daemon.hpp"
#include "util/channel.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Polls every 50 ms until `done` or `limit` has passed.
template <class F>
bool wait_for(F&& done, std::chrono::seconds limit) {
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

AnalyzerSettings loop_settings(const std::string& sink, std::uint32_t rate) {
    AnalyzerSettings s;
    s.host = "PulseAudio";
    s.device = "pulse:" + sink + ".monitor";
    s.signal = tf::Signal::Pink;  // played by the test, not the run: no output device
    s.ref_internal = false;
    s.ref_channel = 0;
    s.mic_channel = 1;
    s.sample_rate = rate;
    s.average_secs = 1.0f;
    s.accumulate = false;
    return s;
}

float wrapped_degrees(double d) {
    return static_cast<float>(std::remainder(d, 360.0));
}

struct Case {
    std::uint32_t rate;
    std::size_t delay;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.rate << " Hz, " << c.delay << " samples late";
}

struct FilteredLoopRun : ::testing::TestWithParam<Case> {
    void SetUp() override {
        const std::string problem = test::use_pulse_harness();
        ASSERT_TRUE(problem.empty()) << problem;
    }
};

TEST_P(FilteredLoopRun, FindsTheDelayToTheSampleAndMeasuresTheFiltersExactly) {
    const Case c = GetParam();
    test::LoadedSink sink("kv_loop_" + std::to_string(c.rate), c.rate);
    ASSERT_TRUE(sink.loaded());
    test::FilteredLoop room(sink.name(), c.rate, c.delay);
    ASSERT_TRUE(room.playing());

    AnalyzerHandle run = start(loop_settings(sink.name(), c.rate));
    run.send(command::FindDelay{});
    ASSERT_TRUE(wait_for([&] { return run.latest().found_delay.has_value(); }, 20s))
        << run.latest().status;
    const project::Snapshot found = run.latest();
    ASSERT_EQ(found.sample_rate, c.rate);
    EXPECT_EQ(*found.found_delay, c.delay);
    EXPECT_GT(found.found_quality, 6.0f);

    run.send(command::SetDelay{c.delay});
    ASSERT_TRUE(wait_for(
        [&] {
            const project::Snapshot s = run.latest();
            return s.delay_samples == c.delay && s.frames >= 8;
        },
        20s))
        << run.latest().status;
    std::this_thread::sleep_for(1s);
    const project::Snapshot s = run.latest();
    ASSERT_TRUE(s.running) << s.status;
    ASSERT_TRUE(room.playing());
    ASSERT_EQ(s.points.size(), 240u);

    std::vector<float> freqs;
    for (const tf::Point& p : s.points)
        freqs.push_back(p.freq);
    const auto exact = test::numpy_response(KV_PYTHON3, room.filters(), c.rate, freqs);
    ASSERT_TRUE(exact) << "python3 with numpy (Debian's python3-numpy) did not run";
    std::size_t checked = 0;
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        const tf::Point& p = s.points[i];
        if (p.freq < 50.0f || p.freq > 15000.0f || p.coherence < 0.9f) continue;
        ++checked;
        EXPECT_NEAR(p.mag_db, (*exact)[i].first, 0.5f) << p.freq << " Hz";
        EXPECT_NEAR(wrapped_degrees(p.phase_deg - (*exact)[i].second), 0.0f, 5.0f)
            << p.freq << " Hz";
    }
    // 50 Hz to 15 kHz holds 199 grid points.
    EXPECT_GT(checked, 180u);

    // A snap of the same run tells the same story.
    auto [tx, rx] = oneshot<project::Trace>();
    ASSERT_TRUE(run.send(command::Capture{std::move(tx), "snap"}));
    const auto trace = rx.recv();
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->delay_samples, c.delay);
    ASSERT_EQ(trace->points.size(), 240u);
    const project::Snapshot after = run.latest();
    std::size_t agreed = 0;
    for (std::size_t i = 0; i < trace->points.size(); ++i) {
        const tf::Point& t = trace->points[i];
        const tf::Point& p = after.points[i];
        if (t.freq < 50.0f || t.freq > 15000.0f || p.coherence < 0.9f) continue;
        ++agreed;
        EXPECT_FLOAT_EQ(t.freq, p.freq);
        EXPECT_NEAR(t.mag_db, p.mag_db, 0.5f) << t.freq << " Hz";
        EXPECT_NEAR(wrapped_degrees(t.phase_deg - p.phase_deg), 0.0f, 5.0f) << t.freq << " Hz";
    }
    EXPECT_GT(agreed, 180u);
}

INSTANTIATE_TEST_SUITE_P(Rates, FilteredLoopRun,
                         ::testing::Values(Case{48000, 301}, Case{96000, 517}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

}  // namespace
}  // namespace kv::analyzer
