#pragma once
// Clients for tests of the web remote: plain HTTP requests and answers, and a WebSocket browser
// stand-in, each with a time limit on every step so that a failing test fails instead of hanging.
// One client belongs to one test thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kv::web::test {

using namespace std::chrono_literals;

struct HttpAnswer {
    unsigned status = 0;                              // 0: no answer
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool keep_alive = false;

    std::optional<std::string> header(std::string_view name) const;
};

// A TCP connection from `from` (any local address when nullopt) to 127.0.0.1:port.
class TcpClient {
  public:
    TcpClient(std::uint16_t port, std::optional<boost::asio::ip::address_v4> from = std::nullopt,
              boost::asio::ip::address_v4 to = boost::asio::ip::address_v4::loopback());
    bool connected() const { return connected_; }

    bool write(std::string_view bytes, std::chrono::milliseconds timeout = 5s);
    // One answer; for a HEAD request its body is not read.
    HttpAnswer read_answer(bool head_request = false, std::chrono::milliseconds timeout = 5s);
    // Everything until the peer closes; nothing when the time runs out first.
    std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = 5s);
    // True when the peer closed (or reset) within the time, having sent nothing.
    bool closed_without_a_byte(std::chrono::milliseconds timeout = 5s);
    // True once the peer has closed (or reset) the connection; what it sent before is dropped.
    // Never waits.
    bool peer_closed();

    boost::asio::ip::tcp::socket& socket() { return stream_.socket(); }

  private:
    boost::asio::io_context io_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    bool connected_ = false;
};

// "GET /x HTTP/1.1\r\nHost: 127.0.0.1:port\r\n…\r\n\r\n"; extra lines are "Name: value".
std::string request_text(std::string_view method, std::string_view target, std::uint16_t port,
                         const std::vector<std::string>& extra = {},
                         std::string_view version = "HTTP/1.1");

// One request on a fresh connection.
HttpAnswer http_request(std::uint16_t port, std::string_view method, std::string_view target,
                        const std::vector<std::string>& extra = {});

// A browser's WebSocket: masks its frames and answers ping frames while it reads.
class WsClient {
  public:
    struct Message {
        enum class Kind { text, binary, closed, error, timeout };
        Kind kind = Kind::timeout;
        std::string text;
        std::uint16_t close_code = 0;
        std::string close_reason;
        std::string error;
    };

    // Connects to /ws of 127.0.0.1:port with these headers besides the handshake's own
    // ("Host" defaults to the address); `from` picks the local address.
    WsClient(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers = {},
             std::optional<boost::asio::ip::address_v4> from = std::nullopt,
             std::chrono::milliseconds timeout = 5s);
    bool open() const { return open_; }
    const std::string& handshake_error() const { return handshake_error_; }

    // The next message; a read that runs out of time goes on at the next call.
    Message read(std::chrono::milliseconds timeout = 5s);
    // Reads until a text message equal to `text` arrives (others are dropped); false on a
    // close, an error or the time.
    bool read_until(std::string_view text, std::chrono::milliseconds timeout = 5s);
    bool write(std::string_view text, std::chrono::milliseconds timeout = 5s);
    bool write_binary(std::string_view bytes, std::chrono::milliseconds timeout = 5s);
    // Sends a Close frame and does not wait for the answer.
    void send_close();
    // Drops the connection at once.
    void drop();
    // Pong frames this client sent in answer to pings, counted while it reads.
    std::size_t pings_seen() const { return pings_seen_; }
    boost::beast::tcp_stream& lowest() { return ws_.next_layer(); }

  private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    bool open_ = false;
    std::string handshake_error_;
    std::size_t pings_seen_ = 0;
    bool reading_ = false;
    bool read_done_ = false;
    boost::system::error_code read_result_;
    boost::beast::flat_buffer read_buffer_;
};

// The open descriptors of a process (its /proc entries).
std::size_t open_descriptors(int pid);

}  // namespace kv::web::test
