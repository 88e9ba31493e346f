#include "web/testing/clients.hpp"

#include <dirent.h>

#include <array>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kv::web::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Runs the io_context until `done` or the time is up.
bool run_for(asio::io_context& io, const bool& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    io.restart();
    while (!done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        io.run_one_for(deadline - now);
        if (io.stopped()) io.restart();
    }
    return done;
}

// The same; on time-out the operation is cancelled and drained.
template <class Stream>
bool run_until(asio::io_context& io, Stream& lowest, const bool& done,
               std::chrono::milliseconds timeout) {
    if (run_for(io, done, timeout)) return true;
    error_code ignored;
    lowest.socket().cancel(ignored);
    run_for(io, done, 1s);
    return false;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
    const auto it = headers.find(lower(std::string(name)));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

TcpClient::TcpClient(std::uint16_t port, std::optional<asio::ip::address_v4> from,
                     asio::ip::address_v4 to)
    : stream_(io_) {
    error_code ec;
    stream_.socket().open(tcp::v4(), ec);
    if (!ec && from) stream_.socket().bind(tcp::endpoint(*from, 0), ec);
    if (ec) return;
    bool done = false;
    stream_.socket().async_connect(tcp::endpoint(to, port), [&](error_code e) {
        ec = e;
        done = true;
    });
    connected_ = run_until(io_, stream_, done, 5s) && !ec;
}

bool TcpClient::write(std::string_view bytes, std::chrono::milliseconds timeout) {
    bool done = false;
    error_code result;
    asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                      [&](error_code ec, std::size_t) {
                          result = ec;
                          done = true;
                      });
    return run_until(io_, stream_, done, timeout) && !result;
}

HttpAnswer TcpClient::read_answer(bool head_request, std::chrono::milliseconds timeout) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head_request);
    bool done = false;
    error_code result;
    http::async_read(stream_, buffer_, parser, [&](error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    HttpAnswer answer;
    if (!run_until(io_, stream_, done, timeout) || result) return answer;
    const auto& message = parser.get();
    answer.status = message.result_int();
    for (const auto& field : message)
        answer.headers.emplace(lower(std::string(field.name_string())), std::string(field.value()));
    answer.body = message.body();
    answer.keep_alive = message.keep_alive();
    return answer;
}

std::optional<std::string> TcpClient::read_to_end(std::chrono::milliseconds timeout) {
    std::string all = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    bool done = false;
    error_code result;
    asio::async_read(stream_, asio::dynamic_buffer(all), [&](error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    if (!run_until(io_, stream_, done, timeout)) return std::nullopt;
    if (result && result != asio::error::eof && result != asio::error::connection_reset)
        return std::nullopt;
    return all;
}

bool TcpClient::closed_without_a_byte(std::chrono::milliseconds timeout) {
    auto all = read_to_end(timeout);
    return all && all->empty();
}

bool TcpClient::peer_closed() {
    error_code ec;
    stream_.socket().non_blocking(true, ec);
    std::array<char, 4096> sink;
    while (!ec)
        stream_.socket().read_some(asio::buffer(sink), ec);
    const bool closed = ec != asio::error::would_block && ec != asio::error::try_again;
    stream_.socket().non_blocking(false, ec);
    return closed;
}

std::string request_text(std::string_view method, std::string_view target, std::uint16_t port,
                         const std::vector<std::string>& extra, std::string_view version) {
    std::string text = fmt::format("{} {} {}\r\n", method, target, version);
    bool has_host = false;
    for (const auto& line : extra)
        has_host = has_host || lower(line.substr(0, 5)) == "host:";
    if (!has_host) text += fmt::format("Host: 127.0.0.1:{}\r\n", port);
    for (const auto& line : extra)
        text += line + "\r\n";
    return text + "\r\n";
}

HttpAnswer http_request(std::uint16_t port, std::string_view method, std::string_view target,
                        const std::vector<std::string>& extra) {
    TcpClient client(port);
    if (!client.connected() || !client.write(request_text(method, target, port, extra))) return {};
    return client.read_answer(method == "HEAD");
}

WsClient::WsClient(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers,
                   std::optional<asio::ip::address_v4> from, std::chrono::milliseconds timeout)
    : ws_(io_) {
    error_code ec;
    auto& socket = ws_.next_layer().socket();
    socket.open(tcp::v4(), ec);
    if (!ec && from) socket.bind(tcp::endpoint(*from, 0), ec);
    if (ec) {
        handshake_error_ = ec.message();
        return;
    }
    bool done = false;
    socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](error_code e) {
        ec = e;
        done = true;
    });
    if (!run_until(io_, ws_.next_layer(), done, timeout) || ec) {
        handshake_error_ = ec ? ec.message() : "connect timed out";
        return;
    }
    std::string host = fmt::format("127.0.0.1:{}", port);
    for (const auto& [name, value] : headers) {
        if (lower(name) == "host") host = value;
    }
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) {
            if (lower(name) != "host") req.set(name, value);
        }
    }));
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++pings_seen_;
    });
    done = false;
    ws_.async_handshake(host, "/ws", [&](error_code e) {
        ec = e;
        done = true;
    });
    if (!run_until(io_, ws_.next_layer(), done, timeout) || ec) {
        handshake_error_ = ec ? ec.message() : "handshake timed out";
        return;
    }
    open_ = true;
}

