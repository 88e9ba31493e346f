#pragma once
// Start at login as the window shows and changes it: the state of the supervisor's autostart
// entry (0 off, 1 on, 2 on but turned off in the desktop's start-up settings, 3 not read yet),
// kept current by a task of the root, changed by the Engine card.
//
// The entry is a file: every read and write runs on the window's blocking pool, never on the
// interface thread. The tasks and the signal belong to the interface thread.
#include <cstdint>
#include <filesystem>
#include <string>

#include "dravik/reactive.hpp"
#include "dravik/task.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/state/dialog.hpp"

namespace kv::ui::panels {

using LoginState = dravik::Signal<std::uint8_t>;

// For the window's life: reads the entry at once, then every 2 s, and writes the state only when
// it differs, so a change made outside the window shows within 2 s.
dravik::Task<void> refresh_start_at_login(LoginState state, BlockingPool pool);

// Writes or removes the entry, then shows what the entry says now. A failure is logged as "login
// item: {}" and shown in the notice "Start at Login didn't change".
dravik::Task<void> set_start_at_login(bool on, LoginState state, state::DialogState dialog,
                                      BlockingPool pool);

// Opens the desktop's autostart folder in its file manager (`xdg-open`) on a thread of its own;
// whether that works is not looked at. The state is left to the refresh.
void open_startup_apps();
// The same with any folder and program, which gets the folder as its only argument.
void open_startup_apps_at(std::filesystem::path folder, std::string program);

}  // namespace kv::ui::panels
