#pragma once
// The web remote's HTTP server: the accept loop with its peer and connection limits, one task
// per connection reading requests within time and size limits, the router with its guard,
// fixed answers, page files and compression, and the hand-over of "/ws" to a browser session.
//
// Threads: everything runs on the runtime's two workers, one strand per connection (so per
// browser); page-file reads go to the pool for blocking work. The context is shared read-only,
// its limits lock for themselves.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "web/options.hpp"
#include "web/relay.hpp"
#include "web/state.hpp"

namespace kv::web {

// Open connections, in all and per peer address; upgraded ones stay counted.
class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
  public:
    ConnectionLimits(std::size_t max_total, std::size_t max_per_peer)
        : max_total_(max_total), max_per_peer_(max_per_peer) {}

    class Slot {
      public:
        Slot() = default;
        Slot(std::shared_ptr<ConnectionLimits> owner, boost::asio::ip::address peer)
            : owner_(std::move(owner)), peer_(peer) {}
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::move(other.owner_);
                peer_ = other.peer_;
            }
            return *this;
        }
        ~Slot() { release(); }

      private:
        void release() {
            if (owner_) owner_->close(peer_);
            owner_.reset();
        }
        std::shared_ptr<ConnectionLimits> owner_;
        boost::asio::ip::address peer_;
    };

    std::optional<Slot> try_open(const boost::asio::ip::address& peer);
    std::size_t open() const;

  private:
    void close(const boost::asio::ip::address& peer);

    mutable std::mutex mu_;
    std::size_t max_total_;
    std::size_t max_per_peer_;
    std::size_t total_ = 0;
    std::map<boost::asio::ip::address, std::size_t> per_peer_;
};

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct ServerContext {
    WebOptions options;
    WebState state;
    boost::asio::any_io_executor io;                   // the runtime's workers
    boost::asio::thread_pool::executor_type blocking;  // the pool for blocking work
    std::shared_ptr<SessionContext> sessions;
    std::shared_ptr<ConnectionLimits> limits;
    std::shared_ptr<std::atomic<std::size_t>> lingering =
        std::make_shared<std::atomic<std::size_t>>(0);

    static std::shared_ptr<ServerContext> make(WebOptions options, WebState state,
                                               boost::asio::any_io_executor io,
                                               boost::asio::thread_pool::executor_type blocking);
};

// The compression layer of the page routes and the fallback: gzip when the request accepts it
// and the answer is worth it (Content-Encoding set, any announced length dropped).
void compress_answer(const Request& request, Response& response);

// What the router makes of one request.
struct Routed {
    enum class Kind { answer, upgrade, refuse_remote };
    Kind kind = Kind::answer;
    Response response;       // Kind::answer
    std::string key;         // the client's Sec-WebSocket-Key, for the two upgrades
    Permits::Permit permit;  // Kind::upgrade
};

// The router: guard, route by path, then by method, compression on the page routes and the
// fallback. HEAD answers keep their body here; the connection leaves it out.
boost::asio::awaitable<Routed> web_router(const Request& request, ServerContext& context);

// Serves HTTP on a bound, listening acceptor until accepting fails for good; returns that error.
boost::asio::awaitable<boost::system::error_code> run_http_server(
    boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<ServerContext> context);

}  // namespace kv::web
