#pragma once
// The 240-point logarithmic frequency grid from 20 Hz to 20 kHz on which every per-frequency
// quantity is held, and the display points made from a grid response.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace kv::tf {

inline constexpr std::size_t kGridLen = 240;

// One grid point of a response: the complex value and its coherence (or confidence).
struct GridValue {
    float re = 0.0f;
    float im = 0.0f;
    float coherence = 0.0f;
    bool operator==(const GridValue&) const = default;
};
using GridResponse = std::vector<GridValue>;

struct Point {
    float freq = 0.0f;
    float mag_db = 0.0f;
    float phase_deg = 0.0f;
    float coherence = 0.0f;
    bool operator==(const Point&) const = default;
};

// f_i = 20 * 1000^(i/239) in f32; computed once per process.
const std::array<float, kGridLen>& log_grid();

// x(f) = ln(f/20) / (ln(1000)/239): the fractional grid index of a frequency.
float grid_position(float f);

// The frequencies that belong to grid point i: bounded by the geometric means with its
// neighbours, and by 20 Hz and 20 kHz at the ends. i must be below kGridLen.
struct GridBand {
    float lo;
    float hi;
};
GridBand grid_band(std::size_t i);

// One point per triple; triples beyond the grid's 240 are ignored.
std::vector<Point> points_from_grid(std::span<const GridValue> values);

// Mean coherence of the points from 40 Hz to 16 kHz, the band a measurement is judged by; 0 when
// none lies there.
float mean_coherence(std::span<const Point> points);

}  // namespace kv::tf
