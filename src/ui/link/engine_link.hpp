#pragma once
// The window's mirror of the engine: the copy of the engine's State, the signals that show its
// parts, the link's status, and the frames channel that carries live frames to the plots
// without passing through any signal.
//
// Threads: everything but `link_connected` and FramesOut belongs to the window's interface
// thread (the signals and the store are the interface framework's). FramesOut and the frames
// receivers may be used from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dravik/channels.hpp"
#include "dravik/reactive.hpp"
#include "project/records.hpp"
#include "proto/records.hpp"
#include "proto/to_ui.hpp"
#include "settings/engine.hpp"
#include "ui/link/spl_history.hpp"
#include "util/result.hpp"

namespace kv::ui::link {

namespace status {
// Looking for the engine: reconnecting, or waiting for an engine this window started.
struct Connecting {
    bool operator==(const Connecting&) const = default;
};
// A handshake succeeded; the fields are the probe's.
struct Connected {
    std::uint32_t pid = 0;
    bool another_build = false;
    bool engine_newer = false;
    bool operator==(const Connected&) const = default;
};
// The engine was stopped and the link does not try to reach it.
struct Stopped {
    bool operator==(const Stopped&) const = default;
};
// An engine answers, but this window cannot use it.
struct Incompatible {
    std::string reason;
    bool engine_newer = false;
    bool operator==(const Incompatible&) const = default;
};
}  // namespace status

struct LinkStatus
    : std::variant<status::Connecting, status::Connected, status::Stopped, status::Incompatible> {
    using variant::variant;
    bool operator==(const LinkStatus&) const = default;
};

// Which part of the stored State `apply_engine_state` copies into its signals.
enum class StatePart : std::uint8_t {
    All = 0,       // Settings, Run, Devices, Project, Files, in this order
    Settings = 1,  // settings
    Run = 2,       // run
    Devices = 3,   // inputs, outputs
    Project = 4,   // sources, traces, design, position
    Files = 5,     // file, projects, mic_cals
};

// The last `Exported` reply; the counter grows by one with each reply.
struct ExportedReply {
    std::string name;
    std::uint64_t counter = 0;
    Result<std::string> data{std::string()};  // the project text, or why there is none
    bool operator==(const ExportedReply& o) const {
        if (name != o.name || counter != o.counter || data.ok() != o.data.ok()) return false;
        return data.ok() ? data.value() == o.data.value() : data.error() == o.data.error();
    }
};

// The last engine notice; the counter grows by one with each notice.
struct EngineNotice {
    std::uint64_t counter = 0;
    std::string text;
    bool operator==(const EngineNotice&) const = default;
};

// The last answer about the SPL log that the history did not ask for (an export's); the counter
// grows by one with each.
struct SplAnswer {
    std::uint64_t counter = 0;
    proto::SplSeries series;
    bool operator==(const SplAnswer&) const = default;
};

using SettingsStore = dravik::Store<settings::EngineSettings>;
using FramesReceiver = dravik::WatchReceiver<proto::Frames>;

// The writing side of the window's frames channel. A served connection publishes its frames
// through its own gate; emptying the channel closes every gate first, so a frame of a connection
// that has ended never lands after the empty frame. Thread-safe.
class FramesOut {
  public:
    explicit FramesOut(dravik::WatchSender<proto::Frames> sender) : sender_(std::move(sender)) {}

    // A gate for a new connection; the older ones close.
    std::uint64_t open();
    // Publishes `frames` when `gate` is the open one; otherwise drops them.
    void publish(std::uint64_t gate, proto::Frames frames);
    // Closes `gate` if it is the open one.
    void close(std::uint64_t gate);
    // Closes every gate and publishes the empty frame (a new version, every receiver woken).
    void clear();

