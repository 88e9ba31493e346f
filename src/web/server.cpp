#include "web/server.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "web/addresses.hpp"
#include "web/compression.hpp"
#include "web/detail/tasks.hpp"
#include "web/guard.hpp"
#include "web/handshake.hpp"
#include "web/page_files.hpp"
#include "web/routes.hpp"

namespace kv::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using std::chrono::steady_clock;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

std::optional<std::string_view> first(const Request& request, http::field field) {
    const auto it = request.find(field);
    if (it == request.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

Response answer(unsigned status, std::string_view content_type = {}, std::string body = {}) {
    Response response{static_cast<http::status>(status), 11};
    if (!content_type.empty()) response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    return response;
}

Response not_allowed() {
    Response response = answer(405);
    response.set(http::field::allow, "GET,HEAD");
    return response;
}

Response fixed(FixedAnswer a) {
    return answer(200, a.content_type, std::string(a.body));
}

// Runs on the pool for blocking work. A plain function with parameters rather than a lambda
// with captures: the compiler mishandles the captures of a lambda that is a coroutine.
asio::awaitable<PageAnswer> read_page(std::optional<std::filesystem::path> dir, std::string path) {
    co_return answer_page_request(dir, path);
}

asio::awaitable<Response> serve_static(const Request& request, ServerContext& context) {
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const WebState& state = context.state;
    if (!state.page_dir) co_return answer(404, kPlainText, std::string(kNoPageText));
    if (!page_path_is_safe(relative_page_path(path))) co_return answer(404);

    auto permit = co_await state.file_reads->take();
    const PageAnswer page = co_await asio::co_spawn(
        context.blocking, read_page(state.page_dir, std::string(path)), asio::use_awaitable);
    Response response = answer(page.status, page.content_type, page.body);
    if (!page.cache_control.empty()) response.set(http::field::cache_control, page.cache_control);
    permit.release();
    co_return response;
}

Routed ws_upgrade(const Request& request, ServerContext& context) {
    HandshakeHead head;
    head.method = std::string_view(request.method_string().data(), request.method_string().size());
    head.version = request.version();
    head.connection = first(request, http::field::connection);
    head.upgrade = first(request, http::field::upgrade);
    head.key = first(request, http::field::sec_websocket_key);
    head.ws_version = first(request, http::field::sec_websocket_version);
    Routed routed;
    if (auto refusal = check_handshake(head)) {
        routed.response = answer(refusal->status, kPlainText, std::string(refusal->body));
        return routed;
    }
    if (!context.state.connect_rate->take(steady_clock::now(), 1.0)) {
        routed.response = answer(503, kPlainText, "Too many connects");
        return routed;
    }
    routed.key = std::string(*head.key);
    if (auto permit = context.state.remotes->try_take()) {
        routed.kind = Routed::Kind::upgrade;
        routed.permit = std::move(*permit);
    } else {
        routed.kind = Routed::Kind::refuse_remote;
    }
    return routed;
}

bool is_get_or_head(const Request& request) {
    return request.method() == http::verb::get || request.method() == http::verb::head;
}

// Writes the answer to a request; a HEAD answer keeps the headers of the GET answer, length
// included, without its body.
asio::awaitable<error_code> write_answer(beast::tcp_stream& stream, Response& response,
                                         bool head_request) {
    response.prepare_payload();
    if (head_request) {
        http::response<http::empty_body> head{std::move(response.base())};
        auto [ec, n] = co_await http::async_write(stream, head, kUse);
        co_return ec;
    }
    auto [ec, n] = co_await http::async_write(stream, response, kUse);
    co_return ec;
}

// Ends a connection whose peer may still be sending: our side is shut, what arrives is read and
// dropped until the peer closes or the time is up, so that no reset overtakes our answer.
asio::awaitable<void> linger_close(beast::tcp_stream& stream, std::chrono::milliseconds linger) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(linger);
    std::array<char, 4096> sink;
    while (true) {
        auto [read_error, n] = co_await stream.async_read_some(asio::buffer(sink), kUse);
        if (read_error) break;
    }
    stream.socket().close(ec);
}

// A refusal's stream, whose place in the refusals' pool may go to another address's refusal:
// it is then closed on its own strand, which ends the refusal.
std::shared_ptr<beast::tcp_stream> refusal_stream(tcp::socket socket,
                                                  ConnectionLimits::Slot& place) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    place.await_request(steady_clock::now(),
                        [weak = std::weak_ptr(stream), executor = stream->get_executor()] {
                            asio::post(executor, [weak] {
                                if (auto s = weak.lock()) {
                                    error_code ignored;
                                    s->socket().close(ignored);
                                }
                            });
                        });
    return stream;
}

