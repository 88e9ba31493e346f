#pragma once
// The supervisor of the `--engine --supervise` process: it keeps one engine child running
// (restarted at once on request, after a growing pause after a failure), keeps the web remote
// child beside it, and turns the engine's "run 1" / "run 0" lines into the `measuring` flag.
//
// Threads: run_supervisor blocks for the supervisor's life on its own thread (or the main thread
// without a tray). One thread reads each engine child's output, one keeps the web child. They
// and the tray and its workers share only the Supervisor object: single atomic loads, stores and
// swaps on its flags, and the status text under its mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "supervisor/child.hpp"
#include "supervisor/pause.hpp"
#include "util/clock.hpp"

namespace kv::supervisor {

inline constexpr std::uint16_t kEnginePort = 27430;
inline constexpr std::string_view kSupervisorLogTarget = "Karvelt::engine::supervisor";

// "09:05": the local time of day of a wall-clock instant, hours 00-23.
std::string local_time_of_day(Clock::Wall t);

struct SupervisorConfig {
    // The program started as the engine (`--engine`) and the web remote (`--web --child`); empty:
    // this process's own executable.
    std::filesystem::path exe{};
    std::uint16_t engine_port = kEnginePort;
    Clock* clock = &system_clock();
    Sleeper* sleeper = &system_sleeper();
    // The web child keeper's pauses; nullptr: `sleeper`.
    Sleeper* page_sleeper = nullptr;
    // When the supervisor ends, how long its web child may take to end once its input is closed
    // before it is killed.
    std::chrono::milliseconds page_grace{3000};
    std::function<std::string(Clock::Wall)> time_of_day = local_time_of_day;
};

// The supervisor process's shared state, with its configuration.
class Supervisor {
  public:
    explicit Supervisor(SupervisorConfig config = {});
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
    ~Supervisor();

    const SupervisorConfig& config() const { return config_; }
    Clock& clock() const { return *config_.clock; }
    Sleeper& sleeper() const { return *config_.sleeper; }
    Sleeper& page_sleeper() const {
        return config_.page_sleeper != nullptr ? *config_.page_sleeper : *config_.sleeper;
    }

    // Process id of the running engine child; 0 when there is none.
    std::atomic<std::uint32_t> engine_pid{0};
    std::atomic<bool> restart_requested{false};
    std::atomic<bool> quit_requested{false};
    std::atomic<bool> measuring{false};
    std::atomic<bool> page_port_taken{false};
    // Set after each restart of the engine; the web child keeper takes it and restarts its child.
    std::atomic<bool> engine_restarted{false};
    std::atomic<bool> stop_worker_busy{false};
    std::atomic<bool> stop_measurement_busy{false};

    // The first line of the tray's menu; empty until the first engine start.
    void set_tray_status(std::string text);
    std::string supervisor_status() const;

    // The running engine child, for ending it through its own handle (never by number).
    std::shared_ptr<ChildProcess> engine_child() const;
    void set_engine_child(std::shared_ptr<ChildProcess> child);

    // Starts the web child keeper on a thread of its own (once).
    void start_keeper(std::filesystem::path exe);
    // Ends the web child keeper and wakes any pause. The keeper closes its child's input (a web
    // remote under `--child` ends at the end of it), waits up to `grace` for the child to end and
    // kills it after that; it has been reaped when this returns. run_supervisor calls it as it
    // ends, so that a supervisor started next finds the page's port free.
    void stop_background(std::chrono::milliseconds grace = {});
    std::stop_token stop_token() const { return stop_.get_token(); }
    std::chrono::milliseconds page_grace() const {
        return std::chrono::milliseconds(page_grace_ms_.load());
    }

  private:
    SupervisorConfig config_;
    mutable std::mutex mu_;
    std::string status_;
    std::shared_ptr<ChildProcess> engine_;
    std::stop_source stop_;
    std::atomic<std::int64_t> page_grace_ms_{0};
    std::thread keeper_;
};

// The loop; returns the supervisor's exit code: 1 when the program to run cannot be found,
// otherwise 0 once it ends.
int run_supervisor(const std::shared_ptr<Supervisor>& sup);

// Reads an engine child's standard output to its end: "run 1" and "run 0" (after trimming) set and
// clear `measuring`; every other line is ignored.
void read_engine_output(Fd pipe, std::shared_ptr<Supervisor> sup);

// Keeps the web remote child running until `stop` is requested (when the supervisor ends); then
// ends the child as stop_background says.
void keep_page_server(Supervisor& sup, std::filesystem::path exe, std::stop_token stop);

// ---------------------------------------------------------------------------------------------
// The loop's rules as values, for tests

// What an engine exit leads to.
enum class EngineOutcome { End, RestartOnRequest, Unexpected };
struct EngineDecision {
    EngineOutcome outcome;
    std::string_view reason;  // for End: "engine stopped", "another engine owns the port", …
};
EngineDecision decide_engine_exit(const ExitStatus& status, bool restart_was_requested,
                                  bool quit_requested);

// The engine's back-off: 1, 2, 4, 8, 10, 10, … seconds for quick failures; an attempt that
// lasted more than 30 s, or a restart on request, brings it back to 1 s.
class EngineBackoff {
  public:
    // The pause after an attempt that lasted `ran`.
    std::chrono::seconds pause_for(Clock::Mono::duration ran);
    // After the pause: doubled, at most 10 s.
    void after_pause();
    void reset() { delay_ = std::chrono::seconds(1); }
    std::chrono::seconds delay() const { return delay_; }

  private:
    std::chrono::seconds delay_{1};
};

// The web child's back-off: like the engine's, but a child that ended with 3 (its port taken)
// waits 30 s and leaves the back-off where it stood.
class PageBackoff {
  public:
    // The pause after a child that lasted `ran` and ended with `status` (none: it did not start
    // or could not be watched).
    std::chrono::seconds pause_for(const std::optional<ExitStatus>& status,
                                   Clock::Mono::duration ran);

  private:
    int state_ = 1;
};

// What one line of the engine's output (without its "\n") says: true for "run 1", false for
// "run 0" (white space around them and bytes that are not UTF-8 aside), nothing for any other.
std::optional<bool> engine_run_line(std::string_view raw);

// "3s"
std::string seconds_text(std::chrono::seconds s);

}  // namespace kv::supervisor
