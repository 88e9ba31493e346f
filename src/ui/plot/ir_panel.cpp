#include "ui/plot/ir_panel.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "ui/plot/coords.hpp"
#include "ui/plot/detail/markup.hpp"
#include "ui/plot/ids.hpp"
#include "ui/plot/panel.hpp"
#include "util/number_text.hpp"

namespace kv::ui::plot {

using detail::num;
using detail::percent_of;
using dravik::el;
using dravik::Node;
using dravik::svg;
using dravik::text;

namespace {

// −2 ms at x 0, the end of the view at x 1000.
float x_of_time(float ms, float w) {
    return (ms + 2.0f) / (2.0f + w) * 1000.0f;
}

// 0 dB at the top, −60 dB at the bottom.
float y_of_db(float db) {
    return clamp01(db / -60.0f) * 1000.0f;
}

// Lanes of the first `count` arrivals, each from the lanes before it. The rule recurses over
// every earlier neighbour; in list order each lane is computed once.
// How far apart, in plot units, two labels must be to share a lane: a label such as
// "+69.5 ms -22 dB" takes about 90 px, so labels keep apart on panels down to 450 px wide.
constexpr float kLabelSpan = 200.0f;

std::vector<std::size_t> lanes(std::span<const tf::Arrival> arrivals, std::size_t count, float w) {
    std::vector<float> xs;
    std::vector<std::size_t> out;
    for (std::size_t n = 0; n < count; ++n) {
        const float x = x_of_time(arrivals[n].ms, w);
        std::optional<std::size_t> highest;
        for (std::size_t i = 0; i < n; ++i)
            if (std::fabs(xs[i] - x) < kLabelSpan) highest = std::max(highest.value_or(0), out[i]);
        xs.push_back(x);
        out.push_back(highest ? *highest + 1 : 0);
    }
    return out;
}

constexpr float kLevels[] = {0.0f, -20.0f, -40.0f};

}  // namespace

std::size_t arrival_lane(std::span<const tf::Arrival> arrivals, std::size_t index,
                         float window_ms) {
    return lanes(arrivals, index + 1, window_ms)[index];
}

Node IrPanel(const IrPanelProps& p) {
    const float w = p.window_ms;
    Node square = svg("svg").attr("viewBox", "0 0 1000 1000").attr("preserveAspectRatio", "none");
    for (int k = 0; k <= 8; ++k) {
        const float t = static_cast<float>(k) * w / 8.0f;
        const std::string x = num(x_of_time(t, w));
        square.child(svg("line")
                         .attr("class", t == 0.0f ? "tf-grid zero" : "tf-grid")
                         .attr("x1", x)
                         .attr("y1", "0")
                         .attr("x2", x)
                         .attr("y2", "1000"));
    }
    for (float level : kLevels) {
        const std::string y = num(y_of_db(level));
        square.child(svg("line")
                         .attr("class", "tf-grid")
                         .attr("x1", "0")
                         .attr("y1", y)
                         .attr("x2", "1000")
                         .attr("y2", y));
    }
    // A stored trace in the live curve's place: its response in its source's colour, as its
    // magnitude and phase are (the plot's curves take the colour classes with "tf-trace").
    const std::string cls =
        p.colour ? "tf-ir tf-trace c" + std::to_string(*p.colour) : std::string("tf-ir");
    square.child(svg("path").attr("id", std::string(kIrId)).attr("class", cls).attr("d", ""));

    // Every child keyed, as the other panels': arrivals and harmonics come and go.
    Node panel = el("div")
                     .attr("class", "tf-panel ir")
                     .attr("role", "img")
                     .attr("aria-label", "Impulse response");
    panel.child(std::move(square).key("square"));
    for (float level : kLevels) {
        panel.child(el("div")
                        .attr("class", level == 0.0f ? "tf-label y top" : "tf-label y ")
                        .attr("aria-hidden", "true")
                        .attr("style", "top: " + percent_of(y_of_db(level)))
                        .child(text(kv::num::fixed(level, 0) + " dB"))
                        .key("y" + kv::num::fixed(level, 0)));
    }
    for (int k = 0; k <= 8; ++k) {
        const float t = static_cast<float>(k) * w / 8.0f;
        // GCC 12 at -O3 warns of an overlapping copy inside the standard library where a literal is
        // put before a new short string: a false -Wrestrict, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        panel.child(el("div")
                        .attr("class", t >= w ? "tf-label x last" : "tf-label x ")
                        .attr("aria-hidden", "true")
                        .attr("style", "left: " + percent_of(x_of_time(t, w)))
                        .child(text(kv::num::fixed(t, 0) + " ms"))
                        .key("x" + std::to_string(k)));
#pragma GCC diagnostic pop
    }
    const auto lane = lanes(p.arrivals, p.arrivals.size(), w);
    for (std::size_t i = 0; i < p.arrivals.size(); ++i) {
        const auto& a = p.arrivals[i];
        const bool direct = a.db == 0.0f;
        std::string style = "left: max(" + percent_of(x_of_time(a.ms, w)) + ", 40px); --lane: ";
        style += std::to_string(lane[i]);
        panel.child(
            el("div")
                .attr("class", "tf-arrival")
                .attr("style", std::move(style))
                .attr("title", direct ? "" : "Hover: the magnitude with this arrival taken out")
                .on("mouseenter", [hovered = p.hovered_arrival, i] { hovered.set(i); })
                .on("mouseleave", [hovered = p.hovered_arrival] { hovered.set(std::nullopt); })
                .child(text(direct ? std::string("direct")
                                   : kv::num::fixed_signed(a.ms, 1) + " ms " +
                                         kv::num::fixed(a.db, 0) + " dB"))
                .key("arrival-" + std::to_string(i)));
    }
    if (!p.harmonics.empty()) {
        Node box = el("div")
                       .attr("class", "tf-harmonics")
                       .attr("title",
                             "Distortion products of the sweep, relative to the direct sound; "
                             "windowed out of the trace");
        // GCC 12 at -O3 warns of an overlapping copy inside the standard library where a literal is
        // put before a new short string: a false -Wrestrict, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        for (const auto& h : p.harmonics)
            box.child(el("span").child(
                text("H" + std::to_string(h.order) + " " + kv::num::fixed(h.level_db, 0) + " dB")));
#pragma GCC diagnostic pop
        panel.child(std::move(box).key("harmonics"));
    }
    panel.children(pointer_parts("Impulse response", false));
    return panel;
}

}  // namespace kv::ui::plot
