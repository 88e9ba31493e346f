#pragma once
// The impulse-response panel (`IrPanel`): time and level grid with labels, one label per arrival
// in lanes that keep crowded labels apart, the distortion products of a sweep, and the empty
// "tf-ir" path that the page updates fill. Hovering an arrival label names it in the caller's
// signal. Interface thread; `arrival_lane` is pure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dravik/node.hpp"
#include "dravik/reactive.hpp"
#include "tf/ir.hpp"

namespace kv::tf {
// Props compare arrivals by value; a NaN never equals itself, so it always counts as changed.
inline bool prop_same(const Arrival& a, const Arrival& b) {
    return a.ms == b.ms && a.db == b.db;
}
}  // namespace kv::tf

namespace kv::ui::plot {

// A distortion product of the sweep, relative to the direct sound.
struct Harmonic {
    std::uint8_t order = 0;
    float level_db = 0.0f;
};
inline bool prop_same(const Harmonic& a, const Harmonic& b) {
    return a.order == b.order && a.level_db == b.level_db;
}

using HoveredArrival = dravik::Signal<std::optional<std::size_t>>;

struct IrPanelProps {
    std::vector<tf::Arrival> arrivals{};
    std::vector<Harmonic> harmonics{};
    HoveredArrival hovered_arrival;  // index into `arrivals`, set while a label is hovered
    float window_ms = 0.0f;          // the view's length; the axis runs from −2 ms to it
    // The colour number of the stored trace drawn in the live curve's place; none: the live
    // colour.
    std::optional<std::size_t> colour{};
    static constexpr auto fields() {
        return dravik::fields(&IrPanelProps::arrivals, &IrPanelProps::harmonics,
                              &IrPanelProps::hovered_arrival, &IrPanelProps::window_ms,
                              &IrPanelProps::colour);
    }
};

dravik::Node IrPanel(const IrPanelProps& props);

// The label lane of arrivals[index] for a view of `window_ms`: 0 without an earlier arrival in the
// list less than 200 plot units away, else one past the highest lane among those. `index` must be
// inside the list.
std::size_t arrival_lane(std::span<const tf::Arrival> arrivals, std::size_t index, float window_ms);

}  // namespace kv::ui::plot
