#pragma once
// The left pane's rows of single traces: the EQ tab's list (a folder per source and, under the
// selected source, its seats and their Average), and `trace_row_component`, one trace under its
// position folder. Rows keep no state: each is a component of plain values that reads and writes
// the window's state (from the root's context) in its handlers, so a change of one trace renders
// that trace's row and its folder again, nothing else.
//
// The trace toggles never change the window's copy: the engine's echo of the edit does.
// Interface thread only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/dravik.hpp"
#include "project/trace.hpp"
#include "shared-ui/virtual_list.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::panels {

// Sends the edit that flips the trace's visible (used) flag as the window holds it; nothing for
// an index past the list, and nothing while the link is down.
void toggle_trace_visible(const dravik::Signal<std::vector<project::Trace>>& traces,
                          std::size_t index);
void toggle_trace_used(const dravik::Signal<std::vector<project::Trace>>& traces,
                       std::size_t index);

// The colour class number of a source: its first place in `sources`, modulo 4; 0 when absent.
std::uint32_t source_color(const std::vector<std::string>& sources, const std::string& source);

// Whether a trace's name already says its source: the source's name, alone or followed by a space
// and more ("Main 2", as captures are named). Its row then shows no source beside the name.
bool name_says_source(std::string_view name, std::string_view source);

// Marks the pointer event handled, remembers the row and opens the pane's menu where it was.
void open_context_menu(const state::WindowState& s, dravik::Event& e, state::PromptKind target);
void open_menu_at(const dravik::Signal<std::optional<state::PromptKind>>& menu_target,
                  const dravik::Signal<std::optional<shared_ui::MenuPoint>>& menu_at,
                  dravik::Event& e, state::PromptKind target);

// What a trace row shows.
struct TraceRowProps {
    std::size_t index = 0;  // in the link's trace list
    std::uint32_t id = 0;
    std::string name;
    std::string source;
    bool visible = false;
    bool used = false;
    bool selected = false;  // the marked trace
    std::uint32_t color = 0;
    std::string position;  // where it was captured: its controls' names say it
    bool operator==(const TraceRowProps&) const = default;
    friend bool prop_same(const TraceRowProps& a, const TraceRowProps& b) { return a == b; }
};

// The row of the trace at `index` of `traces`, as the window's state marks it.
TraceRowProps trace_row_props(const std::vector<project::Trace>& traces,
                              const std::vector<std::string>& sources,
                              std::optional<std::size_t> mark, std::size_t index);

dravik::Node trace_row_component(const TraceRowProps& props);

// What a screen reader calls a trace's row: its name, after its position where the name does not
// say it ("FOH take 1"), since two positions may each hold a "take 1".
std::string trace_row_name(std::string_view position, std::string_view name);

// The EQ layout, row by row: a folder per source, and under the selected source its seat rows
// and the Average row (none of them while a zone is chosen). Its number of rows, and the rows of
// `range` with `counts` the traces of each source.
std::size_t eq_row_count(const state::WindowState& s);
std::vector<dravik::Node> eq_list_rows(const state::WindowState& s,
                                       const std::vector<std::size_t>& counts,
                                       shared_ui::RowRange range);

}  // namespace kv::ui::panels
