#include "ui/state/position_rows.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <unordered_map>

#include "proto/edit.hpp"

namespace kv::ui::state {

std::vector<std::string> listed_positions(const std::vector<project::Trace>& traces,
                                          const std::string& current) {
    std::vector<std::string> names = proto::distinct_names(traces);
    // Without an engine's project there is no current position to show.
    if (!current.empty() && std::find(names.begin(), names.end(), current) == names.end())
        names.push_back(current);
    return names;
}

namespace {
std::atomic<std::size_t> g_tables_built{0};
}  // namespace

std::size_t position_tables_built() {
    return g_tables_built.load(std::memory_order_relaxed);
}

PositionRows position_rows(const std::vector<project::Trace>& traces, const std::string& current,
                           const std::vector<std::string>& folded) {
    g_tables_built.fetch_add(1, std::memory_order_relaxed);
    PositionRows out;
    out.names = listed_positions(traces, current);
    std::unordered_map<std::string_view, std::size_t> at;
    for (std::size_t i = 0; i < out.names.size(); ++i)
        at.emplace(out.names[i], i);
    std::vector<std::vector<std::size_t>> members(out.names.size());
    for (std::size_t i = 0; i < traces.size(); ++i)
        members[at.at(traces[i].position)].push_back(i);
    out.counts.reserve(out.names.size());
    out.rows.reserve(out.names.size() + traces.size());
    out.row_of.assign(traces.size(), PositionRows::kNoRow);
    for (std::size_t f = 0; f < out.names.size(); ++f) {
        out.counts.push_back(members[f].size());
        out.rows.push_back(PositionRow{f, std::nullopt});
        if (std::find(folded.begin(), folded.end(), out.names[f]) != folded.end()) continue;
        for (std::size_t i : members[f]) {
            out.row_of[i] = out.rows.size();
            out.rows.push_back(PositionRow{f, i});
        }
    }
    return out;
}

std::optional<std::size_t> step_mark(const PositionRows& rows, std::optional<std::size_t> mark,
                                     int step) {
    const std::vector<PositionRow>& all = rows.rows;
    const bool listed =
        mark && *mark < rows.row_of.size() && rows.row_of[*mark] != PositionRows::kNoRow;
    if (!listed) {
        // From the end the key points away from.
        if (step > 0) {
            for (const PositionRow& r : all)
                if (r.trace) return r.trace;
        } else {
            for (auto it = all.rbegin(); it != all.rend(); ++it)
                if (it->trace) return it->trace;
        }
        return std::nullopt;
    }
    std::size_t row = rows.row_of[*mark];
    std::optional<std::size_t> found = mark;
    const int dir = step > 0 ? 1 : -1;
    for (int left = step > 0 ? step : -step; left > 0;) {
        if (dir < 0 ? row == 0 : row + 1 >= all.size()) break;
        row = dir < 0 ? row - 1 : row + 1;
        if (all[row].trace) {
            found = all[row].trace;
            --left;
        }
    }
    return found;
}

}  // namespace kv::ui::state
