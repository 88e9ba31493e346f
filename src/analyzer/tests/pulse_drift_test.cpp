// Clock drift on the private PulseAudio daemon (labels `audio` and `slow`): reference and
// microphone arrive in one stream, so after 45 s of a known room the drift estimates must say
// the clocks agree, and the clock warning must never show.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "analyzer/run.hpp"
#include "analyzer/tests/filtered_loop.hpp"
#include "audio/testing/pulse_daemon.hpp"
#include "log/testing/log_capture.hpp"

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

}  // namespace
}  // namespace kv::analyzer
