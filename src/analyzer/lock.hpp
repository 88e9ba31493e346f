#pragma once
// Delay finding and the lock check. A find runs on request, at most once a second, on the paired
// histories, and keeps the best result above quality 6 (reported, not applied). While a delay is
// applied the lock is checked every two seconds: the first three checks fix a baseline, a jump of
// 64 samples or more seen twice is followed, and small steps within 5 ms are drift.
//
// A sweep longer than the search window leaves each window part of one sweep, a band of it. Such
// a window is read with its ends faded, supports a result only when it holds a whole octave above
// 2 kHz, and then only to within its band's ringing: enough to tell a jump, not to place the lock
// to the sample (a baseline or a drift step from it would put a wrong lock on a right one).
//
// Threads: the analyzer thread's alone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tf/delay.hpp"
#include "util/clock.hpp"

namespace kv::analyzer {

// Quality a found delay must exceed to be accepted or to count in the lock check.
inline constexpr float kMinQuality = 6.0f;
// A step this far from the baseline, seen twice, is a buffer jump.
inline constexpr std::int64_t kJumpSamples = 64;

struct FindState {
    bool pending = false;    // a find is asked for
    bool requested = false;  // a find was started and not ended (the status hides the hint)
    bool found = false;
    std::int64_t found_lag = 0;
    float best_quality = 0.0f;
    Clock::Mono last_find{};

    void start();   // FindDelay: the best quality starts again, nothing found yet
    void cancel();  // CancelFind or SetDelay: nothing found, the best quality stays
    // A result of find_delay: true when it was accepted as the found lag (it beat the best
    // quality so far and exceeds kMinQuality). Logs "delay found".
    bool offer(const tf::FoundDelay& result);
};

// The outcome of one lock check.
struct LockAction {
    enum class Kind : std::uint8_t { Ignore, Baseline, Drift, Pending, Follow };
    Kind kind = Kind::Ignore;
    std::int64_t baseline = 0;  // Baseline
    std::int64_t median = 0;    // Drift: the median of the recent steps
    std::int64_t drift = 0;     // Drift: this step
    std::int64_t delay = 0;     // Follow: the new lock
    std::int64_t step = 0;      // Follow: the jump
    bool operator==(const LockAction&) const = default;
};

// "Ignore", "Baseline(4)", "Drift { median: 1, drift: 2 }", "Pending",
// "Follow { delay: 578, step: 98 }".
std::string debug_text(const LockAction& action);

struct LockTracker {
    std::optional<std::int64_t> baseline;
    std::vector<std::int64_t> initial_steps;
    std::vector<std::int64_t> recent_steps;  // at most 3, oldest first
    std::optional<std::int64_t> pending_step;
    float quality_avg = 0.0f;
    Clock::Mono last_check{};

    // Back to the start: no baseline, no steps, nothing pending, quality 0.
    void reset();

    // One check with the result of find_delay at the current lock; `tolerance` is 5 ms in
    // samples. Nothing when there was no result (a pending jump is dropped). For a Follow the
    // caller moves the lock to `delay` (never below 0); for a Drift it sets every accumulation's
    // shift to `median`. A `coarse` result (from part of a long sweep: its lag is good to that
    // many samples) tells only jumps: a baseline within `coarse` of the lock is 0, a step under
    // a jump is ignored, and a jump is confirmed by a second one within `coarse` of it.
    std::optional<LockAction> check(const std::optional<tf::FoundDelay>& result, std::int64_t lock,
                                    std::int64_t tolerance, std::int64_t coarse = 0);
};

// Where the arrival is while the clocks drift at a rate not known yet. Over a window of 1.4 s a
// drift of 1000 ppm smears the arrival over 65 samples and, worse, turns the two streams' spectra
// apart above 700 Hz: the search's peak sinks into its noise, the further the longer the path (at
// 8000 samples it seldom stands out). This searches the window read along drifts from -`reach`
// to +`reach` ppm, a few hundred ppm apart, at a sixth of the band (a few samples' resolution:
// enough to show the follower's frames where to look): the best drift's lag and its quality.
struct DriftedLag {
    std::size_t lag = 0;  // samples
    float quality = 0.0f;
    double ppm = 0.0;
};
std::optional<DriftedLag> search_through_drift(std::span<const float> mic,
                                               std::span<const float> ref, float fs, double reach);

// Whether a search window holds only part of one period of the signal: a sweep longer than the
// window (`period` and `window` in samples).
bool holds_part_of_period(std::optional<std::size_t> period, std::size_t window);

// A window of part of a sweep: fades both ends of a block in place (cut, they are clicks at the
// same place in both streams, read as an arrival at lag 0 over the band the sweep leaves out).
void fade_ends(std::span<float> block, float fs);
// Whether a reference block holds a whole octave above 2 kHz, at least half as strong as its
// strongest octave: only such a band pins the arrival to a few samples.
bool holds_high_octave(std::span<const float> ref, float fs);
// How far from the arrival a lag found on such a window may stand, in samples: a quarter of a
// millisecond, the ringing of a response that lacks the low or the high part of the band.
std::int64_t coarse_lag(float fs);

// 5 ms in samples.
std::int64_t lock_tolerance(float fs);

}  // namespace kv::analyzer
