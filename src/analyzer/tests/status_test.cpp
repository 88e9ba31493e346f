// The status line's priority table.
#include "analyzer/status.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;

// A run with both signals present and its first layer full, which every row below may change.
StatusInputs full_run() {
    StatusInputs s;
    s.mic_db = -20.0f;
    s.ref_db = -20.0f;
    s.frames = 5;
    s.cap = 5;
    return s;
}

TEST(Status, TheFirstRowThatHoldsWins) {
    const std::string mismatch = "Output runs at 44100 Hz, input at 48000 Hz";
    const std::string clip = "Reference clipping";
    const std::string rate = "Input runs at 48000 Hz, 96000 Hz asked";
    const std::string transient = "Lock moved +2.0 ms, followed";
    // The condition of each row, first to last; case k sets rows k … 17, so its row must beat
    // every row below it.
    const std::vector<std::function<void(StatusInputs&)>> rows = {
        [](StatusInputs& s) { s.no_input = 4s + 900ms; },
        [&](StatusInputs& s) { s.rate_mismatch = &mismatch; },
        [](StatusInputs& s) {
            s.ref_internal = true;
            s.generator_off = true;
        },
        [&](StatusInputs& s) { s.clip = &clip; },
        [&](StatusInputs& s) { s.rate_note = &rate; },
        [](StatusInputs& s) {
            s.accumulate = true;
            s.paused = 3s + 500ms;
        },
        [](StatusInputs& s) { s.recent_dropouts = 7; },
        [&](StatusInputs& s) { s.transient = &transient; },
        [](StatusInputs& s) { s.baseline = -96; },
        [](StatusInputs& s) { s.far_ppm = -20430.0f; },
        [](StatusInputs& s) { s.clock_ppm = -20.5f; },
        [](StatusInputs& s) {
            s.frames = 3;
            s.ref_db = -61.0f;
        },
        [](StatusInputs& s) {
            s.frames = 3;
            s.mic_db = -81.0f;
        },
        [](StatusInputs& s) { s.find_pending = true; },
        [](StatusInputs& s) { s.indirect = true; },
        [](StatusInputs& s) {
            s.frames = 3;
            s.cap = 10;
        },
        [](StatusInputs& s) {
            s.accumulate = true;
            s.accumulating_for = 1h + 2min + 5s + 700ms;
            s.drift_offset = -24;
            s.mean_coherence = 0.876f;
        },
        [](StatusInputs& s) { s.mean_coherence = 0.876f; },
    };
    const StatusLine expect[] = {
        {"No input for 4 s", true},
        {mismatch, true},
        {"Generator is off, pick a signal", true},
        {clip, true},
        {rate, true},
        {"Accumulation paused for 3 s", true},
        // Dropouts give way to the standing warnings below them (the next test).
        {"Arrival is -2.0 ms from the delay; Find delay locks on it", true},
        {transient, false},
        {"Arrival is -2.0 ms from the delay; Find delay locks on it", true},
        {"Clocks differ by about 20400 ppm: too far apart to measure", true},
        {"Clocks drift -20.5 ppm: input and output are not on one clock", true},
        {"No reference signal on the reference channel", true},
        {"No microphone signal", true},
        {"Finding delay", false},
        {"Delay is not on the direct sound, find the delay", true},
        {"Averaging 3 of 10", false},
        {"Accumulating 62:05, conf 0.88, drift -0.50 ms", false},
        {"Live, coh 0.88", false},
    };
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(k + 1);
        StatusInputs s;
        s.mic_db = -20.0f;
        s.ref_db = -20.0f;
        s.cap = 1;
        s.frames = 1;
        for (std::size_t j = k; j < rows.size(); ++j)
            rows[j](s);
        EXPECT_EQ(choose_status(s), expect[k]);
    }
}

