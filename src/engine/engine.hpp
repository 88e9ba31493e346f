#pragma once
// The `--engine` process: claim the port, start the engine's threads, serve until the owner has
// stopped, and give the exit code (0 after a normal stop, 1 on a failure or a panic of the
// owner, 3 when another engine holds the port).
//
// Threads: `run_engine` and `start_engine` run on the main thread, which then runs the server's
// io_context; "engine" runs the owner; "project-disk" writes project files. Both are joined
// before `run_engine` returns.
#include <cstdint>
#include <memory>
#include <thread>

#include "engine/audio_runtime.hpp"
#include "engine/owner_msg.hpp"
#include "engine/published.hpp"
#include "engine/server.hpp"
#include "engine/state.hpp"
#include "project/disk.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"

namespace kv::engine {

struct EngineOptions {
    std::uint16_t port = kEnginePort;  // 0: any free port (tests)
    AudioRuntime* audio = nullptr;     // not owned; none: the process's audio layer
    const Clock* clock = &system_clock();
    EngineTiming timing;
    int run_line_fd = 1;       // "run 1" / "run 0" for the supervisor
    bool stop_signals = true;  // SIGINT, SIGTERM, SIGHUP stop the engine
    // How "project-disk" makes files; tests hold its writes to see what comes meanwhile.
    project::DiskIo disk_io = project::DiskIo::standard();
};

// What `start_engine` leaves running beside the server.
struct StartedEngine {
    Sender<OwnerMsg> owner;
    FramesReceiver frames;
    std::thread engine;
    // Set when the owner ended by a panic; read after joining `engine`.
    std::shared_ptr<bool> panicked;
    // "project-disk": it ends once the owner has gone and the queued writes are done.
    project::ProjectDisk disk;
    // The device-list thread: it ends only when a change comes after the owner has gone, or
    // when the runtime's watcher ends, so the process does not wait for it.
    std::thread devices;
};

// Loads the engine settings (or migrates them once), makes the channels and the initial state,
// and starts "project-disk" and "engine". A thread that cannot be started is a panic.
StartedEngine start_engine(const EngineOptions& options);

// The body of the `--engine` mode; the caller has set up the log and the panic hook, and
// flushes the log after it.
int run_engine(const EngineOptions& options = {});

// The soft limit of open descriptors raised to the hard one, so that many clients fit.
void raise_open_file_limit();

}  // namespace kv::engine
