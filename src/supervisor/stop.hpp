#pragma once
// Starting and stopping the engine from any process, and the tray's background actions behind
// Restart Engine, Quit and Stop Measurement.
//
// Threads: every operation here blocks its caller. start_stop_worker and start_stop_measurement
// run their work on a thread of their own and return at once; at most one of each kind runs at a
// time. They touch only the Supervisor's flags and short connections to the engine's port.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "supervisor/child.hpp"
#include "supervisor/supervisor.hpp"
#include "util/clock.hpp"

namespace kv::supervisor {

inline constexpr std::string_view kLinkLogTarget = "Karvelt::ui::link";

// Starts this program (or `exe`) as `--engine --supervise`, fully detached: a session of its own,
// its standard streams on /dev/null, reaped by a thread of this process while it lives. Logs what
// happened; never fails towards the caller.
void spawn_engine_supervisor(std::filesystem::path exe = {});

// Asks the engine on 127.0.0.1:`port` to shut down (the `Shutdown` command on a connection of its
// own) and waits, up to `budget` after the request was written, until the engine closes that
// connection. A peer that resets or never answers only ends the wait.
void stop_engine(std::chrono::seconds budget, std::uint16_t port = kEnginePort,
                 Clock& clock = system_clock());

// Ends a child by SIGKILL through its own handle. False when it was already reaped or the signal
// failed.
bool kill_process(ChildProcess& child);

// Restart Engine and Quit: asks the engine to stop, and when it does not within 6 s + 2 s either
// kills it (quit) or drops the restart. A request made while a worker runs is seen by that worker.
void start_stop_worker(const std::shared_ptr<Supervisor>& sup);
// Stop Measurement: sends `Stop` and waits up to 2 s for the engine to say "run 0".
void start_stop_measurement(const std::shared_ptr<Supervisor>& sup);

// The thread bodies, each clearing its busy flag as its last step.
void stop_engine_worker(const std::shared_ptr<Supervisor>& sup);
void send_stop_measurement(const std::shared_ptr<Supervisor>& sup);

}  // namespace kv::supervisor
