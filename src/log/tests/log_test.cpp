#include "log/log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/log_capture.hpp"
#include "util/testing/scratch.hpp"

namespace kv::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::read_file;
using test::ScratchDir;
using test::write_file;

// 2026-11-24T21:27:05.123456789Z
LogTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, long ns = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
           duration_cast<system_clock::duration>(nanoseconds{ns});
}

std::string format_line(LogTime t, spdlog::level::level_enum level, std::string_view target,
                        std::string_view message, std::size_t* color_start = nullptr,
                        std::size_t* color_end = nullptr) {
    spdlog::details::log_msg msg(t, spdlog::source_loc{}, target, level, message);
    spdlog::memory_buf_t buf;
    LogLineFormatter().format(msg, buf);
    if (color_start) *color_start = msg.color_range_start;
    if (color_end) *color_end = msg.color_range_end;
    return std::string(buf.data(), buf.size());
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- line format ----------------------------------------------------------------------------

TEST(LogLine, TimeLevelTargetMessage) {
    using spdlog::level::level_enum;
    struct Case {
        LogTime time;
        level_enum level;
        const char* target;
        const char* message;
        const char* expected;
    };
    const Case cases[] = {
        {at(2026, 11, 24, 21, 27, 5, 123456789), level_enum::info, "Karvelt::engine::owner",
         "project saved path=/x",
         "2026-11-24T21:27:05.123456Z  INFO Karvelt::engine::owner: project saved path=/x\n"},
        {at(2026, 11, 24, 0, 0, 0), level_enum::warn, "Karvelt",
         "no log directory, logging to stderr only",
         "2026-11-24T00:00:00.000000Z  WARN Karvelt: no log directory, logging to stderr only\n"},
        {at(2024, 2, 29, 23, 59, 59, 999999999), level_enum::err, "Karvelt", "boom",
         "2024-02-29T23:59:59.999999Z ERROR Karvelt: boom\n"},
        {at(1999, 12, 31, 9, 8, 7, 1000), level_enum::critical, "t", "c",
         "1999-12-31T09:08:07.000001Z ERROR t: c\n"},
        {at(2026, 1, 2, 3, 4, 5), level_enum::debug, "dravik_desktop::app", "d",
         "2026-01-02T03:04:05.000000Z DEBUG dravik_desktop::app: d\n"},
        {at(2026, 1, 2, 3, 4, 5), level_enum::trace, "t", "",
         "2026-01-02T03:04:05.000000Z TRACE t: \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_line(c.time, c.level, c.target, c.message), c.expected);
    }
}

TEST(LogLine, ColourRangeCoversTheLevelWordOnly) {
    std::size_t start = 0, end = 0;
    const std::string line =
        format_line(at(2026, 11, 24, 21, 27, 5), spdlog::level::info, "Karvelt", "m", &start, &end);
    EXPECT_EQ(line.substr(start, end - start), "INFO");
    EXPECT_EQ(line.substr(0, start), "2026-11-24T21:27:05.000000Z  ");
}

TEST(LogLine, MessageWithFields) {
    EXPECT_EQ(with_fields("project saved", {{"name", "Show"}, {"bytes", "120"}}),
              "project saved name=Show bytes=120");
    EXPECT_EQ(with_fields("plain", {}), "plain");
}

// Sets TZ for one test and puts it back.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) : env_("TZ", std::string(tz)) { tzset(); }
    ~ScopedTimeZone() { tzset(); }

  private:
    test::ScopedEnv env_;
};

TEST(LogFileName, PrefixUtcDateAndLog) {
    // Far east of Greenwich the local date is already the next day; the name keeps UTC's.
    ScopedTimeZone tz("XXX-14");
    struct Case {
        const char* prefix;
        LogTime time;
        const char* expected;
    };
    const Case cases[] = {
        {"karvelt-engine", at(2026, 11, 24, 21, 27, 5), "karvelt-engine.2026-11-24.log"},
        {"karvelt-ui", at(2026, 11, 24, 23, 59, 59, 999999999), "karvelt-ui.2026-11-24.log"},
        {"karvelt-supervisor", at(2026, 11, 25, 0, 0, 0), "karvelt-supervisor.2026-11-25.log"},
        {"karvelt-web", at(2027, 1, 1, 0, 0, 0), "karvelt-web.2027-01-01.log"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log_file_name(c.prefix, c.time), c.expected);
    }
}

// ---- escaping -------------------------------------------------------------------------------

TEST(EscapeControl, ControlsAndBrokenBytesBecomeVisibleText) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain name: Show 1", "plain name: Show 1"},
        {"two\nlines\r\n", "two\\nlines\\r\\n"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred", "\\u{1b}[31mred"},
        {std::string("nul\0end", 7), "nul\\u{0}end"},
        {"del\x7f", "del\\u{7f}"},
        {"csi\xc2\x9b"
         "2J",
         "csi\\u{9b}2J"},  // C1 control
        {"nel\xc2\x85", "nel\\u{85}"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4"},
        {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},
        {"bad\xff", "bad\\xff"},
        {"cut\xe2\x82", "cut\\xe2\\x82"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
        {"back\\slash", "back\\slash"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_control(c.in), c.out);
    }
}

// ---- retention ------------------------------------------------------------------------------

// Creates files one after another so that creation (and modification) times rise.
void make_files_in_order(const fs::path& dir, const std::vector<std::string>& names) {
    long offset = static_cast<long>(names.size());
    for (const std::string& n : names) {
        write_file(dir / n, n + "\n");
        const timespec now{time(nullptr) - 100 * offset--, 0};
        const timespec times[2] = {now, now};
        utimensat(AT_FDCWD, (dir / n).c_str(), times, 0);
        // Creation times must differ even on coarse clocks.
        std::this_thread::sleep_for(milliseconds(2));
    }
}

TEST(LogRetention, KeepsTheNewestFilesOfThePrefixOnly) {
    ScratchDir dir;
    make_files_in_order(dir.path(), {"karvelt-engine.2026-11-21.log", "karvelt-ui.2026-11-21.log",
                                     "karvelt-engine.2026-11-22.log", "karvelt-ui.2026-11-22.log",
                                     "karvelt-ui.2026-11-23.log", "karvelt-engine.2026-11-23.log",
                                     "karvelt-engine.notes.txt"});
    fs::create_directory(dir / "karvelt-engine.folder.log");

    prune_log_files(dir.path(), "karvelt-engine", 2);

    EXPECT_EQ(
        names_in(dir.path()),
        (std::vector<std::string>{"karvelt-engine.2026-11-22.log", "karvelt-engine.2026-11-23.log",
                                  "karvelt-engine.folder.log", "karvelt-engine.notes.txt",
                                  "karvelt-ui.2026-11-21.log", "karvelt-ui.2026-11-22.log",
                                  "karvelt-ui.2026-11-23.log"}));
}

TEST(LogRetention, AFolderThatCannotBeListedIsReportedNotFatal) {
    ScratchDir dir;
    testing::internal::CaptureStderr();
    prune_log_files(dir / "missing", "karvelt-web", 2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::HasSubstr("cannot list"));
}

// ---- the daily file -------------------------------------------------------------------------

TEST(UtcDailyFile, FourthDayKeepsThreeFilesAndASecondStartKeepsTwo) {
    ScratchDir dir;
    make_files_in_order(dir.path(),
                        {"karvelt-engine.2026-11-21.log", "karvelt-engine.2026-11-22.log",
                         "karvelt-engine.2026-11-23.log", "karvelt-web.2026-11-20.log"});
    const LogTime day4 = at(2026, 11, 24, 8, 0, 0);
    {
        auto file = UtcDailyFile::open(dir.path(), "karvelt-engine", day4);
        ASSERT_TRUE(file) << file.error();
        (*file)->write(day4, "first start\n");
    }
    EXPECT_EQ(
        names_in(dir.path()),
        (std::vector<std::string>{"karvelt-engine.2026-11-22.log", "karvelt-engine.2026-11-23.log",
                                  "karvelt-engine.2026-11-24.log", "karvelt-web.2026-11-20.log"}));
    {
        auto file = UtcDailyFile::open(dir.path(), "karvelt-engine", day4 + hours(1));
        ASSERT_TRUE(file) << file.error();
        (*file)->write(day4 + hours(1), "second start\n");
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"karvelt-engine.2026-11-23.log",
                                                              "karvelt-engine.2026-11-24.log",
                                                              "karvelt-web.2026-11-20.log"}));
    EXPECT_EQ(read_file(dir / "karvelt-engine.2026-11-24.log"), "first start\nsecond start\n");
}

TEST(UtcDailyFile, ALineAfterMidnightUtcGoesToTheNextDaysFile) {
    ScratchDir dir;
    const LogTime evening = at(2026, 11, 24, 23, 59, 59, 999000000);
    auto opened = UtcDailyFile::open(dir.path(), "karvelt-engine", evening);
    ASSERT_TRUE(opened) << opened.error();
    UtcDailyFile& file = **opened;
    file.write(evening, "a\n");
    file.write(at(2026, 11, 25, 0, 0, 0, 1000), "b\n");
    // A clock stepping back does not return to the older file.
    file.write(evening, "c\n");
    EXPECT_EQ(file.current_path(), dir / "karvelt-engine.2026-11-25.log");
    file.flush();
    EXPECT_EQ(read_file(dir / "karvelt-engine.2026-11-24.log"), "a\n");
    EXPECT_EQ(read_file(dir / "karvelt-engine.2026-11-25.log"), "b\nc\n");
}

TEST(UtcDailyFile, AppendsToAnExistingFileAndFailsWithoutItsFolder) {
    ScratchDir dir;
    const LogTime t = at(2026, 11, 24, 12, 0, 0);
    write_file(dir / "karvelt-ui.2026-11-24.log", "earlier process\n");
    {
        auto file = UtcDailyFile::open(dir.path(), "karvelt-ui", t);
        ASSERT_TRUE(file);
        (*file)->write(t, "this process\n");
    }
    EXPECT_EQ(read_file(dir / "karvelt-ui.2026-11-24.log"), "earlier process\nthis process\n");

    testing::internal::CaptureStderr();
    auto missing = UtcDailyFile::open(dir / "missing", "karvelt-ui", t);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(missing);
}

// Only a regular file takes lines. Anything else at the day's path is refused at once: a FIFO
// without a reader (a blocking open would wait for ever), one with a reader (it would take the
// lines) and a link to a device; at a change of day the current file goes on.
TEST(UtcDailyFile, RefusesAnythingButARegularFileWithoutWaiting) {
    struct Planted {
        int reader = -1;
        ~Planted() {
            if (reader >= 0) ::close(reader);
        }
    };
    struct Case {
        const char* what;
        void (*plant)(const fs::path&, Planted&);
    };
    const Case cases[] = {
        {"FIFO without a reader",
         [](const fs::path& p, Planted&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"FIFO with a reader",
         [](const fs::path& p, Planted& planted) {
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
             planted.reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(planted.reader, 0);
         }},
        {"link to /dev/null",
         [](const fs::path& p, Planted&) { fs::create_symlink("/dev/null", p); }},
    };
    const LogTime day1 = at(2026, 11, 24, 12, 0, 0);
    const LogTime day2 = day1 + hours(24);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            ScratchDir dir;
            Planted planted;
            c.plant(dir / log_file_name("karvelt-engine", day1), planted);
            auto refused = UtcDailyFile::open(dir.path(), "karvelt-engine", day1);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), "not a regular file");
        }
        ScratchDir dir;
        Planted planted;
        c.plant(dir / log_file_name("karvelt-engine", day2), planted);
        auto opened = UtcDailyFile::open(dir.path(), "karvelt-engine", day1);
        ASSERT_TRUE(opened) << opened.error();
        (*opened)->write(day1, "a\n");
        testing::internal::CaptureStderr();
        (*opened)->write(day2, "b\n");
        (*opened)->flush();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, testing::HasSubstr("cannot be opened: not a regular file"));
        EXPECT_EQ(read_file(dir / log_file_name("karvelt-engine", day1)), "a\nb\n");
        if (planted.reader >= 0) {
            char byte;
            EXPECT_LE(::read(planted.reader, &byte, 1), 0);  // nothing was written to it
        }
    }
}

