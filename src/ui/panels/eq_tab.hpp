#pragma once
// The right pane's EQ tab: the Fit card (the fit, its zone, what it may move, its boost limit
// and the reflections), the EQ card (the bands of the selected strip, or of its chosen zone), the
// Shaping card, the Zones card with their air correction, and the Export card. Every control
// hands its value to the strip edits; the cards only show the selected strip as last published.
//
// Interface thread only. The tab reads the window's state and the pool for blocking work from
// the contexts the root provides.
#include <memory>
#include <string>

#include "dravik/dravik.hpp"
#include "project/strip_records.hpp"
#include "ui/panels/save_dialog.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::panels {

// The native save dialog is the window's for its life: compared by identity.
inline bool prop_same(const std::shared_ptr<SaveFileChooser>& a,
                      const std::shared_ptr<SaveFileChooser>& b) {
    return a == b;
}

struct EqTabProps {
    // Where the Export card's files are saved; none: every save counts as cancelled.
    std::shared_ptr<SaveFileChooser> chooser;
    static constexpr auto fields() { return dravik::fields(&EqTabProps::chooser); }
};

dravik::Node eq_tab_pane(const EqTabProps& props);

// The plot's handles on the EQ tab: a drag moves band `k` (or, with the Shaping card open,
// shaping handle `k`) to (hz, db); the wheel widens or narrows band k (nothing for the
// shaping's). Either turns Predicted on.
void drag_plot_handle(const state::WindowState& s, std::size_t k, double hz, double db);
void wheel_plot_handle(const state::WindowState& s, std::size_t k, double delta);

// ---- What the cards show

// The Q column's unit: "Q", "Q", "Width", "B/W".
std::string q_unit(project::QConv conv);
// "{:.2} oct": the band's width in octaves.
std::string band_width_title(float q);
// "PK 8000 Hz +3.5 dB Q 0.70" (the width part only for a peak, in the strip's convention), or
// "under 1 dB, no band" for a band that is off.
std::string air_band_text(const project::Band& band, project::QConv conv);
// The sections' names of a shaping model, low to high.
const std::vector<std::string>& shaping_section_names(project::ShapingModel model);

}  // namespace kv::ui::panels
