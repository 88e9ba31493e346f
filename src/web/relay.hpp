#pragma once
// One browser's session: its own engine connection, the engine pump that reads that connection,
// and the relay loop that carries lines both ways with keep-alive, limits and statistics.
//
// Threads: each browser has two tasks. The session with its relay (and the reader of the
// browser's WebSocket) run on the browser's strand; the pump runs on a strand of its own and may
// run at the same time on the other worker. They share only EngineLines, FrameSlot and the
// backlog counter, whose members take any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "web/admission.hpp"
#include "web/detail/browser_layer.hpp"
#include "web/engine_reader.hpp"
#include "web/notifier.hpp"
#include "web/state.hpp"

namespace kv::web {

// The browser's WebSocket, server side, without compression.
using WsStream = boost::beast::websocket::stream<detail::BrowserLayer, false>;

inline constexpr std::size_t kEngineLinesCapacity = 256;
inline constexpr std::uint64_t kBacklogLimit = 16 * 1024 * 1024;
// The pump's mark in the backlog: the browser fell too far behind.
inline constexpr std::uint64_t kTooFarBehind = UINT64_MAX;

// Engine lines (without their newline) from the pump to the relay, in order, 256 at most.
class EngineLines {
  public:
    EngineLines(std::shared_ptr<Notifier> relay_wake, std::shared_ptr<Notifier> pump_wake,
                std::size_t capacity = kEngineLinesCapacity)
        : relay_wake_(std::move(relay_wake)),
          pump_wake_(std::move(pump_wake)),
          capacity_(capacity) {}

    enum class Push { pushed, full, closed };
    // Moves the line in when there is room; `closed` once the relay has let go.
    Push try_push(LineBytes& line);

    enum class Take { line, empty, closed };
    // The oldest line; `closed` once the pump has let go and every line was taken.
    Take try_take(LineBytes& line);

    void close_sender();
    void close_receiver();

  private:
    std::mutex mu_;
    std::deque<LineBytes> queue_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
    std::shared_ptr<Notifier> relay_wake_;
    std::shared_ptr<Notifier> pump_wake_;
    std::size_t capacity_;
};

// The newest Frames line that the relay has not taken yet.
class FrameSlot {
  public:
    explicit FrameSlot(std::shared_ptr<Notifier> relay_wake) : wake_(std::move(relay_wake)) {}

    // Puts the line in, counting the one it overwrites in `replaced`, and wakes the relay.
    // Returns the overwritten line.
    std::optional<LineBytes> put(LineBytes line);
    std::optional<LineBytes> take();

    // A sent line's buffer goes back for the pump to read a later line into, so that a steady
    // stream of frames allocates and frees no memory. One is kept, none over kSpareBytes.
    void give_back(LineBytes buffer);
    std::optional<LineBytes> take_back();

    static constexpr std::size_t kSpareBytes = 1024 * 1024;

    std::atomic<std::uint64_t> replaced{0};

  private:
    std::mutex mu_;
    std::optional<LineBytes> line_;
    std::optional<LineBytes> spare_;
    std::shared_ptr<Notifier> wake_;
};

using Backlog = std::atomic<std::uint64_t>;

// The pump's rule: with `before` bytes waiting, does a line of `size` bytes put the browser too
// far behind? A line always passes when nothing waits, and a line over the limit by itself
// passes too; a total of exactly the limit passes.
constexpr bool too_far_behind(std::uint64_t before, std::uint64_t size) {
    return before != 0 && size <= kBacklogLimit && before > kBacklogLimit - size;
}

// The reading side of one browser's engine connection.
struct Pump {
    boost::asio::ip::tcp::socket socket;  // the read half
    std::shared_ptr<EngineLines> lines;
    std::shared_ptr<FrameSlot> frames;
    std::shared_ptr<Backlog> backlog;
    std::shared_ptr<Notifier> wake;  // room in the channel, or a cancel
    bool cancelled = false;          // on the pump's strand only
};

// Reads engine lines: Frames lines into the slot, the others through the channel within the
// backlog limit. Ends at the engine's end, a read error, a line that is not UTF-8, a browser too
// far behind, a relay that has gone, or a cancel; its end closes the channel.
boost::asio::awaitable<void> engine_pump(std::shared_ptr<Pump> pump);
// Stops the pump at its next wait point; from any thread.
void cancel_pump(const std::shared_ptr<Pump>& pump);

struct RelayTiming {
    Duration ping_period = std::chrono::seconds(3);
    Duration stats_period = std::chrono::seconds(10);
    Duration silence_limit = std::chrono::seconds(15);
    Duration send_limit = std::chrono::seconds(15);
    Duration pace_slice = std::chrono::seconds(3);
};

// What every session of one server shares besides WebState.
struct SessionContext {
    RelayTiming timing;
    boost::asio::any_io_executor io;  // the runtime, for each pump's strand
    std::shared_ptr<std::atomic<std::uint64_t>> next_browser_no =
        std::make_shared<std::atomic<std::uint64_t>>(1);
};

// "web: browser {}: … kB/s down, …" for one period; the divisor is always the nominal 10 s.
std::string stats_line(std::uint64_t browser_no, const RelayCounters& counters,
                       std::uint64_t replaced);

// The session proper: connects to the engine, starts the pump, runs the relay, then tears down.
// Returns the close reason, nothing when the browser left by itself.
boost::asio::awaitable<std::optional<std::string>> browser_session(
    std::shared_ptr<WsStream> ws, WebState state, std::shared_ptr<const SessionContext> context);

// What runs once the protocol switch is done: the session, its log line, then the permit back.
boost::asio::awaitable<void> run_browser(std::shared_ptr<WsStream> ws, WebState state,
                                         Permits::Permit permit,
                                         std::shared_ptr<const SessionContext> context);

}  // namespace kv::web
