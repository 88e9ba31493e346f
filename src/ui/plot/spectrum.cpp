#include "ui/plot/spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "ui/plot/coords.hpp"
#include "ui/plot/detail/path_text.hpp"
#include "ui/plot/ids.hpp"
#include "util/numeric.hpp"

namespace kv::ui::plot {
namespace {

float rta_y(float level, float top, float span) {
    return clamp01((top - level) / span) * 1000.0f;
}

std::string rta_curve(std::span<const Point> points, float top, float span) {
    detail::CurveText text(points.size(), false);
    for (const Point& p : points) {
        if (p.coherence < 0.0f) {
            text.skip();
        } else {
            text.draw(x_of_freq(p.freq), rta_y(p.mag_db, top, span));
        }
    }
    return text.finish();
}

// Half of 1/n octave in points of the list's own spacing: on the 240-point grid 12 for 1/1
// octave, 4 for 1/3, 1 for 1/12 and 1/24. For lists of at least 3 points and n > 0.
std::size_t half_window(std::span<const Point> points, std::uint8_t n) {
    const std::size_t count = points.size();
    const float octaves = std::log2(points.back().freq / points.front().freq);
    const float per_point = octaves / static_cast<float>(count - 1);
    // Halves away from zero; a list whose ends share a frequency gives +∞, which saturates.
    const float w = num::max(std::round(0.5f / static_cast<float>(n) / per_point), 1.0f);
    return std::min(num::saturating_cast<std::size_t>(w), count);
}

}  // namespace

std::vector<Point> smooth_points(std::span<const Point> points, std::uint8_t n) {
    std::vector<Point> out(points.begin(), points.end());
    if (n == 0 || points.size() < 3) return out;
    const std::size_t count = points.size();
    const std::size_t w = half_window(points, n);
    // Weights of the points, worked out once: a point that may not weigh gets 0 and is left out
    // of both sums.
    std::vector<float> weight(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Point& p = points[i];
        weight[i] = p.coherence > 0.0f && std::isfinite(p.mag_db) ? p.coherence : 0.0f;
    }
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t lo = j > w ? j - w : 0;
        const std::size_t hi = std::min(j + w, count - 1);
        float sum_w = 0.0f;
        float sum_v = 0.0f;
        for (std::size_t i = lo; i <= hi; ++i) {
            if (weight[i] == 0.0f) continue;
            sum_w += weight[i];
            sum_v += weight[i] * points[i].mag_db;
        }
        if (sum_w > 0.0f) out[j].mag_db = sum_v / sum_w;
    }
    return out;
}

std::array<PlotUpdate, 3> rta_path(const SpectrumView& view,
                                   std::optional<std::span<const Point>> peak) {
    std::array<PlotUpdate, 3> out{
        PlotUpdate{std::string(kRtaId), kPathAttr, {}},
        PlotUpdate{std::string(kRtaPeakId), kPathAttr, {}},
        PlotUpdate{std::string(kPlotId), kRtaRowsAttr, {}},
    };
    if (!view.points) return out;
    const std::span<const Point> points = *view.points;
    out[0].value = rta_curve(points, view.top, view.span);
    if (peak) out[1].value = rta_curve(*peak, view.top, view.span);
    std::string& rows = out[2].value;
    rows.reserve(points.size() * 12);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i > 0) rows.push_back(';');
        const float level = points[i].mag_db;
        detail::append_num(rows, level, 1);
        rows.push_back(',');
        detail::append_num(rows, rta_y(level, view.top, view.span), 0);
    }
    return out;
}

}  // namespace kv::ui::plot
