#pragma once
// The end of the user's session reaches the supervisor as SIGTERM, SIGINT or SIGHUP. The first
// of them takes the orderly path, as the tray's Quit does: the engine is asked to stop (and ended
// after about 8 s if it does not), the loop ends, the log is flushed. A second one while that runs
// kills the engine child at once and ends the process after the flush.
//
// Threads: block_session_signals must run on the main thread before any other thread starts (so
// that every thread inherits the mask and only the watcher takes the signals). The watcher is a
// thread of its own.
#include <memory>

#include "supervisor/supervisor.hpp"

namespace kv::supervisor {

inline constexpr std::string_view kTrayLogTarget = "Karvelt::engine::tray";

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and the threads it starts afterwards.
void block_session_signals();

// Starts the thread that waits for those signals and acts on them for `sup`.
void watch_session_signals(std::shared_ptr<Supervisor> sup);

}  // namespace kv::supervisor
