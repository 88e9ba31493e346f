#pragma once
// One source's place in the Align tab: the alignment card, when this source is the one being
// aligned, above the source's strip card. The card names the source, picks the reference ("to"),
// runs the four modes, shows the result, the report and the candidates, and ends the session
// with Cancel or Accept; every change goes through the alignment session's operations. The tab's
// list of strip cards calls it once per source, in the project's order.
//
// Interface thread only, while the list renders (the pool for blocking work is taken from the
// root's contexts there).
#include <string>
#include <string_view>

#include "dravik/dravik.hpp"
#include "project/strip_records.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::panels {

// What every source's panel gets alike: the window's state and the strip cards' handlers, for
// the one render.
struct AlignPanelContext {
    const state::WindowState& s;
    dravik::Callback<project::Source> on_change;  // an edited strip, whole
    dravik::Callback<std::string> on_align;       // the card's Align button, with its source
    bool align_enabled = false;
};

// A fragment of two nodes: the alignment card or a placeholder, then the strip card.
dravik::Node alignment_panel(const AlignPanelContext& ctx, const std::string& name);

// The page scripts that move the keyboard focus into an alignment card as it opens (when its
// source's Align holds the focus) and back to that Align as it closes.
extern const std::string_view kAlignFocusInScript;
extern const std::string_view kAlignFocusBackScript;

}  // namespace kv::ui::panels
