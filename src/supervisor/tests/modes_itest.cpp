// The program itself in each of its modes: which log it writes, how it ends, what it leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "supervisor/child.hpp"
#include "supervisor/testing/process_fixtures.hpp"

namespace kv::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// A scratch home for the program: its configuration (logs) and data (association) folders.
class Program : public ::testing::Test {
  protected:
    Spawned start(std::vector<std::string> args, Stream out = Stream::Null) {
        auto s = spawn_child({.program = KV_KARVELT,
                              .args = std::move(args),
                              .in = Stream::Null,
                              .out = out,
                              .err = Stream::Null});
        EXPECT_TRUE(s);
        return std::move(s).value();
    }
    std::vector<std::string> log_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e :
             fs::directory_iterator(home_ / ".config/velmora/karvelt/config/logs", ec)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    test::ScratchDir home_;
    test::ScopedEnv home_env_{"HOME", home_.path().string()};
    test::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
    test::ScopedEnv data_{"XDG_DATA_HOME", std::nullopt};
    test::ScopedEnv display_{"DISPLAY", std::nullopt};
    test::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

std::string log_name(const std::string& prefix) {
    char day[16];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
    return prefix + "." + day + ".log";
}

TEST_F(Program, VersionIsTheBuildsUtcDateAndTime) {
    Spawned p = start({"--version"}, Stream::Pipe);
    char buf[128] = {};
    const ssize_t n = ::read(p.stdout_pipe.get(), buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(
        std::regex_match(std::string(buf), std::regex(R"(karvelt 20\d\d\.\d\d\.\d\d-\d{4}\n)")))
        << buf;
    EXPECT_EQ(*p.process->wait(), ExitStatus::code(0));
}

TEST_F(Program, EachModeWritesItsOwnLog) {
    struct Case {
        std::vector<std::string> args;
        const char* prefix;
        // Runs until stopped; otherwise it ends by itself (the web remote under `--child` at the
        // end of its standard input).
        bool serves;
    };
    const Case cases[] = {
        {{"--engine"}, "karvelt-engine", true},
        {{"--web", "--child"}, "karvelt-web", false},
        {{"--web", "--engine"}, "karvelt-engine", true},
    };
    for (const Case& c : cases) {
        test::ScratchDir home;
        test::ScopedEnv h("HOME", home.path().string());
        const fs::path logs = home / ".config/velmora/karvelt/config/logs";
        auto files = [&] {
            std::error_code ec;
            std::vector<std::string> out;
            for (const auto& e : fs::directory_iterator(logs, ec))
                out.push_back(e.path().filename().string());
            return out;
        };
        Spawned p = start(c.args);
        if (c.serves) {
            // The stop signals are caught from the moment it listens.
            ASSERT_TRUE(eventually([&] {
                const auto f = files();
                return !f.empty() &&
                       test::get(logs / f.front()).find("engine listening") != std::string::npos;
            })) << c.prefix;
            ::kill(p.process->pid(), SIGTERM);
        }
        ASSERT_TRUE(p.process->wait_ended(10000ms)) << c.prefix;
        const auto status = p.process->wait();
        if (c.serves) {
            EXPECT_EQ(*status, ExitStatus::code(0)) << c.prefix;
        }
        EXPECT_EQ(files(), std::vector<std::string>{log_name(c.prefix)}) << c.prefix;
    }
}

TEST_F(Program, TheSupervisorIgnoresSigpipeAndEndsInOrderOnTerm) {
    Spawned p = start({"--supervise", "--engine"});
    ASSERT_TRUE(eventually([&] {
        return log_files() == std::vector<std::string>{log_name("karvelt-supervisor")} ||
               log_files().size() > 1;
    }));
    std::ifstream status("/proc/" + std::to_string(p.process->pid()) + "/status");
    std::string line, ignored;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
    }
    EXPECT_TRUE(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1))) << ignored;
    ::kill(p.process->pid(), SIGTERM);
    ASSERT_TRUE(p.process->wait_ended(20000ms));
    EXPECT_EQ(*p.process->wait(), ExitStatus::code(0));
    const std::string log =
        test::get(home_ / ".config/velmora/karvelt/config/logs" / log_name("karvelt-supervisor"));
    EXPECT_NE(log.find("no tray icon (no display): the supervisor alone"), std::string::npos)
        << log;
    EXPECT_NE(log.find("tray: the session ends"), std::string::npos) << log;
    EXPECT_NE(log.find("supervisor exits"), std::string::npos) << log;
}

