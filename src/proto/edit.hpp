#pragma once
// One small change of the shared project. A client sends it, the engine applies it and echoes
// it to every client, and each copy applies it with the same deterministic function, so all
// copies stay equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "project/records.hpp"
#include "project/strip_records.hpp"
#include "project/trace.hpp"

namespace kv::proto {

namespace trace_set {
struct Name {
    std::string name;
    bool operator==(const Name&) const = default;
};
struct Visible {
    bool value = false;
    bool operator==(const Visible&) const = default;
};
struct Used {
    bool value = false;
    bool operator==(const Used&) const = default;
};
struct Flipped {
    bool value = false;
    bool operator==(const Flipped&) const = default;
};
}  // namespace trace_set

// One property of one trace.
struct TraceSet
    : std::variant<trace_set::Name, trace_set::Visible, trace_set::Used, trace_set::Flipped> {
    using variant::variant;
    bool operator==(const TraceSet&) const = default;
};

namespace edit {
struct Source {
    kv::project::Source strip;
    bool operator==(const Source&) const = default;
};
struct AddSource {
    std::string name;
    bool operator==(const AddSource&) const = default;
};
struct RenameSource {
    std::string old;
    std::string new_;  // "new" on the wire
    bool operator==(const RenameSource&) const = default;
};
struct DeleteSource {
    std::string name;
    bool operator==(const DeleteSource&) const = default;
};
struct Position {
    std::string name;
    bool operator==(const Position&) const = default;
};
struct RenamePosition {
    std::string old;
    std::string new_;
    bool operator==(const RenamePosition&) const = default;
};
struct DeletePosition {
    std::string name;
    bool operator==(const DeletePosition&) const = default;
};
struct Trace {
    std::uint32_t id = 0;
    TraceSet set;
    bool operator==(const Trace&) const = default;
};
struct DeleteTrace {
    std::uint32_t id = 0;
    bool operator==(const DeleteTrace&) const = default;
};
}  // namespace edit

struct Edit : std::variant<edit::Source, edit::AddSource, edit::RenameSource, edit::DeleteSource,
                           edit::Position, edit::RenamePosition, edit::DeletePosition, edit::Trace,
                           edit::DeleteTrace> {
    using variant::variant;
    bool operator==(const Edit&) const = default;
};

// Names that an edit introduces keep at most this many Unicode scalar values.
inline constexpr std::size_t kNameChars = 120;

// The first kNameChars scalar values of `name`, never splitting one; not trimmed.
std::string cut_name(std::string_view name);

// Cuts the names that `edit` brings in as `apply_edit` keeps them, so that what the engine sends
// on is what it applied. Names that an edit looks up are left: a name past the cut matches none.
void cut_names(Edit& edit);

}  // namespace kv::proto

namespace kv::proto {

// Applies `edit` to the project in place. True when it applied; false when it was refused, and
// then nothing changed. A `Source` strip is taken as it is: callers sanitise it first.
bool apply_edit(project::Project& project, const Edit& edit);

// Appends a trace that has just been stored. The traces already there of the same source at the
// same position lose their `used` flag; the new one keeps its own.
void add_trace(project::Project& project, project::Trace trace);

// "Position 1": the current position when nothing else is known.
std::string default_position_name();

// The positions of the traces, each once, in the order in which they first occur.
std::vector<std::string> distinct_names(const std::vector<project::Trace>& traces);

}  // namespace kv::proto
