#pragma once
// The root's derived values: memos over the engine link and the window's own signals, so that
// the tree, the effects and the plot loop read one finished value. Each `use_…` makes its memo on
// the root's first render and returns the same handle later; the pure functions beside them are
// what the memos compute. Interface thread for the hooks; the pure functions are any thread's.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dravik/reactive.hpp"
#include "project/snapshot.hpp"
#include "project/strip_records.hpp"
#include "project/trace.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::window {

dravik::Memo<bool> use_finding(const link::EngineLink& link);
dravik::Memo<bool> use_running(const link::EngineLink& link);
// The open project's name; "Untitled" while it has none.
dravik::Memo<std::string> use_project_title(const link::EngineLink& link);
dravik::Memo<bool> use_unsaved(const link::EngineLink& link);
std::string project_title_of(const project::ProjectFile& file);

// ---- Seats of the selected source

// The distinct positions of the traces, in the order they first occur.
std::vector<std::string> distinct_names(std::span<const project::Trace> traces);
// The indices of the traces whose position is exactly `name`, ascending.
std::vector<std::size_t> trace_indices_by_name(std::span<const project::Trace> traces,
                                               std::string_view name);
// The confidence-weighted average of the traces as plot points, `offset_db` added; coherence 1
// where some trace counted and 0 (a gap) where none did. None for no traces.
std::vector<tf::Point> average_curve_points(std::span<const project::Trace> traces,
                                            float offset_db);

struct SeatInputs {
    std::string source;    // the selected source's effective name
    std::string position;  // the project's current position
    bool eq_tab = false;
    bool zone_chosen = false;
    bool aligning = false;
};
// A value only on the EQ tab with no zone chosen and no alignment open.
std::optional<state::SeatAverage> seat_average_of(std::span<const project::Trace> traces,
                                                  const SeatInputs& in);
dravik::Memo<std::optional<state::SeatAverage>> use_seat_average(
    const panels::StripContext& strips, dravik::Signal<state::RightTab> right_tab,
    dravik::Signal<std::optional<state::AlignSession>> alignment);

// ---- The plot's stored curves

// Once per change of the traces, the sources, the position or the seat average; the trace mark,
// the run and Predicted only choose from it.
dravik::Memo<state::PlotOverlays> use_plot_overlays(
    const link::EngineLink& link, dravik::Memo<std::optional<state::SeatAverage>> seat_average);
// Gives the traces the plot draws their display points, kept from then on: a trace arrives
// without them unless it is drawn at once (a season's project holds thousands that never are).
void use_drawn_points(dravik::Signal<std::vector<project::Trace>> traces,
                      dravik::Memo<state::PlotOverlays> overlays);

// Whether a trace holds the values its display points are made from (a response and its
// confidence); one made of points alone does not.
bool has_display_values(const project::Trace& trace);
// The trace's display points: the ones it holds, else made from its values without keeping them.
std::vector<tf::Point> display_points_of(const project::Trace& trace);

// ---- Per trace

// For each trace, clean-curve level minus measured level at each point (the comb deviation).
// Traces whose points, gate and arrivals are unchanged keep their last result. An entry holds a
// 64-bit key of what it was worked out from, not a copy of the points: a copy of every trace's
// points was tens of MB in a season's project.
struct DeviationCache {
    struct Entry {
        std::uint32_t id = 0;
        std::uint64_t key = 0;  // deviation_key of the trace it was worked out for
        std::vector<float> deviation;
    };
    std::vector<Entry> entries;  // one per trace of the last call, in its order
    std::size_t computed = 0;    // deviations worked out, over the cache's life
};
// The key of what a trace's deviation is worked out from: the values of its points (the points
// when it holds nothing else), gate and arrivals.
std::uint64_t deviation_key(const project::Trace& trace);
// With `missing` given, a trace the cache does not hold gets an empty list and its index goes
// there, for the caller to work out elsewhere and hand back with `remember_deviation`; without
// it, such a trace is worked out here.
std::vector<std::vector<float>> trace_deviations_of(std::span<const project::Trace> traces,
                                                    DeviationCache& cache,
                                                    std::vector<std::size_t>* missing = nullptr);
void remember_deviation(DeviationCache& cache, DeviationCache::Entry entry);
// The memo; deviations it lacks are worked out on the blocking pool, one batch at a time, and
// appear when they are done (the list holds an empty entry for such a trace until then).
dravik::Memo<std::vector<std::vector<float>>> use_trace_deviations(
    dravik::Signal<std::vector<project::Trace>> traces, panels::BlockingPool pool);

// ---- What the plot shows in place of the live frame

// Predicted shows, outside an alignment, the selected source alone on the EQ tab and elsewhere
// the sum of every source's ticked trace at the position, each through its strip.
struct ShownInputs {
    bool predicted = false;
    bool preview = false;  // an alignment preview stands
    bool aligning = false;
    bool eq_tab = false;
    std::vector<std::string> sources;  // the project's, summed outside the EQ tab
    std::string source;                // the selected source's effective name
    std::optional<std::string> zone_position;
    std::string position;
    std::optional<std::size_t> mark;
    // The seats of the marked trace's source when the caller keeps them; else counted here.
    std::optional<std::size_t> mark_seats;
};
std::optional<project::Snapshot> shown_snapshot_of(std::span<const project::Trace> traces,
                                                   std::span<const project::Source> strips,
                                                   const ShownInputs& in);
dravik::Memo<std::optional<project::Snapshot>> use_shown_snapshot(
    const panels::StripContext& strips, dravik::Signal<bool> predicted_shown,
    dravik::Signal<std::optional<state::DelayReport>> preview,
    dravik::Signal<std::optional<state::AlignSession>> alignment,
    dravik::Signal<std::optional<std::size_t>> trace_mark,
    dravik::Signal<state::RightTab> right_tab);

// ---- The web remote's address

// The chosen address while the list holds it, else the list's first; none for an empty list.
std::optional<std::string> remote_address_of(const std::vector<std::string>& addresses,
                                             const std::string& chosen);
// The text as a QR code (level M, smallest version, quiet zone of 4 modules, each module
// max(1, ⌈160 / n⌉) pixels for n modules with the quiet zone) in one SVG document: a white
// background and one black path of the dark modules. None when the text does not fit a code.
std::optional<std::string> qr_svg(std::string_view text);
dravik::Memo<std::optional<std::string>> use_remote_address(
    dravik::Signal<std::vector<std::string>> addresses, dravik::Signal<std::string> chosen);
dravik::Memo<std::optional<std::string>> use_remote_qr(
    dravik::Memo<std::optional<std::string>> address);

}  // namespace kv::ui::window
