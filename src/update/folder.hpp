#pragma once
// Where downloaded installers are kept: a per-user folder that only its owner may enter, with
// one fresh folder per download inside it. Every entry is reached through the folder's open
// descriptor, never by following a link, and only what downloads made is ever removed: the
// "<id>-dl-<16 hex digits>" folders that no running download holds, and the plain files in them.
//
// Threads: blocking file calls; any thread. A `DownloadFolder` belongs to one download.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace kv::update {

// An open file descriptor, closed with its owner.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// $XDG_CACHE_HOME (else ~/.cache)/velmora/<id>/updates, created as needed, owned by this user
// and closed to everyone else (mode 0700, tightened when it was looser). Fails with the system's
// text, or when the folder is a link or belongs to another user.
Result<std::filesystem::path> update_cache_dir(std::string_view id);

// One download's own folder, held (an exclusive lock on it) while the object lives, so that no
// other download's clean-up removes it.
class DownloadFolder {
  public:
    // Removes the unheld "<id>-dl-…" folders of earlier downloads from `base` with the plain
    // files in them (failures ignored; anything else stays, and then its folder too), then makes
    // a new "<id>-dl-<hex_string of 8 random bytes>" folder (mode 0700) and holds it. `base` must
    // be private already (`update_cache_dir`).
    static Result<DownloadFolder> prepare(const std::filesystem::path& base, std::string_view id);

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return dir_.get(); }

  private:
    DownloadFolder(std::filesystem::path path, Fd dir)
        : path_(std::move(path)), dir_(std::move(dir)) {}
    std::filesystem::path path_;
    Fd dir_;
};

// Writes all of `bytes` to the open file at its position, going on after interrupted and short
// writes. Fails with the system's text.
Status<> write_update_file(int fd, std::span<const std::uint8_t> bytes);

}  // namespace kv::update
