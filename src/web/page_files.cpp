#include "web/page_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace kv::web {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kNoCache = "no-cache";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string errno_text(int e) {
    return std::strerror(e);
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Component by component without following any link: for kernels without openat2.
int open_walking(int dirfd, const std::string& relative, int flags) {
    std::vector<std::string> names;
    for (auto part : components(relative)) {
        if (!part.empty() && part != ".") names.emplace_back(part);
    }
    if (names.empty()) {
        errno = EISDIR;
        return -1;
    }
    int current = ::dup(dirfd);
    for (std::size_t i = 0; i + 1 < names.size() && current >= 0; ++i) {
        const int next =
            ::openat(current, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        ::close(current);
        errno = saved;
        current = next;
    }
    if (current < 0) return -1;
    const int fd = ::openat(current, names.back().c_str(), flags | O_NOFOLLOW);
    const int saved = errno;
    ::close(current);
    errno = saved;
    return fd;
}

}  // namespace

std::string relative_page_path(std::string_view request_path) {
    while (!request_path.empty() && request_path.front() == '/')
        request_path.remove_prefix(1);
    return request_path.empty() ? std::string("index.html") : std::string(request_path);
}

bool page_path_is_safe(std::string_view relative) {
    if (!relative.empty() && relative.front() == '\\') return false;
    if (relative.size() >= 2 && relative[1] == ':' &&
        ((relative[0] >= 'a' && relative[0] <= 'z') || (relative[0] >= 'A' && relative[0] <= 'Z')))
        return false;
    const auto parts = components(relative);
    if (!parts.empty() && parts.front() == ".") return false;
    for (auto part : parts) {
        if (part == "..") return false;
    }
    return true;
}

std::string_view page_content_type(std::string_view relative) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
        {"js", "application/javascript"},
        {"mjs", "application/javascript"},
        {"css", "text/css"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"ttf", "font/ttf"},
        {"html", kHtml},
        {"wasm", "application/wasm"},
        {"json", "application/json"},
        {"woff2", "font/woff2"},
    }};
    const auto dot = relative.rfind('.');
    if (dot != std::string_view::npos) {
        const auto ext = relative.substr(dot + 1);
        for (const auto& [name, type] : kTypes) {
            if (ext == name) return type;
        }
    }
    return "application/octet-stream";
}

std::string_view page_cache_control(std::string_view relative) {
    const bool immutable = relative.substr(0, 7) == "assets/" &&
                           relative.find(kContentHashMark) != std::string_view::npos;
    return immutable ? kImmutable : kNoCache;
}

Result<std::string> read_beneath(const fs::path& dir, std::string_view relative) {
    Fd dirfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.fd < 0) return Err(errno_text(errno));
    std::string path(relative);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    // Non-blocking, so that opening a FIFO never waits for a writer.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dirfd.fd, path.c_str(), &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = open_walking(dirfd.fd, path, flags);
    if (fd < 0) return Err(errno_text(errno));
    Fd file(fd);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return Err(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return Err(std::string("not a regular file"));
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    while (true) {
        if (have == bytes.size()) bytes.resize(have + 65536);
        const ssize_t n = ::read(file.fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err(errno_text(errno));
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

PageAnswer answer_page_request(const std::optional<fs::path>& page_dir,
                               std::string_view request_path) {
    const PageAnswer no_page{404, std::string(kNoPageText), "text/plain; charset=utf-8", {}};
    if (!page_dir) return no_page;
    const std::string relative = relative_page_path(request_path);
    if (!page_path_is_safe(relative)) return {};
    if (auto bytes = read_beneath(*page_dir, relative)) {
        return {200, std::move(bytes.value()), page_content_type(relative),
                page_cache_control(relative)};
    }
    const auto slash = relative.rfind('/');
    const std::string_view last = slash == std::string::npos
                                      ? std::string_view(relative)
                                      : std::string_view(relative).substr(slash + 1);
    if (last.find('.') != std::string_view::npos) return {};
    if (auto index = read_beneath(*page_dir, "index.html")) {
        return {200, std::move(index.value()), kHtml, kNoCache};
    }
    return no_page;
}

}  // namespace kv::web
