#pragma once
// The draggable handles over the magnitude panel (`plot_handles`): one dot per EQ band, one
// horizontal segment per shaping gain, one vertical line per shaping knee. A press starts a drag;
// page-wide listeners follow the pointer and every move is reported as a frequency and a level.
// The component never moves a handle itself: the caller edits its data and passes a new list.
// Interface thread only; `drag_point` and `handle_style` are pure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dravik/node.hpp"
#include "dravik/reactive.hpp"

namespace kv::ui::plot {

enum class HandleKind : std::uint32_t {
    Dot = 0,    // at `freq_hz` and `level_db`; takes the wheel
    LineH = 1,  // from `span_lo_hz` to `span_hi_hz` at `level_db`
    LineV = 2,  // at `freq_hz`, the full height
};

struct PlotHandle {
    std::string label{};   // shown inside the handle
    std::string title{};   // its tooltip
    std::string class_{};  // state words ("off", "xover off", …); may be empty
    HandleKind kind = HandleKind::Dot;
    float span_lo_hz = 0.0f;
    float span_hi_hz = 0.0f;
    float freq_hz = 0.0f;
    float level_db = 0.0f;  // +20 dB at the top of the box, −20 dB at the bottom
};
// A NaN position always counts as changed.
inline bool prop_same(const PlotHandle& a, const PlotHandle& b) {
    return a.label == b.label && a.title == b.title && a.class_ == b.class_ && a.kind == b.kind &&
           a.span_lo_hz == b.span_lo_hz && a.span_hi_hz == b.span_hi_hz && a.freq_hz == b.freq_hz &&
           a.level_db == b.level_db;
}

// The drag in progress. Geometry in CSS pixels of the page (the box's top-left corner and its
// size); all 0 until the box has been measured.
struct HandleDrag {
    std::size_t index = 0;
    double origin_x = 0.0;
    double origin_y = 0.0;
    double width = 0.0;
    double height = 0.0;
    bool operator==(const HandleDrag&) const = default;
};

using OnDrag = dravik::Callback<std::size_t, float, float>;  // index, Hz, dB
using OnWheel = dravik::Callback<std::size_t, float>;        // index, pixels

struct PlotHandlesProps {
    std::vector<PlotHandle> handles{};  // a handle is known by its index here
    OnDrag on_drag{};
    OnWheel on_wheel{};
    static constexpr auto fields() {
        return dravik::fields(&PlotHandlesProps::handles, &PlotHandlesProps::on_drag,
                              &PlotHandlesProps::on_wheel);
    }
};

dravik::Node plot_handles(const PlotHandlesProps& props);

// The frequency (20 … 20000 Hz) and level (−20 … +20 dB) under the page point (page_x, page_y)
// for a measured drag; none while the box has no size. The pointer's offset from the handle at
// the press plays no part: the handle lands under the pointer.
std::optional<std::pair<float, float>> drag_point(const HandleDrag& drag, double page_x,
                                                  double page_y);

// The handle's style: its place in percent of the box.
std::string handle_style(const PlotHandle& handle);

}  // namespace kv::ui::plot
