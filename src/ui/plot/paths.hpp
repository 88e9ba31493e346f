#pragma once
// One frame of the transfer-function plot as attribute updates: the path of every curve, the
// spectrum, the fill strip's cells, the hover rows, and the level the magnitude curves are drawn
// against. The plot update loop calls plot_paths once per frame and sends the updates as they
// are. Pure: nothing kept between calls, any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tf/grid.hpp"
#include "tf/ir.hpp"
#include "ui/plot/ids.hpp"
#include "ui/plot/update.hpp"

namespace kv::ui::plot {

using tf::Arrival;
using tf::Point;

// A stored trace drawn with the live data.
struct StoredCurve {
    std::vector<Point> points;
    std::uint64_t id = 0;    // the trace's index in the project's trace list
    float threshold = 0.0f;  // the trace's own coherence threshold
};

// A source's crossover response, levels relative to 0 dB; empty when not shown.
struct XoverCurve {
    std::uint64_t id = 0;  // the source's position in the design's source list
    std::vector<Point> points;
};

struct PlotPaths {
    std::vector<PlotUpdate> updates;
    float level = 0.0f;  // the reference level R on the magnitude panel's centre line
};

// The lists below are viewed for the call only.
using OptionalPoints = std::optional<std::span<const Point>>;

struct SpectrumCurve {
    std::span<const Point> points;  // band levels in `mag_db`
    float top = 0.0f;               // level at the top edge of the spectrum panel
};

// Points to run the comb analysis on in place of the main curve, with their own threshold.
struct AnalysisPoints {
    std::span<const Point> points;
    float threshold = 0.0f;
};

// Every update is present on every call (empty where nothing is drawn), in this order: each
// stored curve's magnitude and phase; "tf-mag-dim", "tf-mag", "tf-phase-dim", "tf-phase",
// "tf-mag-reflect", "tf-mag-clean", "tf-comb", "tf-coh", "tf-ir", "tf-sum", "tf-avg",
// "tf-eq-curve", "tf-target"; each crossover; "tf-rta", "tf-rta-peak" and "data-rta"; the ten
// fill cells; "data-pts" and "data-ir" on "tf-plot".
//
// `coherence_threshold` is the live frame's; `smoothing` is 1/N octave (0 none) for the measured
// curves (live, accumulated, stored, sum and average); `eq_curve`, `xover_curves` and
// `target_curve` are drawn relative to 0 dB. `reflect_trust` is the share of the clean curve in
// the drawn magnitude (0 none). A coherence below 0 marks a point that is not drawn. `mark` names
// the stored curve marked on the plot (its `id`): the hover rows then read that curve.
PlotPaths plot_paths(OptionalPoints live_points, OptionalPoints accumulated,
                     float coherence_threshold, const std::array<float, kFillCells>& octave_fill,
                     std::span<const float> ir, std::span<const StoredCurve> stored_curves,
                     OptionalPoints sum_curve, OptionalPoints average_curve,
                     OptionalPoints eq_curve, std::span<const XoverCurve> xover_curves,
                     std::optional<std::span<const Point, tf::kGridLen>> target_curve,
                     bool level_given, float fixed_level, std::uint8_t smoothing,
                     std::optional<SpectrumCurve> spectrum_curve, std::span<const Arrival> arrivals,
                     std::optional<std::size_t> hovered_arrival,
                     std::optional<AnalysisPoints> analysis, float reflect_trust,
                     std::optional<std::uint64_t> mark = std::nullopt);

// A curve drawn relative to 0 dB on the centre line, as the EQ curve (the last fit's curve, which
// the loop adds beside the updates above).
std::string relative_curve(std::span<const Point> points);

}  // namespace kv::ui::plot
