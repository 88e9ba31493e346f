#pragma once
// The real `karvelt --engine` process for tests that run it on the engine's fixed port, in a
// network namespace of their own (tools/in-netns.sh).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/server.hpp"
#include "engine/testing/engine_harness.hpp"

extern char** environ;

namespace kv::engine::test {

using namespace std::chrono_literals;

// Which sound the engine finds: none at all, or the sound server this test process was
// pointed at.
enum class Sound { None, Inherited };

// The engine as the supervisor starts it: standard output piped, watched through a pidfd.
class EngineProcess {
  public:
    explicit EngineProcess(const std::filesystem::path& xdg,
                           std::optional<rlim_t> open_files = std::nullopt,
                           std::optional<rlim_t> address_space = std::nullopt,
                           Sound sound = Sound::None) {
        std::vector<std::string> env_text;
        const bool silent = sound == Sound::None;
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0 &&
                !(silent && std::strncmp(*e, "PULSE_SERVER=", 13) == 0) &&
                !(silent && std::strncmp(*e, "ALSA_CONFIG_PATH=", 17) == 0)) {
                env_text.emplace_back(*e);
            }
        }
        env_text.push_back("XDG_CONFIG_HOME=" + xdg.string());
        if (silent) {
            // A machine without sound: no sound server to reach and no ALSA devices, so that
            // the device-list thread finds nothing whatever the host has.
            env_text.push_back("PULSE_SERVER=unix:" + (xdg / "no-sound-server").string());
            env_text.push_back("ALSA_CONFIG_PATH=/dev/null");
        }
        std::vector<char*> env;
        for (auto& e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        std::string exe = KV_KARVELT_EXE;
        std::string flag = "--engine";
        char* argv[] = {exe.data(), flag.data(), nullptr};
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec.
            ::dup2(out[1], STDOUT_FILENO);
            // As the supervisor starts it: nothing of the parent's beyond the standard streams.
            ::syscall(SYS_close_range, 3U, ~0U, 0U);
            if (open_files) {
                const rlimit limit{*open_files, *open_files};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            if (address_space) {
                const rlimit limit{*address_space, *address_space};
                ::setrlimit(RLIMIT_AS, &limit);
            }
            ::execve(argv[0], argv, env.data());
            ::_exit(127);
        }
        ::close(out[1]);
        stdout_ = out[0];
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pid_ < 0 || pidfd_ < 0) throw std::runtime_error("spawn failed");
    }

    ~EngineProcess() {
        if (!exit_code_ && !signalled_) {
            ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(pidfd_);
        ::close(stdout_);
    }

    pid_t pid() const { return pid_; }

    void signal(int sig) { ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0); }

    // The exit code once the process ended within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 15s) {
        if (exit_code_) return exit_code_;
        pollfd p{pidfd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        if (WIFEXITED(status)) {
            exit_code_ = WEXITSTATUS(status);
        } else {
            signalled_ = true;
            exit_code_ = 128 + WTERMSIG(status);
        }
        return exit_code_;
    }

    // What the engine wrote on standard output so far.
    std::string output() {
        std::string text;
        char buf[256];
        for (;;) {
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, 0) != 1) break;
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdout_ = -1;
    std::optional<int> exit_code_;
    bool signalled_ = false;
};

// A client once the engine listens; nothing when it does not within the limit.
inline std::unique_ptr<TestClient> connect_when_listening(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            return std::make_unique<TestClient>(kEnginePort);
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(10ms);
        }
    }
    return nullptr;
}

// The device lists come from their own thread soon after start, with the input picked from
// them: read until the engine has been quiet a while, so that a script sees only its own.
inline void settle(TestClient& client) {
    while (client.next_delta(300ms)) {
    }
}

// The first delta holding a T within the limit, others (a run's, the delay it follows) skipped.
template <class T>
std::optional<T> first_of(TestClient& client, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto d = client.next_delta(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now()));
        if (!d) break;
        if (auto* t = std::get_if<T>(&d->delta)) return *t;
    }
    return std::nullopt;
}

// Reads until a transfer frame with points; false when none came within the limit.
inline bool measures(TestClient& client, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // A busy machine can leave the engine quiet for a while between a run's start and its first
    // frame: only the whole limit counts.
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
        auto m = client.read(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
        if (!m) return false;
        if (auto* f = std::get_if<proto::Frames>(&*m); f && f->transfer) {
            if (!f->transfer->running) return false;
            if (!f->transfer->points.empty()) return true;
        }
    }
    return false;
}

}  // namespace kv::engine::test
