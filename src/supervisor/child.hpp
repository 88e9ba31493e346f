#pragma once
// Child processes: started with standard input, output and error as their only open descriptors,
// and held through a pidfd, so that neither waiting for a child nor ending it can ever reach
// another process that reuses its number.
//
// Threads: one thread may wait for a ChildProcess while others end it with kill() or read its
// state; only one thread at a time may wait (wait, try_wait). Share it through the shared_ptr
// that spawn_child returns: the pidfd stays open until the last owner lets go.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace kv::supervisor {

// Owns one file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
    enum class Kind { Code, Signal };
    Kind kind = Kind::Code;
    int value = 0;

    static ExitStatus code(int c) { return {Kind::Code, c}; }
    static ExitStatus signal(int s) { return {Kind::Signal, s}; }
    bool is_code(int c) const { return kind == Kind::Code && value == c; }
    bool operator==(const ExitStatus&) const = default;
};

// "exit code: 3", or "signal: 9 (SIGKILL)" for a signal death.
std::string exit_text(const ExitStatus& status);

// The web child keeper's form: "Some(1)", "Signal(9)", or "None" when there was no child.
std::string keeper_exit_text(const std::optional<ExitStatus>& status);

class ChildProcess {
  public:
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the pidfd. A child that was never reaped stays a zombie until the process ends.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Becomes readable once the child has ended (before it is reaped).
    int pidfd() const { return pidfd_.get(); }

    // Reaps the child without waiting: its status once it has ended, nothing while it runs.
    // After the child has been reaped, the same status again.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits until the child ends and reaps it.
    Result<ExitStatus> wait();
    // Waits at most `timeout` for the child to end, without reaping it. True once it has ended.
    bool wait_ended(std::chrono::milliseconds timeout) const;

    // SIGKILL through the pidfd. False when the child has already been reaped (nothing is
    // signalled) or the signal could not be sent.
    bool kill();
    bool reaped() const { return reaped_.load(); }

  private:
    Result<std::optional<ExitStatus>> reap(bool block);

    pid_t pid_;
    Fd pidfd_;
    std::atomic<bool> reaped_{false};
    ExitStatus status_;
};

enum class Stream { Inherit, Null, Pipe };

struct SpawnOptions {
    std::filesystem::path program{};  // a bare name is looked up in PATH when `search_path` is set
    bool search_path = false;
    std::vector<std::string> args{};  // after the program path, which is argument 0
    Stream in = Stream::Inherit;
    Stream out = Stream::Inherit;
    Stream err = Stream::Inherit;
    int nice = 0;              // added to this process's niceness
    bool new_session = false;  // setsid: no controlling terminal, a process group of its own
};

struct Spawned {
    std::shared_ptr<ChildProcess> process;
    Fd stdin_pipe;   // the writing end, when `in` is Pipe
    Fd stdout_pipe;  // the reading end, when `out` is Pipe
    Fd stderr_pipe;  // the reading end, when `err` is Pipe
};

// Starts a child with descriptors 0-2 only, its signal mask empty and every signal at its default
// action (an ignored SIGPIPE is not inherited). The error is the system's message text.
Result<Spawned> spawn_child(const SpawnOptions& options);

// The running executable as /proc/self/exe names it, read once per process.
Result<std::filesystem::path> own_executable();

}  // namespace kv::supervisor
