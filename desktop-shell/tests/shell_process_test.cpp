// How the shell's process ends: with code 0 when its last window closes and on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop-shell/gl_renderer.hpp"
#include "util/testing/scratch.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

class Demo {
  public:
    // The shell demo with its data folder and `mode`.
    explicit Demo(const std::string& mode) {
        std::vector<std::string> args = {data_.path().string()};
        if (!mode.empty()) args.push_back(mode);
        start(KV_SHELL_DEMO, args);
    }
    Demo(const std::string& program, const std::vector<std::string>& args) { start(program, args); }
    void start(const std::string& program, const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Demo() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    bool started() const { return pid_ > 0; }

    // Waits for a line on the program's standard output.
    std::string line(std::chrono::milliseconds limit) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char c;
            if (::read(out_, &c, 1) != 1) break;
            if (c == '\n') return text;
            text += c;
        }
        return text;
    }

    // The exit status, once the program has ended within the limit; -1 otherwise.
    int wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    pid_t pid() const { return pid_; }

  private:
    kv::test::ScratchDir data_;
    pid_t pid_ = 0;
    int out_ = -1;
    bool reaped_ = false;
};

TEST(ShellProcessTest, ClosingTheLastWindowEndsTheProcessWithCodeZero) {
    Demo demo("close");
    ASSERT_TRUE(demo.started());
    EXPECT_EQ(demo.line(60s), "ready");
    const int status = demo.wait(60s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The process id a log line gives after `what` ("engine starting, pid 614"); 0 without one.
pid_t logged_pid(const std::string& log, const std::string& what) {
    const auto at = log.find(what);
    if (at == std::string::npos) return 0;
    return static_cast<pid_t>(std::atoi(log.c_str() + at + what.size()));
}

// Ends a process that is not our child: SIGTERM, then SIGKILL after the limit.
void end_process(pid_t pid, std::chrono::milliseconds limit) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ::kill(pid, SIGKILL);
}

// The program's window mode loads its module, shows its window once the page is styled (or at
// the limit) and ends in order on SIGTERM. Its home is new, as at a user's first start: the web
// view is still made with the GL renderer's answer, which is kept for the next start. The engine it
// started outlives it by design; the test ends that engine and its supervisor itself.
TEST(ShellProcessTest, TheProgramsWindowModeShowsItsWindowAndEndsOnTerm) {
    kv::test::ScratchDir home;
    kv::test::ScopedEnv h("HOME", home.path().string());
    kv::test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    kv::test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    Demo window(KV_KARVELT, {});
    ASSERT_TRUE(window.started());
    const auto logs = home.path() / ".config/velmora/karvelt/config/logs";
    auto log_text = [&] {
        std::error_code ec;
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(logs, ec))
            all += kv::test::get(e.path());
        return all;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (log_text().find("the window is shown") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(log_text().find("the window is shown"), std::string::npos) << log_text();
    const std::string maps = kv::test::get("/proc/" + std::to_string(window.pid()) + "/maps");
    EXPECT_NE(maps.find("karvelt-window.so"), std::string::npos);
    EXPECT_NE(maps.find("libwebkit2gtk"), std::string::npos);
    const auto renderer = kv::shell::gl_renderer();
    const bool on_cpu = renderer && kv::shell::software_renderer(*renderer);
    EXPECT_EQ(log_text().find("the web view paints on the CPU") != std::string::npos, on_cpu)
        << (renderer ? *renderer : "no GL renderer") << "\n"
        << log_text();
    EXPECT_TRUE(std::filesystem::exists(logs.parent_path() / "gl-renderer"));
    ::kill(window.pid(), SIGTERM);
    const int status = window.wait(60s);
    const std::string log = log_text();
    end_process(logged_pid(log, "supervisor started, pid "), 10s);
    end_process(logged_pid(log, "engine starting, pid "), 10s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ShellProcessTest, SessionSignalsEndTheProcessWithCodeZero) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        Demo demo("");
        ASSERT_TRUE(demo.started());
        ASSERT_EQ(demo.line(60s), "ready");
        ::kill(demo.pid(), signal);
        const int status = demo.wait(60s);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << signal << ": " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << signal;
    }
}

}  // namespace
