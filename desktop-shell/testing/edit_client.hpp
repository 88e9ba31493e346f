#pragma once
// A page's side of the edit socket for tests and benchmarks: a blocking WebSocket client that
// connects as a page would, reads what the shell sends and acknowledges batches. One thread.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace kv::shell::test {

class EditClient {
  public:
    struct Message {
        bool binary = false;
        std::vector<std::uint8_t> data;
        std::string text() const { return std::string(data.begin(), data.end()); }
    };

    // Opens the connection with the upgrade request for `target` ("/7/<key>").
    static kv::Result<EditClient> connect(std::uint16_t port, const std::string& target) {
        EditClient client;
        boost::beast::error_code ec;
        auto& socket = boost::beast::get_lowest_layer(*client.ws_).socket();
        socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        if (ec) return kv::Err{ec.message()};
        socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);  // as a browser's socket
        client.ws_->set_option(boost::beast::websocket::stream_base::decorator(
            [](boost::beast::websocket::request_type& r) {
                r.set(boost::beast::http::field::origin, "dravik://index.html");
            }));
        client.ws_->handshake("127.0.0.1", target, ec);
        if (ec) return kv::Err{ec.message()};
        return client;
    }

    // The next message, or the error text (closed by the shell, reset, ...).
    kv::Result<Message> read() {
        boost::beast::flat_buffer buffer;
        boost::beast::error_code ec;
        ws_->read(buffer, ec);
        if (ec) return kv::Err{ec.message()};
        Message m;
        m.binary = ws_->got_binary();
        auto data = buffer.cdata();
        const auto* bytes = static_cast<const std::uint8_t*>(data.data());
        m.data.assign(bytes, bytes + data.size());
        return m;
    }

    bool send_binary(const std::vector<std::uint8_t>& data) {
        boost::beast::error_code ec;
        ws_->binary(true);
        ws_->write(boost::asio::buffer(data), ec);
        return !ec;
    }
    bool ack() { return send_binary({}); }
    bool send_text(const std::string& text) {
        boost::beast::error_code ec;
        ws_->text(true);
        ws_->write(boost::asio::buffer(text), ec);
        return !ec;
    }
    bool ping() {
        boost::beast::error_code ec;
        ws_->ping({}, ec);
        return !ec;
    }
    // A close message, as a page that closes its socket sends.
    void close() {
        boost::beast::error_code ec;
        ws_->close(boost::beast::websocket::close_code::normal, ec);
    }
    // The connection goes away without a close message, as when the page's process dies.
    void drop() {
        boost::beast::error_code ec;
        auto& socket = boost::beast::get_lowest_layer(*ws_).socket();
        socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
    }

  private:
    EditClient()
        : io_(std::make_unique<boost::asio::io_context>()),
          ws_(std::make_unique<boost::beast::websocket::stream<boost::beast::tcp_stream>>(*io_)) {}
    std::unique_ptr<boost::asio::io_context> io_;
    std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
};

// An upgrade request answered without an upgrade: its status and body.
struct Refusal {
    unsigned status = 0;
    std::string body;
};
inline kv::Result<Refusal> refused_upgrade(std::uint16_t port, const std::string& target) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    boost::beast::error_code ec;
    stream.socket().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return kv::Err{ec.message()};
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    http::write(stream, request, ec);
    if (ec) return kv::Err{ec.message()};
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response, ec);
    if (ec && ec != http::error::end_of_stream) return kv::Err{ec.message()};
    return Refusal{response.result_int(), response.body()};
}

}  // namespace kv::shell::test
