#pragma once
// One client's two tasks on the server's thread: the connection task writes everything the
// client gets, one whole line at a time; the reader task reads, numbers and posts its commands
// and answers `Export` itself. Long lines are parsed on the blocking pool, one at a time.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/detail/io_wake.hpp"
#include "engine/owner_msg.hpp"
#include "engine/published.hpp"
#include "engine/spl_log.hpp"
#include "proto/to_ui.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace kv::engine::detail {

class Connection;

struct ConnectionSetup {
    boost::asio::ip::tcp::socket socket;
    std::string peer;  // "address:port", for the log
    ClientId id = 0;
    Sender<OwnerMsg> owner;
    FramesReceiver frames;
    std::shared_ptr<IoPost> io;
    boost::asio::thread_pool* blocking = nullptr;
    // Runs on the server's thread when the connection task has ended.
    std::function<void()> finished;
    std::shared_ptr<spl_log::SplLog> spl_log;
};

// Starts both tasks; the returned handle lets the server cancel them.
std::shared_ptr<Connection> start_connection(ConnectionSetup setup);

// Closes the socket and ends both tasks without a log line.
void cancel_connection(Connection& connection);

// Client text made fit for one log line: control characters escaped, at most 200 characters.
std::string client_text_for_log(std::string_view text);

// The line of a new client's state, as `ToUi::to_line` writes it. A line of `counted` bytes (its
// length as the owner counts it) past a megabyte is written into room made for it at once: a
// season's State is tens of megabytes, and growing to it by doubling copied it again at each step
// and took a page fault every 4 KiB.
Result<std::string> state_line(proto::State state, std::size_t counted);

}  // namespace kv::engine::detail