// A connection over the limits: the answer goes out without reading the request.
asio::awaitable<void> refuse_busy(tcp::socket socket, std::shared_ptr<ServerContext> context,
                                  ConnectionLimits::Slot place) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\n"
        "content-length: 20\r\nconnection: close\r\n\r\nToo many connections";
    const auto stream = refusal_stream(std::move(socket), place);
    stream->expires_after(context->options.refusal_linger);
    auto [ec, n] =
        co_await asio::async_write(*stream, asio::buffer(kBusy.data(), kBusy.size()), kUse);
    if (!ec) co_await linger_close(*stream, context->options.refusal_linger);
}

// An address that waits after its slow requests: a head that comes within the linger time is
// answered 429 with the time left, then the connection ends; it is never served.
asio::awaitable<void> refuse_waiting(tcp::socket socket, std::shared_ptr<ServerContext> context,
                                     steady_clock::time_point waits_until,
                                     ConnectionLimits::Slot place) {
    const WebOptions& options = context->options;
    const auto stream = refusal_stream(std::move(socket), place);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_head_bytes));
    stream->expires_after(options.refusal_linger);
    auto [ec, n] = co_await http::async_read_header(*stream, buffer, parser, kUse);
    if (!ec) {
        const auto left = std::max<std::chrono::seconds::rep>(
            1, std::chrono::ceil<std::chrono::seconds>(waits_until - steady_clock::now()).count());
        Response response = answer(429, kPlainText,
                                   "Too many slow requests from this address: try again in " +
                                       std::to_string(left) + " s");
        response.set(http::field::retry_after, std::to_string(left));
        response.keep_alive(false);
        stream->expires_after(options.refusal_linger);
        if (!co_await write_answer(*stream, response, parser.get().method() == http::verb::head))
            co_await linger_close(*stream, options.refusal_linger);
    }
    error_code ignored;
    stream->socket().close(ignored);
}

