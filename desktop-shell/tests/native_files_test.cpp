// Native file handles on temporary files, and the window's record of native drags.
#include "desktop-shell/native_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "desktop-shell/page_event.hpp"
#include "dravik/dravik.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void set_mtime(const fs::path& p, std::int64_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Runs a task of a bare runtime to its end (its reads happen on another thread).
template <class T>
T run(dravik::Task<T> task) {
    dravik::VirtualDom dom([] { return dravik::text(""); });
    std::optional<T> out;
    dom.in_scope(dom.root_scope(), [&] {
        dravik::spawn([](dravik::Task<T> t, std::optional<T>* o) -> dravik::Task<void> {
            *o = co_await std::move(t);
        }(std::move(task), &out));
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!out && std::chrono::steady_clock::now() < deadline) {
        dom.run_tasks();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(out.has_value()) << "the task did not end";
    return out ? std::move(*out) : T(kv::Err{std::string("timed out")});
}

TEST(PathFileTest, TimesSizesAndTypesComeFromTheFileSystem) {
    test::ScratchDir dir;
    const fs::path file = dir / "Mic Cal.SVG";
    test::put(file, "12345");
    set_mtime(file, 2, 900'000'000);
    PathFile f(file);
    EXPECT_EQ(f.name(), "Mic Cal.SVG");
    EXPECT_EQ(f.size(), 5u);
    EXPECT_EQ(f.last_modified(), 2u) << "whole seconds";
    EXPECT_EQ(file_facts(file)->modified_ms, 2900u) << "milliseconds, as the dialog gives them";
    EXPECT_EQ(f.content_type(), "text/html; charset=utf-8") << "extensions compare exactly";

    set_mtime(file, -5, 0);
    EXPECT_EQ(f.last_modified(), 0u) << "before 1970";
    EXPECT_EQ(file_facts(file)->modified_ms, 0u);

    PathFile gone(dir / "gone.txt");
    EXPECT_EQ(gone.size(), 0u);
    EXPECT_EQ(gone.last_modified(), 0u);
    EXPECT_FALSE(file_facts(dir / "gone.txt"));
    EXPECT_FALSE(run(gone.read_bytes()));
}

TEST(PathFileTest, NamesAndExtensionsFollowTheLastComponent) {
    struct Case {
        const char* path;
        const char* name;
        std::optional<std::string> extension;
        const char* type;
    };
    const Case cases[] = {
        {"/a/plot.svg", "plot.svg", "svg", "image/svg+xml; charset=utf-8"},
        {"/a/README", "README", std::nullopt, "application/octet-stream"},
        {"/a/.bashrc", ".bashrc", std::nullopt, "application/octet-stream"},
        {"/a/archive.tar.gz", "archive.tar.gz", "gz", "text/html; charset=utf-8"},
        {"/a/ends.", "ends.", "", "text/html; charset=utf-8"},
        {"/a/..", "..", std::nullopt, "application/octet-stream"},
        {"/", "/", std::nullopt, "application/octet-stream"},
        {"/a/caf\xE9.txt", "caf\xEF\xBF\xBD.txt", "txt", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        PathFile f(c.path);
        EXPECT_EQ(f.name(), c.name) << c.path;
        EXPECT_EQ(path_extension(c.path), c.extension) << c.path;
        EXPECT_EQ(f.content_type(), c.type) << c.path;
    }
}

TEST(PathFileTest, ContentsAreReadWhenAsked) {
    test::ScratchDir dir;
    test::put(dir / "empty", "");
    test::put(dir / "text", "h\xC3\xA9llo");
    test::put(dir / "latin1", "h\xE9llo");
    auto empty = run(PathFile(dir / "empty").read_bytes());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto text = run(PathFile(dir / "text").read_string());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "h\xC3\xA9llo");
    EXPECT_FALSE(run(PathFile(dir / "latin1").read_string())) << "not UTF-8";
    auto bytes = run(PathFile(dir / "latin1").read_bytes());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 5u);
}

// What a byte stream gave: its chunks up to the end, or the error that ended it.
struct Streamed {
    std::vector<std::vector<std::uint8_t>> chunks;
    std::optional<std::string> error;
};

dravik::Task<kv::Result<Streamed>> drain(std::unique_ptr<dravik::ByteStream> stream) {
    Streamed out;
    while (auto item = co_await stream->next()) {
        if (!*item) {
            out.error = item->error();
            break;
        }
        out.chunks.push_back(std::move(**item));
    }
    if (co_await stream->next()) co_return kv::Err{std::string("an item after the end")};
    co_return out;
}

// Whether this process has `file` open.
bool holds_open(const fs::path& file) {
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec) == file) return true;
    }
    return false;
}

