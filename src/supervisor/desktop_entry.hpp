#pragma once
// Desktop entry files (the freedesktop.org format that launchers, file managers and session
// managers read): the per-user folders they live in, the quoting of a command line in them, and
// the few keys this program reads back.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kv::supervisor {

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; nothing without a home.
std::optional<std::filesystem::path> xdg_data_home();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; nothing without a home.
std::optional<std::filesystem::path> xdg_config_home();

// The value of an Exec key that runs `program` with the given field codes or arguments after it
// (written as they are): the program's path in double quotes with ", `, $ and \ escaped, then the
// file format's own escaping of \. A path that a desktop entry cannot carry (a % sign, which
// launchers refuse; a control character; bytes that are not UTF-8) is an error.
Result<std::string> desktop_exec(const std::filesystem::path& program, std::string_view after);

// The value of `key` in the [Desktop Entry] group of a desktop file's text, as written (only
// blanks around the = are dropped); nothing when the group or key is missing.
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key);

}  // namespace kv::supervisor