// ---- the queue ------------------------------------------------------------------------------

// Collects lines; can hold the writer inside a write until released.
struct RecordingOutput final : LineOutput {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> lines;
        int flushes = 0;
        bool hold = false;
        bool holding = false;
    };
    std::shared_ptr<Shared> s = std::make_shared<Shared>();

    void write(LogTime, std::string_view line) override {
        std::unique_lock lock(s->m);
        s->holding = s->hold;
        s->cv.notify_all();
        s->cv.wait(lock, [&] { return !s->hold; });
        s->holding = false;
        s->lines.emplace_back(line);
    }
    void flush() override {
        std::lock_guard lock(s->m);
        ++s->flushes;
    }
};

// A writer stuck inside its first write, with nothing left in the queue.
struct StalledWriter {
    std::shared_ptr<RecordingOutput::Shared> s;
    std::shared_ptr<LogQueue> queue;

    explicit StalledWriter(std::size_t capacity) {
        auto out = std::make_unique<RecordingOutput>();
        s = out->s;
        s->hold = true;
        queue = LogQueue::start(std::move(out), capacity);
        queue->try_push(LogTime{}, "stuck");
        std::unique_lock lock(s->m);
        s->cv.wait(lock, [&] { return s->holding; });
    }
    void release() {
        std::lock_guard lock(s->m);
        s->hold = false;
        s->cv.notify_all();
    }
    ~StalledWriter() { release(); }
};