// A supervisor started at once after the last one ended finds both ports free: the web remote
// child does not outlive its supervisor.
TEST_F(Program, OnTermTheSupervisorEndsItsWebChildBeforeItExits) {
    test::ScopedEnv audio("KARVELT_AUDIO", "fake");
    const fs::path log =
        home_ / ".config/velmora/karvelt/config/logs" / log_name("karvelt-supervisor");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        Spawned p = start({"--engine", "--supervise"});
        ASSERT_TRUE(
            eventually([] { return test::listening(27430) && test::listening(27431); }, 20s))
            << test::get(log);
        ::kill(p.process->pid(), SIGTERM);
        ASSERT_TRUE(p.process->wait_ended(20000ms));
        EXPECT_EQ(*p.process->wait(), ExitStatus::code(0));
        EXPECT_FALSE(test::listening(27430));
        EXPECT_FALSE(test::listening(27431));
    }
    EXPECT_EQ(test::get(log).find("the page's port is taken"), std::string::npos) << test::get(log);
}

// GTK and WebKit belong to the window alone: a headless process that mapped them would pay for
// them at every start and host WebKit's threads, which take signals meant for the supervisor.
TEST_F(Program, HeadlessModesMapNoWebView) {
    struct Case {
        std::vector<std::string> args;
        const char* ready;  // the log line after which the stop signals are caught
    };
    const Case cases[] = {{{"--engine"}, "engine listening"}, {{"--engine", "--supervise"}, ""}};
    for (const auto& c : cases) {
        const std::string& mode = c.args.back();
        test::ScratchDir home;
        test::ScopedEnv h("HOME", home.path().string());
        const fs::path logs = home / ".config/velmora/karvelt/config/logs";
        Spawned p = start(c.args);
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(logs, ec))
                if (test::get(e.path()).find(c.ready) != std::string::npos) return true;
            return false;
        })) << mode;
        const std::string mapped = test::get("/proc/" + std::to_string(p.process->pid()) + "/maps");
        EXPECT_NE(mapped.find("libstdc++"), std::string::npos) << mode;
        EXPECT_EQ(mapped.find("libwebkit2gtk"), std::string::npos) << mode;
        EXPECT_EQ(mapped.find("libjavascriptcoregtk"), std::string::npos) << mode;
        EXPECT_EQ(mapped.find("karvelt-window.so"), std::string::npos) << mode;
        ::kill(p.process->pid(), SIGTERM);
        ASSERT_TRUE(p.process->wait_ended(20000ms)) << mode;
        EXPECT_EQ(*p.process->wait(), ExitStatus::code(0)) << mode;
    }
}

TEST_F(Program, TheWindowModeWritesItsLogAndTheFileAssociation) {
    Spawned p = start({"/somewhere/Show.kvproject"});
    ASSERT_TRUE(p.process->wait_ended(30000ms));
    (void)p.process->wait();
    EXPECT_EQ(log_files(), std::vector<std::string>{log_name("karvelt-ui")});
    const fs::path entry = home_ / ".local/share/applications/karvelt.desktop";
    EXPECT_NE(test::get(entry).find("Exec=\"" + fs::canonical(KV_KARVELT).string() + "\" %f"),
              std::string::npos)
        << test::get(entry);
    EXPECT_TRUE(fs::exists(home_ / ".local/share/mime/packages/karvelt.xml"));
}

}  // namespace
}  // namespace kv::supervisor