// The browser over the limit of remotes: the switch, one Close frame, then the connection is
// dropped without reading anything more.
asio::awaitable<void> refuse_remote(beast::tcp_stream& stream, std::string_view key,
                                    std::chrono::milliseconds limit) {
    const std::string bytes =
        switching_protocols(key) + close_frame(kTooManyRemotesCode, kTooManyRemotesText);
    stream.expires_after(limit);
    co_await asio::async_write(stream, asio::buffer(bytes), kUse);
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

// The protocol switch of an admitted browser. The checks were made already; the layer is handed
// a request that passes its own checks, and its answer is held back: the remote sends its own,
// with the accept value of the client's key and without a Server banner.
asio::awaitable<std::shared_ptr<WsStream>> accept_browser(beast::tcp_stream stream,
                                                          std::string key) {
    stream.expires_never();
    auto ws = std::make_shared<WsStream>(std::move(stream));
    ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws->read_message_max(64 * 1024 * 1024 - 1);
    ws->auto_fragment(false);
    ws->write_buffer_bytes(128 * 1024);
    http::request<http::empty_body> checked{http::verb::get, "/", 11};
    checked.set(http::field::host, "remote");
    checked.set(http::field::connection, "upgrade");
    checked.set(http::field::upgrade, "websocket");
    checked.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    checked.set(http::field::sec_websocket_version, "13");
    ws->next_layer().hold_writes(true);
    auto [ec] = co_await ws->async_accept(checked, kUse);
    ws->next_layer().hold_writes(false);
    if (ec) co_return nullptr;
    const std::string answer = switching_protocols(key);
    auto [write_error, n] =
        co_await asio::async_write(ws->next_layer().next_layer(), asio::buffer(answer), kUse);
    if (write_error) co_return nullptr;
    co_return ws;
}

// An error of the request's own syntax, answered 400; the others (time, end, reset) are not.
bool malformed(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Reads until the buffer holds the end of the request's first line, or as much as a head may
// be (the parser then refuses it).
asio::awaitable<error_code> read_first_line(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                            std::size_t max_head_bytes) {
    std::size_t looked = 0;
    while (true) {
        const auto held = buffer.cdata();
        const std::string_view text(static_cast<const char*>(held.data()), held.size());
        if (text.find('\n', looked) != std::string_view::npos || text.size() >= max_head_bytes)
            co_return error_code{};
        looked = text.size();
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kUse);
        if (ec) co_return ec;
        buffer.commit(n);
    }
}

// Where a connection's stream is while its place may be given to a newcomer: the eviction,
// posted to the connection's strand, cancels the read that waits for a request. Cleared on that
// strand before the stream moves or goes.
struct HeadReader {
    beast::tcp_stream* stream = nullptr;
};

// `slot` counts the connection, upgraded or not, for as long as it is open.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerContext> context,
                                       ConnectionLimits::Slot slot) {
    const WebOptions& options = context->options;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    auto reader = std::make_shared<HeadReader>(HeadReader{&stream});
    struct Unhook {
        HeadReader& reader;
        ~Unhook() { reader.stream = nullptr; }
    } unhook{*reader};
    auto evict = [reader, strand = stream.get_executor()] {
        asio::post(strand, [reader] {
            error_code ignored;
            if (reader->stream) reader->stream->socket().cancel(ignored);
        });
    };
    // The first head is timed from the accept.
    auto head_start = steady_clock::now();
    bool first_request = true;
    while (true) {
        slot.await_request(head_start, evict);
        if (!first_request && buffer.size() == 0) {
            // Idle between requests; the next head is timed from its first byte.
            stream.expires_after(options.keep_alive_idle);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kUse);
            if (ec) co_return;
            buffer.commit(n);
            head_start = steady_clock::now();
        }
        first_request = false;

        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.max_head_bytes));
        // The head first, whatever body it announces; the body's limit applies after it.
        parser.body_limit(boost::none);
        const auto head_deadline = head_start + options.head_limit;
        stream.expires_at(std::min(head_start + options.head_first_line, head_deadline));
        error_code ec = co_await read_first_line(stream, buffer, options.max_head_bytes);
        if (!ec) {
            stream.expires_at(head_deadline);
            std::tie(ec, std::ignore) =
                co_await http::async_read_header(stream, buffer, parser, kUse);
        }
        if (ec == beast::error::timeout) {
            slot.request_too_slow(steady_clock::now());
            co_return;
        }
        if (ec == http::error::header_limit || malformed(ec)) {
            // A connection whose place went to a newcomer ends without a word.
            if (!slot.request_arrived()) co_return;
            Response refusal = answer(ec == http::error::header_limit ? 431 : 400);
            refusal.keep_alive(false);
            stream.expires_after(options.keep_alive_idle);
            if (co_await write_answer(stream, refusal, false)) co_return;
            // Answered: the place may go to a newcomer while what follows is drained.
            slot.await_request(steady_clock::now(), evict);
            co_await linger_close(stream, options.refusal_linger);
            co_return;
        }
        if (ec) co_return;

        // Bodies are never used: a small one is read and dropped, a larger one is answered and
        // the connection closed. A body read is timed and may lose its place as a head is, so
        // that a quick head with a slow body holds nothing longer than a slow head would.
        bool body_left = false;
        if (!parser.is_done()) {
            const auto length = parser.content_length();
            if (length && *length > options.max_dropped_body) {
                body_left = true;
            } else {
                parser.body_limit(options.max_dropped_body);
                stream.expires_after(options.head_limit);
                auto [body_error, m] = co_await http::async_read(stream, buffer, parser, kUse);
                if (body_error == beast::error::timeout) {
                    slot.request_too_slow(steady_clock::now());
                    co_return;
                }
                if (body_error == http::error::body_limit) {
                    body_left = true;
                } else if (body_error) {
                    co_return;
                }
            }
        }
        if (!slot.request_arrived()) co_return;
        Request& request = parser.get();
        request.body().clear();
        // An HTTP/1.0 answer always ends its connection.
        const bool keep = request.version() == 11 && request.keep_alive() && !body_left;
        const bool head_request = request.method() == http::verb::head;

        Routed routed = co_await web_router(request, *context);
        if (routed.kind == Routed::Kind::upgrade) {
            reader->stream = nullptr;
            auto ws = co_await accept_browser(std::move(stream), std::move(routed.key));
            if (!ws) co_return;  // the permit goes back with `routed`, unlogged
            co_await run_browser(std::move(ws), context->state, std::move(routed.permit),
                                 context->sessions);
            co_return;
        }
        if (routed.kind == Routed::Kind::refuse_remote) {
            co_await refuse_remote(stream, routed.key, options.keep_alive_idle);
            co_return;
        }
        routed.response.version(request.version());
        routed.response.keep_alive(keep);
        stream.expires_after(options.keep_alive_idle);
        if (co_await write_answer(stream, routed.response, head_request)) co_return;
        if (!keep) {
            slot.await_request(steady_clock::now(), evict);
            co_await linger_close(stream, options.refusal_linger);
            co_return;
        }
        head_start = steady_clock::now();
    }
}

}  // namespace

