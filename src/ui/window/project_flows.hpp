#pragma once
// The window's side of saving, starting a new project and opening a stored one. The engine owns
// the project and its files; the window asks (Save, New, Open) and learns the outcome only from
// the mirrored project state, which it looks at every 20 ms within a bound. Each flow is a task
// of its own on the interface thread; the waits run on the runtime's clock.
#include <chrono>
#include <string>

#include "dravik/task.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::window {

inline constexpr std::chrono::milliseconds kProjectLook{20};
inline constexpr std::chrono::seconds kSaveBound{10};

inline constexpr std::string_view kNotConnected =
    "not connected to the engine: try again once it is back";

// True once the engine has written the project: its unsaved flag went down. False while
// disconnected (a notice says so), for a project without a name (the Save As prompt opens
// instead), when the engine reported something first (a failed save), or after 10 s.
dravik::Task<bool> save_project(state::WindowState s);

// True when the open project may be replaced: it has no unsaved changes, or the user saved them
// or chose not to. One question at a time: a second flow that finds one open gives up (false).
// The question waits until no other dialog is open.
dravik::Task<bool> confirm_unsaved(state::WindowState s);

// After the unsaved question: the project view cleared and New, or Open of `name`, sent.
dravik::Task<void> new_project(state::WindowState s);
dravik::Task<void> open_project(state::WindowState s, std::string name);

// Ctrl+N and the New Project actions: `new_project` as a task, or the "New Project" notice
// while disconnected.
void new_project_shortcut(const state::WindowState& s);
// Ctrl+Shift+S and Save As...: the SaveAs prompt, or the "Save As" notice while disconnected.
void open_save_as_prompt(const state::WindowState& s);

}  // namespace kv::ui::window
