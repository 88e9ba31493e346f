#pragma once
// Bringing a project file from elsewhere into the engine's projects folder: the window reads the
// file and sends its bytes to the engine, which stores it under a free valid name and opens it.
// Interface thread; the file is read on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "dravik/task.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/state/window_state.hpp"
#include "ui/window/file_dialogs.hpp"

namespace kv::ui::window {

// While the link is down the path waits in `open_request` until it is up. Otherwise, after the
// unsaved question, the file is read ("Open failed" / "Could not read {}" when it cannot be, or
// when it is too large for one command line to the engine), the project view cleared as a new
// project clears it, and `Import` sent with the file's stem as the name.
dravik::Task<void> import_project_file(state::WindowState s, panels::BlockingPool pool,
                                       std::string path);

// File › Import...: the "Import Project" dialog, then the import of the chosen file.
dravik::Task<void> choose_import_file(state::WindowState s, panels::BlockingPool pool,
                                      std::shared_ptr<OpenFileChooser> chooser);

// The project name a file brings: its name without the last extension ("Live.show.kvproject"
// gives "Live.show"; a name whose only dot is its first character keeps it).
std::string import_name(const std::filesystem::path& path);

// A path ending in ".kvproject", in any letter case.
bool is_project_file(const std::filesystem::path& path);

// The largest file that still fits one command line to the engine once in base64 under `name`.
std::uint64_t import_limit(const std::string& name);

}  // namespace kv::ui::window
