#include "ui/plot/tf_plot.hpp"

#include <algorithm>
#include <cmath>

#include "ui/plot/coords.hpp"
#include "ui/plot/ids.hpp"
#include "util/number_text.hpp"

namespace kv::ui::plot {

using dravik::component;
using dravik::el;
using dravik::fragment;
using dravik::Node;
using dravik::svg;

namespace {

// Keyed by its id: a path that comes into being starts with an empty "d".
Node path(std::string id, std::string cls) {
    Node p = svg("path").attr("id", id).attr("class", std::move(cls)).attr("d", "");
    p.key(std::move(id));
    return p;
}
Node path(std::string_view id, std::string cls) {
    return path(std::string(id), std::move(cls));
}

std::vector<AxisLabel> labels(std::initializer_list<float> values, float step,
                              std::string (*format)(float), bool zero_line) {
    std::vector<AxisLabel> out;
    float y = 0.0f;
    for (float v : values) {
        out.push_back({format(v), y, zero_line && v == 0.0f});
        y += step;
    }
    return out;
}

std::string magnitude_text(float v) {
    return kv::num::fixed_signed(v, 0);
}
std::string phase_text(float v) {
    return kv::num::fixed(v, 0) + "°";
}
std::string coherence_text(float v) {
    return kv::num::f32(v, false);
}

// Six levels 20 dB apart down from the top; the axis spans 100 dB.
std::vector<AxisLabel> spectrum_labels(float top) {
    std::vector<AxisLabel> out;
    for (int i = 0; i <= 5; ++i) {
        const float v = top - 20.0f * static_cast<float>(i);
        out.push_back({kv::num::fixed(v, 0), clamp01((top - v) / 100.0f) * 1000.0f, false});
    }
    return out;
}

// A stored trace's curve: a click on it marks the trace, or unmarks it when it is the marked one.
Node stored_path(std::string id, const std::string& cls, const StoredTraceRef& s,
                 const TfPlotProps& p) {
    const bool marked = p.mark == s.trace;
    Node n = path(std::move(id), cls + std::to_string(s.colour) + (marked ? " marked" : ""));
    n.on("click", [cb = p.on_mark, trace = s.trace, marked](dravik::Event& e) {
        e.stop_propagation();
        cb(marked ? std::nullopt : std::optional<std::size_t>(trace));
    });
    return n;
}

}  // namespace

Node tf_plot(const TfPlotProps& p) {
    const auto mag_labels =
        labels({20.0f, 10.0f, 0.0f, -10.0f, -20.0f}, 250.0f, magnitude_text, true);
    const auto phase_labels =
        labels({180.0f, 90.0f, 0.0f, -90.0f, -180.0f}, 250.0f, phase_text, true);
    const auto coh_labels = labels({1.0f, 0.5f, 0.0f}, 500.0f, coherence_text, false);
    const auto rta_labels = spectrum_labels(p.spectrum_top_db);
    const std::string rta_title = p.spectrum_unit == "dBFS" ? "Spectrum dBFS" : "Spectrum dB SPL";
    const float low_shade =
        p.low_limit_hz > 0.0f
            ? std::clamp(std::log(p.low_limit_hz / 20.0f) / 6.9077554f * 1000.0f, 0.0f, 1000.0f)
            : 0.0f;

    // The classes of the curves in the live curve's place.
    const std::string colour =
        p.shown_colour ? " c" + std::to_string(*p.shown_colour) : std::string();
    std::string cls = "tf-plot ";
    cls += p.predicted ? "predicted" : "";
    cls += ' ';
    cls += p.live ? "live" : "";
    cls += ' ';
    cls += p.show_reflect ? "" : "no-reflect";
    if (p.dim) cls += " dim";
    Node plot = el("div").attr("id", std::string(kPlotId)).attr("class", std::move(cls));
    plot.on("contextmenu",
            [cb = p.on_context_menu](dravik::Event& e) { cb(e.data<dravik::MouseData>()); });

    // A click on the magnitude or phase panel away from every stored curve takes the mark off.
    std::optional<dravik::Callback<dravik::MouseData>> unmark;
    if (p.mark)
        unmark = dravik::Callback<dravik::MouseData>(
            [cb = p.on_mark](dravik::MouseData) { cb(std::nullopt); });

    if (p.show_ir)
        plot.child(component(IrPanel,
                             IrPanelProps{.arrivals = p.arrivals,
                                          .harmonics = p.harmonics,
                                          .hovered_arrival = p.hovered_arrival,
                                          .window_ms = p.window_ms,
                                          .colour = p.shown_colour},
                             "IrPanel")
                       .key("ir"));
    if (p.show_coh)
        plot.child(component(TfPanel,
                             TfPanelProps{.class_ = "coh",
                                          .title = "Coherence",
                                          .name = "Coherence",
                                          .y_labels = coh_labels,
                                          .x_labels = !p.show_mag && !p.show_phase && !p.show_rta,
                                          .children = path(kCohId, "tf-coh")},
                             "TfPanel")
                       .key("coh"));
    if (p.show_fill) plot.child(component(fill_strip, "fill_strip").key("fill"));
    if (p.show_rta)
        plot.child(component(TfPanel,
                             TfPanelProps{.class_ = "rta",
                                          .title = rta_title,
                                          .name = "Spectrum",
                                          .y_labels = rta_labels,
                                          .x_labels = !p.show_mag && !p.show_phase,
                                          .children = path(kRtaId, "tf-trace rta")},
                             "TfPanel")
                       .key("rta"));
    if (p.show_mag) {
        std::vector<Node> traces;
        traces.push_back(path(kMagReflectId, "tf-trace reflect"));
        traces.push_back(path(kMagDimId, "tf-trace dim" + colour));
        const std::string stored_cls = p.seat ? "tf-trace stored seat c" : "tf-trace stored c";
        for (const auto& s : p.stored_traces)
            traces.push_back(stored_path(stored_mag_id(s.trace), stored_cls, s, p));
        traces.push_back(path(kMagCleanId, "tf-trace clean" + colour));
        traces.push_back(path(kMagId, "tf-trace" + colour));
        traces.push_back(path(kCombId, "tf-comb"));
        traces.push_back(path(kAvgId, "tf-trace avg"));
        traces.push_back(path(kSumId, "tf-trace sum"));
        // Under the EQ curve: the two coincide until a band is moved after the fit.
        traces.push_back(path(kFitCurveId, "tf-trace fit-curve"));
        traces.push_back(path(kEqCurveId, "tf-trace eq-curve"));
        for (std::size_t k = 0; k < p.xovers.size(); ++k)
            traces.push_back(path(xover_id(k), "tf-trace xover c" + std::to_string(p.xovers[k])));
        traces.push_back(path(kTargetId, "tf-trace target"));
        std::optional<Node> overlay;
        if (!p.handles.empty())
            overlay =
                component(plot_handles,
                          PlotHandlesProps{
                              .handles = p.handles, .on_drag = p.on_drag, .on_wheel = p.on_wheel},
                          "plot_handles");
        plot.child(component(TfPanel,
                             TfPanelProps{.class_ = "mag",
                                          .title = "Magnitude dB",
                                          .name = "Magnitude",
                                          .y_labels = mag_labels,
                                          .x_labels = true,
                                          .shade_below = low_shade,
                                          .shade = p.shade_bands,
                                          .overlay = std::move(overlay),
                                          .children = fragment(std::move(traces)),
                                          .on_click = unmark},
                             "TfPanel")
                       .key("mag"));
    }
    if (p.show_phase) {
        std::vector<Node> traces;
        traces.push_back(path(kPhaseDimId, "tf-trace dim" + colour));
        for (const auto& s : p.stored_traces)
            traces.push_back(stored_path(stored_phase_id(s.trace), "tf-trace stored c", s, p));
        traces.push_back(path(kPhaseId, "tf-trace phase" + colour));
        plot.child(component(TfPanel,
                             TfPanelProps{.class_ = "phase",
                                          .title = "Phase",
                                          .name = "Phase",
                                          .y_labels = phase_labels,
                                          .x_labels = true,
                                          .shade_below = low_shade,
                                          .children = fragment(std::move(traces)),
                                          .on_click = unmark},
                             "TfPanel")
                       .key("phase"));
    }
    return plot;
}

}  // namespace kv::ui::plot
