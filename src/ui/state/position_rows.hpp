#pragma once
// The left pane's positions list as shown, row by row: each position's folder, and under an
// unfolded one its traces in the project's order. The window keeps one table per change of the
// traces, the current position or the folded list, so a key that moves the mark walks none of it.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "project/trace.hpp"

namespace kv::ui::state {

struct PositionRow {
    std::size_t folder = 0;            // in `names`
    std::optional<std::size_t> trace;  // in the link's trace list; none for the folder's row
    bool operator==(const PositionRow&) const = default;
};

struct PositionRows {
    // Marks a trace without a row (its position is folded) in `row_of`.
    static constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);
    std::vector<std::string> names;   // as `listed_positions` gives them
    std::vector<std::size_t> counts;  // traces at each, folded or not
    std::vector<PositionRow> rows;
    std::vector<std::size_t> row_of;  // each trace's row, kNoRow when it has none
    bool operator==(const PositionRows&) const = default;
};

// The positions the pane lists: those of the traces in the order of their first trace, then the
// current position (when it has a name) when no trace has it yet.
std::vector<std::string> listed_positions(const std::vector<project::Trace>& traces,
                                          const std::string& current);

PositionRows position_rows(const std::vector<project::Trace>& traces, const std::string& current,
                           const std::vector<std::string>& folded);
// How many tables `position_rows` has built in this process: a key that only moves the mark
// builds none, whatever the project's size.
std::size_t position_tables_built();

// The trace `step` trace rows below (above, when negative) the marked one in `rows`, stopping at
// the ends; with no mark (or one not listed), the first trace row going down and the last going
// up; none when no trace row is shown. It walks only the rows it steps over.
std::optional<std::size_t> step_mark(const PositionRows& rows, std::optional<std::size_t> mark,
                                     int step);

}  // namespace kv::ui::state
