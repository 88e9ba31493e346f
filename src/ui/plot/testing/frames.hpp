#pragma once
// One plot frame as the live loop would build it, for benchmarks and tests that need a realistic
// full batch: a live response with two reflections' combs, the accumulated one, three stored
// traces, sum, average, EQ, two crossovers, a target, the spectrum, an impulse response with six
// arrivals and the fill strip.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "tf/grid.hpp"
#include "ui/plot/paths.hpp"

namespace kv::ui::plot::test {

// A measured-looking response: a slope, two reflections' combs, noise, and coherence that
// drops at the ends.
inline std::vector<Point> response(unsigned seed, float offset) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.7f);
    std::vector<Point> pts;
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const float f = tf::log_grid()[i];
        const float comb =
            3.0f * std::cos(6.2831855f * f * 0.0021f) + 1.5f * std::cos(6.2831855f * f * 0.0067f);
        const float level = offset - 3.0f * std::log2(f / 1000.0f) * 0.5f + comb + noise(rng);
        const float phase = std::remainder(-360.0f * f * 0.0004f, 360.0f);
        const float edge = std::min(i, tf::kGridLen - 1 - i) / 12.0f;
        pts.push_back({f, level, phase, std::min(1.0f, 0.35f + edge) - 0.1f * (i % 3)});
    }
    return pts;
}

inline std::vector<Point> relative(float gain, float q) {
    std::vector<Point> pts;
    for (float f : tf::log_grid()) {
        const float x = std::log2(f / 1000.0f) * q;
        pts.push_back({f, gain / (1.0f + x * x), 0.0f, 1.0f});
    }
    return pts;
}

struct Frame {
    std::vector<Point> live = response(1, -12.0f);
    std::vector<Point> accumulated = response(2, -12.5f);
    std::vector<StoredCurve> stored{{response(3, -10.0f), 0, 0.5f},
                                    {response(4, -14.0f), 2, 0.5f},
                                    {response(5, -11.0f), 5, 0.5f}};
    std::vector<Point> sum = response(6, -9.0f);
    std::vector<Point> average = response(7, -12.0f);
    std::vector<Point> eq = relative(-4.0f, 2.0f);
    std::vector<XoverCurve> xovers{{0, relative(-6.0f, 0.5f)}, {1, relative(-3.0f, 0.7f)}};
    std::array<Point, tf::kGridLen> target{};
    std::vector<Point> spectrum = response(8, -40.0f);
    std::vector<float> ir;
    std::vector<Arrival> arrivals{{2.0f, 0.0f},   {3.1f, -8.0f},  {4.7f, -11.0f},
                                  {7.0f, -15.0f}, {9.5f, -20.0f}, {13.0f, -26.0f}};
    std::array<float, kFillCells> fill{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f};

    Frame() {
        const auto t = relative(2.0f, 0.3f);
        std::copy(t.begin(), t.end(), target.begin());
        for (std::size_t j = 0; j < 600; ++j)
            ir.push_back(-60.0f + 60.0f * std::exp(-static_cast<float>(j) / 80.0f));
    }

    PlotPaths live3_stored() const {
        return plot_paths(live, std::nullopt, 0.5f, std::array<float, kFillCells>{}, {}, stored,
                          std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt, false, 0.0f,
                          3, std::nullopt, {}, std::nullopt, std::nullopt, 0.0f);
    }

    PlotPaths full() const {
        return plot_paths(live, accumulated, 0.5f, fill, ir, stored, sum, average, eq, xovers,
                          std::span<const Point, tf::kGridLen>(target), false, 0.0f, 3,
                          SpectrumCurve{spectrum, -20.0f}, arrivals, 2, std::nullopt, 0.5f);
    }
};

}  // namespace kv::ui::plot::test
