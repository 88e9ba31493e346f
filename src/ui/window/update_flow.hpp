#pragma once
// The window's update check and install: the check once after the window opens (quiet) and from
// Help › Check for Updates (answered on screen), and the install of an accepted release behind
// the progress dialog. The network and disk work runs on the pool for blocking work.
//
// Threads: the tasks and the effect run on the interface thread; `UpdateClient::check` and
// `install` run on a pool worker, `exit` on the interface thread.
#include <filesystem>
#include <functional>

#include "dravik/task.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/state/dialog.hpp"
#include "update/check.hpp"
#include "update/install.hpp"

namespace kv::ui::window {

inline constexpr std::string_view kUpdateLogTarget = "Karvelt::ui::window::update";

// What the flows do outside the window, replaceable in tests.
struct UpdateClient {
    std::function<update::UpdateAnswer()> check;
    // Every check and the download; `before_start` runs once the release is proven, right before
    // the installer starts.
    std::function<Result<std::filesystem::path>(update::UpdateInfo, std::function<void()>)> install;
    // Stops the engine (6 s at most, the result ignored) and flushes the log.
    std::function<void()> before_start;
    // Ends the window's process with status 0 once the installer runs.
    std::function<void()> exit;
};

// This build against the update server, from `update_server_url` (`http` for tests: a
// certificate authority of their own).
UpdateClient update_client(update::HttpOptions http = {});

// Interactive: the update dialog for a newer release, else a notice. Automatic: a newer release
// becomes a notice once no other dialog is open; a failure is only logged.
dravik::Task<void> check_for_update(bool interactive, state::DialogState dialog,
                                    panels::BlockingPool pool, UpdateClient client);

// Opens the progress dialog, installs the release and ends the process; a failure is logged and
// replaces the progress dialog with a notice, and the window goes on.
dravik::Task<void> install_update(update::UpdateInfo info, state::DialogState dialog,
                                  panels::BlockingPool pool, UpdateClient client);

// The root's automatic check, started once when the window opens.
void use_update_check_effect(state::DialogState dialog, panels::BlockingPool pool,
                             UpdateClient client = update_client());

}  // namespace kv::ui::window
