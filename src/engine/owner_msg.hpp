#pragma once
// The messages other threads post to the engine owner. Each is a plain value that owns what it
// carries; the owner is their only reader.
#include <cstdint>
#include <string>
#include <variant>

#include "project/records.hpp"
#include "util/result.hpp"

namespace kv::engine {

// Taken by the owner when it asks for a save and handed back unchanged with the outcome, so
// that it can tell whether the project changed while the file was written.
struct SaveNotice {
    std::string name;
    std::uint64_t revision = 0;
    std::uint64_t project_generation = 0;
    bool operator==(const SaveNotice&) const = default;
};

namespace owner_msg {

// From the project-disk thread, for a write that asked to be told.
struct Saved {
    SaveNotice notice;
    Status<> result;  // the error is "{path}: {reason}"
};

// From a load job: the project made from a loaded session, or the text that says why not.
struct Loaded {
    std::uint64_t ticket = 0;
    Result<project::LoadedProject> result;
    std::string name;
    bool dirty = false;
};

}  // namespace owner_msg

using OwnerMsg = std::variant<owner_msg::Saved, owner_msg::Loaded>;

}  // namespace kv::engine
