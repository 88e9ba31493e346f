/*
 * Builds the node trees for a plot panel and the octave strip, without any measured data in them.
 * TfPanel stacks an svg square in 1000 by 1000 plot units, an optional overlay, the axis labels
 * and finally the pointer parts. One frequency table drives both the vertical grid lines and their
 * labels, so the two line up through x_of_freq. The functions share no mutable state; what ties
 * them to the page is the ids, classes and keys they write.
 */
#include "ui/plot/panel.hpp"

#include <array>
#include <cmath>

#include "ui/plot/coords.hpp"
#include "ui/plot/detail/markup.hpp"
#include "ui/plot/ids.hpp"

namespace kv::ui::plot {

using detail::num;
using detail::percent_of;
using dravik::el;
using dravik::Node;
using dravik::svg;
using dravik::text;

namespace {

// The ends matter beyond the grid: freq_label tests for 20 and 20000 to mark the edge labels, and
// freq_axis_labels drops the entry at 20. The table and those tests must change together.
constexpr std::array<float, 10> kGridFreqs = {20.0f,   50.0f,   100.0f,  200.0f,   500.0f,
                                              1000.0f, 2000.0f, 5000.0f, 10000.0f, 20000.0f};

// Also labels the octave cells: 500 stays as it is, while 5000 is divided to 5 and gets the k.
std::string freq_label_text(float f) {
    return f < 1000.0f ? num(f) : num(f / 1000.0f) + "k";
}

// The key comes from the label's text rather than its position, so the other labels keep their
// identity when the 20 Hz one is left out. Two frequencies with the same text would clash.
Node freq_label(float f) {
    std::string cls = "tf-label x ";
    cls += f <= 20.0f ? "first" : "";
    cls += ' ';
    cls += f >= 20000.0f ? "last" : "";
    return el("div")
        .attr("class", std::move(cls))
        .attr("aria-hidden", "true")
        .attr("style", "left: " + percent_of(x_of_freq(f)))
        .child(text(freq_label_text(f)))
        .key("x-" + freq_label_text(f));
}

// Spans the full height of the viewBox. It carries no key, so the caller has to add one.
Node shade_rect(float x, float width) {
    return svg("rect")
        .attr("class", "tf-shade")
        .attr("x", num(x))
        .attr("y", "0")
        .attr("width", num(width))
        .attr("height", "1000");
}

}  // namespace

std::vector<Node> pointer_parts(const std::string& title, bool ball) {
    std::vector<Node> out;
    // The panel's name says what the title does; the readout follows the mouse alone.
    out.push_back(el("div")
                      .attr("class", "tf-title")
                      .attr("aria-hidden", "true")
                      .child(text(title))
                      .key("title"));
    out.push_back(el("div").attr("class", "tf-cursor").key("cursor"));
    if (ball) out.push_back(el("div").attr("class", "tf-ball").key("ball"));
    out.push_back(el("div").attr("class", "tf-readout").attr("aria-hidden", "true").key("readout"));
    return out;
}

std::vector<Node> freq_axis_labels(const std::vector<AxisLabel>& y_labels) {
    bool bottom_taken = false;
    // The negated test makes a NaN position count as taken, which a plain y >= 1000 would not. A
    // label at 999 leaves the corner free, one at 1000 takes it.
    for (const auto& l : y_labels)
        bottom_taken = bottom_taken || !(l.y < 1000.0f);
    std::vector<Node> out;
    for (float f : kGridFreqs) {
        if (f <= 20.0f && bottom_taken) continue;
        out.push_back(freq_label(f));
    }
    return out;
}

std::vector<Node> all_freq_labels() {
    std::vector<Node> out;
    for (float f : kGridFreqs)
        out.push_back(freq_label(f));
    return out;
}

Node TfPanel(const TfPanelProps& p) {
    // With no aspect ratio kept, the square stretches to the panel's shape, so y = 250 is a
    // quarter of the way down at any size.
    Node square = svg("svg").attr("viewBox", "0 0 1000 1000").attr("preserveAspectRatio", "none");
    // Every child keyed (the caller's paths by their ids), so that a shade or a trace that comes
    // or goes never hands one path's element, with the curve the page drew in it, to another.
    if (p.shade_below > 0.0f) square.child(shade_rect(0.0f, p.shade_below).key("shade"));
    // SVG paints in document order: shades come first, then grid and level lines, then the
    // caller's children on top.
    for (std::size_t i = 0; i < p.shade.size(); ++i) {
        const float lo = x_of_freq(p.shade[i].low);
        // A band narrower than 3 units (or reversed) still shows as a sliver.
        square.child(shade_rect(lo, std::max(x_of_freq(p.shade[i].high) - lo, 3.0f))
                         .key("band-" + std::to_string(i)));
    }
    for (std::size_t i = 0; i < kGridFreqs.size(); ++i) {
        const std::string x = num(x_of_freq(kGridFreqs[i]));
        square.child(svg("line")
                         .attr("class", "tf-grid")
                         .attr("x1", x)
                         .attr("y1", "0")
                         .attr("x2", x)
                         .attr("y2", "1000")
                         .key("grid-" + std::to_string(i)));
    }
    for (std::size_t i = 0; i < p.y_labels.size(); ++i) {
        const auto& l = p.y_labels[i];
        const std::string y = num(l.y);
        square.child(svg("line")
                         .attr("class", l.zero ? "tf-grid zero" : "tf-grid")
                         .attr("x1", "0")
                         .attr("y1", y)
                         .attr("x2", "1000")
                         .attr("y2", y)
                         .key("level-" + std::to_string(i)));
    }
    square.child(p.children);
    // The handler holds its own copy of the callback, since a click can come after the props
    // reference has ended.
    if (p.on_click)
        square.on("click",
                  [cb = *p.on_click](dravik::Event& e) { cb(e.data<dravik::MouseData>()); });

    // Keyed too: the page script writes the cursor's, ball's and readout's place and text, which
    // an element handed to another role by a handle box or a label coming or going would keep.
    Node panel = el("div")
                     .attr("class", "tf-panel " + p.class_)
                     .attr("role", "img")
                     .attr("aria-label", p.name.empty() && p.title.empty()
                                             ? std::nullopt
                                             : std::optional(p.name.empty() ? p.title : p.name));
    panel.child(std::move(square).key("square"));
    if (p.overlay) panel.child(Node(*p.overlay).key("overlay"));
    // Labels are HTML beside the svg, because text inside the stretched square would be distorted
    // with it. Each uses the same y as its line; the top and bottom classes mark those at or
    // beyond an edge, such as y = 0 or y = 1000.
    for (std::size_t i = 0; i < p.y_labels.size(); ++i) {
        const auto& l = p.y_labels[i];
        std::string cls = "tf-label y ";
        cls += l.y <= 0.0f ? "top" : "";
        cls += ' ';
        cls += l.y >= 1000.0f ? "bottom" : "";
        panel.child(el("div")
                        .attr("class", std::move(cls))
                        .attr("aria-hidden", "true")
                        .attr("style", "top: " + percent_of(l.y))
                        .child(text(l.text))
                        .key("y-" + std::to_string(i)));
    }
    if (p.x_labels) panel.children(freq_axis_labels(p.y_labels));
    panel.children(pointer_parts(p.title, true));
    return panel;
}

Node fill_strip() {
    Node strip =
        el("div").attr("class", "tf-fill").attr("role", "img").attr("aria-label", "Octave fill");
    // Cell i must stay the octave that plot_paths writes to fill_id(i). For i = 5 the centre is 32
    // × 31.25 = 1000, labelled in k.
    for (std::size_t i = 0; i < kFillCells; ++i) {
        // 2^i × 31.25 Hz, halves away from zero: 62.5 reads 63.
        const auto f = static_cast<float>(std::lround(std::ldexp(31.25, static_cast<int>(i))));
        strip.child(el("div")
                        .attr("class", "tf-fill-cell")
                        .attr("id", fill_id(i))
                        .child(el("span").child(text(freq_label_text(f)))));
    }
    return strip;
}

}  // namespace kv::ui::plot
