#include "supervisor/supervisor.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "log/log.hpp"
#include "supervisor/stop.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace kv::supervisor {

namespace {

using std::chrono::seconds;

spdlog::logger& logger() {
    return log::log_target(kSupervisorLogTarget);
}

// The engine's output is read in pieces of this size; a line that grows past kMaxLine without an
// end cannot be "run 1" and is dropped instead of filling memory.
constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kMaxLine = 64 * 1024;

constexpr auto kPagePoll = std::chrono::milliseconds(500);
constexpr auto kPortTakenClears = seconds(10);
constexpr auto kLongRun = seconds(30);

}  // namespace

std::string local_time_of_day(Clock::Wall t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&secs, &local);
    return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

std::string seconds_text(std::chrono::seconds s) {
    return fmt::format("{}s", s.count());
}

Supervisor::Supervisor(SupervisorConfig config) : config_(std::move(config)) {}

Supervisor::~Supervisor() {
    stop_background();
}

void Supervisor::set_tray_status(std::string text) {
    std::lock_guard lock(mu_);
    status_.swap(text);
}

std::string Supervisor::supervisor_status() const {
    std::lock_guard lock(mu_);
    return status_;
}

std::shared_ptr<ChildProcess> Supervisor::engine_child() const {
    std::lock_guard lock(mu_);
    return engine_;
}

void Supervisor::set_engine_child(std::shared_ptr<ChildProcess> child) {
    std::lock_guard lock(mu_);
    engine_.swap(child);
}

void Supervisor::start_keeper(std::filesystem::path exe) {
    if (keeper_.joinable()) return;
    keeper_ = std::thread([this, exe = std::move(exe), stop = stop_.get_token()]() mutable {
        log::run_guarded("page keeper", [&] { keep_page_server(*this, std::move(exe), stop); });
    });
}

void Supervisor::stop_background(std::chrono::milliseconds grace) {
    if (!stop_.stop_requested()) page_grace_ms_.store(grace.count());
    stop_.request_stop();
    if (keeper_.joinable() && keeper_.get_id() != std::this_thread::get_id()) keeper_.join();
}

EngineDecision decide_engine_exit(const ExitStatus& status, bool restart_was_requested,
                                  bool quit_requested) {
    if (status.is_code(0)) {
        if (!restart_was_requested || quit_requested) {
            return {EngineOutcome::End, "engine stopped"};
        }
        return {EngineOutcome::RestartOnRequest, ""};
    }
    if (status.is_code(3)) return {EngineOutcome::End, "another engine owns the port"};
    if (quit_requested) return {EngineOutcome::End, "quit asked"};
    return {EngineOutcome::Unexpected, ""};
}

std::chrono::seconds EngineBackoff::pause_for(Clock::Mono::duration ran) {
    if (ran > kLongRun) delay_ = seconds(1);
    return delay_;
}

void EngineBackoff::after_pause() {
    delay_ = std::min(delay_ * 2, seconds(10));
}

std::chrono::seconds PageBackoff::pause_for(const std::optional<ExitStatus>& status,
                                            Clock::Mono::duration ran) {
    if (status && status->is_code(3)) return seconds(30);
    const int delay = ran > kLongRun ? 1 : state_;
    state_ = 2 * std::min(delay, 5);
    return seconds(delay);
}

namespace {

// The engine's side of the loop, until it ends; returns the exit code.
int supervise_engine(const std::shared_ptr<Supervisor>& sup, const std::filesystem::path& exe) {
    Clock& clock = sup->clock();
    EngineBackoff backoff;
    for (;;) {
        const Clock::Mono started = clock.now();
        SpawnOptions engine{.program = exe, .args = {"--engine"}, .out = Stream::Pipe};
        if (sup->quit_requested.load()) {
            logger().info("quit asked, supervisor exits");
            return 0;
        }
        sup->set_tray_status(
            fmt::format("Engine: running since {}", sup->config().time_of_day(clock.wall_now())));

        std::optional<ExitStatus> status;
        std::string failure;
        auto spawned = spawn_child(engine);
        if (!spawned) {
            failure = spawned.error();
        } else {
            std::shared_ptr<ChildProcess> child = spawned->process;
            // A restart asked before this start is used up by it. The child is published after
            // that, and the quit flag is read again after publishing, so a quit asked while the
            // child was starting still ends it.
            sup->restart_requested.store(false);
            sup->set_engine_child(child);
            sup->engine_pid.store(static_cast<std::uint32_t>(child->pid()));
            if (sup->quit_requested.load()) kill_process(*child);
            std::thread([pipe = std::move(spawned->stdout_pipe), sup]() mutable {
                log::run_guarded("engine output",
                                 [&] { read_engine_output(std::move(pipe), sup); });
            }).detach();

            auto waited = child->wait();
            sup->engine_pid.store(0);
            sup->measuring.store(false);
            sup->set_engine_child(nullptr);
            if (waited) {
                status = *waited;
            } else {
                failure = waited.error();
            }
        }

        if (status) {
            const bool restart = sup->restart_requested.exchange(false);
            const EngineDecision d =
                decide_engine_exit(*status, restart, sup->quit_requested.load());
            if (d.outcome == EngineOutcome::End) {
                logger().info("{}, supervisor exits", d.reason);
                return 0;
            }
            sup->engine_restarted.store(true);
            if (d.outcome == EngineOutcome::RestartOnRequest) {
                logger().info("engine restarted on request");
                sup->set_tray_status("Engine: restarting");
                backoff.reset();
                continue;
            }
        }

        const seconds delay = backoff.pause_for(clock.now() - started);
        if (status) {
            logger().warn("engine exited ({}), respawning in {}", exit_text(*status),
                          seconds_text(delay));
        } else {
            logger().error("engine failed to start ({}), retrying in {}", failure,
                           seconds_text(delay));
        }
        sup->set_tray_status(
            fmt::format("Engine: stopped unexpectedly, restarting in {} s", delay.count()));
        sup->sleeper().sleep_for(delay, sup->stop_token());
        backoff.after_pause();
    }
}

std::string duration_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? seconds_text(std::chrono::duration_cast<seconds>(d))
                                 : fmt::format("{}ms", d.count());
}