WsClient::Message WsClient::read(std::chrono::milliseconds timeout) {
    // A read that runs out of time stays pending for the next call: cancelling a WebSocket read
    // would break the stream.
    if (!reading_) {
        reading_ = true;
        read_done_ = false;
        read_buffer_.clear();
        ws_.async_read(read_buffer_, [this](error_code ec, std::size_t) {
            read_result_ = ec;
            read_done_ = true;
        });
    }
    Message m;
    if (!run_for(io_, read_done_, timeout)) return m;
    reading_ = false;
    if (read_result_ == websocket::error::closed) {
        m.kind = Message::Kind::closed;
        m.close_code = ws_.reason().code;
        m.close_reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
    } else if (read_result_) {
        m.kind = Message::Kind::error;
        m.error = read_result_.message();
    } else {
        m.kind = ws_.got_text() ? Message::Kind::text : Message::Kind::binary;
        m.text = beast::buffers_to_string(read_buffer_.data());
    }
    return m;
}

bool WsClient::read_until(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const Message m = read(left);
        if (m.kind != Message::Kind::text) return false;
        if (m.text == text) return true;
    }
}

bool WsClient::write(std::string_view text, std::chrono::milliseconds timeout) {
    ws_.text(true);
    bool done = false;
    error_code result;
    ws_.async_write(asio::buffer(text.data(), text.size()), [&](error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    return run_until(io_, ws_.next_layer(), done, timeout) && !result;
}

bool WsClient::write_binary(std::string_view bytes, std::chrono::milliseconds timeout) {
    ws_.binary(true);
    bool done = false;
    error_code result;
    ws_.async_write(asio::buffer(bytes.data(), bytes.size()), [&](error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    const bool ok = run_until(io_, ws_.next_layer(), done, timeout) && !result;
    ws_.text(true);
    return ok;
}

void WsClient::send_close() {
    // A Close frame written raw (masked, code 1000), so that nothing waits for the answer.
    const std::string frame{"\x88\x82\x00\x00\x00\x00\x03\xe8", 8};
    error_code ignored;
    asio::write(ws_.next_layer().socket(), asio::buffer(frame), ignored);
}

void WsClient::drop() {
    error_code ignored;
    ws_.next_layer().socket().close(ignored);
}

std::size_t open_descriptors(int pid) {
    const std::string path = fmt::format("/proc/{}/fd", pid);
    std::size_t n = 0;
    if (DIR* d = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n;
}

}  // namespace kv::web::test
