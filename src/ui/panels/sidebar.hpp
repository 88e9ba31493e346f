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

// The positions the pane lists: those of the traces in the order of their first trace, then the
// current position (when it has a name) when no trace has it yet.
std::vector<std::string> listed_positions(const std::vector<project::Trace>& traces,
                                          const std::string& current);

// The positions list as shown, row by row: each position's folder, and under an unfolded one
// its traces in the project's order.
struct PositionRow {
    std::size_t folder = 0;            // in `names`
    std::optional<std::size_t> trace;  // in the link's trace list; none for the folder's row
    bool operator==(const PositionRow&) const = default;
};
struct PositionRows {
    std::vector<std::string> names;   // as `listed_positions` gives them
    std::vector<std::size_t> counts;  // traces at each, folded or not
    std::vector<PositionRow> rows;
    bool operator==(const PositionRows&) const = default;
};
PositionRows position_rows(const std::vector<project::Trace>& traces, const std::string& current,
                           const std::vector<std::string>& folded);

// The trace `step` trace rows below (above, when negative) the marked one in `rows`, stopping at
// the ends; with no mark (or one not listed), the first trace row going down and the last going
// up; none when no trace row is shown.
std::optional<std::size_t> step_mark(const PositionRows& rows, std::optional<std::size_t> mark,
                                     int step);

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
