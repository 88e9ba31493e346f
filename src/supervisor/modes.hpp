#pragma once
// Which process the one executable becomes, from its command line.
#include <span>
#include <string>
#include <string_view>

namespace kv::supervisor {

enum class Mode { Supervisor, Engine, Web, Window };

struct ModeChoice {
    Mode mode;
    std::string_view log_prefix;  // the daily log file's prefix
};

// `--engine` (with `--supervise`: the supervisor and tray) before `--web`; anything else opens
// the window. Flags match whole arguments after the program path, byte for byte.
ModeChoice choose_mode(std::span<const std::string> argv);

}  // namespace kv::supervisor
