#pragma once
// The engine's local server: the listening socket on the loopback address, the accept loop,
// one writer task and one reader task per client, the stop signal, and the export of stored
// project files.
//
// Threads: `serve_engine`, the connection tasks and `StopSignals` run on the server's single
// io_context thread, which never blocks: the owner wakes it through hooks on the delta ring and
// the frames slot, and answers subscriptions through a posted reply. Exports and the parses of
// long command lines run on the blocking pool, one per connection at a time. `bind_listener`
// runs before any of it.
//
// Any local process may connect without authentication, as the protocol needs; the server
// listens on 127.0.0.1 only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/owner_msg.hpp"
#include "engine/published.hpp"
#include "engine/spl_log.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace kv::engine {

inline constexpr std::uint16_t kEnginePort = 27430;
inline constexpr std::string_view kServerLogTarget = "Karvelt::engine::server";

struct ListenError {
    bool in_use = false;  // another process holds the port
    std::string text;
};

// A listening socket on 127.0.0.1:`port` (0: any free port): close-on-exec, address reuse
// (never port reuse), the system's longest listen queue (net.core.somaxconn), non-blocking. The
// caller owns the descriptor.
Result<int, ListenError> bind_listener(std::uint16_t port);

// The port a bound socket listens on; 0 when it cannot be read.
std::uint16_t listening_port(int fd);

struct ServeOptions {
    std::chrono::milliseconds drain{500};         // for connections once the owner is gone
    std::chrono::milliseconds accept_pause{100};  // after a failed accept
    // Read by the connections for `SplLog` on the blocking pool; none: empty answers.
    std::shared_ptr<spl_log::SplLog> spl_log{};
};

// Serves clients until the owner is gone: then stops accepting, gives the connections `drain`
// to finish, cancels the rest and returns true. Returns false (after posting `Shutdown`) when
// the runtime cannot take over the listener. Owns `listener` from the call on; `blocking` runs
// the export jobs and must outlive the call.
boost::asio::awaitable<bool> serve_engine(int listener, Sender<OwnerMsg> owner,
                                          FramesReceiver frames, boost::asio::thread_pool& blocking,
                                          ServeOptions options = {});

// SIGINT, SIGTERM and SIGHUP are the stop signal, caught from construction until destruction
// (keep it alive until the process ends, so a signal during the shutdown never kills the final
// autosave). The first posts `Shutdown` to the owner; later ones are logged and ignored. A
// signal that cannot be registered is logged as a warning.
class StopSignals {
  public:
    explicit StopSignals(boost::asio::io_context& io);
    // Starts the task that waits for the signals.
    void watch(Sender<OwnerMsg> owner);

  private:
    boost::asio::signal_set signals_;
};

// A stored project file as base64 text, or the text that says why not. Blocking; refuses
// anything but a regular file without waiting on it, and a file whose line would pass the
// protocol's limit.
Result<std::string> export_project_file(std::string_view name);

// The `Exported` line for a client; a line over the protocol's limit becomes an error answer.
std::string exported_line(std::string name, Result<std::string> data);

}  // namespace kv::engine