// Waits up to `timeout` for the child to end, or for `wake` to become readable.
void watch_child(const ChildProcess& child, std::chrono::milliseconds timeout, int wake) {
    if (wake < 0) {
        child.wait_ended(timeout);
        return;
    }
    pollfd fds[2] = {{child.pidfd(), POLLIN, 0}, {wake, POLLIN, 0}};
    while (::poll(fds, 2, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
    }
}

// The supervisor ends: the child is told by the end of its input, given `grace` to end, and then
// killed; it is reaped before this returns.
void end_page_child(Spawned& spawned, std::chrono::milliseconds grace) {
    spawned.stdin_pipe.reset();
    ChildProcess& child = *spawned.process;
    if (!child.wait_ended(grace)) {
        if (grace.count() > 0) {
            logger().warn("the page's server didn't end within {}: killing it",
                          duration_text(grace));
        }
        child.kill();
    }
    (void)child.wait();
}

}  // namespace

int run_supervisor(const std::shared_ptr<Supervisor>& sup) {
    std::filesystem::path exe = sup->config().exe;
    if (exe.empty()) {
        auto own = own_executable();
        if (!own) {
            logger().error("supervisor cannot find its own binary: {}", own.error());
            return 1;
        }
        exe = *own;
    }
    logger().info("supervisor started, pid {}", ::getpid());
    sup->start_keeper(exe);
    const int code = supervise_engine(sup, exe);
    // Left to the end of the process, the web child would still hold the page's port when a
    // supervisor started next looks for it.
    sup->stop_background(sup->config().page_grace);
    return code;
}

std::optional<bool> engine_run_line(std::string_view raw) {
    const std::string text = utf8::lossy(raw);
    const std::string_view line = unicode::trim(text);
    if (line == "run 1") return true;
    if (line == "run 0") return false;
    return std::nullopt;
}

void read_engine_output(Fd pipe, std::shared_ptr<Supervisor> sup) {
    std::string pending;
    bool dropping = false;  // inside a line that grew past kMaxLine
    char buf[kReadBuffer];
    auto take_line = [&](std::string_view raw) {
        const std::optional<bool> on = engine_run_line(raw);
        if (!on) return;
        logger().info(
            log::with_fields("the engine's run", {{"measuring", *on ? "true" : "false"}}));
        sup->measuring.store(*on);
    };
    for (;;) {
        const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            const std::string_view part = chunk.substr(0, nl);
            if (!dropping) {
                pending.append(part);
                if (pending.size() > kMaxLine) {
                    pending.clear();
                    dropping = true;
                }
            }
            if (nl == std::string_view::npos) break;
            if (!dropping) take_line(pending);
            pending.clear();
            dropping = false;
            chunk.remove_prefix(nl + 1);
        }
    }
    // A last line without its end is not a line the engine finished writing.
}

void keep_page_server(Supervisor& sup, std::filesystem::path exe, std::stop_token stop) {
    Clock& clock = sup.clock();
    PageBackoff backoff;
    // Wakes the watch of a running child as soon as the supervisor ends (without it, up to one
    // poll period later).
    const Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::stop_callback on_stop(stop, [&] {
        const std::uint64_t one = 1;
        if (wake) (void)!::write(wake.get(), &one, sizeof one);
    });
    while (!stop.stop_requested()) {
        // A restart signalled before this child is started does not concern it; one signalled
        // while it starts does, since the child may have met the engine that went away.
        sup.engine_restarted.store(false);
        const Clock::Mono started = clock.now();
        std::optional<ExitStatus> status;
        {
            auto spawned = spawn_child({.program = exe,
                                        .args = {"--web", "--child"},
                                        .in = Stream::Pipe,
                                        .out = Stream::Null,
                                        .nice = 5});
            if (!spawned) {
                logger().error("the page's server failed to start: {}", spawned.error());
            } else {
                ChildProcess& child = *spawned->process;
                for (;;) {
                    if (stop.stop_requested()) {
                        end_page_child(*spawned, sup.page_grace());
                        return;
                    }
                    auto polled = child.try_wait();
                    if (!polled) {
                        // Released without being ended: its closed input makes it end by itself.
                        logger().warn("the page's server: {}", polled.error());
                        break;
                    }
                    if (*polled) {
                        status = **polled;
                        break;
                    }
                    if (clock.now() - started > kPortTakenClears) sup.page_port_taken.store(false);
                    if (sup.engine_restarted.exchange(false)) {
                        logger().info("the engine restarted: the page's server too");
                        child.kill();
                    }
                    watch_child(child, kPagePoll, wake.get());
                }
            }
            // Leaving the block releases the child and closes its input pipe.
        }

        std::chrono::seconds delay;
        if (status && status->is_code(3)) {
            sup.page_port_taken.store(true);
            delay = backoff.pause_for(status, clock.now() - started);
            logger().warn("the page's port is taken: trying again in {}", seconds_text(delay));
        } else {
            sup.page_port_taken.store(false);
            delay = backoff.pause_for(status, clock.now() - started);
            logger().warn("the page's server exited ({}), restarting in {}",
                          keeper_exit_text(status), seconds_text(delay));
        }
        sup.page_sleeper().sleep_for(delay, stop);
    }
}

}  // namespace kv::supervisor
