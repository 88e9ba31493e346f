#pragma once
// The messages other threads post to the engine owner. Each is a plain value that owns what it
// carries; the owner is their only reader.
#include <variant>

#include "project/disk.hpp"
#include "project/jobs.hpp"

namespace kv::engine {

using SaveNotice = project::SaveNotice;

namespace owner_msg {

// From the project-disk thread, for a write that asked to be told.
using Saved = project::Saved;

// From a load job: the project made from a loaded session, or the text that says why not.
using Loaded = project::Loaded;

}  // namespace owner_msg

using OwnerMsg = std::variant<owner_msg::Saved, owner_msg::Loaded>;

}  // namespace kv::engine
