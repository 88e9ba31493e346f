#pragma once
// Fractional-octave smoothing of a response's magnitude, and the spectrum's path, peak-hold path
// and hover rows. Pure functions: nothing kept between calls, any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tf/grid.hpp"
#include "ui/plot/update.hpp"

namespace kv::ui::plot {

using tf::Point;

// Smoothing to 1/n octave, weighted by coherence, over a list in rising frequency taken as evenly
// spaced on a logarithmic axis. Only `mag_db` changes; the windows always read the unsmoothed
// input. n = 0, or fewer than 3 points, returns a copy. A point weighs its coherence only when
// that is above 0 and its level is finite, so a point that is not drawn (coherence below 0) or
// has no level takes nothing from its neighbours; a window without weight keeps the point's own
// level.
std::vector<Point> smooth_points(std::span<const Point> points, std::uint8_t n);

struct SpectrumView {
    // The spectrum in rising frequency, viewed for the call; absent draws nothing at all.
    std::optional<std::span<const Point>> points;
    float top = 0.0f;   // level at the top edge of the panel, dB
    float span = 0.0f;  // dB from the top edge to the bottom edge
};

// ("tf-rta", "d", spectrum path), ("tf-rta-peak", "d", peak path), ("tf-plot", "data-rta", one
// "{:.1},{:.0}" row of level and y per spectrum point, also for the points the path skips).
// Points with a coherence below 0 are not drawn; `mag_db` is the band level.
std::array<PlotUpdate, 3> rta_path(const SpectrumView& view,
                                   std::optional<std::span<const Point>> peak);

}  // namespace kv::ui::plot
