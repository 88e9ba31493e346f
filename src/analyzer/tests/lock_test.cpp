// The delay finder's acceptance and the lock tracker's sequences.
#include "analyzer/lock.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "analyzer/generator.hpp"
#include "analyzer/pairing.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::analyzer {
namespace {

TEST(FindState, OnlyAResultBeatingTheBestAndAboveSixIsTaken) {
    struct Offer {
        std::uint64_t lag;
        float quality;
        bool taken;
        std::int64_t found_lag;  // afterwards, when something is found
        float best;
    };
    const Offer offers[] = {
        {100, 6.0f, false, 0, 6.0f},      // exactly 6 is refused, but is the best so far
        {101, 5.0f, false, 0, 6.0f},      // worse: nothing changes
        {102, 6.01f, true, 102, 6.01f},   // above 6 and better: taken
        {103, 6.01f, false, 102, 6.01f},  // the same quality with another lag: nothing
        {104, 9.0f, true, 104, 9.0f},
    };
    test::LogCapture log("Karvelt::engine::analyzer");
    FindState f;
    f.start();
    for (const Offer& o : offers) {
        SCOPED_TRACE(o.lag);
        EXPECT_EQ(f.offer({.lag = o.lag, .quality = o.quality}), o.taken);
        EXPECT_EQ(f.best_quality, o.best);
        if (o.found_lag) {
            EXPECT_TRUE(f.found);
            EXPECT_EQ(f.found_lag, o.found_lag);
        } else {
            EXPECT_FALSE(f.found);
        }
    }
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"info delay found lag=102 quality=6.01",
                                                     "info delay found lag=104 quality=9.0"}));
    EXPECT_TRUE(f.pending) << "a find keeps trying after a result";

    // Cancel keeps the best quality; a new find starts it again.
    f.cancel();
    EXPECT_FALSE(f.pending);
    EXPECT_FALSE(f.found);
    EXPECT_EQ(f.best_quality, 9.0f);
    f.start();
    EXPECT_EQ(f.best_quality, 0.0f);
    EXPECT_TRUE(f.requested);
}

// One lock check: the lag find_delay returned (none for no result) with its quality, at `lock`;
// `coarse` for a window of part of a long sweep.
struct Check {
    std::optional<std::uint64_t> lag;
    float quality;
    std::int64_t lock;
    const char* action;  // debug form, or "none"
    std::int64_t coarse = 0;
};

std::string run(LockTracker& t, const Check& c) {
    std::optional<tf::FoundDelay> r;
    if (c.lag) r = tf::FoundDelay{.lag = *c.lag, .quality = c.quality};
    const auto a = t.check(r, c.lock, 240, c.coarse);
    return a ? debug_text(*a) : "none";
}

TEST(LockTracker, Sequences) {
    struct Sequence {
        const char* name;
        std::vector<Check> checks;
    };
    const Sequence sequences[] = {
        {"baseline, then a jump seen twice is followed",
         {{1010, 10, 1000, "Ignore"},
          {997, 10, 1000, "Ignore"},
          {1004, 10, 1000, "Baseline(4)"},
          {1100, 10, 1000, "Pending"},
          {1102, 10, 1000, "Follow { delay: 1098, step: 98 }"},
          // The baseline stays: at the new lock the same arrival is the baseline again.
          {1102, 10, 1098, "Drift { median: 0, drift: 0 }"}}},
        {"a second jump 5 or more away is a new pending one",
         {{1004, 10, 1000, "Ignore"},
          {1004, 10, 1000, "Ignore"},
          {1004, 10, 1000, "Baseline(4)"},
          {1100, 10, 1000, "Pending"},
          {1108, 10, 1000, "Pending"},
          {1112, 10, 1000, "Follow { delay: 1108, step: 108 }"}}},
        {"small steps are drift with the median of the last three",
         {{1000, 30, 1000, "Ignore"},
          {1000, 30, 1000, "Ignore"},
          {1000, 30, 1000, "Baseline(0)"},
          {1001, 30, 1000, "Drift { median: 1, drift: 1 }"},
          {1002, 30, 1000, "Drift { median: 2, drift: 2 }"},
          {1003, 30, 1000, "Drift { median: 2, drift: 3 }"},
          {997, 30, 1000, "Drift { median: 2, drift: -3 }"},
          {996, 30, 1000, "Drift { median: -3, drift: -4 }"},
          {1063, 30, 1000, "Drift { median: -3, drift: 63 }"},
          // Beyond the tolerance and weaker than half the average: ignored.
          {1300, 10, 1000, "Ignore"}}},
        {"a missing result or a weak one drops a pending jump",
         {{1000, 10, 1000, "Ignore"},
          {1000, 10, 1000, "Ignore"},
          {1000, 10, 1000, "Baseline(0)"},
          {1100, 10, 1000, "Pending"},
          {std::nullopt, 0, 1000, "none"},
          {1100, 10, 1000, "Pending"},
          {1100, 6.0f, 1000, "Ignore"},
          {1100, 10, 1000, "Pending"}}},
        {"a jump weaker than half the average quality is not pending",
         {{1000, 20, 1000, "Ignore"},
          {1000, 20, 1000, "Ignore"},
          {1000, 20, 1000, "Baseline(0)"},
          {1100, 7, 1000, "Drift { median: 100, drift: 100 }"}}},
        // A window of part of a long sweep places the arrival to 12 samples: it tells a jump, but
        // neither a baseline that small nor a drift step.
        {"coarse results: a small baseline is none, small steps learn nothing",
         {{1006, 10, 1000, "Ignore", 12},
          {995, 10, 1000, "Ignore", 12},
          {1004, 10, 1000, "Baseline(0)", 12},
          {1009, 10, 1000, "Ignore", 12},
          {1100, 10, 1000, "Pending", 12},
          // 12 from the pending jump: the same jump, read through another band.
          {1112, 10, 1000, "Follow { delay: 1112, step: 112 }", 12},
          {1112, 10, 1112, "Ignore", 12},
          // The next precise result places the drift as ever.
          {1113, 10, 1112, "Drift { median: 1, drift: 1 }"}}},
        {"coarse results: a jump is confirmed only within twice the coarse lag",
         {{1000, 10, 1000, "Ignore", 12},
          {1000, 10, 1000, "Ignore", 12},
          {1000, 10, 1000, "Baseline(0)", 12},
          {1100, 10, 1000, "Pending", 12},
          {1125, 10, 1000, "Pending", 12},
          {1110, 10, 1000, "Follow { delay: 1110, step: 110 }", 12}}},
        {"coarse results: a baseline beyond the coarse lag stands",
         {{1013, 10, 1000, "Ignore", 12},
          {1013, 10, 1000, "Ignore", 12},
          {1013, 10, 1000, "Baseline(13)", 12}}},
        {"a follow never takes the lock below 0",
         {{1100, 10, 1000, "Ignore"},
          {1100, 10, 1000, "Ignore"},
          {1100, 10, 1000, "Baseline(100)"},
          {0, 10, 50, "Pending"},
          {0, 10, 50, "Follow { delay: 0, step: -150 }"}}},
    };
    for (const Sequence& s : sequences) {
        SCOPED_TRACE(s.name);
        LockTracker t;
        for (std::size_t i = 0; i < s.checks.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(run(t, s.checks[i]), s.checks[i].action);
        }
    }
}

