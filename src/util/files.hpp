#pragma once
// The per-user configuration folder, the one writer every kept file goes through, the one reader
// every file the program reads goes through, and the clean-up of temporaries that interrupted
// writes left behind.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Why a file was not read.
struct ReadFailure {
    enum class Kind : std::uint8_t {
        System,      // a call failed, or the path is a folder; `error` holds the errno
        NotRegular,  // a FIFO, socket or device
        TooLarge,    // more than the cap
    };
    Kind kind = Kind::System;
    int error = 0;
    std::string message;  // the system's text, "not a regular file" or "larger than {cap} bytes"
};

// The bytes of a regular file of at most `cap` bytes. The file is opened without blocking and
// close-on-exec (a FIFO opens at once and is then refused), judged on the open descriptor, and
// never read past cap + 1 bytes: a link to a device, a file that grows while it is read or one
// whose size the system does not know (/proc) costs no more than the cap.
Result<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                   std::size_t cap);

// The writer's process id in the name of an atomic write's temporary, "<name>.<pid>.<n>.tmp"
// with a name that is not empty; nothing for any other name.
std::optional<pid_t> temporary_writer(std::string_view file_name);

// Removes from `folder` the temporaries that atomic writes of processes no longer running left
// behind: regular files named as above, not links, not in subfolders. A live process's
// temporary may still be being written and is never touched. Returns what it removed; a file
// that cannot be removed stays.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace kv
