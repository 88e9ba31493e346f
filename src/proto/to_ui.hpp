#pragma once
// The one message the engine sends to a client, one per line: the greeting, the whole state,
// one change of it, the live frames, or an exported project file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "project/records.hpp"
#include "project/trace.hpp"
#include "proto/edit.hpp"
#include "proto/records.hpp"
#include "proto/spl_log.hpp"
#include "settings/engine.hpp"
#include "util/result.hpp"

namespace kv::proto {

namespace delta {
struct Settings {
    settings::EngineSettings settings;
    bool operator==(const Settings&) const = default;
};
struct Run {
    proto::Run run;
    bool operator==(const Run&) const = default;
};
struct Devices {
    DeviceList inputs;
    DeviceList outputs;
    bool operator==(const Devices&) const = default;
};
struct Edit {
    proto::Edit edit;
    bool operator==(const Edit&) const = default;
};
struct TraceAdded {
    kv::project::Trace trace;
    bool operator==(const TraceAdded&) const = default;
};
struct Traces {
    std::vector<kv::project::Trace> traces;
    bool operator==(const Traces&) const = default;
};
struct Loaded {
    project::Project project;
    project::ProjectFile file;
    bool operator==(const Loaded&) const = default;
};
struct File {
    project::ProjectFile file;
    bool operator==(const File&) const = default;
};
struct Projects {
    std::vector<std::string> names;
    bool operator==(const Projects&) const = default;
};
struct MicCals {
    std::vector<std::string> names;
    bool operator==(const MicCals&) const = default;
};
struct Notice {
    std::string text;
    bool operator==(const Notice&) const = default;
};
struct Stopping {
    bool operator==(const Stopping&) const = default;
};
// A second just logged, with the rolling level over the limit's window after it and the minutes
// left before that level passes the limit at the current level (none: it never does). Sent only
// to clients that follow the log.
struct SplSecond {
    SplEntry entry;
    float rolling_db = 0.0f;
    std::optional<float> minutes_left;
    bool operator==(const SplSecond&) const = default;
};
}  // namespace delta

// One change of the engine state, in the order the engine made it.
struct Delta
    : std::variant<delta::Settings, delta::Run, delta::Devices, delta::Edit, delta::TraceAdded,
                   delta::Traces, delta::Loaded, delta::File, delta::Projects, delta::MicCals,
                   delta::Notice, delta::Stopping, delta::SplSecond> {
    using variant::variant;
    bool operator==(const Delta&) const = default;
};

namespace to_ui {
struct Delta {
    std::uint32_t ack = 0;  // this connection's line number of the command that caused it, or 0
    proto::Delta delta;
    bool operator==(const Delta&) const = default;
};
struct Exported {
    std::string name;
    Result<std::string> data{std::string()};  // Ok: the file in base64; Err: why not
    bool operator==(const Exported& o) const {
        if (name != o.name || data.ok() != o.data.ok()) return false;
        return data.ok() ? data.value() == o.data.value() : data.error() == o.data.error();
    }
};
// The answer to `cmd::SplLog`.
struct SplLog {
    SplSeries series;
    bool operator==(const SplLog&) const = default;
};
}  // namespace to_ui

struct ToUi : std::variant<Hello, State, to_ui::Delta, Frames, to_ui::Exported, to_ui::SplLog> {
    using variant::variant;
    bool operator==(const ToUi&) const = default;

    // Compact RON and one "\n"; fails only past the nesting limit.
    Result<std::string> to_line() const;
    // One whole message; the line end and trailing blanks may stay. The error is
    // "line:column: message".
    static Result<ToUi> from_line(std::string_view line);
};

// Whole-state and frame lines begin with these, so a relay can tell them without decoding.
inline constexpr std::string_view kStateLinePrefix = "State(";
inline constexpr std::string_view kFramesLinePrefix = "Frames(";

// ---- Encoded once, shared by every connection ----

// An immutable encoded line, "\n" included.
using SharedLine = std::shared_ptr<const std::string>;

// The `Frames` line, exactly as ToUi::to_line writes it.
Result<SharedLine> frames_line(const Frames& frames);

// A delta with its text, made once on publishing and copied cheaply to every connection; each
// connection adds only its own `ack`.
class SharedDelta {
  public:
    static Result<SharedDelta> make(Delta delta);

    const Delta& delta() const { return entry_->delta; }
    // The delta's own text, as it stands after "delta:".
    std::string_view body() const { return entry_->body; }
    // "Delta(ack:<ack>,delta:" — with body() and kDeltaLineTail the line, for a gathered write.
    static std::string head(std::uint32_t ack);
    static constexpr std::string_view kDeltaLineTail = ")\n";
    // The whole line, exactly as ToUi::to_line writes it.
    std::string line(std::uint32_t ack) const;

  private:
    struct Entry {
        Delta delta;
        std::string body;
    };
    explicit SharedDelta(std::shared_ptr<const Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<const Entry> entry_;
};

// ---- A client's copy of the engine state ----

enum class TracePoints {
    keep,     // the copy is not drawn: received traces keep no display points
    refresh,  // every trace received is given its display points
};

// Applies one delta as every client does. False for the deltas that leave the copy as it was:
// an `Edit` that does not apply, a `Notice`, `Stopping`; true for every other.
bool apply_delta(State& copy, const Delta& delta, TracePoints points = TracePoints::keep);

// Gives every trace of a freshly received State its display points.
void refresh_points(State& copy);

// The deltas that bring a copy holding `published` to `current`, one per part that differs,
// in publishing order: Settings, MicCals, Projects, Run, Devices, File. The project is not
// compared: its changes travel as their own deltas.
std::vector<Delta> changes_between(const State& published, const State& current);

}  // namespace kv::proto