TEST(LogQueue, WritesLinesInOrderAndFlushWaitsForThem) {
    auto out = std::make_unique<RecordingOutput>();
    auto s = out->s;
    auto queue = LogQueue::start(std::move(out));
    std::vector<std::string> expected;
    for (int i = 0; i < 1000; ++i) {
        expected.push_back("line " + std::to_string(i) + "\n");
        ASSERT_TRUE(queue->try_push(LogTime{}, expected.back()));
    }
    ASSERT_TRUE(queue->flush());
    {
        std::lock_guard lock(s->m);
        EXPECT_EQ(s->lines, expected);
        EXPECT_GE(s->flushes, 1);
    }
    EXPECT_EQ(queue->dropped(), 0u);
    EXPECT_TRUE(queue->shutdown());
    // After the stop, lines are dropped and flushing has nothing to wait for.
    EXPECT_FALSE(queue->try_push(LogTime{}, "late\n"));
    EXPECT_FALSE(queue->flush());
    std::lock_guard lock(s->m);
    EXPECT_EQ(s->lines.size(), expected.size());
}

TEST(LogQueue, AFullQueueDropsNewLinesWithoutWaiting) {
    StalledWriter stalled(kLogQueueCapacity);
    for (std::size_t i = 0; i < kLogQueueCapacity; ++i) {
        ASSERT_TRUE(stalled.queue->try_push(LogTime{}, "kept"));
    }
    // The writer is stuck, so these return at once (or the test would hang) and are counted.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(stalled.queue->try_push(LogTime{}, "dropped"));
    EXPECT_EQ(stalled.queue->dropped(), 5u);

    stalled.release();
    ASSERT_TRUE(stalled.queue->flush());
    std::lock_guard lock(stalled.s->m);
    EXPECT_EQ(stalled.s->lines.size(), kLogQueueCapacity + 1);
    EXPECT_EQ(std::count(stalled.s->lines.begin(), stalled.s->lines.end(), "dropped"), 0);
}

