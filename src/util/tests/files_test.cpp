#include "util/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/testing/scratch.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

// Names of the files created in one folder, as the kernel saw them.
class CreatedNames {
  public:
    explicit CreatedNames(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) {
            throw std::runtime_error("inotify unavailable");
        }
    }
    ~CreatedNames() { ::close(fd_); }
    std::vector<std::string> take() {
        std::vector<std::string> names;
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->mask & IN_Q_OVERFLOW) throw std::runtime_error("inotify overflow");
                if (ev->len > 0) names.emplace_back(ev->name);
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return names;
    }

  private:
    int fd_;
};

std::vector<std::string> leftover_temporaries(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().ends_with(".tmp")) found.push_back(e.path().string());
    }
    return found;
}

// ---- config_dir -----------------------------------------------------------------------------

TEST(ConfigDir, FollowsXdgConfigHomeElseHomeAndCreatesTheFolders) {
    ScratchDir xdg;
    ScratchDir home;
    struct Case {
        const char* name;
        std::optional<std::string> xdg_value;
        fs::path expected_base;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME set", xdg.path().string(), xdg.path()},
        {"XDG_CONFIG_HOME unset", std::nullopt, home / ".config"},
        {"XDG_CONFIG_HOME empty", std::string(), home / ".config"},
        {"XDG_CONFIG_HOME relative is ignored", std::string("relative/cfg"), home / ".config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv x("XDG_CONFIG_HOME", c.xdg_value);
        ScopedEnv h("HOME", home.path().string());
        const fs::path expected = c.expected_base / "velmora" / "karvelt" / "config";
        fs::remove_all(c.expected_base / "velmora");

        auto dir = config_dir("karvelt");
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(*dir, expected);
        EXPECT_TRUE(fs::is_directory(expected));
        // A second call finds the folder there and gives the same path.
        EXPECT_EQ(config_dir("karvelt"), expected);
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
}

TEST(ConfigDir, MakesTheFolderAgainAfterItWasDeleted) {
    ScratchDir xdg;
    ScopedEnv x("XDG_CONFIG_HOME", xdg.path().string());
    auto first = config_dir("karvelt");
    ASSERT_TRUE(first);
    fs::remove_all(xdg / "velmora");
    auto second = config_dir("karvelt");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_TRUE(fs::is_directory(*second));
}

TEST(ConfigDir, GivesNothingWhenTheFolderCannotBeMade) {
    ScratchDir scratch;
    write_file(scratch / "plain-file", "x");
    ScopedEnv x("XDG_CONFIG_HOME", (scratch / "plain-file" / "below").string());
    EXPECT_FALSE(config_dir("karvelt").has_value());
}

TEST(ConfigDir, RefusesAnApplicationWordThatIsNotOneFolderName) {
    ScratchDir xdg;
    ScopedEnv x("XDG_CONFIG_HOME", xdg.path().string());
    for (const std::string& word :
         std::vector<std::string>{"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)}) {
        SCOPED_TRACE(word);
        EXPECT_FALSE(config_dir(word).has_value());
    }
    EXPECT_FALSE(fs::exists(xdg / "escape"));
    EXPECT_FALSE(fs::exists(xdg / "velmora" / "a"));
}

// ---- write_atomic ---------------------------------------------------------------------------

TEST(WriteAtomic, TargetHoldsExactlyTheGivenBytes) {
    ScratchDir dir;
    const fs::path target = dir / "engine.ron";
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string bytes;
    };
    const Case cases[] = {
        {"new file", std::nullopt, "(host:\"pulse\")"},
        {"shorter text replaces longer", std::string(5000, 'x'), "short"},
        {"binary bytes with NUL", std::string("old"), std::string("\0\x1f\x8b\xff\n", 5)},
        {"zero bytes empty the file", std::string("old contents"), ""},
        {"zero bytes create an empty file", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(target);
        if (c.before) write_file(target, *c.before);
        auto written = write_atomic(target, c.bytes);
        ASSERT_TRUE(written) << written.error();
        EXPECT_TRUE(fs::is_regular_file(target));
        EXPECT_EQ(read_file(target), c.bytes);
        EXPECT_EQ(leftover_temporaries(dir.path()), std::vector<std::string>{});
    }
}

TEST(WriteAtomic, TemporaryNameIsTargetPidAndNextCounterValue) {
    ScratchDir dir;
    CreatedNames created(dir.path());
    ASSERT_TRUE(write_atomic(dir / "engine.ron", "a"));
    ASSERT_TRUE(write_atomic(dir / "settings.ron", "b"));
    const std::vector<std::string> names = created.take();

    const std::regex form(R"((engine|settings)\.ron\.(\d+)\.(\d+)\.tmp)");
    std::vector<std::pair<std::string, unsigned long>> temps;
    for (const std::string& n : names) {
        std::smatch m;
        if (!std::regex_match(n, m, form)) continue;
        EXPECT_EQ(std::stol(m[2]), static_cast<long>(getpid())) << n;
        temps.emplace_back(m[1], std::stoul(m[3]));
    }
    ASSERT_EQ(temps.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_EQ(temps[0].first, "engine");
    EXPECT_EQ(temps[1].first, "settings");
    // One counter for the process, whichever file is written.
    EXPECT_EQ(temps[1].second, temps[0].second + 1);
}

TEST(WriteAtomic, MissingFolderFailsAndLeavesNothingBehind) {
    ScratchDir dir;
    auto written = write_atomic(dir / "projects" / "Show.kvproject", "data");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::strerror(ENOENT));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WriteAtomic, FailedRenameRemovesTheTemporaryAndLeavesTheTargetAlone) {
    ScratchDir dir;
    // A folder in the target's place cannot be replaced by a file.
    const fs::path target = dir / "engine.ron";
    fs::create_directory(target);
    write_file(target / "inside", "kept");

    auto written = write_atomic(target, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::strerror(EISDIR));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_file(target / "inside"), "kept");
    EXPECT_EQ(leftover_temporaries(dir.path()), std::vector<std::string>{});
}

// Lowers this process's file-size limit so that a write fails half way, like a full disk.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered{bytes, old_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, previous_);
    }

  private:
    rlimit old_{};
    sighandler_t previous_;
};

