#pragma once
// Fixtures for tests that run the supervisor with real child processes: the fake child's record
// folder, a Sleeper driven by a manual clock, waiting for a condition, and this process's
// children as /proc lists them.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/pause.hpp"
#include "util/clock.hpp"
#include "util/testing/scratch.hpp"

namespace kv::supervisor::test {

using kv::test::get;
using kv::test::put;
using kv::test::ScopedEnv;
using kv::test::ScratchDir;

// Polls `holds` every few milliseconds for up to `limit` of real time.
inline bool eventually(const std::function<bool()>& holds,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return true;
}

// True once something accepts connections on 127.0.0.1:`port`.
inline bool listening(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return up;
}

// The fake child's folder: where it records its starts and the engine commands it received.
class FakeRecords {
  public:
    FakeRecords() : env_("KARVELT_FAKE_DIR", dir_.path().string()) {}
    const std::filesystem::path& path() const { return dir_.path(); }

    // Process ids of the starts of one role ("engine", "web", "window", "supervisor"), in order.
    std::vector<pid_t> starts(const std::string& role) const {
        std::vector<pid_t> out;
        for (const std::string& line : lines("starts")) {
            std::istringstream in(line);
            std::string r;
            pid_t pid = 0;
            if (in >> r >> pid && r == role) out.push_back(pid);
        }
        return out;
    }
    // Command lines the fake engines received ("Shutdown", "Stop", …).
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const std::string& line : lines("commands")) {
            const auto space = line.find(' ');
            if (space != std::string::npos) out.push_back(line.substr(space + 1));
        }
        return out;
    }

  private:
    std::vector<std::string> lines(const char* name) const {
        std::ifstream in(dir_.path() / name);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    ScratchDir dir_;
    ScopedEnv env_;
};

// Pauses that last until a test moves the manual clock past their end.
class ManualSleeper final : public Sleeper {
  public:
    explicit ManualSleeper(ManualClock& clock) : clock_(clock) {}

    void sleep_for(std::chrono::nanoseconds duration, std::stop_token stop = {}) override {
        const Clock::Mono until = clock_.now() + duration;
        {
            std::lock_guard lock(mu_);
            asked_.push_back(duration);
            ++sleeping_;
        }
        cv_.notify_all();
        while (clock_.now() < until && !stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        {
            std::lock_guard lock(mu_);
            --sleeping_;
        }
        cv_.notify_all();
    }

    // Every pause asked so far, in order.
    std::vector<std::chrono::nanoseconds> asked() const {
        std::lock_guard lock(mu_);
        return asked_;
    }
    // Waits (real time) until `n` pauses have been asked in all; false on time-out.
    bool wait_for_pauses(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return asked_.size() >= n; });
    }
    // Ends the newest pause by moving the clock on by its length.
    void finish_pause() {
        std::chrono::nanoseconds d{};
        {
            std::lock_guard lock(mu_);
            if (!asked_.empty()) d = asked_.back();
        }
        clock_.advance(d);
    }
    int sleeping() const {
        std::lock_guard lock(mu_);
        return sleeping_;
    }

  private:
    ManualClock& clock_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::chrono::nanoseconds> asked_;
    int sleeping_ = 0;
};

// Moves a manual clock on in small steps while it lives, for code that waits on deadlines of
// seconds between real polls of tens of milliseconds.
class ClockPump {
  public:
    explicit ClockPump(ManualClock& clock,
                       std::chrono::milliseconds step = std::chrono::milliseconds(100))
        : thread_([&clock, step](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  clock.advance(step);
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}

  private:
    std::jthread thread_;
};

// This process's children, from /proc: (pid, state letter).
inline std::vector<std::pair<pid_t, char>> own_children() {
    std::vector<std::pair<pid_t, char>> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) out.emplace_back(pid, state);
    }
    ::closedir(proc);
    return out;
}

// The parent of a process, from /proc; 0 when it is gone.
inline pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// True while a process exists and is not a zombie.
inline bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

}  // namespace kv::supervisor::test
