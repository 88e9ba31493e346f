#pragma once
// Run checks: the timed messages (a followed jump, clipping), and the one status line a pass
// shows with its warning flag.
//
// Threads: the analyzer thread's alone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/clock.hpp"

namespace kv::analyzer {

// A text shown for a while after it was set.
struct TimedText {
    std::optional<std::string> text;
    Clock::Mono since{};

    void set(std::string t, Clock::Mono now) {
        text = std::move(t);
        since = now;
    }
    // Drops the text once more than `life` has passed since it was set.
    void expire(Clock::Mono now, std::chrono::nanoseconds life) {
        if (text && now - since > life) text.reset();
    }
};

inline constexpr auto kTransientLife = std::chrono::seconds(10);
// An input silent for this long has stalled.
inline constexpr auto kStallAfter = std::chrono::seconds(1);
inline constexpr auto kClipLife = std::chrono::seconds(2);

// What the status line is chosen from.
struct StatusInputs {
    // How long the input has delivered nothing: from a second on, nothing else the run shows is
    // current.
    std::chrono::nanoseconds no_input{};
    // How long the accumulation has added nothing though it is on (a jump to confirm, frames off
    // the arrival, averages renewing after a path's turn): from a second on, its time stands.
    std::chrono::nanoseconds paused{};
    const std::string* rate_mismatch = nullptr;  // "Output runs at … Hz, input at … Hz"
    bool ref_internal = false;
    bool generator_off = false;  // the generator was last given the signal Off
    const std::string* clip = nullptr;
    // "Input runs at … Hz, … Hz asked", for the run's first seconds: the run measures at the
    // input's rate, which the frames carry.
    const std::string* rate_note = nullptr;
    // Underflows, overflows and input gaps in the last 10 s: with them the curve may be off.
    std::uint64_t recent_dropouts = 0;
    const std::string* transient = nullptr;
    std::optional<std::int64_t> baseline;  // of the lock tracker
    bool find_requested = false;
    bool find_pending = false;
    float clock_ppm = 0.0f;
    // The streams' clocks differ by this many ppm, too far for the frames to follow; or nothing.
    std::optional<float> far_ppm;
    std::uint64_t frames = 0;  // of the first layer
    std::size_t cap = 0;       // the first layer's average count
    float mic_db = 0.0f;
    float ref_db = 0.0f;
    bool indirect = false;  // the first layer's sweep response peaks before time zero
    bool accumulate = false;
    std::chrono::nanoseconds accumulating_for{};  // since the accumulation began
    std::int64_t drift_offset = 0;                // the first accumulation's shift, samples
    float mean_coherence = 0.0f;                  // of the most recent snapshot
    float fs = 48000.0f;
};

struct StatusLine {
    std::string text;
    bool warning = false;
    bool operator==(const StatusLine&) const = default;
};

// The first row of the priority table whose condition holds.
StatusLine choose_status(const StatusInputs& in);

// 20·log10(max(level, 1e-9)).
float level_db(float level);

}  // namespace kv::analyzer
