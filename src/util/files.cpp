#include "util/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace kv {

namespace fs = std::filesystem;

namespace {

bool is_absolute_text(const char* s) {
    return s != nullptr && s[0] == '/';
}

std::optional<fs::path> home_from_passwd() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        !is_absolute_text(found->pw_dir)) {
        return std::nullopt;
    }
    return fs::path(found->pw_dir);
}

// The XDG base folder for configuration. Relative values are ignored, as the XDG rules say.
std::optional<fs::path> config_home() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); is_absolute_text(xdg)) {
        return fs::path(xdg);
    }
    if (const char* home = std::getenv("HOME"); is_absolute_text(home)) {
        return fs::path(home) / ".config";
    }
    if (auto home = home_from_passwd()) return *home / ".config";
    return std::nullopt;
}

bool plain_folder_name(std::string_view word) {
    return !word.empty() && word != "." && word != ".." &&
           word.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string system_message(int err) {
    return std::system_category().message(err);
}

std::atomic<std::uint64_t> write_counter{0};

}  // namespace

std::optional<fs::path> config_dir(std::string_view app) {
    if (!plain_folder_name(app)) return std::nullopt;
    auto base = config_home();
    if (!base) return std::nullopt;
    fs::path dir = *base / "velmora" / fs::path(std::string(app)) / "config";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

Status<> write_atomic(const fs::path& target, std::string_view bytes) {
    // Taken first so a failed write has still used its number.
    const std::uint64_t n = write_counter.fetch_add(1, std::memory_order_relaxed);
    const std::string tmp = fmt::format("{}.{}.{}.tmp", target.native(), getpid(), n);

    int fd = -1;
    auto fail = [&](int err) -> Status<> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());  // a failure to remove it changes nothing for the caller
        return Err(system_message(err));
    };

    // O_NOFOLLOW: a symbolic link planted under the temporary name is never written through.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        int err = errno;
        // Nothing of ours exists when the open failed; never unlink a stranger's file.
        return Err(system_message(err));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (w == 0) {
            ::close(fd);
            fd = -1;
            ::unlink(tmp.c_str());
            return Err(std::string("failed to write whole buffer"));
        }
        done += static_cast<std::size_t>(w);
    }
    if (::fsync(fd) != 0) return fail(errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR) return fail(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);

    // The rename survives a power cut only once the folder itself is on disk. The new bytes are
    // already in place here, so a folder that cannot be synced is not reported as a failed write.
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return ok();
}

}  // namespace kv
