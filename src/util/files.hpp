#pragma once
// The per-user configuration folder and the one writer every kept file goes through.
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace kv {

// $XDG_CONFIG_HOME (else ~/.config) / velmora / <app> / config, created with its parents on
// every call. Nothing when no home folder can be found, when the folder cannot be created, or
// when `app` is not one plain folder name.
std::optional<std::filesystem::path> config_dir(std::string_view app);

// Writes `bytes` to "<target>.<pid>.<n>.tmp" beside the target, syncs it to disk and renames it
// over the target. On failure the temporary file is removed, the target is left as it was, and
// the error carries the system's message text. Folders are not created here.
Status<> write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kv
