#include "util/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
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

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

Err<ReadFailure> system_failure(int err) {
    return Err{ReadFailure{ReadFailure::Kind::System, err, system_message(err)}};
}

// The digits of a decimal number, nothing else.
template <class I>
std::optional<I> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    I v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Only a process that is gone can have left its temporary behind.
bool process_gone(pid_t pid) {
    if (pid == ::getpid()) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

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
        return Err{system_message(err)};
    };

    // O_NOFOLLOW: a symbolic link planted under the temporary name is never written through.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        int err = errno;
        // Nothing of ours exists when the open failed; never unlink a stranger's file.
        return Err{system_message(err)};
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
            return Err{std::string("failed to write whole buffer")};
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

Result<std::string, ReadFailure> read_regular_file(const fs::path& path, std::size_t cap) {
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return system_failure(errno);
    const Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return system_failure(errno);
    // A folder fails as reading it would.
    if (S_ISDIR(st.st_mode)) return system_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) {
        return Err{ReadFailure{ReadFailure::Kind::NotRegular, 0, "not a regular file"}};
    }
    auto too_large = [cap] {
        return Err{
            ReadFailure{ReadFailure::Kind::TooLarge, 0, fmt::format("larger than {} bytes", cap)}};
    };
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (size > cap) return too_large();

    // The size is only a hint: /proc files say 0, and a file may grow while it is read.
    const std::size_t want = cap == SIZE_MAX ? cap : cap + 1;
    std::string bytes;
    bytes.resize(std::min<std::size_t>(want, std::max<std::size_t>(size + 1, 65536)));
    std::size_t have = 0;
    while (have < want) {
        if (have == bytes.size()) bytes.resize(std::min(want, bytes.size() * 2));
        const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(errno);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > cap) return too_large();
    bytes.resize(have);
    return bytes;
}

std::optional<pid_t> temporary_writer(std::string_view name) {
    constexpr std::string_view kTmp = ".tmp";
    if (!name.ends_with(kTmp)) return std::nullopt;
    name.remove_suffix(kTmp.size());
    const auto dot_n = name.rfind('.');
    if (dot_n == std::string_view::npos) return std::nullopt;
    if (!parse_decimal<std::uint64_t>(name.substr(dot_n + 1))) return std::nullopt;
    name = name.substr(0, dot_n);
    const auto dot_pid = name.rfind('.');
    if (dot_pid == std::string_view::npos || dot_pid == 0) return std::nullopt;
    const auto pid = parse_decimal<pid_t>(name.substr(dot_pid + 1));
    if (!pid || *pid <= 0) return std::nullopt;
    return pid;
}

std::vector<fs::path> remove_stale_temporaries(const fs::path& folder) {
    std::vector<fs::path> removed;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const auto pid = temporary_writer(entry.path().filename().native());
        if (!pid || !process_gone(*pid)) continue;
        std::error_code kind_ec;
        if (!entry.is_regular_file(kind_ec) || entry.is_symlink(kind_ec)) continue;
        std::error_code rm_ec;
        if (fs::remove(entry.path(), rm_ec)) removed.push_back(entry.path());
    }
    return removed;
}

}  // namespace kv
