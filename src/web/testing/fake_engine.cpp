#include "web/testing/fake_engine.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "proto/records.hpp"
#include "proto/to_ui.hpp"

namespace kv::web::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct FakeEngine::Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string read_buffer;
    std::deque<std::string> to_write;  // on the engine's thread only
    bool writing = false;
    bool close_when_sent = false;
    bool reading = true;
    asio::cancellation_signal stop_read;
    // Under the engine's mutex:
    std::vector<std::string> commands;
    bool remote_ended = false;
    std::size_t unsent = 0;
};

FakeEngine::FakeEngine(Options options) : options_(std::move(options)), acceptor_(io_) {
    acceptor_.open(options_.at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(options_.at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
}

FakeEngine::~FakeEngine() {
    asio::post(io_, [this] {
        error_code ec;
        acceptor_.close(ec);
        for (auto& c : connections_)
            c->socket.close(ec);
        io_.stop();
    });
    thread_.join();
}

void FakeEngine::accept_next() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec) return;
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto c = std::make_shared<Connection>(std::move(socket));
        {
            std::lock_guard lock(mu_);
            connections_.push_back(c);
        }
        changed_.notify_all();
        if (options_.greet) {
            for (std::string line : {hello_line(), state_line()}) {
                {
                    std::lock_guard lock(mu_);
                    c->unsent += line.size() + 1;
                }
                c->to_write.push_back(line + "\n");
            }
            write_more(c);
        }
        start_reading(c);
        accept_next();
    });
}

void FakeEngine::start_reading(const std::shared_ptr<Connection>& c) {
    if (!c->reading) return;
    asio::async_read_until(
        c->socket, asio::dynamic_buffer(c->read_buffer), '\n',
        asio::bind_cancellation_slot(c->stop_read.slot(), [this, c](error_code ec, std::size_t n) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                {
                    std::lock_guard lock(mu_);
                    c->remote_ended = true;
                }
                changed_.notify_all();
                return;
            }
            {
                std::lock_guard lock(mu_);
                c->commands.push_back(c->read_buffer.substr(0, n - 1));
            }
            c->read_buffer.erase(0, n);
            changed_.notify_all();
            start_reading(c);
        }));
}

void FakeEngine::write_more(const std::shared_ptr<Connection>& c) {
    if (c->writing) return;
    if (c->to_write.empty()) {
        if (c->close_when_sent) {
            error_code ignored;
            c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
        return;
    }
    c->writing = true;
    asio::async_write(c->socket, asio::buffer(c->to_write.front()),
                      [this, c](error_code ec, std::size_t n) {
                          c->writing = false;
                          c->to_write.pop_front();
                          {
                              std::lock_guard lock(mu_);
                              c->unsent -= n;
                          }
                          changed_.notify_all();
                          if (ec) {
                              c->to_write.clear();
                              return;
                          }
                          write_more(c);
                      });
}

std::shared_ptr<FakeEngine::Connection> FakeEngine::at(std::size_t connection) const {
    std::lock_guard lock(mu_);
    if (connection >= connections_.size()) throw std::out_of_range("no such engine connection");
    return connections_[connection];
}

std::size_t FakeEngine::connections() const {
    std::lock_guard lock(mu_);
    return connections_.size();
}

bool FakeEngine::wait_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return connections_.size() >= n; });
}

void FakeEngine::send(std::size_t connection, std::string line) {
    line.push_back('\n');
    send_raw(connection, std::move(line));
}

void FakeEngine::send_raw(std::size_t connection, std::string bytes) {
    auto c = at(connection);
    {
        std::lock_guard lock(mu_);
        c->unsent += bytes.size();
    }
    asio::post(io_, [this, c, bytes = std::move(bytes)]() mutable {
        c->to_write.push_back(std::move(bytes));
        write_more(c);
    });
}

std::size_t FakeEngine::unsent(std::size_t connection) const {
    auto c = at(connection);
    std::lock_guard lock(mu_);
    return c->unsent;
}

void FakeEngine::close_after_sending(std::size_t connection) {
    auto c = at(connection);
    asio::post(io_, [this, c] {
        c->close_when_sent = true;
        write_more(c);
    });
}

void FakeEngine::stop_reading(std::size_t connection) {
    auto c = at(connection);
    asio::post(io_, [c] {
        c->reading = false;
        c->stop_read.emit(asio::cancellation_type::terminal);
    });
}

std::vector<std::string> FakeEngine::commands(std::size_t connection) const {
    auto c = at(connection);
    std::lock_guard lock(mu_);
    return c->commands;
}

bool FakeEngine::wait_commands(std::size_t connection, std::size_t n,
                               std::chrono::milliseconds timeout) const {
    auto c = at(connection);
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return c->commands.size() >= n; });
}

bool FakeEngine::wait_remote_end(std::size_t connection, std::chrono::milliseconds timeout) const {
    auto c = at(connection);
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return c->remote_ended; });
}

std::string FakeEngine::hello_line() {
    auto line = proto::ToUi{proto::Hello{proto::kProtocolVersion, 1700000000, 4242}}.to_line();
    std::string text = line.value();
    text.pop_back();
    return text;
}

std::string FakeEngine::state_line() {
    auto line = proto::ToUi{std::in_place_type<proto::State>}.to_line();
    std::string text = line.value();
    text.pop_back();
    return text;
}

std::string FakeEngine::frames_line(std::size_t bytes, char fill) {
    std::string line = "Frames(";
    if (bytes > line.size() + 1) line.append(bytes - line.size() - 1, fill);
    line.push_back(')');
    return line;
}

}  // namespace kv::web::test
