#pragma once
// The engine owner: the body of the thread "engine" and the operations it is made of. Every
// function here runs on the owner thread only and works on the one `EngineState`; other
// threads reach it through the owner channel.
//
// Blocking: the owner waits for analyzer and meter threads it stops, writes engine.ron itself,
// and at shutdown waits for the project-disk thread (`EngineTiming::flush_wait`, twice at
// most). Project files are written on the project-disk thread; windowing runs on its own thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/owner_msg.hpp"
#include "engine/published.hpp"
#include "engine/state.hpp"
#include "project/records.hpp"
#include "proto/command.hpp"
#include "proto/edit.hpp"
#include "proto/to_ui.hpp"
#include "settings/engine.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace kv::engine::owner {

// The thread body: the start steps, the loop, the shutdown sequence. Returns once the engine
// has shut down; the state and the receiver go with it, which closes the delta ring and the
// frames slot and so ends every connection and the server.
void run(EngineState state, Receiver<OwnerMsg> messages);

// ---- the loop's parts -------------------------------------------------------------------

// Before the first receive: project list, calibrations given by full path, calibration list,
// the project store and what it opens.
void start(EngineState& state);

// One message. True when it was the shutdown command (published as `Stopping`).
bool handle_message(EngineState& state, OwnerMsg message);

// The periodic pass: frames of the current view, the run's and the meter's own ends, the
// automatic find acceptance and the delay follow-up, the autosave and engine.ron.
void tick(EngineState& state);

// A new pair of device lists: picks a first input when none is set, follows a vanished or
// returning input.
void devices_changed(EngineState& state, proto::DeviceList inputs, proto::DeviceList outputs);

// After `Shutdown`: runs and meter stopped, pending saves finished, the last autosave and
// engine.ron written; remaining messages are taken from `messages` without waiting.
void shut_down(EngineState& state, Receiver<OwnerMsg>& messages);

// ---- commands and run control -----------------------------------------------------------

// One client command other than `Shutdown` and `Export`.
void handle_command(EngineState& state, Origin origin, proto::Command command);

// Makes `settings` current and restarts or retunes the run and the meter as the change needs.
void apply_settings(EngineState& state, settings::EngineSettings settings);

void stop_run(EngineState& state);

// The delay command: clamped to 0..500 ms, then the setting, or the run's delay in samples;
// either way the user's own, which later runs start at too until a found delay is taken.
void set_delay(EngineState& state, float ms);

// The capture flow: a capture asked of the run, filed as a trace, or dropped.
void snap(EngineState& state);
void store(EngineState& state, Origin origin, std::string source, std::string name);
void discard(EngineState& state);

// Starts a measurement run in the Transfer view, or refuses without an input device.
void start_run(EngineState& state);

// Starts the level meter on `spl_input`, falling back to (and keeping) the measurement input
// when none is chosen; without any input nothing starts.
void start_meter(EngineState& state);
void stop_meter(EngineState& state);

// The body of the device-list thread: posts both device lists at start and after every change
// the runtime's watcher reports, until the watcher ends or the owner has gone.
void watch_audio_devices(AudioRuntime& audio, Sender<OwnerMsg> owner);

// A windowing job: the traces' responses for `cycles`, posted as `Windowed` with `generation`.
struct WindowJob {
    Sender<OwnerMsg> owner;
    std::vector<project::Trace> traces;
    std::uint64_t generation = 0;
    float cycles = 0.0f;
};
void window_stored_traces(WindowJob job);

// ---- publishing -------------------------------------------------------------------------

// Compares what clients mirror with the published copy and sends one delta per part that
// differs, in publishing order; writes "run 1" / "run 0" when `running` changed.
void publish_changes(EngineState& state, Origin origin);

// The whole state for a new client: the published copy with the current project.
proto::State state_snapshot(const EngineState& state);

// A project as clients receive it: its traces as client copies.
project::Project client_view(const project::Project& project);

// Puts one delta on the ring with its origin; encoded only when a client is there to get it.
void send_delta(EngineState& state, Origin origin, proto::Delta delta);

// A notice for the client that caused it, or for every client without origin. `seen`, when
// given, is set once a connection has written the notice to its client.
void notify(EngineState& state, Origin origin, std::string text, SeenFlag seen = nullptr);

// Replaces the frames slot's value, raising its version.
void put_frames(EngineState& state, proto::Frames frames);

// ---- the state line's limit ------------------------------------------------------------

// A command whose change of the project would take the state line a new client reads past the
// line limit is refused before any of it is made, or every later client would be locked out. The
// owner keeps the project's share of that line (`EngineState::client_project_bytes`) as the
// project changes, each change worked out from what it touches, so that near the limit a command
// costs what it changes, not what the project holds.

// Room kept in that line for the lists beside the project: the stored projects' and the
// calibrations' names and the device lists. They change without a command that could be refused
// (a device scan, a file put in a folder by hand), so the limit counts them as taking this much,
// whatever they hold; past it they are cut (`keep_lists_within_the_line`). A hundred devices
// with six rates each take about 18 kB, a thousand project names of 40 letters about 43 kB.
inline constexpr std::size_t kListsRoom = std::size_t{1} << 20;

