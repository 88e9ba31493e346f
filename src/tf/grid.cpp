/*
 * Builds the logarithmic frequency grid and its band edges once, on first use, and serves lookups
 * from that shared constant table. Grid responses become display points by pairing value i with
 * frequency i, and coherence is averaged over such points.
 */
#include "tf/grid.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "tf/complex.hpp"

namespace kv::tf {
namespace {

struct GridTables {
    std::array<float, kGridLen> freq;
    std::array<GridBand, kGridLen> band;
};

const GridTables& tables() {
    static const GridTables t = [] {
        GridTables g{};
        for (std::size_t i = 0; i < kGridLen; ++i) {
            const float e = static_cast<float>(i) / 239.0f;
            g.freq[i] = 20.0f * std::pow(1000.0f, e);
        }
        for (std::size_t i = 0; i < kGridLen; ++i) {
            // Neighbours compute their common edge from the same product, so bands meet without a
            // gap; the end bands stop at their own grid frequency.
            g.band[i].lo = i == 0 ? g.freq[0] : std::sqrt(g.freq[i - 1] * g.freq[i]);
            g.band[i].hi =
                i == kGridLen - 1 ? g.freq[kGridLen - 1] : std::sqrt(g.freq[i] * g.freq[i + 1]);
        }
        return g;
    }();
    return t;
}

}  // namespace

const std::array<float, kGridLen>& log_grid() {
    return tables().freq;
}

// Not clamped: 20 Hz gives 0 and 20 kHz about 239, but lower frequencies go negative and 0 gives
// minus infinity, so callers must bound the result before indexing.
float grid_position(float f) {
    static const float step = std::log(1000.0f) / 239.0f;
    return std::log(f / 20.0f) / step;
}

GridBand grid_band(std::size_t i) {
    if (i >= kGridLen) throw std::out_of_range("grid band index");
    return tables().band[i];
}

float mean_coherence(std::span<const Point> points) {
    float sum = 0.0f;
    std::size_t count = 0;
    for (const Point& p : points) {
        if (p.freq >= 40.0f && p.freq <= 16000.0f) {
            sum += p.coherence;
            ++count;
        }
    }
    return count ? sum / static_cast<float>(count) : 0.0f;
}

std::vector<Point> points_from_grid(std::span<const GridValue> values) {
    const auto& f = log_grid();
    const std::size_t n = std::min(values.size(), kGridLen);
    std::vector<Point> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const GridValue& v = values[i];
        // A zero value comes out at -180 dB, 20·log10(1e-9), instead of minus infinity.
        const float m = magnitude(v.re, v.im);
        // fmax: a NaN magnitude takes the floor.
        out[i] = Point{f[i], 20.0f * std::log10(std::fmax(m, 1e-9f)),
                       std::atan2(v.im, v.re) * 57.29578f, v.coherence};
    }
    return out;
}

}  // namespace kv::tf
