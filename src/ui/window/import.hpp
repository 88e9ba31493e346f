#pragma once
// Bringing a project file from elsewhere into the engine's projects folder: the window reads the
// file and sends its bytes to the engine, which stores it under a free valid name and opens it.
// Interface thread; the file is read on the blocking pool.
#include <filesystem>
#include <string>

#include "dravik/task.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::window {

// While the link is down the path waits in `open_request` until it is up. Otherwise the file is
// read ("Open failed" / "Could not read {}" when it cannot be), the project view cleared as a new
// project clears it, and `Import` sent with the file's stem as the name.
dravik::Task<void> import_project_file(state::WindowState s, panels::BlockingPool pool,
                                       std::string path);

// The project name a file brings: its name without the last extension ("Live.show.kvproject"
// gives "Live.show"; a name whose only dot is its first character keeps it).
std::string import_name(const std::filesystem::path& path);

}  // namespace kv::ui::window
