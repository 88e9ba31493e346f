#pragma once
// The window's left pane: the list of what the project holds behind a tab bar (its projects, its
// measurement positions with their traces, its sources; on the EQ tab the sources alone with
// their seats), the new-item button of the list shown, and the right-click menu of its rows.
// The pane keeps no state: it reads and writes the window's state (the root's context). New,
// rename and delete only open the name prompt; project actions that need the engine say so
// while it is away.
//
// Interface thread only.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "settings/window.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::panels {

inline constexpr std::string_view kNotConnected =
    "not connected to the engine: try again once it is back";

// The window frame's project flows the pane starts. They are the frame's for the window's life,
// so a fresh set of them never renders the pane again.
struct SidebarActions {
    std::function<void()> new_project;
    std::function<void(const std::string&)> open_project;
    std::function<void(const std::string&)> export_project;
    friend bool prop_same(const SidebarActions&, const SidebarActions&) { return true; }
};

// Makes `name` the current position: nothing when it is already; otherwise the view of the old
// one is dropped (below) and the engine told (it adds the position when new).
void select_position(const state::WindowState& s, const std::string& name);
// Drops what the window shows for the current position: the alignment (its strips put back),
// its preview, the status line and the trace mark.
void forget_position_view(const state::WindowState& s);

// The positions list as shown is the window's (its state keeps one per change of the project).
using state::listed_positions;
using state::position_rows;
using state::PositionRow;
using state::PositionRows;
using state::step_mark;

// Arrow keys in the positions list: marks the trace `step` rows below (above) the marked one, as
// a click on its row does; nothing while the pane shows another list.
void step_trace_mark(const state::WindowState& s, int step);

// The pitch of the pane's rows at a UI size (CSS pixels): a control's height and 2 px between.
double list_row_px(settings::UiSize size);

// The pane element with its class ("kv-sidebar", " offline" while the link is not connected),
// its saved width and the pane's lists in it.
dravik::Node left_pane(const state::WindowState& s, SidebarActions actions);

// The pane's right-click menu, drawn where the pointer was while it is open.
dravik::Node sidebar_menu(SidebarActions actions);

}  // namespace kv::ui::panels
