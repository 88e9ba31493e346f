#pragma once
// The live view's parts of the window frame: the status line under the plot, the transport in
// the toolbar, and the find-delay alert over the window. Each is a component over handles of
// the window state, so a new frame in `snapshot` renders only the parts that read it.
//
// Interface thread only. The texts are pure functions beside them, for the tests.
#include <optional>
#include <string>
#include <string_view>

#include "dravik/dravik.hpp"
#include "project/snapshot.hpp"
#include "proto/records.hpp"
#include "ui/link/engine_link.hpp"

namespace kv::ui::window {

// ---- Status line

struct StatusLineProps {
    dravik::Signal<project::Snapshot> snapshot;
    dravik::Signal<proto::MeterSnapshot> meter;
    dravik::Signal<std::string> status_message;
    link::SettingsStore engine;
    // The level view warns here when the SPL log's rolling level nears or passes the limit.
    dravik::Signal<link::SplHistory> spl_history;
    static constexpr auto fields() {
        using P = StatusLineProps;
        return dravik::fields(&P::snapshot, &P::meter, &P::status_message, &P::engine,
                              &P::spl_history);
    }
};

// The status line and, beside it, the window's two live regions: a polite one (`role="status"`)
// that says each new message once, and an assertive one for a warning that needs action.
dravik::Node status_line(const StatusLineProps& props);

// What a screen reader should hear of the status line. The engine's status carries running
// figures ("Accumulating 0:05, conf 0.82", dropouts counted): a status that differs from the last
// one only in its figures is the same message going on, and is not said again.
struct StatusHeard {
    std::string message{};  // the window's own message (a fit, an alignment, an export)
    std::string status{};   // the engine's status line in the current view
    bool warning = false;   // the engine marks its status as a warning
    bool operator==(const StatusHeard&) const = default;
};
struct Announcement {
    std::string text{};
    bool urgent = false;  // a warning or an error that needs action: said at once
    bool operator==(const Announcement&) const = default;
};
// The announcement for a change from `before` to `now`; none when nothing new was said.
std::optional<Announcement> announce(const StatusHeard& before, const StatusHeard& now);
// The text with each run of digits made "#", so that running figures compare equal.
std::string without_figures(std::string_view text);

// The measured delay in ms (0 without a sample rate) and the distance it stands for, in metres,
// at the configured latency and air temperature (never below 0).
float delay_ms(const project::Snapshot& s);
float distance_m(float delay_ms, float latency_ms, float temperature_c);

// ---- Transport

struct TransportProps {
    link::SettingsStore engine;
    dravik::Signal<project::Snapshot> snapshot;
    dravik::Signal<proto::MeterSnapshot> meter;
    dravik::Signal<proto::Run> run;  // the engine's run state: Run/Stop shows and acts on it
    dravik::Callback<> capture;      // snaps the current trace and opens the naming prompt
    dravik::Callback<> start;        // starts the engine or the measurement
    static constexpr auto fields() {
        using P = TransportProps;
        return dravik::fields(&P::engine, &P::snapshot, &P::meter, &P::run, &P::capture, &P::start);
    }
};

dravik::Node transport(const TransportProps& props);

// Run/Stop, the button's and Space's: reads the run state at the moment, not a frame (the first
// frame of a run comes later than its start) nor what the button was drawn with.
void run_or_stop(const dravik::Signal<proto::Run>& run, const dravik::Callback<>& start);

// ---- Find-delay alert

struct FindDelayAlertProps {
    dravik::Memo<bool> finding;
    dravik::Signal<project::Snapshot> snapshot;
    static constexpr auto fields() {
        using P = FindDelayAlertProps;
        return dravik::fields(&P::finding, &P::snapshot);
    }
};

// A placeholder while no delay search runs.
dravik::Node find_delay_alert(const FindDelayAlertProps& props);

}  // namespace kv::ui::window
