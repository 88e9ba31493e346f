#pragma once
// The plot update loop: the window task that keeps the live plots current without rendering the
// interface. Each pass takes the newest frames and the window state, builds every curve through
// the plot library's path builders and sends the result to the plot page as one batch; it copies
// the frames into the `snapshot` and `meter` signals only when a displayed value changes, so the
// readouts around the plot render only then.
//
// `PlotLoop::pass` is one pass over plain values (any thread, nothing shared); `plot_update_loop`
// is the task that feeds it from the window's signals on the interface thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dravik/task.hpp"
#include "project/snapshot.hpp"
#include "project/strip_records.hpp"
#include "project/trace.hpp"
#include "proto/records.hpp"
#include "settings/engine.hpp"
#include "settings/window.hpp"
#include "ui/plot/ir_panel.hpp"
#include "ui/plot/page.hpp"
#include "ui/plot/update.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::window {

using state::RightTab;
using state::SeatAverage;

using state::PlotOverlays;
using state::StoredOverlay;

// The stored traces the plot may show, in trace-list order: with a seat average, the visible
// traces its seats name, each moved to the common level; otherwise the visible traces measured
// at `position`. The one walk of the trace list: the root keeps its result as a memo.
PlotOverlays plot_overlays_of(const std::vector<project::Trace>& traces,
                              const std::vector<std::string>& sources, const std::string& position,
                              const SeatAverage* seat_average);
// How many times this process has walked a trace list for the stored curves (the count shows
// that a render which changes nothing in the project does not).
std::uint64_t plot_overlay_walks();

// The stored curves shown: the candidates without `excluded` (the marked trace while it stands
// in the live curve's place). The plot's skeleton and the loop both take this one list, so every
// curve the loop sends has its element.
std::vector<StoredOverlay> shown_overlays(const PlotOverlays& overlays,
                                          std::optional<std::size_t> excluded);
// Both steps at once.
std::vector<StoredOverlay> stored_overlays(const std::vector<project::Trace>& traces,
                                           const std::vector<std::string>& sources,
                                           const std::string& position,
                                           const SeatAverage* seat_average,
                                           std::optional<std::size_t> excluded);

// The trace that is left out of the stored curves: the marked one while it is shown in the live
// curve's place (nothing live, Predicted off).
std::optional<std::size_t> excluded_trace(bool live, bool predicted_shown,
                                          std::optional<std::size_t> trace_mark);

// The colour number of the trace `excluded_trace` names, which the plot draws in the live
// curve's place: the colour of its seat with a seat average (when it is one), else of its source,
// as the stored curves have them; none without such a trace.
std::optional<std::size_t> standing_colour(const PlotOverlays& overlays,
                                           const std::vector<project::Trace>& traces,
                                           const std::vector<std::string>& sources,
                                           std::optional<std::size_t> excluded);

// The A or C weighting at f in dB (Z: 0), computed in 32-bit floats.
float weighting_db(settings::Weighting weighting, float f);

// The target curve on the 240-point grid: none without a target, 0 dB for Flat, the live-PA
// table with its bass part scaled to `bass_db`.
std::optional<std::array<tf::Point, tf::kGridLen>> target_points(
    const std::optional<project::Curve>& target, float bass_db);

// What the readouts show of a frame, compared to decide whether the signal is written.
bool same_display(const project::Snapshot& a, const project::Snapshot& b);
bool same_display(const proto::MeterSnapshot& a, const proto::MeterSnapshot& b);

// Everything one pass reads; references are read during the call only.
struct PassInput {
    const proto::Frames& frames;
    const settings::EngineSettings& engine;
    const proto::Run& run;
    const std::vector<project::Trace>& traces;
    const std::vector<project::Source>& design;
    const std::vector<std::string>& sources;
    const std::string& position;
    const settings::Settings& settings;
    const project::Snapshot& snapshot;  // the signal's value
    const proto::MeterSnapshot& meter;  // the signal's value
    const SeatAverage* seat_average = nullptr;
    // The root's memo of the stored curves; without it the pass works them out from the traces.
    const PlotOverlays* overlays = nullptr;
    const project::Snapshot* shown_snapshot = nullptr;  // shown when nothing live arrives
    RightTab right_tab = RightTab::Config;
    std::string selected_source{};  // resolved: empty when the project has no source
    std::string zone{};             // the position of the selected zone, empty for none
    std::optional<state::LockedLevel> locked_level{};
    const state::DelayReport* alignment_preview = nullptr;
    // The last EQ fit: its curve is drawn while the EQ tab shows the source it was made for.
    const state::FitResult* fit_result = nullptr;
    std::optional<std::size_t> trace_mark{};
    std::optional<std::size_t> plot_mark{};
    std::optional<std::string> trace_list_pick{};
    std::optional<std::size_t> hovered_arrival{};
    float level_now = 0.0f;
    bool predicted_shown = false;
};

