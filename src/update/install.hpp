#pragma once
// The update install: proves the offered release before anything is downloaded, streams the
// installer into a private folder while hashing it, checks its size, digest and signature, and
// starts it. Any failure returns one of the texts of check.hpp or the failing component's.
//
// Threads: `install_update` blocks (network and disk) for as long as the download runs; run it
// off the interface thread. `on_progress` and `before_start` are called on the calling thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "update/check.hpp"

namespace kv::update {

// No installer is ever taken beyond this size, whatever a manifest says.
inline constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{1} << 30;
inline constexpr std::string_view kTooLarge = "update is larger than 1 GiB";

struct InstallOptions {
    HttpOptions http;
    // Where the download folders go; empty for the per-user one (`update_cache_dir`).
    std::filesystem::path download_base;
    // Bytes received so far of the manifest's size, after every piece.
    std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
    // Right before the installer starts, once every check has passed (stop the engine, flush
    // the log).
    std::function<void()> before_start;
};

// "{server}/api/download/{platform}/{version_display}/{filename}", each inserted segment
// percent-encoded (everything but letters, digits and "-._~").
std::string download_url(const UpdateProduct& product, const UpdateInfo& info);

// The name the installer is stored under: the last component of `filename`, backslashes
// separating components as well. Fails with kNoFileName for none (empty, ".", "..") and for a
// `filename` holding "/" or a control character.
Result<std::string> installer_file_name(std::string_view filename);

// Starts `program` with the single argument "/S" in a session of its own, its standard streams
// on /dev/null, and does not wait for it. Fails with the system's text.
Status<> start_installer(const std::filesystem::path& program);

// Checks, downloads and starts the release. On success the installer runs and its path is
// returned: the caller then ends the window's process with status 0.
Result<std::filesystem::path> install_update(UpdateInfo info, const UpdateProduct& product,
                                             const InstallOptions& options = {});

}  // namespace kv::update