TEST(PathFileTest, AByteStreamReadsALargeFileInChunksFromItsFirstAsk) {
    test::ScratchDir dir;
    const fs::path big = dir / "capture.wav";
    std::string bytes(10 * 1024 * 1024 + 123, '\0');
    std::uint32_t x = 1;
    for (auto& c : bytes)
        c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    // Nothing is read before the first ask: the file is written after the stream is made.
    auto stream = PathFile(big).byte_stream();
    test::put(big, bytes);
    auto got = run(drain(std::move(stream)));
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->error);
    ASSERT_GT(got->chunks.size(), 1u) << "read in chunks, not whole";
    std::string joined;
    for (const auto& chunk : got->chunks) {
        EXPECT_LE(chunk.size(), PathFile::kStreamChunkBytes);
        EXPECT_FALSE(chunk.empty());
        joined.append(chunk.begin(), chunk.end());
    }
    EXPECT_TRUE(joined == bytes) << joined.size() << " bytes of " << bytes.size();

    test::put(dir / "empty", "");
    auto empty = run(drain(PathFile(dir / "empty").byte_stream()));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->chunks, std::vector<std::vector<std::uint8_t>>{{}}) << "one empty chunk";

    for (const fs::path& unreadable : {dir / "gone.wav", dir.path()}) {
        auto failed = run(drain(PathFile(unreadable).byte_stream()));
        ASSERT_TRUE(failed) << unreadable;
        EXPECT_TRUE(failed->chunks.empty()) << unreadable;
        ASSERT_TRUE(failed->error) << unreadable;
        EXPECT_TRUE(failed->error->starts_with(unreadable.string() + ": ")) << *failed->error;
    }
    auto refused = run(drain(PageNamedFile("C:\\fakepath\\a.wav").byte_stream()));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, "not a file the user chose");
}

TEST(PathFileTest, AByteStreamLetGoMidwayClosesItsFile) {
    test::ScratchDir dir;
    const fs::path file = dir / "long.wav";
    test::put(file, std::string(4 * PathFile::kStreamChunkBytes, 'x'));
    auto stream = PathFile(file).byte_stream();
    auto first = run([](dravik::ByteStream& s) -> dravik::Task<kv::Result<std::size_t>> {
        auto chunk = co_await s.next();
        if (!chunk || !*chunk) co_return kv::Err{std::string("no first chunk")};
        co_return (*chunk)->size();
    }(*stream));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, PathFile::kStreamChunkBytes);
    EXPECT_TRUE(holds_open(file));
    stream.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (holds_open(file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(holds_open(file)) << "the reader kept the file open";
}

TEST(NativeDragTest, EnterAndDropSetThePathsAndOverDropLeaveReachTheLoop) {
    NativeFileState state;
    std::vector<ShellEvent> posted;
    auto post = [&](ShellEvent e) {
        posted.push_back(std::move(e));
        return true;
    };
    using Kind = NativeDragEvent::Kind;
    const std::vector<fs::path> two = {"/x/a.wav", "/x/b.wav"};
    record_native_drag(4, state, post, {Kind::Enter, 10, 20, two});
    record_native_drag(4, state, post, {Kind::Over, 30, 40, {}});
    record_native_drag(4, state, post, {Kind::Leave, 0, 0, {}});
    EXPECT_EQ(state.native_drag_paths, two);
    ASSERT_TRUE(state.native_drag_event);
    EXPECT_EQ(state.native_drag_event->kind, Kind::Leave);
    ASSERT_EQ(posted.size(), 2u);
    const auto* over = std::get_if<ev::WindowsDragOver>(&posted[0]);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->window, 4u);
    EXPECT_EQ(over->x, 30);
    EXPECT_EQ(over->y, 40);
    EXPECT_TRUE(std::holds_alternative<ev::WindowsDragLeave>(posted[1]));
    EXPECT_TRUE(state.granted.empty()) << "passing over the window grants nothing";

    record_native_drag(4, state, post, {Kind::Enter, 1, 1, two});
    record_native_drag(4, state, post, {Kind::Drop, 5, 6, {"/x/c.wav"}});
    EXPECT_EQ(state.native_drag_paths, std::vector<fs::path>{"/x/c.wav"});
    EXPECT_EQ(state.granted, std::set<fs::path>{"/x/c.wav"});
    EXPECT_TRUE(std::holds_alternative<ev::WindowsDragDrop>(posted.back()));
}

}  // namespace
}  // namespace kv::shell
