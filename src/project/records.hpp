#pragma once
// The records of a measurement project: the saved session, its measurement setup, the part
// that the engine shares with its clients, the open project's name and state, and the strips.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/strip_records.hpp"
#include "project/trace.hpp"
#include "util/result.hpp"

namespace kv::project {

// The strips of a project, one per source, found by name.
struct Design {
    std::vector<Source> sources;
    bool operator==(const Design&) const = default;

    // The strip of that name, appended with the defaults of a new strip when there is none.
    Source& source_mut(std::string_view name);
};

// The measurement settings saved with a project; the defaults are the engine's defaults.
struct Setup {
    float cycles = 0.0f;
    float coherence_threshold = 0.7f;
    float average_secs = 3.0f;
    std::optional<Curve> target = Curve::LivePa;
    float bass_db = 6.0f;
    bool operator==(const Setup&) const = default;

    static Setup defaults() { return {}; }
};

// Everything a project file holds. `name` and `dirty` are set only in the autosave copy.
struct Session {
    std::vector<std::string> sources;
    std::vector<Trace> traces;
    Design design;
    std::string position;
    Setup setup;
    std::string name;
    bool dirty = false;
    // Never in a file: why each trace the reader left out was left out.
    std::vector<std::string> dropped;
    bool operator==(const Session&) const = default;
};

// Brings a strip that comes from outside into range; the strip code supplies it. Passing none
// leaves the strips as read.
using SourceSanitizer = void (*)(Source&);

// A loaded project as the engine takes it over, with the setup it was saved with.
struct LoadedProject;

// The part of a session that the engine shares with its clients.
struct Project {
    std::vector<std::string> sources;
    std::vector<Trace> traces;
    Design design;
    std::string position;
    bool operator==(const Project&) const = default;

    // Checks every trace, then normalises what it takes over (names, duplicate sources, trace
    // numbers, used flags, strips, position, cycles) and computes each trace's windowed response.
    // Fails with the check's text of the first invalid trace.
    static Result<LoadedProject> from_session(Session session, SourceSanitizer sanitize);
};

struct LoadedProject {
    Project project;
    Setup setup;
    // Why each trace that the file held and the reader left out was left out.
    std::vector<std::string> dropped;
    bool operator==(const LoadedProject&) const = default;
};

// `Project::from_session`, with running out of memory as the error "out of memory": a project
// too large for the memory there is fails to load like any other.
Result<LoadedProject> take_over(Session session, SourceSanitizer sanitize);

// The open project's name (empty while it has none) and whether it has unsaved changes.
struct ProjectFile {
    std::string name;
    bool dirty = false;
    bool operator==(const ProjectFile&) const = default;
};

// The number of the cycles setting a loaded project may carry: 0, or the nearest of 4, 6, 8,
// 10, 16, 24 (a tie to the smaller).
float snap_cycles(float cycles);

namespace owner {
// The copy of a trace that clients receive: windowed response in place of h, no layers and no
// calibration, the first layer's length as frame_size, nothing derived.
Trace client_trace(const Trace& trace);
}  // namespace owner

}  // namespace kv::project
