#pragma once
// The window's state as its root component creates it: handles of signals, stores and memos (and
// a few plain values shared by handle), one member per piece, in the order the root creates them.
// The root provides the whole record as a context, so that any component below it takes the
// handles it reads and writes from there. Copying the record copies handles, never values.
//
// Interface thread only, like the framework's signals. A `Cell` is read and written without
// waking anyone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dravik/reactive.hpp"
#include "project/snapshot.hpp"
#include "proto/records.hpp"
#include "shared-ui/context_menu.hpp"
#include "shared-ui/dropdown.hpp"
#include "shared-ui/tooltip.hpp"
#include "strip/eqfit.hpp"
#include "tf/grid.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/state/alignment.hpp"
#include "ui/state/dialog.hpp"
#include "ui/state/position_rows.hpp"
#include "ui/state/prompt.hpp"
#include "ui/state/settings_store.hpp"
#include "ui/state/spl_choice.hpp"

namespace kv::ui::state {

// A plain value the root keeps for its life and shares by handle; not reactive.
template <class T>
class Cell {
  public:
    explicit Cell(T value = T{}) : value_(std::make_shared<T>(std::move(value))) {}
    const T& get() const { return *value_; }
    void set(T value) const { *value_ = std::move(value); }

  private:
    std::shared_ptr<T> value_;
};

// The codes are what the tab buttons write.
enum class LeftTab : std::uint8_t { Positions = 0, Sources = 1, Projects = 2 };
enum class RightTab : std::uint8_t { Config = 0, Align = 1, EQ = 2 };

// The last EQ fit: the fitted source's name and the fitted curve.
struct FitResult {
    std::string source;
    std::vector<tf::Point> curve;
    bool operator==(const FitResult&) const = default;
};

// A locked level and the offset added to it, in dB.
struct LockedLevel {
    float level = 0.0f;
    float offset = 0.0f;
    bool operator==(const LockedLevel&) const = default;
};

// One seat of the selected source: the trace that stands for it at a position.
struct SeatLevel {
    std::string position;
    std::size_t trace = 0;    // index into the link's trace list
    std::uint32_t color = 0;  // the position's ordinal among all positions, modulo 4
    float level = 0.0f;       // dB against the mean of the ticked seats
    bool ticked = false;
    bool operator==(const SeatLevel&) const = default;
};

struct SeatAverage {
    std::vector<SeatLevel> seats;
    std::vector<tf::Point> average;
    float level = 0.0f;  // the seat at the current position, 0 when it has none
    bool operator==(const SeatAverage&) const = default;
};

// A stored trace behind the live curve: the trace's index in the project's trace list (the
// number its path ids carry), its colour number and the dB its levels are moved by.
struct StoredOverlay {
    std::size_t trace = 0;
    std::size_t colour = 0;
    float shift_db = 0.0f;
    bool operator==(const StoredOverlay&) const = default;
};

// What the plot's stored curves are made from, worked out once per change of the traces, the
// sources, the position or the seat average: every trace the plot may show, in trace-list order
// (the marked one is left out later, so a new mark costs no walk of the traces), and with a seat
// average the colour of each seat's trace, by trace index, for the curve in the live one's place.
struct PlotOverlays {
    std::vector<StoredOverlay> candidates;
    std::vector<std::pair<std::size_t, std::uint32_t>> seat_colours;
    bool operator==(const PlotOverlays&) const = default;
};

// A splitter drag: measuring the pane, then dragging it.
struct PaneDrag {
    enum class Phase : std::uint8_t { Idle, Measuring, Dragging };
    enum class Side : std::uint8_t { Left, Right };
    Phase phase = Phase::Idle;
    Side side = Side::Left;
    double start_x = 0;
    double start_width = 0;
    double width = 0;
    bool operator==(const PaneDrag&) const = default;
};

template <class T>
using Signal = dravik::Signal<T>;
template <class T>
using Memo = dravik::Memo<T>;

// Members in creation order; the root's effects and tasks are created between them (the root
// component's files say where).
struct WindowState {
    link::EngineLink link;
    SettingsStore settings;
    shared_ui::TooltipStore tooltip;
    shared_ui::OpenDropdownSignal open_dropdown;

    Signal<project::Snapshot> snapshot;
    Signal<bool> predicted_shown;
    Memo<bool> finding;
    Memo<bool> running;
    Signal<std::string> status_message;
    Signal<std::optional<DelayReport>> alignment_preview;
    Signal<proto::MeterSnapshot> meter;
    // (the plot page channel is the root's own: the plots sit above this library)
    Memo<std::string> project_title;
    Memo<bool> unsaved;
    Signal<std::vector<std::string>> folded;
    // The left pane's positions list, once per change of the traces, the position or the folds.
    Memo<PositionRows> position_rows;

    Signal<LeftTab> left_tab;
    Signal<RightTab> right_tab;
    Signal<std::optional<shared_ui::MenuPoint>> sidebar_menu_at;
    Signal<std::optional<shared_ui::MenuPoint>> plot_menu_at;
    Signal<std::optional<PromptKind>> menu_target;
    Signal<std::optional<std::size_t>> trace_mark;
    Signal<std::optional<std::uint32_t>> marked_trace_id;
    Signal<bool> trace_wait;
    // The number of traces when a capture began to wait; the capture writes it with trace_wait.
    Cell<std::size_t> trace_count_at_wait;

    Signal<std::optional<AlignSession>> alignment;
    Signal<FitResult> fit_result;
    // True while an EQ fit runs: the window's, so that the EQ tab mounted again meanwhile still
    // offers no second Fit.
    Signal<bool> fit_busy;
    Signal<float> fit_boost_db;
    Signal<std::optional<std::size_t>> eq_mark;
    Signal<bool> trace_list_flag;
    Signal<std::optional<std::string>> trace_list_pick;
    Signal<std::vector<std::string>> trace_list_names;
    Signal<strip::FitMoves> fit_moves;
    Signal<bool> shaping_open;
    Signal<std::string> selected_source;
    Signal<std::optional<LockedLevel>> locked_level;
    Signal<std::optional<std::size_t>> plot_mark;
    Signal<float> level_now;
    Memo<std::optional<SeatAverage>> seat_average;
    Memo<PlotOverlays> plot_overlays;

    Memo<std::vector<std::vector<float>>> trace_deviations;
    Memo<std::optional<project::Snapshot>> shown_snapshot;
    Signal<std::optional<PromptKind>> prompt;
    DialogState dialog;
    // Mirrors the run state's pending flag, written without waking anyone.
    Cell<bool> pending_mirror;
    Signal<std::optional<std::string>> open_request;
    // True while a flow asks about unsaved changes: a second one gives up instead of asking.
    Signal<bool> unsaved_question_open;
    Signal<std::vector<std::string>> remote_addresses;
    Signal<std::string> remote_choice;
    Memo<std::optional<std::string>> remote_address;
    Memo<std::optional<std::string>> remote_qr;
    // 0 off, 1 on, 2 turned off in the desktop's start-up settings, 3 not read yet.
    Signal<std::uint8_t> start_at_login;
    // The build difference last told to the user.
    Cell<std::optional<std::string>> told_engine_build;
    Signal<PaneDrag> pane_drag;
    Signal<bool> resizing;
    // The arrival whose label the pointer is on, in the list the plot shows.
    Signal<std::optional<std::size_t>> hovered_arrival;
    // The level view's history span and the SPL log export's lines.
    Signal<SplChoice> spl_choice;
};

}  // namespace kv::ui::state
