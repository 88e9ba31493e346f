#pragma once
// Showing and hiding Predicted, the plot's sum of the strips at the current position: the
// toolbar button, its key, and the left pane's seat and trace rows all go through here, so that
// showing it always drops the selected trace and warns when there is nothing to sum.
//
// Interface thread only.
#include "ui/state/window_state.hpp"

namespace kv::ui::panels {

inline constexpr std::string_view kPredictedEmpty =
    "Predicted is empty: tick a trace at this position";

// Off: hides it. On: nothing while a measurement runs; otherwise shows it, drops the selected
// trace, and puts kPredictedEmpty in the status line when no used trace stands at the current
// position (of the selected source on the EQ tab) and the plot has nothing else to show.
void set_predicted_shown(const state::WindowState& s, bool on);

}  // namespace kv::ui::panels
