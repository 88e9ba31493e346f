#pragma once
// Start at login: an autostart desktop entry, karvelt-engine.desktop in the user's autostart
// folder, that runs this program as `--engine --supervise` when the user logs in.
//
// Threads: blocking file calls, short; any thread.
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace kv::supervisor {

enum class LoginState : int {
    Off = 0,  // no entry, or one that runs another command
    On = 1,
    TurnedOff = 2,  // our entry, switched off in the desktop's start-up settings
    NotRead = 3,    // the window's value before the first read
};

// $XDG_CONFIG_HOME/autostart/karvelt-engine.desktop; nothing without a home folder.
std::optional<std::filesystem::path> autostart_file();

// The entry's Exec value for this program; the error "this program's path is unknown" when the
// executable's own path cannot be had (or another reason the path cannot be written there).
Result<std::string> start_at_login_command();
Result<std::string> start_at_login_command_for(const Result<std::filesystem::path>& exe);

LoginState start_at_login_state();
LoginState start_at_login_state_at(const std::filesystem::path& file,
                                   const Result<std::filesystem::path>& exe);

struct LoginChange {
    LoginState state;                  // read back after the change, whatever happened
    std::optional<std::string> error;  // why it did not change; also logged as "login item: {}"
};

// On writes the entry without any switch that turns it off; off removes it (an entry already
// missing is success).
LoginChange set_start_at_login(bool on);
LoginChange set_start_at_login_at(const std::filesystem::path& file,
                                  const Result<std::filesystem::path>& exe, bool on);

}  // namespace kv::supervisor
