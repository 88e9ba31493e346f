#include "supervisor/stop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "proto/command.hpp"

namespace kv::supervisor {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

spdlog::logger& link_log() {
    return log::log_target(kLinkLogTarget);
}
spdlog::logger& supervisor_log() {
    return log::log_target(kSupervisorLogTarget);
}

constexpr std::size_t kScratch = 64 * 1024;

// A connection to 127.0.0.1:`port` within `timeout`, blocking afterwards; nothing on failure.
std::optional<Fd> connect_local(std::uint16_t port, milliseconds timeout) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return std::nullopt;
        pollfd p{sock.get(), POLLOUT, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0) return std::nullopt;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            return std::nullopt;
        }
    }
    const int flags = ::fcntl(sock.get(), F_GETFL);
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
    return sock;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool set_receive_timeout(int fd, milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

enum class Received { Data, TimedOut, Closed, Failed };

Received receive_some(int fd, std::vector<char>& scratch) {
    for (;;) {
        const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
        if (n > 0) return Received::Data;
        if (n == 0) return Received::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::TimedOut;
        if (errno == ESHUTDOWN) return Received::Closed;
        return Received::Failed;
    }
}

std::string command_line(proto::Command command) {
    auto line = command.to_line();
    log::ensure(line.ok(), "a unit command always encodes");
    return std::move(line).value();
}

}  // namespace

void spawn_engine_supervisor(std::filesystem::path exe) {
    link_log().info("no engine helper in this build: starting the engine as a child");
    if (exe.empty()) {
        auto own = own_executable();
        if (!own) {
            link_log().warn("cannot find the app binary to start the engine: {}", own.error());
            return;
        }
        exe = *own;
    }
    auto spawned = spawn_child({.program = exe,
                                .args = {"--engine", "--supervise"},
                                .in = Stream::Null,
                                .out = Stream::Null,
                                .err = Stream::Null,
                                .new_session = true});
    if (!spawned) {
        link_log().warn("failed to start the engine: {}", spawned.error());
        return;
    }
    link_log().info("started engine supervisor, pid {}", spawned->process->pid());
    std::thread([child = spawned->process] { (void)child->wait(); }).detach();
}

void stop_engine(std::chrono::seconds budget, std::uint16_t port, Clock& clock) {
    auto sock = connect_local(port, budget);
    if (!sock) return;
    if (!send_all(sock->get(), command_line(proto::cmd::Shutdown{}))) return;
    constexpr milliseconds kReceiveTimeout{250};
    if (!set_receive_timeout(sock->get(), kReceiveTimeout)) return;
    const Clock::Mono deadline = clock.now() + budget;
    std::vector<char> scratch(kScratch);
    for (;;) {
        if (clock.now() >= deadline) {
            link_log().warn("the engine did not shut down within {}", seconds_text(budget));
            return;
        }
        // Whatever the engine sends first (its greeting, its whole state) is thrown away.
        switch (receive_some(sock->get(), scratch)) {
            case Received::Data:
            case Received::TimedOut:
                continue;
            case Received::Closed:
                link_log().info("engine shut down");
                return;
            case Received::Failed:
                return;
        }
    }
}

bool kill_process(ChildProcess& child) {
    return child.kill();
}

void start_stop_worker(const std::shared_ptr<Supervisor>& sup) {
    if (sup->stop_worker_busy.exchange(true)) return;
    std::thread([sup] {
        log::run_guarded("stop worker", [&] { stop_engine_worker(sup); });
        sup->stop_worker_busy.store(false);
    }).detach();
}

void start_stop_measurement(const std::shared_ptr<Supervisor>& sup) {
    if (sup->stop_measurement_busy.exchange(true)) return;
    std::thread([sup] {
        log::run_guarded("stop measurement", [&] { send_stop_measurement(sup); });
        sup->stop_measurement_busy.store(false);
    }).detach();
}

void stop_engine_worker(const std::shared_ptr<Supervisor>& sup) {
    Clock& clock = sup->clock();
    for (;;) {
        const std::shared_ptr<ChildProcess> engine = sup->engine_child();
        stop_engine(seconds(6), sup->config().engine_port, clock);
        const Clock::Mono deadline = clock.now() + seconds(2);
        if (engine) {
            while (sup->engine_child() == engine && clock.now() < deadline) {
                std::this_thread::sleep_for(milliseconds(20));
            }
        }
        if (engine && sup->engine_child() == engine) {
            if (sup->quit_requested.load()) {
                supervisor_log().warn("the engine didn't stop: killing it");
                // An engine that ended by itself just now is not a failed kill: the quit stands.
                if (!kill_process(*engine) && !engine->reaped()) {
                    supervisor_log().error("couldn't kill the engine: the quit is called off");
                    sup->quit_requested.store(false);
                }
            } else if (sup->restart_requested.exchange(false)) {
                supervisor_log().warn("the engine didn't stop: its restart is dropped");
            }
        }
        // A newer engine, started meanwhile, would otherwise escape a request still pending.
        const std::shared_ptr<ChildProcess> now = sup->engine_child();
        if (now && now != engine && (sup->quit_requested.load() || sup->restart_requested.load())) {
            continue;
        }
        break;
    }
    sup->stop_worker_busy.store(false);
}

void send_stop_measurement(const std::shared_ptr<Supervisor>& sup) {
    struct Done {
        Supervisor& s;
        ~Done() { s.stop_measurement_busy.store(false); }
    } done{*sup};
    auto sock = connect_local(sup->config().engine_port, seconds(1));
    if (!sock) {
        supervisor_log().warn("Stop Measurement: no engine answers");
        return;
    }
    if (!send_all(sock->get(), command_line(proto::cmd::Stop{}))) return;
    if (!set_receive_timeout(sock->get(), milliseconds(100))) return;
    Clock& clock = sup->clock();
    const Clock::Mono deadline = clock.now() + seconds(2);
    std::vector<char> scratch(kScratch);
    while (sup->measuring.load() && clock.now() < deadline) {
        const Received r = receive_some(sock->get(), scratch);
        if (r == Received::Closed || r == Received::Failed) break;
    }
    supervisor_log().info(log::with_fields(
        "Stop Measurement", {{"stopped", sup->measuring.load() ? "false" : "true"}}));
}

}  // namespace kv::supervisor
