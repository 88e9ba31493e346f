#pragma once
// The plot square every panel draws in: viewBox "0 0 1000 1000", y growing downwards, a
// logarithmic frequency axis from 20 Hz (x 0) to 20 kHz (x 1000). All in f32, in the order
// written, so that printed coordinates come out the same on every machine. Pure; any thread.
#include <cmath>

#include "util/numeric.hpp"

namespace kv::ui::plot {

// max(0, v) then min(1, that): NaN stays NaN and −0 stays −0 (an impulse value of exactly 0 dB
// prints "-0"), +∞ and −∞ end on the edges.
inline float clamp01(float v) noexcept {
    return num::clamp(v, 0.0f, 1.0f);
}

// Not clamped: frequencies outside 20 Hz … 20 kHz land outside the square.
inline float x_of_freq(float f) noexcept {
    return std::log(f / 20.0f) / 6.9077554f * 1000.0f;
}

// r + 20 dB at the top edge, r − 20 dB at the bottom; −∞ dB on the bottom edge.
inline float y_of_level(float v, float r) noexcept {
    return clamp01((v - r + 20.0f) / -40.0f + 1.0f) * 1000.0f;
}

// +180° at the top edge, −180° at the bottom.
inline float y_of_phase(float p) noexcept {
    return clamp01((p + 180.0f) / -360.0f + 1.0f) * 1000.0f;
}

// Coherence 1 at the top edge, 0 at the bottom.
inline float y_of_coherence(float c) noexcept {
    return (1.0f - clamp01(c)) * 1000.0f;
}

}  // namespace kv::ui::plot
