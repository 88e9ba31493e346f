#pragma once
// One panel of the measurement plots (`TfPanel`): the 20 Hz – 20 kHz grid, shaded ranges, the
// vertical axis's lines and labels, the caller's traces and overlay, the frequency labels, the
// title and the empty cursor, ball and readout that the plot page script moves. Also the octave
// fill strip. Static markup only: every frame's data reaches the page as attribute updates.
// Components render on the window's interface thread; `freq_axis_labels` is pure.
#include <optional>
#include <string>
#include <vector>

#include "dravik/events.hpp"
#include "dravik/node.hpp"
#include "dravik/reactive.hpp"

namespace kv::ui::plot {

// One line and label of a panel's vertical axis. `y` in plot units, 0 at the top edge and 1000 at
// the bottom; values outside the square are drawn outside it.
struct AxisLabel {
    std::string text{};
    float y = 0.0f;
    bool zero = false;  // the axis's reference line
};
// Compared by value; a NaN `y` always counts as changed.
inline bool prop_same(const AxisLabel& a, const AxisLabel& b) {
    return a.text == b.text && a.y == b.y && a.zero == b.zero;
}

// A frequency range to shade, in Hz.
struct ShadeBand {
    float low = 0.0f;
    float high = 0.0f;
};
inline bool prop_same(const ShadeBand& a, const ShadeBand& b) {
    return a.low == b.low && a.high == b.high;
}

struct TfPanelProps {
    std::string class_{};  // the panel's kind: "mag", "phase", "coh", "rta"
    std::string title{};
    // What a screen reader calls the panel (a picture: "Magnitude"); its labels are hidden from
    // it, as they read as a row of numbers.
    std::string name{};
    std::vector<AxisLabel> y_labels{};
    bool x_labels = false;
    float shade_below = 0.0f;  // width from the left edge in plot units; 0 or less for none
    std::vector<ShadeBand> shade{};
    std::optional<dravik::Node> overlay{};  // placed right after the svg
    dravik::Node children{};                // SVG content above the grid
    // A click on the plot area (the svg; not on the overlay), when given.
    std::optional<dravik::Callback<dravik::MouseData>> on_click{};
    static constexpr auto fields() {
        return dravik::fields(&TfPanelProps::class_, &TfPanelProps::title, &TfPanelProps::name,
                              &TfPanelProps::y_labels, &TfPanelProps::x_labels,
                              &TfPanelProps::shade_below, &TfPanelProps::shade,
                              &TfPanelProps::overlay, &TfPanelProps::children,
                              &TfPanelProps::on_click);
    }
};

dravik::Node TfPanel(const TfPanelProps& props);

// The ten frequency labels, 20 Hz to 20 kHz; the 20 Hz one is left out when a level label sits on
// or below the bottom edge (or has a NaN `y`), where the two would overlap.
std::vector<dravik::Node> freq_axis_labels(const std::vector<AxisLabel>& y_labels);

// The grid's frequency labels without the 20 Hz rule (the spectrogram has no level labels).
std::vector<dravik::Node> all_freq_labels();

// A panel's title and the empty cursor, ball (when `ball`) and readout that the plot page script
// places and fills, each keyed: they come last, above the drawing.
std::vector<dravik::Node> pointer_parts(const std::string& title, bool ball);

// The octave fill strip: ten cells "tf-fill-0" … "tf-fill-9", 31 Hz to 16 kHz, filled by the
// page updates' "--fill".
dravik::Node fill_strip();

}  // namespace kv::ui::plot