TEST(LogQueue, FlushGivesUpWithinItsBounds) {
    // Bounds are chosen so that ignoring the one that applies would wait far beyond the check.
    struct Case {
        const char* name;
        std::size_t fill;  // lines queued behind the stuck one
        LogFlushBounds bounds;
    };
    const Case cases[] = {
        {"no room for the request", 4, {milliseconds(20), seconds(60)}},
        {"request posted, writer never confirms", 0, {seconds(60), milliseconds(20)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StalledWriter stalled(4);
        for (std::size_t i = 0; i < c.fill; ++i)
            stalled.queue->try_push(LogTime{}, "x");
        const auto start = steady_clock::now();
        EXPECT_FALSE(stalled.queue->shutdown(c.bounds));
        EXPECT_LT(steady_clock::now() - start, seconds(10));
        EXPECT_FALSE(stalled.queue->try_push(LogTime{}, "after stop"));
    }
}

TEST(LogQueue, DroppingTheGuardReturnsWithTheDefaultBoundsWhenTheWriterIsStuck) {
    StalledWriter stalled(2);
    stalled.queue->try_push(LogTime{}, "a");
    stalled.queue->try_push(LogTime{}, "b");
    const auto start = steady_clock::now();
    { LogGuard guard(stalled.queue); }
    // 0.1 s for room, then no wait for confirmation: far below the 1 s confirm bound.
    EXPECT_LT(steady_clock::now() - start, milliseconds(900));
}

TEST(LogQueue, GuardDropWritesEveryQueuedLineToTheFile) {
    ScratchDir dir;
    const LogTime t = at(2026, 11, 24, 12, 0, 0);
    auto file = UtcDailyFile::open(dir.path(), "karvelt-web", t);
    ASSERT_TRUE(file);
    auto queue = LogQueue::start(std::move(file.value()));
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        std::string line = format_line(t, spdlog::level::info, "Karvelt::web", std::to_string(i));
        expected += line;
        queue->try_push(t, std::move(line));
    }
    { LogGuard guard(std::move(queue)); }
    EXPECT_EQ(read_file(dir / "karvelt-web.2026-11-24.log"), expected);
}

// ---- panics ---------------------------------------------------------------------------------

TEST(PanicDescription, PlaceAndMessage) {
    std::exception_ptr failed_invariant;
    int line = 0;
    try {
        line = __LINE__ + 1;
        ensure(1 + 1 == 3, "arithmetic broke");
    } catch (...) {
        failed_invariant = std::current_exception();
    }
    ASSERT_TRUE(failed_invariant);
    const std::string d = panic_description(failed_invariant);
    EXPECT_THAT(d, testing::StartsWith("panicked at "));
    EXPECT_THAT(d, testing::HasSubstr("log_test.cpp:" + std::to_string(line) + ":"));
    EXPECT_THAT(d, testing::EndsWith(":\narithmetic broke"));

    EXPECT_EQ(panic_description(std::make_exception_ptr(std::out_of_range("index 7"))),
              "panicked at an unknown place:\nstd::out_of_range: index 7");
    EXPECT_EQ(panic_description(std::make_exception_ptr(42)),
              "panicked at an unknown place:\nan exception of type int");
}

TEST(RunGuarded, ReportsAPanicAndTellsTheCaller) {
    testing::internal::CaptureStderr();
    const bool failed = run_guarded("analyzer", [] { panic("lost the stream"); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(failed);
    EXPECT_THAT(err, testing::StartsWith("thread 'analyzer' panicked at "));
    EXPECT_THAT(err, testing::HasSubstr(":\nlost the stream\n"));

    int ran = 0;
    EXPECT_TRUE(run_guarded("meter", [&] { ++ran; }));
    EXPECT_EQ(ran, 1);
}

// ---- the file manager -----------------------------------------------------------------------

TEST(OpenLogsFolder, StartsTheProgramWithThePathAsItsOnlyArgumentNoShell) {
    ScratchDir dir;
    const fs::path script = dir / "fake-file-manager";
    const fs::path record = dir / "record";
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" " +
                           record.string() + "\n");
    fs::permissions(script, fs::perms::owner_all);
    // Shell syntax in the folder name must reach the program as plain text.
    const fs::path folder = dir / "logs; touch pwned $(touch pwned2)";
    fs::create_directory(folder);

    open_logs_folder_at(folder, script.string());

    const auto deadline = steady_clock::now() + seconds(20);
    while (!fs::exists(record) && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(record));
    EXPECT_EQ(read_file(record), "1\n" + folder.string() + "\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));
}

TEST(OpenLogsFolder, AFileManagerThatCannotStartIsLoggedAsAnError) {
    ScratchDir dir;
    // The line comes from a detached thread that may still be inside the logger when it is
    // seen, so the capture stays attached for the rest of this process.
    auto* capture = new test::LogCapture(kLogRootTarget);
    open_logs_folder_at(dir.path(), (dir / "no-such-file-manager").string());

    const auto deadline = steady_clock::now() + seconds(20);
    while (capture->texts().empty() && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(capture->texts(), std::vector<std::string>{
                                    "error failed to open logs folder: No such file or directory"});
}

}  // namespace
}  // namespace kv::log
