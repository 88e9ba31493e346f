#include "ui/plot/spl_view.hpp"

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
using dravik::text;

namespace {

Node card(std::string label, float value, float maximum, const std::string& unit) {
    return el("div")
        .attr("class", "spl-card")
        .child(el("div")
                   .attr("class", "value")
                   .child(text(kv::num::fixed(value, 1)))
                   .child(el("span").attr("class", "unit").child(text(unit))))
        .child(el("div").attr("class", "label").child(text(std::move(label))))
        .child(el("div")
                   .attr("class", "max")
                   .child(text(std::isfinite(maximum) ? "Max " + kv::num::fixed(maximum, 1)
                                                      : std::string("Max \u2013"))));
}

}  // namespace

std::vector<AxisLabel> rta_axis_labels(float top_db, float bottom_db) {
    std::vector<AxisLabel> out;
    const float range = std::max(top_db - bottom_db, 1.0f);
    const float step = range > 60.0f ? 20.0f : 10.0f;
    const float floor = bottom_db - 0.01f;
    if (std::isnan(top_db) || std::isnan(bottom_db) || top_db < floor) return out;
    for (int i = 0; i < 64; ++i) {
        const float v = top_db - static_cast<float>(i) * step;
        if (v < floor) break;
        out.push_back({kv::num::fixed(v, 0), clamp01((top_db - v) / range) * 1000.0f, false});
    }
    return out;
}

Node spl_view(const SplViewProps& p) {
    Node numbers = el("div").attr("class", "spl-numbers");
    numbers.child(card("Z Slow", p.levels[0], p.maxima[0], p.unit));
    numbers.child(card("A Slow", p.levels[1], p.maxima[1], p.unit));
    numbers.child(card("C Slow", p.levels[2], p.maxima[2], p.unit));
    numbers.child(card(p.leq_labels[0], p.leq[0], p.maxima[3], p.unit));
    numbers.child(card(p.leq_labels[1], p.leq[1], p.maxima[4], p.unit));

    std::vector<Node> traces;
    traces.push_back(svg("path")
                         .attr("id", std::string(kRtaPeakId))
                         .attr("class", "tf-trace rta-peak")
                         .attr("d", "")
                         .key(std::string(kRtaPeakId)));
    traces.push_back(svg("path")
                         .attr("id", std::string(kRtaId))
                         .attr("class", "tf-trace rta")
                         .attr("d", "")
                         .key(std::string(kRtaId)));
    Node rta = component(TfPanel,
                         TfPanelProps{.class_ = "rta",
                                      .title = "RTA",
                                      .y_labels = rta_axis_labels(p.top_db, p.bottom_db),
                                      .children = fragment(std::move(traces))},
                         "TfPanel");

    Node spectrogram = el("div")
                           .attr("class", "tf-panel spectrogram")
                           .attr("role", "img")
                           .attr("aria-label", "Spectrogram");
    // The page script writes each row twice into a canvas of twice the rows kept, and moves it
    // inside the box.
    spectrogram.child(el("div")
                          .attr("id", std::string(kSpectrogramId))
                          .attr("class", "tf-spectrogram")
                          .child(el("canvas")
                                     .attr("width", std::to_string(kSpectrogramWidth))
                                     .attr("height", std::to_string(2 * kSpectrogramHeight))));
    spectrogram.children(all_freq_labels());
    spectrogram.child(
        el("div").attr("class", "tf-title").attr("aria-hidden", "true").child(text("Spectrogram")));
    spectrogram.child(el("div").attr("class", "tf-cursor"));
    spectrogram.child(el("div").attr("class", "tf-ball"));
    spectrogram.child(el("div").attr("class", "tf-readout").attr("aria-hidden", "true"));

    return el("div")
        .attr("class", "spl-view")
        .attr("id", std::string(kPlotId))
        .child(std::move(numbers))
        .child(std::move(rta))
        .child(std::move(spectrogram));
}

}  // namespace kv::ui::plot