// What a pass asks to be written; none where nothing changes.
struct PassResult {
    // To send; valid until the next pass. Between refreshes (every tenth pass, a new page) only
    // the updates whose value changed since the batch before.
    std::optional<std::span<const plot::PlotUpdate>> batch;
    std::optional<project::Snapshot> snapshot;
    std::optional<proto::MeterSnapshot> meter;
    std::optional<float> level_now;
    bool clear_trace_mark = false;
};

class PlotLoop {
  public:
    // One pass. `anything_changed` false says that neither a frame nor any other input changed
    // since the last pass: the transfer view then builds nothing and re-sends its last batch on
    // every tenth pass, as an unchanged fingerprint would.
    PassResult pass(const PassInput& in, bool anything_changed = true);
    // The page was made anew: the next pass sends the whole plot.
    void forget_page();
    std::uint32_t passes() const { return passes_; }

  private:
    struct MeterCache {
        std::uint64_t frames = 0;
        float offset = 0.0f;
        float top = 0.0f;
        float bottom = 0.0f;
        std::optional<settings::Weighting> weighting;
        std::uint8_t smoothing = 0;
    };
    PassResult meter_pass(const PassInput& in);
    PassResult transfer_pass(const PassInput& in, bool recompute);
    void build_transfer(const PassInput& in, bool live, PassResult& out);
    void update_meter(const PassInput& in, PassResult& out) const;

    std::uint32_t passes_ = 0;
    std::optional<std::uint64_t> last_fingerprint_;
    std::vector<plot::PlotUpdate> last_batch_;     // the transfer view's, kept for the refresh
    std::vector<plot::PlotUpdate> changed_batch_;  // what changed since the last batch sent
    std::uint8_t last_skeleton_ = 0;               // the page's skeleton at the last batch
    std::vector<plot::PlotUpdate> meter_batch_;
    bool had_transfer_ = false;
    MeterCache meter_cache_;
    std::uint64_t last_row_ = 0;
    bool have_row_ = false;
};

// The window state the loop reads and writes: handles, every copy the same state.
struct LoopHandles {
    link::EngineLink link;
    state::SettingsStore settings;
    dravik::Signal<project::Snapshot> snapshot;
    dravik::Signal<bool> predicted_shown;
    dravik::Signal<std::optional<state::DelayReport>> alignment_preview;
    dravik::Signal<state::FitResult> fit_result;
    dravik::Signal<proto::MeterSnapshot> meter;
    dravik::Signal<RightTab> right_tab;
    dravik::Signal<std::string> selected_source;
    dravik::Signal<std::optional<std::size_t>> eq_mark;
    dravik::Signal<std::optional<std::size_t>> trace_mark;
    dravik::Signal<std::optional<std::size_t>> plot_mark;
    dravik::Signal<std::optional<std::string>> trace_list_pick;
    dravik::Signal<std::optional<state::LockedLevel>> locked_level;
    dravik::Signal<float> level_now;
    dravik::Memo<std::optional<SeatAverage>> seat_average;
    dravik::Memo<std::optional<project::Snapshot>> shown_snapshot;
    plot::HoveredArrival hovered_arrival;
    dravik::Memo<PlotOverlays> plot_overlays;
};

// Starts the loop as a task of the calling component, on its first render: it waits for a new
// frame or 33 ms, then runs one pass and applies it. It never ends by itself; a gone frames
// channel only paces it with the timer. Call on every render, in creation order.
void use_plot_loop(const LoopHandles& handles, const plot::PlotSender& page);

// The root's step: the loop over the window's state.
void use_plot_update_loop(const state::WindowState& state, const plot::PlotSender& page);

}  // namespace kv::ui::window