// Dropouts every few seconds must not hide the arrival hint, the clock warning or the signal
// warnings for good; they still win over a passing message and the rows below.
TEST(Status, DropoutsGiveWayOnlyToStandingWarnings) {
    const std::string transient = "Lock moved +2.0 ms, followed";
    const std::string clip = "Microphone clipping";
    const std::string dropouts = "Dropouts: 2 in the last 10 s";
    struct Case {
        const char* name;
        std::function<void(StatusInputs&)> set;
        std::string text;
    };
    const Case cases[] = {
        {"dropouts alone", [](StatusInputs&) {}, dropouts},
        {"over a passing message", [&](StatusInputs& s) { s.transient = &transient; }, dropouts},
        {"over a find", [](StatusInputs& s) { s.find_pending = true; }, dropouts},
        {"under clipping", [&](StatusInputs& s) { s.clip = &clip; }, clip},
        {"under the arrival hint", [](StatusInputs& s) { s.baseline = 96; },
         "Arrival is +2.0 ms from the delay; Find delay locks on it"},
        {"under the clock warning", [](StatusInputs& s) { s.clock_ppm = 12.0f; },
         "Clocks drift +12.0 ppm: input and output are not on one clock"},
        {"under a missing reference", [](StatusInputs& s) { s.ref_db = -70.0f; },
         "No reference signal on the reference channel"},
        {"under a missing microphone", [](StatusInputs& s) { s.mic_db = -90.0f; },
         "No microphone signal"},
        {"a passing message does not hide the clock warning behind them",
         [&](StatusInputs& s) {
             s.transient = &transient;
             s.clock_ppm = -8.0f;
         },
         "Clocks drift -8.0 ppm: input and output are not on one clock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusInputs s = full_run();
        s.recent_dropouts = 2;
        c.set(s);
        const StatusLine line = choose_status(s);
        EXPECT_EQ(line.text, c.text);
        EXPECT_TRUE(line.warning);
    }
}

TEST(Status, EdgesOfTheRows) {
    struct Case {
        const char* name;
        std::function<void(StatusInputs&)> set;
        std::string text;
    };
    const Case cases[] = {
        {"an arrival hint hides while a find was asked for",
         [](StatusInputs& s) {
             s.baseline = 96;
             s.find_requested = true;
             s.find_pending = true;
         },
         "Finding delay"},
        {"a baseline under 64 samples is no hint", [](StatusInputs& s) { s.baseline = 63; },
         "Live, coh 0.00"},
        {"a positive hint has its sign", [](StatusInputs& s) { s.baseline = 96; },
         "Arrival is +2.0 ms from the delay; Find delay locks on it"},
        {"4.9 ppm is no warning", [](StatusInputs& s) { s.clock_ppm = 4.9f; }, "Live, coh 0.00"},
        {"positive ppm carries its sign and one decimal",
         [](StatusInputs& s) { s.clock_ppm = 6.0f; },
         "Clocks drift +6.0 ppm: input and output are not on one clock"},
        {"a followed rate is named to a tenth of a ppm",
         [](StatusInputs& s) { s.clock_ppm = 99.99501f; },
         "Clocks drift +100.0 ppm: input and output are not on one clock"},
        {"a difference too far to follow, to the hundred",
         [](StatusInputs& s) { s.far_ppm = 2049.0f; },
         "Clocks differ by about 2000 ppm: too far apart to measure"},
        {"the internal reference needs no reference level",
         [](StatusInputs& s) {
             s.ref_internal = true;
             s.ref_db = -100.0f;
         },
         "Live, coh 0.00"},
        {"mic at -70 dB against a reference at -45 dB",
         [](StatusInputs& s) {
             s.mic_db = -70.0f;
             s.ref_db = -45.0f;
         },
         "No microphone signal"},
        {"mic at -70 dB against a reference at -55 dB",
         [](StatusInputs& s) {
             s.mic_db = -70.0f;
             s.ref_db = -55.0f;
         },
         "Live, coh 0.00"},
        {"no frames yet: no signal rows, averaging from 0",
         [](StatusInputs& s) {
             s.frames = 0;
             s.cap = 6;
             s.mic_db = -180.0f;
             s.ref_db = -180.0f;
         },
         "Averaging 0 of 6"},
        {"an input silent for less than a second has not stalled",
         [](StatusInputs& s) { s.no_input = 999ms; }, "Live, coh 0.00"},
        {"a stall of a second", [](StatusInputs& s) { s.no_input = 1s; }, "No input for 1 s"},
        {"an accumulation that adds nothing for less than a second",
         [](StatusInputs& s) {
             s.accumulate = true;
             s.paused = 999ms;
         },
         "Accumulating 0:00, conf 0.00, drift +0.00 ms"},
        {"a second without adding to the accumulation",
         [](StatusInputs& s) {
             s.accumulate = true;
             s.paused = 1s;
         },
         "Accumulation paused for 1 s"},
        {"a fresh accumulation",
         [](StatusInputs& s) {
             s.accumulate = true;
             s.drift_offset = 0;
         },
         "Accumulating 0:00, conf 0.00, drift +0.00 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusInputs s = full_run();
        c.set(s);
        EXPECT_EQ(choose_status(s).text, c.text);
    }
}

TEST(TimedText, ExpiresOnlyAfterItsLife) {
    TimedText t;
    const Clock::Mono start{std::chrono::hours(24)};
    t.set("Microphone clipping", start);
    t.expire(start + 2s, kClipLife);
    EXPECT_TRUE(t.text) << "exactly 2 s is not more than 2 s";
    t.expire(start + 2s + 1ns, kClipLife);
    EXPECT_FALSE(t.text);
}

}  // namespace
}  // namespace kv::analyzer
