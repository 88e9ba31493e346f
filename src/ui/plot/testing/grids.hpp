#pragma once
// Responses on the grid for the plot tests.
#include <cmath>
#include <complex>
#include <vector>

#include "tf/grid.hpp"

namespace kv::ui::plot::test {

// The grid at `level` dB, phase 0 and `coherence`.
inline std::vector<tf::Point> flat_grid(float level = 0.0f, float coherence = 1.0f) {
    std::vector<tf::Point> pts;
    for (float f : tf::log_grid())
        pts.push_back({f, level, 0.0f, coherence});
    return pts;
}

// The grid with the comb of one reflection `ms` late at reflection factor `rho`:
// 20·log10|1 + ρ·e^(−j2πfτ)|, in double.
inline std::vector<tf::Point> comb_grid(double ms, double rho, float coherence = 1.0f) {
    std::vector<tf::Point> pts;
    for (float f : tf::log_grid()) {
        const double theta = 2.0 * M_PI * f * ms / 1000.0;
        const double m = 20.0 * std::log10(std::abs(1.0 + std::polar(rho, -theta)));
        pts.push_back({f, static_cast<float>(m), 0.0f, coherence});
    }
    return pts;
}

}  // namespace kv::ui::plot::test
