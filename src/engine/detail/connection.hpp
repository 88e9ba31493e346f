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
#include "util/channel.hpp"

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
};

// Starts both tasks; the returned handle lets the server cancel them.
std::shared_ptr<Connection> start_connection(ConnectionSetup setup);

// Closes the socket and ends both tasks without a log line.
void cancel_connection(Connection& connection);

// Client text made fit for one log line: control characters escaped, at most 200 characters.
std::string client_text_for_log(std::string_view text);

}  // namespace kv::engine::detail
