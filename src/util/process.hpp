#pragma once
// What every process works out about itself at start: its build stamp and its command line.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kv {

// Last-modification time of the running executable (/proc/self/exe) in whole seconds since
// 1970-01-01 UTC; 0 when it cannot be read or lies before 1970. Computed once per process.
std::uint64_t build_stamp();

// The same rule for any file.
std::uint64_t modification_seconds(const std::filesystem::path& file);

// True when an argument after the program path equals `flag` byte for byte; an argument that
// is not valid UTF-8 never matches.
bool has_arg(std::string_view flag);

// The same test on a given argument vector whose first element is the program path.
bool has_arg_in(std::span<const std::string> argv, std::string_view flag);

// This process's arguments, program path first, read from /proc/self/cmdline.
std::span<const std::string> process_args();

// Runs `program folder` (a file manager, "xdg-open") with its standard input and output on
// /dev/null, on a detached thread that waits for it, so nothing is left a zombie and the caller
// never blocks. `failed` gets the reason when the program or the thread cannot be started; it
// runs on either thread.
void open_folder_with(std::filesystem::path folder, std::string program,
                      std::function<void(const std::string&)> failed);

}  // namespace kv