void compress_answer(const Request& request, Response& response) {
    std::vector<std::string_view> accept;
    const auto [from, to] = request.equal_range(http::field::accept_encoding);
    for (auto f = from; f != to; ++f)
        accept.emplace_back(f->value().data(), f->value().size());
    const auto type = response[http::field::content_type];
    const bool has_own = response.count(http::field::content_encoding) != 0 ||
                         response.count(http::field::content_range) != 0;
    if (!compressible(std::string_view(type.data(), type.size()), response.body().size(), has_own))
        return;
    if (!accepts_gzip(accept)) return;
    response.body() = gzip(response.body());
    response.set(http::field::content_encoding, "gzip");
    // The length is written when the answer goes out; one announced before is the plain body's.
    response.erase(http::field::content_length);
}

std::shared_ptr<ServerContext> ServerContext::make(WebOptions options, WebState state,
                                                   asio::any_io_executor io,
                                                   asio::thread_pool::executor_type blocking) {
    auto sessions = std::make_shared<SessionContext>();
    sessions->timing = RelayTiming{options.ping_period, options.stats_period, options.silence_limit,
                                   options.send_limit, options.pace_ping_slice};
    sessions->io = io;
    auto limits = std::make_shared<ConnectionLimits>(
        ConnectionRules{options.max_connections, options.max_per_peer, options.slow_heads_to_wait,
                        options.slow_head_memory, options.slow_peer_wait});
    // Every refusal may give its place to another address's; none is counted as slow.
    auto refusals = std::make_shared<ConnectionLimits>(ConnectionRules{
        options.max_lingering, options.max_lingering_per_peer,
        std::numeric_limits<std::size_t>::max(), options.slow_head_memory, options.slow_peer_wait});
    return std::make_shared<ServerContext>(
        ServerContext{std::move(options), std::move(state), std::move(io), blocking,
                      std::move(sessions), std::move(limits), std::move(refusals)});
}

asio::awaitable<Routed> web_router(const Request& request, ServerContext& context) {
    Routed routed;
    if (!check_host_and_origin(first(request, http::field::host),
                               first(request, http::field::origin))) {
        routed.response = answer(403);
        co_return routed;
    }
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/ws") {
        if (!is_get_or_head(request)) {
            routed.response = not_allowed();
            co_return routed;
        }
        co_return ws_upgrade(request, context);
    }
    if (path == "/version" || path == "/manifest.json" || path == "/icon.png") {
        if (!is_get_or_head(request)) {
            routed.response = not_allowed();
        } else if (path == "/version") {
            routed.response = fixed(web_version());
        } else if (path == "/manifest.json") {
            routed.response = fixed(web_manifest());
        } else {
            routed.response = fixed(web_icon());
        }
    } else {
        routed.response = co_await serve_static(request, context);
    }
    compress_answer(request, routed.response);
    co_return routed;
}

asio::awaitable<error_code> run_http_server(tcp::acceptor& acceptor,
                                            std::shared_ptr<ServerContext> context) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(
            asio::any_io_executor(asio::make_strand(context->io)), kUse);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return ec;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(kUse);
            continue;
        }
        error_code peer_error;
        const auto peer = socket.remote_endpoint(peer_error);
        if (peer_error || !peer_allowed(peer.address())) {
            socket.close(peer_error);  // nothing read, nothing written, nothing logged
            continue;
        }
        auto opened = context->limits->try_open(peer.address(), steady_clock::now());
        if (const auto* refused = std::get_if<ConnectionLimits::Refused>(&opened)) {
            // Refusals are answered from a pool of their own, shared out by address; beyond an
            // address's share they are closed unread.
            auto place = context->refusals->try_open(peer.address(), steady_clock::now());
            auto* slot = std::get_if<ConnectionLimits::Slot>(&place);
            if (slot == nullptr) {
                socket.close(peer_error);
                continue;
            }
            const auto executor = socket.get_executor();
            if (refused->why == ConnectionLimits::Refusal::waits) {
                asio::co_spawn(executor,
                               refuse_waiting(std::move(socket), context, refused->waits_until,
                                              std::move(*slot)),
                               detail::report_task_end);
            } else {
                asio::co_spawn(executor, refuse_busy(std::move(socket), context, std::move(*slot)),
                               detail::report_task_end);
            }
            continue;
        }
        // Every message and answer goes out at once: a frame's last bytes must not wait for the
        // browser's acknowledgement of the ones before.
        socket.set_option(tcp::no_delay(true), peer_error);
        const auto executor = socket.get_executor();
        asio::co_spawn(executor,
                       serve_connection(std::move(socket), context,
                                        std::get<ConnectionLimits::Slot>(std::move(opened))),
                       detail::report_task_end);
    }
}

}  // namespace kv::web