  private:
    std::mutex mu_;
    dravik::WatchSender<proto::Frames> sender_;
    std::uint64_t open_ = 0;
    std::uint64_t next_ = 0;
};

// The window's mirror of the engine: handles only, so every copy refers to the same signals.
struct EngineLink {
    SettingsStore settings;
    dravik::Signal<proto::Run> run;
    dravik::Signal<proto::DeviceList> inputs;
    dravik::Signal<proto::DeviceList> outputs;
    dravik::Signal<std::vector<std::string>> sources;
    dravik::Signal<std::vector<project::Trace>> traces;
    dravik::Signal<std::vector<project::Source>> design;
    dravik::Signal<std::string> position;
    dravik::Signal<project::ProjectFile> file;
    dravik::Signal<std::vector<std::string>> projects;
    dravik::Signal<std::vector<std::string>> mic_cals;
    dravik::Signal<ExportedReply> exported;
    dravik::Signal<EngineNotice> notice;
    dravik::Signal<std::uint64_t> trace_generation;
    dravik::Signal<LinkStatus> status;
    // The whole State last received, none before the first, but for its traces: `traces` is
    // their one copy, since a season's project holds hundreds of megabytes of them. A new State
    // is a write of the signal; deltas change the held State in place without notifying its
    // readers (apply_held_delta), and then push the parts they touched into the signals above.
    dravik::Signal<std::shared_ptr<proto::State>> state;
    // Never read through: read_link_store copies it.
    FramesReceiver frames;
    // The evening's levels, while the link follows the engine's SPL log.
    dravik::Signal<SplHistory> spl_history;
    dravik::Signal<SplAnswer> spl_answer;
};

// Property records compare links by identity: every handle of one link is made with the others.
inline bool prop_same(const EngineLink& a, const EngineLink& b) {
    return a.settings.same(b.settings);
}

// The process-wide flag that the link is up: set when a connection's State is adopted, cleared
// by every status change. Command senders read it before sending.
inline std::atomic<bool> link_connected{false};

// Creates the link's signals in the calling component, from the probed State (or the defaults
// when there is none) and the initial status.
EngineLink init_link_state(const proto::State* state, LinkStatus status, FramesReceiver frames);
// The same, taking the probed State's contents rather than copying them.
EngineLink init_link_state_from(proto::State* state, LinkStatus status, FramesReceiver frames);

// Copies one part of the stored State into its signals; each is written only when its value
// differs, so an unchanged part notifies nobody. Traces put into the held State since are moved
// into their signal; the held State keeps none. Nothing without a stored State.
void apply_engine_state(const EngineLink& link, StatePart part);

// Whether applying `delta` (or `edit`) may change the traces.
bool touches_traces(const proto::Delta& delta);
bool touches_traces(const proto::Edit& edit);

// Runs `change` on the held State with its traces in it, as the engine's copy has them; the
// traces signal notifies when `with_traces`, and the held State keeps no traces afterwards.
// False without a held State, else what `change` returns.
bool change_held(const EngineLink& link, bool with_traces,
                 const std::function<bool(proto::State&)>& change);
// Applies one delta of the engine to the held State (the signals are not written but traces').
bool apply_held_delta(const EngineLink& link, const proto::Delta& delta);
// The same, moving the traces a delta brings rather than copying them; `delta` is left without.
bool apply_held_delta(const EngineLink& link, proto::Delta&& delta);

// The held State with its traces, none before the first State.
std::optional<proto::State> whole_state(const EngineLink& link);

// Stores a whole State received from the engine, applies all of it, and advances
// `trace_generation` when the set of traces was replaced.
void adopt_state(const EngineLink& link, proto::State state);

// Clears `link_connected`; writes `status` when it differs.
void set_connection_status(const EngineLink& link, LinkStatus status);

// The link went down (or never came up): clears `link_connected`, empties the frames channel,
// shows the status's text in the run line and records the status. `starting`: the link waits
// for an engine it started itself.
void set_link_status(const EngineLink& link, FramesOut& frames, LinkStatus status, bool starting);

// A new receiver of the frames channel that reports every frame published since the link was
// made as new, the newest first.
FramesReceiver read_link_store(const FramesReceiver& frames);

// Writes a copy of `value` when the lists differ.
void set_list_if_changed(const dravik::Signal<std::vector<std::string>>& signal,
                         const std::vector<std::string>& value);
void set_devices_if_changed(const dravik::Signal<proto::DeviceList>& signal,
                            const proto::DeviceList& value);

}  // namespace kv::ui::link
