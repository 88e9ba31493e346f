#pragma once
// One source's place in the Align tab: the alignment card, when this source is the one being
// aligned, above the source's strip card. The card names the source, picks the reference ("to"),
// runs the four modes, shows the result, the report and the candidates, and ends the session
// with Cancel or Accept; every change goes through the alignment session's operations.
//
// Interface thread only, while the window's layout renders (the pool for blocking work is taken
// from the root's contexts there).
#include <string>

#include "dravik/dravik.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::panels {

// A fragment of two nodes: the alignment card or a placeholder, then the strip card.
dravik::Node alignment_panel(const state::WindowState& s, const std::string& name);

}  // namespace kv::ui::panels
