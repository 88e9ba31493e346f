#pragma once
// The transfer-function view (`tf_plot`): the "tf-plot" container with the impulse-response
// panel, the coherence panel, the fill strip, the spectrum, magnitude and phase panels. A fixed
// skeleton of empty paths with fixed ids: frames reach the page as attribute updates and never
// render it; it renders again only when a prop changes. Interface thread only.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "dravik/events.hpp"
#include "dravik/node.hpp"
#include "dravik/reactive.hpp"
#include "ui/plot/handles.hpp"
#include "ui/plot/ir_panel.hpp"
#include "ui/plot/panel.hpp"

namespace kv::ui::plot {

// A stored trace on the plot: the number its curves' ids carry (the trace's index in the
// project's trace list, as the path updates address it) and its colour number.
struct StoredTraceRef {
    std::size_t trace = 0;
    std::size_t colour = 0;
};
inline bool prop_same(const StoredTraceRef& a, const StoredTraceRef& b) {
    return a.trace == b.trace && a.colour == b.colour;
}

struct TfPlotProps {
    std::vector<Harmonic> harmonics{};
    std::vector<ShadeBand> shade_bands{};  // shaded on the magnitude panel, Hz
    std::vector<tf::Arrival> arrivals{};
    std::vector<StoredTraceRef> stored_traces{};
    std::vector<std::size_t> xovers{};  // colour number per source, in source-list order
    std::vector<PlotHandle> handles{};
    std::optional<std::size_t> mark{};  // the stored trace marked on the plot
    // The colour number of the stored trace drawn in the live curve's place: its curves keep
    // their source's colour there. None for live data and Predicted, drawn in the live colour.
    std::optional<std::size_t> shown_colour{};
    // Called with the trace whose curve was clicked (none when it was the marked one, or the plot
    // away from every stored curve was clicked).
    dravik::Callback<std::optional<std::size_t>> on_mark{};
    dravik::Callback<dravik::MouseData> on_context_menu{};
    HoveredArrival hovered_arrival;
    OnDrag on_drag{};
    OnWheel on_wheel{};
    std::string spectrum_unit{};  // only "dBFS" exactly is told apart
    float spectrum_top_db = 0.0f;
    float low_limit_hz = 0.0f;  // shade below it on magnitude and phase; 0 or less for none
    float window_ms = 0.0f;
    bool show_ir = false;
    bool show_coh = false;
    bool show_mag = false;
    bool show_phase = false;
    bool show_rta = false;
    bool show_reflect = false;
    bool show_fill = false;
    bool predicted = false;
    bool live = false;
    bool seat = false;  // the stored magnitude curves carry "seat"
    bool dim = false;   // the curve in the live one's place is not live: the plot carries "dim"
    static constexpr auto fields() {
        using P = TfPlotProps;
        return dravik::fields(&P::harmonics, &P::shade_bands, &P::arrivals, &P::stored_traces,
                              &P::xovers, &P::handles, &P::mark, &P::shown_colour, &P::on_mark,
                              &P::on_context_menu, &P::hovered_arrival, &P::on_drag, &P::on_wheel,
                              &P::spectrum_unit, &P::spectrum_top_db, &P::low_limit_hz,
                              &P::window_ms, &P::show_ir, &P::show_coh, &P::show_mag,
                              &P::show_phase, &P::show_rta, &P::show_reflect, &P::show_fill,
                              &P::predicted, &P::live, &P::seat, &P::dim);
    }
};

dravik::Node tf_plot(const TfPlotProps& props);

}  // namespace kv::ui::plot
