// Each case starts the probe program afresh: logging, the terminate handler and the write counter
// are set up once per process.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "util/testing/scratch.hpp"

extern char** environ;

namespace kv::log {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchDir;
using testing::HasSubstr;
using testing::Not;

struct ProbeRun {
    pid_t pid = 0;
    int status = 0;
    std::string out;
    std::string err;
    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killed_by(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs the probe with `argv` (argv[0] included) and the environment changed as given.
ProbeRun run_probe(const std::vector<std::string>& argv, const EnvChanges& env,
                   const fs::path& scratch) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) {
        if (value) env_text.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);

    const fs::path out = scratch / "probe.out";
    const fs::path err = scratch / "probe.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ProbeRun run;
    const int rc =
        posix_spawn(&run.pid, KV_PROCESS_PROBE, &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the probe");
    // A probe that hangs is ended, so that the case fails instead of the whole run waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(run.pid, &run.status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(run.pid, SIGKILL);
            while (waitpid(run.pid, &run.status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
}

ProbeRun run_log_probe(const std::string& prefix, const std::string& scenario,
                       const EnvChanges& env, const fs::path& scratch) {
    return run_probe({KV_PROCESS_PROBE, "log", prefix, scenario}, env, scratch);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The file the probe wrote today, whichever side of midnight it ran on.
struct LogFolder {
    ScratchDir home;
    fs::path logs = home / "velmora" / "karvelt" / "config" / "logs";
    EnvChanges env{{"XDG_CONFIG_HOME", home.path().string()}, {"NO_COLOR", std::nullopt}};

    std::string read_today(const std::string& prefix,
                           std::chrono::system_clock::time_point before) {
        for (auto t : {before, std::chrono::system_clock::now()}) {
            const fs::path p = logs / log_file_name(prefix, t);
            if (fs::exists(p)) return read_file(p);
        }
        ADD_FAILURE() << "no " << prefix << " log file in " << logs;
        return {};
    }
};

const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

TEST(LoggingProcess, EngineWritesItsDailyFileInTheLineFormat) {
    LogFolder folder;
    const auto before = std::chrono::system_clock::now();
    for (int run = 0; run < 2; ++run) {
        ProbeRun r = run_log_probe("karvelt-engine", "lines", folder.env, folder.home.path());
        ASSERT_TRUE(r.exited_with(0)) << r.err;
        EXPECT_EQ(r.out, "guard\n");
        EXPECT_EQ(r.err, "");  // the file is the one output
    }
    const std::string text = folder.read_today("karvelt-engine", before);
    const std::vector<std::string> expected_lines = {
        " INFO Karvelt::engine::owner: engine started port=27430",
        " WARN Karvelt::engine::server: bad line from peer: peer\\nsent \\u{1b}[2J",
        " INFO Karvelt: from the default logger",
        "ERROR Karvelt: last",
    };
    const std::vector<std::string> lines = lines_of(text);
    // Two processes of the same mode append to the same file.
    ASSERT_EQ(lines.size(), 2 * expected_lines.size()) << text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(std::regex_search(lines[i], std::regex("^" + kTime + " ")));
        EXPECT_EQ(lines[i].substr(28), expected_lines[i % expected_lines.size()]);
    }
    EXPECT_THAT(text, Not(HasSubstr("hidden")));
    EXPECT_THAT(text, Not(HasSubstr("\x1b")));
}

TEST(LoggingProcess, EachModeWritesUnderItsOwnPrefix) {
    LogFolder folder;
    const auto before = std::chrono::system_clock::now();
    for (const char* prefix :
         {"karvelt-ui", "karvelt-engine", "karvelt-supervisor", "karvelt-web"}) {
        SCOPED_TRACE(prefix);
        ProbeRun r = run_log_probe(prefix, "lines", folder.env, folder.home.path());
        ASSERT_TRUE(r.exited_with(0)) << r.err;
        EXPECT_EQ(lines_of(folder.read_today(prefix, before)).size(), 4u);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.logs), fs::directory_iterator()), 4);
}

TEST(LoggingProcess, WithoutAConfigFolderLogsGoToStandardErrorWithAWarningFirst) {
    ScratchDir scratch;
    test::write_file(scratch / "plain-file", "");
    const std::string unusable = (scratch / "plain-file" / "cfg").string();
    struct Case {
        const char* name;
        std::optional<std::string> no_color;
        bool coloured;
    };
    const Case cases[] = {
        {"NO_COLOR unset", std::nullopt, true},
        {"NO_COLOR empty", std::string(), true},
        {"NO_COLOR=1", std::string("1"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeRun r = run_log_probe("karvelt-engine", "lines",
                                   {{"XDG_CONFIG_HOME", unusable}, {"NO_COLOR", c.no_color}},
                                   scratch.path());
        ASSERT_TRUE(r.exited_with(0)) << r.err;
        EXPECT_EQ(r.out, "no guard\n");
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 5u) << r.err;
        const std::string warn = c.coloured ? "\x1b[33m\x1b[1mWARN\x1b[m" : "WARN";
        EXPECT_TRUE(std::regex_search(lines[0], std::regex("^" + kTime + " ")));
        EXPECT_EQ(lines[0].substr(28),
                  " " + warn + " Karvelt: no log directory, logging to stderr only");
        EXPECT_EQ(r.err.find('\x1b') != std::string::npos, c.coloured);
        EXPECT_THAT(r.err, Not(HasSubstr("hidden")));
    }
    EXPECT_FALSE(fs::exists(scratch / "plain-file" / "cfg"));
}

// Something other than a regular file at the day's log path: the process neither waits on it nor
// writes to it, and says why on standard error in the one warning line.
TEST(LoggingProcess, ALogPathThatIsNoRegularFileLogsToStandardErrorSayingWhy) {
    struct Case {
        const char* what;
        void (*plant)(const fs::path&);
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogFolder folder;
        fs::create_directories(folder.logs);
        // Today's file and tomorrow's, so that a run across midnight meets one of them.
        const auto now = std::chrono::system_clock::now();
        for (auto t : {now, now + std::chrono::hours(24)})
            c.plant(folder.logs / log_file_name("karvelt-engine", t));
        ProbeRun r = run_log_probe("karvelt-engine", "lines", folder.env, folder.home.path());
        ASSERT_TRUE(r.exited_with(0)) << r.status << r.err;
        EXPECT_EQ(r.out, "no guard\n");
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 5u) << r.err;
        auto warning = [&](auto t) {
            return testing::EndsWith(" Karvelt: no log directory, logging to stderr only path=" +
                                     (folder.logs / log_file_name("karvelt-engine", t)).string() +
                                     " error=not a regular file");
        };
        EXPECT_THAT(lines[0], testing::AnyOf(warning(now), warning(now + std::chrono::hours(24))));
        EXPECT_THAT(lines[4], testing::EndsWith("Karvelt: last"));
    }
}

TEST(LoggingProcess, PanicsAreLoggedAsErrorsBeforeThePreviousHandlerRuns) {
    struct Case {
        const char* scenario;
        std::string description;  // regular expression of the logged text after "ERROR Karvelt: "
        bool aborts;
    };
    const Case cases[] = {
        {"panic", R"(panicked at \S*process_probe\.cpp:\d+:\d+:\nengine thread failed\n)", true},
        {"uncaught-in-thread",
         R"(panicked at an unknown place:\nstd::runtime_error: stream lost\n)", true},
        {"guarded-thread", R"(panicked at an unknown place:\nstd::runtime_error: stream lost\n)",
         false},
        {"twice", R"(panicked at \S*log\.cpp:\d+:\d+:\nfailed to set global default subscriber\n)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        LogFolder folder;
        const auto before = std::chrono::system_clock::now();
        ProbeRun r = run_log_probe("karvelt-engine", c.scenario, folder.env, folder.home.path());
        const std::string text = folder.read_today("karvelt-engine", before);
        EXPECT_TRUE(std::regex_search(text, std::regex(kTime + " ERROR Karvelt: " + c.description)))
            << text;
        if (c.aborts) {
            EXPECT_TRUE(r.killed_by(SIGABRT)) << r.status;
            // The handler that was there before still reports and ends the process.
            EXPECT_THAT(r.err, HasSubstr("terminate called after throwing"));
        } else {
            ASSERT_TRUE(r.exited_with(0)) << r.err;
            EXPECT_THAT(r.out, HasSubstr("returned=0"));
            EXPECT_THAT(r.err, HasSubstr("thread 'engine' panicked at an unknown place:\n"));
            EXPECT_THAT(text, testing::EndsWith("Karvelt: after\n"));
        }
    }
}

TEST(LoggingProcess, FlushLogGuardFlushesOnceAndLaterLinesAreNotWritten) {
    LogFolder folder;
    const auto before = std::chrono::system_clock::now();
    ProbeRun r = run_log_probe("karvelt-supervisor", "flush-twice", folder.env, folder.home.path());
    ASSERT_TRUE(r.exited_with(0)) << r.err;
    EXPECT_EQ(r.out, "guard\ndone\n");
    const std::string text = folder.read_today("karvelt-supervisor", before);
    EXPECT_THAT(text, HasSubstr(" INFO Karvelt: parked\n"));
    EXPECT_THAT(text, Not(HasSubstr("after flush")));
}

TEST(WriteAtomicProcess, FirstWriteOfAProcessUsesCounterZero) {
    ScratchDir dir;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, dir.path().c_str(), IN_CREATE), 0);
    const fs::path target = dir / "engine.ron";
    ProbeRun r = run_probe({KV_PROCESS_PROBE, "write-atomic", target.string()}, {}, dir.path());
    ASSERT_TRUE(r.exited_with(0)) << r.err;