TEST(WriteAtomic, FailedWriteKeepsTheOldFileWholeAndRemovesTheTemporary) {
    ScratchDir dir;
    const fs::path target = dir / "autosave.kvproject";
    const std::string old_bytes(3000, 'o');
    write_file(target, old_bytes);

    Status<> written = ok();
    {
        FileSizeLimit limit(1024);
        written = write_atomic(target, std::string(8192, 'n'));
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::strerror(EFBIG));
    EXPECT_EQ(read_file(target), old_bytes);
    EXPECT_EQ(leftover_temporaries(dir.path()), std::vector<std::string>{});
}

TEST(WriteAtomic, ConcurrentWritersNeverShareATemporaryName) {
    ScratchDir dir;
    CreatedNames created(dir.path());
    constexpr int kThreads = 8;
    constexpr int kWrites = 40;
    const fs::path shared = dir / "shared.ron";
    // Each thread writes a payload of its own letter, long enough to span several writes.
    auto payload = [](int t) { return std::string(64 * 1024, static_cast<char>('a' + t)); };

    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string bytes = payload(t);
            const fs::path own = dir / ("own-" + std::to_string(t) + ".ron");
            for (int i = 0; i < kWrites; ++i) {
                auto r = write_atomic(i % 2 == 0 ? shared : own, bytes);
                if (!r) failures[t].push_back(r.error());
            }
        });
    }
    for (auto& th : threads)
        th.join();

    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], std::vector<std::string>{}) << "thread " << t;
    }
    std::set<std::string> temps;
    for (const std::string& n : created.take()) {
        if (n.ends_with(".tmp")) {
            EXPECT_TRUE(temps.insert(n).second) << "temporary name used twice: " << n;
        }
    }
    EXPECT_EQ(temps.size(), static_cast<std::size_t>(kThreads * kWrites));
    // The later rename wins, whole: the shared file is exactly one thread's payload.
    const std::string final_bytes = read_file(shared);
    ASSERT_FALSE(final_bytes.empty());
    EXPECT_EQ(final_bytes, payload(final_bytes[0] - 'a'));
    EXPECT_EQ(leftover_temporaries(dir.path()), std::vector<std::string>{});
}

// ---- read_regular_file ----------------------------------------------------------------------

TEST(ReadRegularFile, ReadsARegularFileUpToTheCapAndRefusesEverythingElse) {
    ScratchDir dir;
    constexpr std::size_t kCap = 100;
    write_file(dir / "empty", "");
    write_file(dir / "at cap", std::string(kCap, 'a'));
    write_file(dir / "over cap", std::string(kCap + 1, 'a'));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink(dir / "at cap", dir / "link to file");
    fs::create_directory(dir / "folder");

    using Kind = ReadFailure::Kind;
    struct Case {
        const char* what;
        fs::path path;
        std::optional<std::size_t> size;  // read, with this many bytes
        Kind kind = Kind::System;
        std::string message = {};
    };
    const std::string larger = "larger than 100 bytes";
    const Case cases[] = {
        {"empty file", dir / "empty", 0},
        {"exactly the cap", dir / "at cap", kCap},
        {"a link to a file", dir / "link to file", kCap},
        {"one byte over", dir / "over cap", std::nullopt, Kind::TooLarge, larger},
        // Neither blocks: the FIFO has no writer, /dev/zero never ends.
        {"a FIFO", dir / "fifo", std::nullopt, Kind::NotRegular, "not a regular file"},
        {"a link to a device", dir / "zero", std::nullopt, Kind::NotRegular, "not a regular file"},
        {"a folder", dir / "folder", std::nullopt, Kind::System, "Is a directory"},
        {"missing", dir / "missing", std::nullopt, Kind::System, "No such file or directory"},
        // Size 0 to fstat, yet longer than the cap.
        {"a /proc file", "/proc/self/maps", std::nullopt, Kind::TooLarge, larger},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_regular_file(c.path, kCap);
        if (c.size) {
            ASSERT_TRUE(read.ok()) << read.error().message;
            EXPECT_EQ(read->size(), *c.size);
            continue;
        }
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().kind, c.kind);
        EXPECT_EQ(read.error().message, c.message);
    }
    EXPECT_EQ(read_regular_file(dir / "missing", kCap).error().error, ENOENT);
    // A /proc file within the cap is read whole, though its size says 0.
    auto small = read_regular_file("/proc/self/stat", 64 * 1024);
    ASSERT_TRUE(small.ok()) << small.error().message;
    EXPECT_TRUE(small->starts_with(std::to_string(::getpid()) + " ("));
}

