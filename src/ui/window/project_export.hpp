#pragma once
// Saving a project somewhere else: the window asks the engine for the project's file (Export),
// waits for the engine's reply carrying that project's name, and writes the bytes where the user
// chooses, through the atomic writer. A task on the interface thread; the waits run on the
// runtime's clock.
#include <chrono>
#include <memory>
#include <string>

#include "dravik/task.hpp"
#include "ui/panels/save_dialog.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::window {

inline constexpr std::chrono::seconds kExportBound{30};

// Notices: "Export" for a project without a name, a link that is down and an engine that does not
// answer within 30 s; "Export failed" for the engine's error, a reply that does not decode and a
// write that fails. The open project with unsaved changes asks first.
dravik::Task<void> export_project(state::WindowState s,
                                  std::shared_ptr<panels::SaveFileChooser> chooser,
                                  std::string name);

}  // namespace kv::ui::window