    std::vector<std::string> temps;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            std::string name = ev->len ? ev->name : "";
            if (name.ends_with(".tmp")) temps.push_back(name);
            p += sizeof(inotify_event) + ev->len;
        }
    }
    close(fd);
    const std::string pid = std::to_string(r.pid);
    EXPECT_EQ(temps, (std::vector<std::string>{"engine.ron." + pid + ".0.tmp",
                                               "engine.ron." + pid + ".1.tmp"}));
    EXPECT_EQ(read_file(target), "second");
}

TEST(HasArgProcess, ReadsTheProcessCommandLine) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        const char* expected;
    };
    const Case cases[] = {
        {"engine and web",
         {"karvelt", "has-arg", "--web", "--engine"},
         "--engine=1\n--supervise=0\n--web=1\n--child=0\n"},
        {"program path named like a flag",
         {"--engine", "has-arg", "--child"},
         "--engine=0\n--supervise=0\n--web=0\n--child=1\n"},
        {"near misses",
         {"karvelt", "has-arg", "--Engine", "-web", "--supervise=1", "", "\xff"},
         "--engine=0\n--supervise=0\n--web=0\n--child=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeRun r = run_probe(c.argv, {}, dir.path());
        ASSERT_TRUE(r.exited_with(0)) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
}

}  // namespace
}  // namespace kv::log
