#pragma once
// The web remote's HTTP server: the accept loop with its peer and connection limits, one task
// per connection reading requests within time and size limits (a request's first line, its
// whole head and its body each within a time of their own; a late head or body counts against
// its peer's address, which after enough of them is answered 429 for a while), the router with
// its guard, fixed answers, page files and compression, and the hand-over of "/ws" to a browser
// session.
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

#include "web/connections.hpp"
#include "web/options.hpp"
#include "web/relay.hpp"
#include "web/state.hpp"

namespace kv::web {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct ServerContext {
    WebOptions options;
    WebState state;
    boost::asio::any_io_executor io;                   // the runtime's workers
    boost::asio::thread_pool::executor_type blocking;  // the pool for blocking work
    std::shared_ptr<SessionContext> sessions;
    std::shared_ptr<ConnectionLimits> limits;
    // The refusals answered and lingering, each holding a place until it ends.
    std::shared_ptr<ConnectionLimits> refusals;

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