// ---- stale temporaries ----------------------------------------------------------------------

TEST(StaleTemporaries, TheWritersProcessIdIsReadFromTheTemporaryNameOnly) {
    struct Case {
        const char* name;
        std::optional<pid_t> writer;
    };
    const Case cases[] = {
        {"engine.ron.1234.0.tmp", 1234},
        {"Show.kvproject.77.15.tmp", 77},
        {"a.b.c.9.1.tmp", 9},
        {".kvproject.5.0.tmp", 5},
        {"x.5.0.tmp", 5},
        {".5.0.tmp", std::nullopt},  // no name before the process id
        {"5.0.tmp", std::nullopt},
        {"engine.ron.tmp", std::nullopt},
        {"engine.ron.5.tmp", std::nullopt},
        {"engine.ron.x.0.tmp", std::nullopt},
        {"engine.ron.5.x.tmp", std::nullopt},
        {"engine.ron.0.0.tmp", std::nullopt},
        {"engine.ron.-5.0.tmp", std::nullopt},
        {"engine.ron.+5.0.tmp", std::nullopt},
        {"engine.ron.5.0.tmp.bak", std::nullopt},
        {"engine.ron.99999999999999999999.0.tmp", std::nullopt},
        {"engine.ron", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(temporary_writer(c.name), c.writer) << c.name;
}

TEST(StaleTemporaries, RemovesOnlyTemporariesOfGoneProcesses) {
    ScratchDir dir;
    // Above the kernel's largest possible pid, so no process has it.
    const std::string gone = "4194305";
    const std::string alive = "1";
    const std::string own = std::to_string(::getpid());
    const std::vector<std::string> stale = {
        "Show.kvproject." + gone + ".0.tmp", "autosave.kvproject." + gone + ".17.tmp",
        "a.b.kvproject." + gone + ".3.tmp",  "settings.ron." + gone + ".0.tmp",
        "engine.ron.bad." + gone + ".2.tmp", "mic 2.txt." + gone + ".0.tmp",
        ".kvproject." + gone + ".0.tmp",
    };
    const std::vector<std::string> kept = {
        "Show.kvproject." + alive + ".0.tmp",  // its writer may still be at work
        "Show.kvproject." + own + ".0.tmp",
        "Show.kvproject",
        "notes.tmp",
        "Show.kvproject.tmp",
        "Show.kvproject." + gone + ".tmp",
        "Show.kvproject.x." + gone + ".tmp",
        "Show.kvproject." + gone + ".x.tmp",
        "Show.kvproject.0.0.tmp",
        "Show.kvproject.-5.0.tmp",
        "Show.kvproject." + gone + ".0.tmp.bak",
    };
    for (const auto& name : stale)
        write_file(dir / name, "x");
    for (const auto& name : kept)
        write_file(dir / name, "x");
    // Only regular files go: not a folder, not a link (nor what it points to), nor a FIFO.
    fs::create_directory(dir / ("Folder.kvproject." + gone + ".1.tmp"));
    write_file(dir / "target", "x");
    fs::create_symlink(dir / "target", dir / ("link.ron." + gone + ".0.tmp"));
    ASSERT_EQ(::mkfifo((dir / ("fifo.ron." + gone + ".0.tmp")).c_str(), 0600), 0);
    fs::create_directory(dir / "Recovered");
    write_file(dir / "Recovered" / ("Old.kvproject." + gone + ".0.tmp"), "x");

    auto removed = remove_stale_temporaries(dir.path());
    std::set<std::string> removed_names;
    for (const auto& p : removed)
        removed_names.insert(p.filename().string());
    EXPECT_EQ(removed_names, std::set<std::string>(stale.begin(), stale.end()));
    for (const auto& name : stale)
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir / ("Folder.kvproject." + gone + ".1.tmp")));
    EXPECT_TRUE(fs::is_symlink(dir / ("link.ron." + gone + ".0.tmp")));
    EXPECT_TRUE(fs::exists(dir / "target"));
    EXPECT_TRUE(fs::exists(dir / ("fifo.ron." + gone + ".0.tmp")));
    EXPECT_TRUE(fs::exists(dir / "Recovered" / ("Old.kvproject." + gone + ".0.tmp")));

    EXPECT_TRUE(remove_stale_temporaries(dir / "no such folder").empty());
}

}  // namespace
}  // namespace kv
