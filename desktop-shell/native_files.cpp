// GCC 12 takes the release of a value moved out of a reply channel, inside a receive's coroutine
// frame, for a delete of memory not from the heap; the pragma must be in force where the
// channel's templates are read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#include "desktop-shell/native_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "desktop-shell/mime.hpp"
#include "dravik/channels.hpp"
#include "util/channel.hpp"
#include "util/utf8.hpp"
#pragma GCC diagnostic pop

namespace kv::shell {

namespace {

std::optional<struct ::stat> stat_of(const std::filesystem::path& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

kv::Result<std::vector<std::uint8_t>> read_all(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return kv::Err{path.string() + ": " + std::strerror(errno)};
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return kv::Err{path.string() + ": " + std::strerror(e)};
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

// Reads on a thread of its own, so the interface thread never waits on the disk.
dravik::Task<kv::Result<std::vector<std::uint8_t>>> read_on_worker(std::filesystem::path path) {
    auto [tx, rx] = dravik::oneshot<kv::Result<std::vector<std::uint8_t>>>();
    std::thread([path = std::move(path), tx = std::move(tx)]() mutable {
        tx.send(read_all(path));
    }).detach();
    auto got = co_await rx.recv();
    if (!got) co_return kv::Err{std::string("the read was lost")};
    co_return std::move(*got);
}

// Reads up to `size` bytes, fewer only at the end of the file.
kv::Result<std::size_t> read_full(int fd, std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kv::Err{std::string(std::strerror(errno))};
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

using Chunk = kv::Result<std::vector<std::uint8_t>>;

// The stream's reader: one chunk per request, until the end, an error, or the stream going
// (its requests close). Ending drops `out`, which ends the stream's side.
void stream_file(const std::filesystem::path& path, kv::Receiver<bool> requests,
                 dravik::MpscSender<Chunk> out) {
    if (!requests.recv()) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        out.send(kv::Err{path.string() + ": " + std::strerror(errno)});
        return;
    }
    bool any = false;
    do {
        std::vector<std::uint8_t> chunk(PathFile::kStreamChunkBytes);
        auto n = read_full(fd, chunk.data(), chunk.size());
        if (!n) {
            out.send(kv::Err{path.string() + ": " + n.error()});
            break;
        }
        // The end: an empty file still gives its one (empty) chunk.
        if (*n == 0 && any) break;
        chunk.resize(*n);
        any = true;
        if (!out.send(std::move(chunk)) || *n == 0) break;
    } while (requests.recv());
    ::close(fd);
}

class FileByteStream final : public dravik::ByteStream {
  public:
    explicit FileByteStream(std::filesystem::path path) : path_(std::move(path)) {
        auto [tx, rx] = dravik::mpsc<Chunk>();
        chunks_.emplace(std::move(rx));
        sender_.emplace(std::move(tx));
    }

    dravik::Task<std::optional<Chunk>> next() override {
        if (ended_) co_return std::nullopt;
        if (sender_) {
            auto [ask, asked] = kv::channel<bool>();
            requests_ = std::move(ask);
            std::thread(stream_file, path_, std::move(asked), std::move(*sender_)).detach();
            sender_.reset();
        }
        requests_.send(true);
        auto chunk = co_await chunks_->recv();
        ended_ = !chunk || !*chunk;
        co_return chunk;
    }

  private:
    std::filesystem::path path_;
    std::optional<dravik::MpscReceiver<Chunk>> chunks_;
    std::optional<dravik::MpscSender<Chunk>> sender_;  // until the reader starts
    kv::Sender<bool> requests_;
    bool ended_ = false;
};

}  // namespace

std::optional<std::string> path_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!utf8::valid(ext)) return std::nullopt;
    return ext;
}

std::optional<FileFacts> file_facts(const std::filesystem::path& path) {
    auto st = stat_of(path);
    if (!st) return std::nullopt;
    FileFacts facts;
    facts.size = static_cast<std::uint64_t>(st->st_size);
    if (st->st_mtim.tv_sec >= 0)
        facts.modified_ms = static_cast<std::uint64_t>(st->st_mtim.tv_sec) * 1000 +
                            static_cast<std::uint64_t>(st->st_mtim.tv_nsec) / 1000000;
    return facts;
}

std::string PathFile::name() const {
    const std::string name = path_.filename().string();
    // The root and other paths without a last component are named by themselves.
    const std::string shown = name.empty() ? path_.string() : name;
    return utf8::lossy(shown);
}

std::uint64_t PathFile::size() const {
    auto st = stat_of(path_);
    return st ? static_cast<std::uint64_t>(st->st_size) : 0;
}

std::uint64_t PathFile::last_modified() const {
    auto st = stat_of(path_);
    if (!st || st->st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st->st_mtim.tv_sec);
}

std::string PathFile::content_type() const {
    const auto ext = path_extension(path_);
    return std::string(mime_from_extension(ext ? std::optional<std::string_view>(*ext)
                                               : std::optional<std::string_view>()));
}

dravik::Task<kv::Result<std::vector<std::uint8_t>>> PathFile::read_bytes() const {
    return read_on_worker(path_);
}

std::unique_ptr<dravik::ByteStream> PathFile::byte_stream() const {
    return std::make_unique<FileByteStream>(path_);
}

dravik::Task<kv::Result<std::string>> PathFile::read_string() const {
    auto bytes = co_await read_on_worker(path_);
    if (!bytes) co_return kv::Err{bytes.error()};
    std::string text(bytes->begin(), bytes->end());
    if (!utf8::valid(text)) co_return kv::Err{path_.string() + ": the contents are not UTF-8"};
    co_return text;
}

void record_native_drag(WindowId window, NativeFileState& state,
                        const std::function<bool(ShellEvent)>& post, NativeDragEvent event) {
    using Kind = NativeDragEvent::Kind;
    if (event.kind == Kind::Enter || event.kind == Kind::Drop)
        state.native_drag_paths = event.paths;
    // Passing over the window grants nothing; dropping on it does.
    if (event.kind == Kind::Drop) state.granted.insert(event.paths.begin(), event.paths.end());
    const Kind kind = event.kind;
    const std::int32_t x = event.x, y = event.y;
    state.native_drag_event = std::move(event);
    switch (kind) {
        case Kind::Enter:
            break;
        case Kind::Over:
            (void)post(ev::WindowsDragOver{window, x, y});
            break;
        case Kind::Drop:
            (void)post(ev::WindowsDragDrop{window});
            break;
        case Kind::Leave:
            (void)post(ev::WindowsDragLeave{window});
            break;
    }
}

}  // namespace kv::shell
