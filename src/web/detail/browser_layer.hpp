#pragma once
// The layer under a browser's WebSocket: the connection's TCP stream, except that while writes
// are held, what the WebSocket layer writes is dropped and reported as written. The handshake's
// answer is then the remote's own: the library's always carries a Server header naming it, added
// after every decorator has run.
//
// Threads: as the stream it wraps (the connection's strand).
#include <cstddef>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace kv::web::detail {

class BrowserLayer {
  public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    explicit BrowserLayer(boost::beast::tcp_stream stream) : stream_(std::move(stream)) {}

    executor_type get_executor() noexcept { return stream_.get_executor(); }
    boost::beast::tcp_stream& next_layer() noexcept { return stream_; }
    const boost::beast::tcp_stream& next_layer() const noexcept { return stream_; }

    void hold_writes(bool hold) { hold_ = hold; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return stream_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (!hold_) {
                    stream_.async_write_some(b, std::move(handler));
                    return;
                }
                // Never completed inline: the caller's operation expects to be resumed later.
                const std::size_t n = boost::asio::buffer_size(b);
                const auto ex = boost::asio::get_associated_executor(handler, get_executor());
                boost::asio::post(ex, [h = std::move(handler), n]() mutable {
                    std::move(h)(boost::system::error_code(), n);
                });
            },
            token, buffers);
    }

  private:
    boost::beast::tcp_stream stream_;
    bool hold_ = false;
};

// The WebSocket layer's closing of the connection, found by argument-dependent lookup.
template <class Handler>
void async_teardown(boost::beast::role_type role, BrowserLayer& layer, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

inline void teardown(boost::beast::role_type role, BrowserLayer& layer,
                     boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, layer.next_layer().socket(), ec);
}

}  // namespace kv::web::detail
