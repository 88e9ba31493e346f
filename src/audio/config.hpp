#pragma once
// Fitting a wanted sample rate onto the configurations a device supports: which range a stream
// is opened with, and at which rate. Pure functions without state, for any thread.
#include <cstdint>
#include <optional>
#include <span>

#include "audio/layer.hpp"

namespace kv::audio::audio_watcher {

// Preference of a sample format, higher is better: f32 10, i32 9, i24 8, i16 7, f64 6, i64 5,
// u32 4, u16 and u24 3, u64 2, i8 and u8 1, any other 0.
int format_rank(SampleFormat format);

// How well rate `r` serves wanted rate `w`: the largest value for equal rates, 100 − ratio for
// a whole ratio of at most 100 between them, 0 otherwise (and when either is 0).
std::uint32_t rate_closeness(std::uint32_t w, std::uint32_t r);

// The rate to run a range [min_rate, max_rate] at for a wanted rate: the wanted rate when the
// range holds it; else the whole ratio (2 … 32, divisor before multiple) closest to 1 that lands
// in the range, never below 44100 when the range reaches 44100; else the wanted rate clamped.
// Requires min_rate <= max_rate.
std::uint32_t fit_rate(std::uint32_t wanted, std::uint32_t min_rate, std::uint32_t max_rate);

struct FittedRange {
    const ConfigRange* range = nullptr;  // points into the list given to best_config
    std::uint32_t rate = 0;
};

// The best range for a wanted rate with its fitted rate; nothing for an empty list. Ranked by,
// in order: a fitted rate of at least 44100, the format's rank, the rate's closeness, the
// channel count; of equals the later range wins.
std::optional<FittedRange> best_config(std::span<const ConfigRange> ranges, std::uint32_t wanted);

}  // namespace kv::audio::audio_watcher