TEST(LockTracker, QualityAverageAndResetFollowTheRules) {
    LockTracker t;
    run(t, {1000, 10, 1000, ""});
    EXPECT_EQ(t.quality_avg, 10.0f);
    run(t, {1000, 20, 1000, ""});
    EXPECT_FLOAT_EQ(t.quality_avg, 12.0f);
    run(t, {1000, 20, 1000, ""});
    ASSERT_TRUE(t.baseline);
    // A step outside the tolerance leaves the average alone; a follow takes the check's quality.
    run(t, {1500, 30, 1000, ""});
    EXPECT_FLOAT_EQ(t.quality_avg, 13.6f);
    run(t, {1500, 30, 1000, ""});
    EXPECT_EQ(t.quality_avg, 30.0f);
    t.reset();
    EXPECT_FALSE(t.baseline);
    EXPECT_TRUE(t.initial_steps.empty());
    EXPECT_TRUE(t.recent_steps.empty());
    EXPECT_FALSE(t.pending_step);
    EXPECT_EQ(t.quality_avg, 0.0f);
    EXPECT_EQ(lock_tolerance(48000.0f), 240);
    EXPECT_EQ(lock_tolerance(44100.0f), 220);
}

// Which windows of part of a long sweep support a result: those that hold a whole octave above
// 2 kHz. A 10 s sweep climbs an octave a second, a 30 s one an octave in 3 s; the windows are the
// 4.5 s of a 48 kHz run.
TEST(SearchWindow, OfPartOfASweepHoldsAHighOctaveOrNot) {
    struct Case {
        float secs;
        float end;  // where the window ends, in seconds of the generator's sweeps
        bool holds;
    };
    const Case cases[] = {
        {10.0f, 4.6f, false},   // 20 to 480 Hz: its cut ends read as lag 0 at quality 79
        {10.0f, 7.0f, false},   // 120 Hz to 2.4 kHz
        {10.0f, 8.5f, true},    // 330 Hz to 6.9 kHz
        {10.0f, 12.0f, true},   // 3.7 to 20 kHz and the next sweep's start
        {10.0f, 14.3f, false},  // 18 to 20 kHz, then 20 to 400 Hz
        {30.0f, 20.0f, false},  // 0.7 to 2 kHz
        {30.0f, 24.0f, true},   // 1.8 to 5 kHz
        {30.0f, 34.0f, false},  // 18 to 20 kHz, then 20 to 50 Hz
    };
    const float fs = 48000.0f;
    const auto window = static_cast<std::size_t>(fs * 4.5f);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.secs) + " s sweep, window ending at " +
                     std::to_string(c.end) + " s");
        generator::Generator g;
        g.rate = fs;
        g.gain = 0.1f;
        g.current.signal = tf::Signal::Sweep;
        g.current.sweep_secs = c.secs;
        std::vector<float> played(static_cast<std::size_t>(c.end * fs));
        for (float& x : played)
            x = g.next_sample();
        std::vector<float> ref(played.end() - static_cast<std::ptrdiff_t>(window), played.end());
        fade_ends(ref, fs);
        EXPECT_EQ(holds_high_octave(ref, fs), c.holds);
        EXPECT_TRUE(holds_part_of_period(
            sweep_period(fs, tf::Signal::Sweep, c.secs, true),
            pair_window(fs, sweep_period(fs, tf::Signal::Sweep, c.secs, true))));
    }
    // Noise holds every octave; a sweep that fits in its window is whole.
    std::vector<float> noise(window);
    std::uint32_t state = 1;
    for (float& x : noise) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    EXPECT_TRUE(holds_high_octave(noise, fs));
    EXPECT_FALSE(
        holds_part_of_period(sweep_period(fs, tf::Signal::Sweep, 4.0f, true),
                             pair_window(fs, sweep_period(fs, tf::Signal::Sweep, 4.0f, true))));
    EXPECT_FALSE(holds_part_of_period(std::nullopt, window));
}

}  // namespace
}  // namespace kv::analyzer
