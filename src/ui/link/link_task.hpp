#pragma once
// The link task: the window's one long-lived task that owns the engine connection. It probes for
// the engine, starts the engine's supervisor when a wanted engine is absent, serves each
// connection (mirroring the engine's messages into the EngineLink and writing the queued
// commands), and reconnects with a back-off.
//
// Threads: the task runs on the interface thread as a task of the interface framework and never
// blocks it; probes run on the runtime's blocking pool and the socket work on its I/O thread.
// Every wait reads the framework's clock, so tests drive time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "dravik/channels.hpp"
#include "dravik/task.hpp"
#include "ui/link/commands.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/link/probe.hpp"
#include "util/clock.hpp"

namespace kv::ui::link {

// The Part's values, and the places where tests put their own.
struct LinkConfig {
    ProbeOptions probe;
    // Runs one probe; none: probe_engine. Tests wrap it to hold probes back.
    std::function<Probe(const ProbeOptions&)> run_probe;
    // Starts the engine's supervisor; none: this executable with --engine --supervise.
    std::function<void()> spawn_supervisor;
    // The first render waits on its own clock, since it holds the interface thread.
    Clock* first_render_clock = nullptr;                                // none: the system's
    std::function<void(std::chrono::milliseconds)> first_render_sleep;  // none: a real sleep
    std::chrono::milliseconds start_poll{50};
    std::chrono::milliseconds start_wait{5000};
    // How long a shutdown or a Stopping engine gets to close the connection.
    std::chrono::milliseconds close_wait{6000};
    // Ask each engine for the day's SPL log and follow it (the window does; most tests of the
    // link read the commands it writes and leave it off). The wall clock the asks are made on;
    // none: the system's.
    bool follow_spl_log = false;
    const Clock* spl_clock = nullptr;
};

// The link's threads: one I/O thread for the connection's socket and a small blocking pool for
// probes. Dropping it stops both and waits for them.
class LinkRuntime {
  public:
    explicit LinkRuntime(LinkConfig config);
    ~LinkRuntime();
    LinkRuntime(const LinkRuntime&) = delete;
    LinkRuntime& operator=(const LinkRuntime&) = delete;

    const LinkConfig& config() const { return config_; }
    boost::asio::io_context& io() { return io_; }
    boost::asio::thread_pool& pool() { return pool_; }
    void spawn_supervisor() const;
    Probe probe() const;

  private:
    LinkConfig config_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread io_thread_;
    boost::asio::thread_pool pool_{2};
};

// What the first render hands the link task, taken once.
struct LinkSeed {
    std::optional<Probe> first_probe;
    std::shared_ptr<FramesOut> frames;
    std::optional<CommandReceiver> queue;
    bool started_here = false;
    // The first probe's State was moved into the link's signals as they were made.
    bool adopted = false;
};

namespace pending {
struct Stop {
    std::optional<dravik::OneshotSender<bool>> reply;
};
struct Restart {};
}  // namespace pending

// A stop or restart request that waits for the next connection, whichever engine it reaches.
using PendingAction = std::variant<pending::Stop, pending::Restart>;

enum class CloseReason {
    Closed,            // the engine closed the connection, or the command queue closed
    StoppedHere,       // this window shut the engine down
    StoppedElsewhere,  // the engine said it is stopping without this window asking
    Restarting,        // this window shut the engine down to start it again
};

// How a connection ended: a reason, or the text of the error that ended it.
using ConnectionEnd = Result<CloseReason>;

// The command lines written on one connection, numbered from 1 as the engine numbers them.
struct SentLines {
    std::uint32_t count = 0;
    std::uint32_t settings_line = 0;                    // the last SetSettings
    std::map<std::string, std::uint32_t> source_lines;  // the last Edit::Source per strip name
};

dravik::Task<void> link_task(EngineLink link, std::shared_ptr<LinkSeed> seed,
                             std::shared_ptr<LinkRuntime> runtime);

}  // namespace kv::ui::link