// Room kept for the few bytes that change without being counted: the input a device scan picks,
// the delay (set, or followed from a run), the run's status texts, the saved flag. Commands that
// are counted leave it free; a project taken over may use it, so that a project brought to the
// limit by commands is never refused at the next start for a few bytes of a followed delay.
inline constexpr std::size_t kOwnChangesRoom = std::size_t{4} << 10;

// The project's share of the state line, written out in full (its traces as client copies);
// `numbers`, when given, gets what each trace's numbers take.
std::size_t project_line_bytes(const project::Project& project,
                               TraceNumberBytes* numbers = nullptr);

// What `edit` would change the open project's share by: a renamed trace is counted by its names,
// a deleted one by its names and its kept numbers. Nothing when `proto::apply_edit` would refuse
// the edit.
std::optional<std::ptrdiff_t> edit_line_change(const EngineState& state, const proto::Edit& edit);

// What storing `trace` (`proto::add_trace` of it) would change that share by.
std::ptrdiff_t stored_line_change(const EngineState& state, const project::Trace& trace);

// Adds a change that was made to the project to its kept share. `renumbered` is a trace whose
// numbers are new (stored, or flipped): they are measured.
void count_project_change(EngineState& state, std::ptrdiff_t change,
                          const project::Trace* renumbered = nullptr);

// The state line (without its line feed) that `state` makes with a project whose share is
// `project_bytes` in place of its own: the rest is written out, a few kilobytes.
std::size_t state_line_bytes(proto::State state, std::size_t project_bytes);

// The state line a new client would read now, as counted: the published part written out (a few
// kilobytes), with `settings` in place of the published settings when given, and the project's
// kept share. Without its line feed.
std::size_t counted_line_bytes(const EngineState& state,
                               const settings::EngineSettings* settings = nullptr);

// What a command would change of the state line; a part not given stays as the state holds it.
struct LineChange {
    std::ptrdiff_t project = 0;  // added to the project's kept share
    // In place of that share and `project`: the share of a project about to be taken over.
    std::optional<std::size_t> project_bytes;
    const settings::EngineSettings* settings = nullptr;
    const proto::Run* run = nullptr;
    const project::ProjectFile* file = nullptr;
};

// The state line after `change` as the limit counts it for a command: the state's own parts
// written out (not the published copy, which the pass after a change catches up with) but the
// lists beside the project, the project's kept share, and both rooms kept. Without its line feed.
std::size_t limit_line_bytes(const EngineState& state, const LineChange& change = {});

// The state line a new client would read with the project of `change.project_bytes` taken over
// (its settings, run and file as `change` gives them) beside the lists as they are now, up to
// their room (past it they are cut): what a take-over is judged by. The room is what the project
// may not take from the lists, not counted here as if full. Without its line feed.
std::size_t taken_over_line_bytes(const EngineState& state, const LineChange& change);

// Ok when the state line as the limit counts it stays within the limit after `change`, or is not
// lengthened by it (so that a state past the limit can always be made shorter); else the
// refusal's text with the size.
Status<> within_the_line(const EngineState& state, const LineChange& change);

// Each list's share of the lists' room: the devices a quarter, the project names half, the
// calibrations a quarter.
inline constexpr std::size_t kDevicesShare = kListsRoom / 4;
inline constexpr std::size_t kProjectsShare = kListsRoom / 2;
inline constexpr std::size_t kMicCalsShare = kListsRoom / 4;

// When the lists beside the project would take the state line a new client reads past the limit,
// leaves out of them, from their ends, what must go: first from the lists past their share, down
// to it, the furthest past first; then devices, project names and calibrations in that order.
// Devices and calibrations the settings name, recovered projects and the open project's name are
// kept. Logged, and the clients told once for each list what was left out and why. Commands keep
// everything else within the limit, so nothing else is cut. True when something was left out.
bool keep_lists_within_the_line(EngineState& state);

// ---- persistence ------------------------------------------------------------------------

// Takes over a loaded project if `ticket` is still the newest load. `source` is the file it
// was read from when that is not the project's own file (the autosave at start). A project whose
// state line would pass the protocol's limit as `limit_line_bytes` counts it, or that does not fit
// in memory, is refused like a load that failed. The error is the refusal's text (logged and sent
// as a notice); a stale ticket is no error.
Status<> adopt_project(EngineState& state, std::uint64_t ticket,
                       Result<project::LoadedProject> result, std::string name, bool dirty,
                       std::optional<std::filesystem::path> source = std::nullopt);

// The session to write: the project with the current setup, no name, not dirty.
project::Session project_record(const EngineState& state);

// Checks the name and queues the save of the open project under it, or tells the asking
// client why not. The name and dirty flag change only when the save's answer comes.
void save_project(EngineState& state, const std::string& name, Origin origin);

// Queues the autosave of the open project (with its name and dirty flag).
void autosave(EngineState& state);

// Writes engine.ron now when the settings changed since the last write.
void save_engine_settings(EngineState& state);

// A save job's answer.
void finish_save(EngineState& state, owner_msg::Saved saved);

// The copy of a trace that clients get.
project::Trace client_copy(const project::Trace& trace);

}  // namespace kv::engine::owner
