/*
 * Finds the user's cache folder and gives a download a locked folder of its own inside it.
 * `update_cache_dir` builds the path and checks owner and mode, and its result is the `base` that
 * `DownloadFolder::prepare` expects. `prepare` clears unheld leftovers first, then makes, locks
 * and renames a new folder. The lock sits on the descriptor kept in the `DownloadFolder`, so it
 * ends when that `Fd` closes, and other processes see it through `flock`. `write_update_file`
 * fills a file the caller has opened.
 */
#include "update/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "update/verify.hpp"

namespace kv::update {

namespace {

std::string system_error(int error) {
    return std::strerror(error);
}

// A relative `XDG_CACHE_HOME` or `HOME` counts as unset, since it would depend on the working
// directory. The password database is asked last, by effective user, the same identity the
// ownership checks compare with.
std::optional<std::filesystem::path> cache_home() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        const passwd* pw = getpwuid(geteuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/') return std::nullopt;
    return std::filesystem::path(home) / ".cache";
}

// Opens the folder `name` in `parent` without following a link.
Fd open_folder_at(int parent, const char* name) {
    return Fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// "<id>-dl-" and 16 lower-case hexadecimal digits, exactly.
bool is_download_folder_name(std::string_view name, std::string_view prefix) {
    // The exact length matters as much as the prefix: with the prefix "ab-dl-" (6 characters) only
    // names of 22 characters go on to the digit check.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) return false;
    for (char c : name.substr(prefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::vector<std::string> entry_names(int folder) {
    std::vector<std::string> names;
    // `closedir` closes the descriptor it was given, so the listing works on a duplicate and the
    // caller's stays open. Both share one open file description, so closing the duplicate does not
    // drop a `flock` taken through the original.
    int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* dir = fdopendir(copy);
    if (!dir) {
        close(copy);
        return names;
    }
    while (dirent* e = readdir(dir)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(dir);
    return names;
}

// Removes one earlier download's folder unless a download holds it: its plain files, then the
// folder when nothing else is left in it.
void remove_old_download(int base, const std::string& name) {
    Fd dir = open_folder_at(base, name.c_str());
    if (!dir) return;  // a link, or not a folder
    struct stat st;
    if (fstat(dir.get(), &st) != 0 || st.st_uid != geteuid()) return;
    if (flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return;  // in use
    for (const auto& entry : entry_names(dir.get())) {
        struct stat est;
        // A link is judged as itself, not by its target, so it is not a regular file and stays.
        if (fstatat(dir.get(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(est.st_mode)) {
            unlinkat(dir.get(), entry.c_str(), 0);
        }
    }
    // Fails when anything is left inside, which keeps the folder. The lock is still held here,
    // until `dir` closes.
    unlinkat(base, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) close(fd_);
}

Result<std::filesystem::path> update_cache_dir(std::string_view id) {
    auto cache = cache_home();
    if (!cache) return Err(std::string("no cache folder: no home folder"));
    std::filesystem::path path = *cache / "velmora" / std::string(id) / "updates";
    // Parents made here are private too; existing ones are left as they are.
    std::filesystem::path at = "/";
    // `relative_path` drops the leading "/", and each round adds one part: "/home", "/home/u",
    // "/home/u/.cache" and so on. `EEXIST` is the normal case for the upper ones.
    for (const auto& part : path.relative_path()) {
        at /= part;
        if (mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
            return Err(fmt::format("{}: {}", at.string(), system_error(errno)));
        }
    }
    // `O_NOFOLLOW` covers the last component only; links higher up are followed. The checks below
    // use this descriptor, so they all look at the same folder.
    Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return Err(fmt::format("{}: {}", path.string(), system_error(errno)));
    struct stat st;
    if (fstat(dir.get(), &st) != 0)
        return Err(fmt::format("{}: {}", path.string(), system_error(errno)));
    if (st.st_uid != geteuid()) return Err(fmt::format("{}: owned by another user", path.string()));
    // 0755 & 077 is 055, so the mode is tightened; 0700 & 077 is 0 and nothing is changed.
    if ((st.st_mode & 077) != 0 && fchmod(dir.get(), 0700) != 0) {
        return Err(fmt::format("{}: {}", path.string(), system_error(errno)));
    }
    return path;
}

Result<DownloadFolder> DownloadFolder::prepare(const std::filesystem::path& base,
                                               std::string_view id) {
    Fd base_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!base_fd) return Err(fmt::format("{}: {}", base.string(), system_error(errno)));
    const std::string prefix = fmt::format("{}-dl-", id);
    for (const auto& name : entry_names(base_fd.get())) {
        if (is_download_folder_name(name, prefix)) remove_old_download(base_fd.get(), name);
    }

    [[maybe_unused]] int sodium = sodium_init();  // idempotent; opens the random source
    std::array<std::uint8_t, 8> random;
    randombytes_buf(random.data(), random.size());
    const std::string suffix = hex_string(random);
    // Made under a name the clean-up never touches and renamed once held, so that no other
    // download's clean-up can take it between its making and its lock.
    const std::string fresh = fmt::format("{}-new-{}", id, suffix);
    const std::string name = prefix + suffix;
    if (mkdirat(base_fd.get(), fresh.c_str(), 0700) != 0) {
        return Err(fmt::format("{}: {}", (base / fresh).string(), system_error(errno)));
    }
    Fd dir = open_folder_at(base_fd.get(), fresh.c_str());
    if (!dir || flock(dir.get(), LOCK_EX) != 0 ||
        renameat(base_fd.get(), fresh.c_str(), base_fd.get(), name.c_str()) != 0) {
        // Saved first because `unlinkat` may overwrite `errno`.
        int error = errno;
        unlinkat(base_fd.get(), fresh.c_str(), AT_REMOVEDIR);
        return Err(fmt::format("{}: {}", (base / name).string(), system_error(error)));
    }
    return DownloadFolder(base / name, std::move(dir));
}

Status<> write_update_file(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(system_error(errno));
        }
        // After a short write of 4 out of 10 bytes, the next round offers the remaining 6.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return ok();
}

}  // namespace kv::update
