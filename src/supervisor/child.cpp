#include "supervisor/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace kv::supervisor {

namespace {

std::string system_message(int err) {
    return std::strerror(err);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string exit_text(const ExitStatus& status) {
    if (status.kind == ExitStatus::Kind::Code) return fmt::format("exit code: {}", status.value);
    const char* abbrev = ::sigabbrev_np(status.value);
    if (abbrev == nullptr) return fmt::format("signal: {}", status.value);
    return fmt::format("signal: {} (SIG{})", status.value, abbrev);
}

std::string keeper_exit_text(const std::optional<ExitStatus>& status) {
    if (!status) return "None";
    if (status->kind == ExitStatus::Kind::Code) return fmt::format("Some({})", status->value);
    return fmt::format("Signal({})", status->value);
}

ChildProcess::~ChildProcess() = default;

Result<std::optional<ExitStatus>> ChildProcess::reap(bool block) {
    if (reaped_.load()) return std::optional<ExitStatus>(status_);
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        const int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info,
                                WEXITED | (block ? 0 : WNOHANG));
        if (rc == 0) break;
        if (errno == EINTR) continue;
        return Err(system_message(errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    status_ = info.si_code == CLD_EXITED ? ExitStatus::code(info.si_status)
                                         : ExitStatus::signal(info.si_status);
    reaped_.store(true);
    return std::optional<ExitStatus>(status_);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    return reap(false);
}

Result<ExitStatus> ChildProcess::wait() {
    auto r = reap(true);
    if (!r) return Err(r.error());
    return **r;
}

bool ChildProcess::wait_ended(std::chrono::milliseconds timeout) const {
    if (reaped_.load()) return true;
    pollfd p{pidfd_.get(), POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

bool ChildProcess::kill() {
    // A reaped child's number may already belong to another process; the pidfd never does, but
    // there is nothing left to end either.
    if (reaped_.load()) return false;
    return ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0) == 0;
}

namespace {

// Sets up one of the child's standard descriptors; `parent_end` receives our end of a pipe.
Status<> plan_stream(posix_spawn_file_actions_t* actions, int target, Stream how, Fd& parent_end,
                     Fd& child_end) {
    switch (how) {
        case Stream::Inherit:
            return ok();
        case Stream::Null: {
            const int rc = posix_spawn_file_actions_addopen(
                actions, target, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
            if (rc != 0) return Err(system_message(rc));
            return ok();
        }
        case Stream::Pipe: {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return Err(system_message(errno));
            const bool child_reads = target == STDIN_FILENO;
            child_end.reset(child_reads ? fds[0] : fds[1]);
            parent_end.reset(child_reads ? fds[1] : fds[0]);
            // dup2 onto 0-2 clears close-on-exec on the child's copy only.
            const int rc = posix_spawn_file_actions_adddup2(actions, child_end.get(), target);
            if (rc != 0) return Err(system_message(rc));
            return ok();
        }
    }
    return ok();
}

}  // namespace

Result<Spawned> spawn_child(const SpawnOptions& options) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* t;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(t);
        }
    } cleanup{&actions, &attr};

    Spawned out;
    Fd child_in, child_out, child_err;
    if (auto s = plan_stream(&actions, STDIN_FILENO, options.in, out.stdin_pipe, child_in); !s)
        return Err(s.error());
    if (auto s = plan_stream(&actions, STDOUT_FILENO, options.out, out.stdout_pipe, child_out); !s)
        return Err(s.error());
    if (auto s = plan_stream(&actions, STDERR_FILENO, options.err, out.stderr_pipe, child_err); !s)
        return Err(s.error());
    // Descriptors without close-on-exec that other code opened (a library, a test) never leak:
    // a leaked pipe end would keep a child's input open after we are gone.
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0)
        return Err(system_message(rc));

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, flags);

    std::string program = options.program.string();
    std::vector<std::string> args_copy = options.args;
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (std::string& a : args_copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    auto spawn = options.search_path ? ::posix_spawnp : ::posix_spawn;
    int rc = 0;
    const auto run = [&] {
        rc = spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    };
    if (options.nice != 0) {
        // Niceness belongs to a thread, and a child is born with that of the thread that spawns
        // it: raised on a thread of its own that ends with the spawn, it is the child's from its
        // first instruction (set on the child afterwards, threads it started first kept 0).
        std::thread([&] {
            errno = 0;
            const int base = ::getpriority(PRIO_PROCESS, 0);
            if (errno == 0) ::setpriority(PRIO_PROCESS, 0, base + options.nice);
            run();
        }).join();
    } else {
        run();
    }
    if (rc != 0) return Err(system_message(rc));
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) {
        const int err = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Err(system_message(err));
    }
    out.process = std::make_shared<ChildProcess>(pid, pidfd);
    return out;
}

Result<std::filesystem::path> own_executable() {
    static const Result<std::filesystem::path> path = []() -> Result<std::filesystem::path> {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return Err(ec.message());
        return p;
    }();
    return path;
}

}  // namespace kv::supervisor
