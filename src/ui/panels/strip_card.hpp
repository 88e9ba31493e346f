#pragma once
// The strip card: one source's gain, delay, polarity and the two crossover filters, with the
// Align and Reset buttons. It keeps no state: every handler takes the source's strip afresh from
// the design signal (a default strip when it has none), changes the named fields and hands the
// whole strip to `on_change`, so edits made between two renders never undo each other. Nothing
// is clamped here beyond the delay's lower bound: the link sanitises every strip before it
// leaves the window.
//
// Interface thread only.
#include <string>

#include "dravik/dravik.hpp"
#include "project/strip_records.hpp"
#include "ui/panels/filter_controls.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::panels {

struct StripCardProps {
    std::string name;
    ByValue<project::Source> strip;  // strip_by_name at render time
    DesignSignal design;
    dravik::Callback<project::Source> on_change;
    dravik::Callback<std::string> on_align;
    bool align_enabled = false;
    // This source's alignment is open: its Align reads as disabled but keeps the keyboard focus,
    // so that the focus can go into the alignment card and come back to it.
    bool align_busy = false;

    static constexpr auto fields() {
        return dravik::fields(&StripCardProps::name, &StripCardProps::strip,
                              &StripCardProps::design, &StripCardProps::on_change,
                              &StripCardProps::on_align, &StripCardProps::align_enabled,
                              &StripCardProps::align_busy);
    }
};

dravik::Node strip_card(const StripCardProps& props);

// What the Align button of a card starts, for its source; none: the button does nothing.
using OpenAlignment = void (*)(const state::WindowState&, const std::string& source);

// The cards of every source in the project's order, each edit sent through the link, with the
// alignment card above the aligned source's; Align is open while the project has two sources or
// more, no alignment is open and nothing is measured. Opened from the keyboard, the alignment
// card takes the focus, and gives it back to its source's Align when it closes. Reads the
// window's state from the root's context.
dravik::Node strip_cards(OpenAlignment open_alignment);

}  // namespace kv::ui::panels
