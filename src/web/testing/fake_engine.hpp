#pragma once
// A stand-in for the engine on a TCP port: it greets every connection as the engine does (Hello,
// then the whole State), sends whatever a test asks on any connection, and records the command
// lines it reads. It runs on a thread of its own; every method may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kv::web::test {

using namespace std::chrono_literals;

class FakeEngine {
  public:
    struct Options {
        boost::asio::ip::tcp::endpoint at{boost::asio::ip::address_v4::loopback(), 0};
        bool greet = true;  // Hello and State first on every connection
    };

    FakeEngine() : FakeEngine(Options{}) {}
    explicit FakeEngine(Options options);
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    std::uint16_t port() const { return port_; }

    // Connections accepted so far; they are numbered from 0 in that order.
    std::size_t connections() const;
    bool wait_connections(std::size_t n, std::chrono::milliseconds timeout = 5s) const;

    // Queues one line (a newline is added) or raw bytes for a connection.
    void send(std::size_t connection, std::string line);
    void send_raw(std::size_t connection, std::string bytes);
    // Bytes queued for a connection and not yet taken by its socket.
    std::size_t unsent(std::size_t connection) const;
    // Closes the connection once what is queued has been written.
    void close_after_sending(std::size_t connection);
    // Stops reading a connection, so that what the remote writes piles up.
    void stop_reading(std::size_t connection);

    // The command lines read from a connection, without their newlines.
    std::vector<std::string> commands(std::size_t connection) const;
    bool wait_commands(std::size_t connection, std::size_t n,
                       std::chrono::milliseconds timeout = 5s) const;
    // True once the remote has shut its side of the connection (end of stream read).
    bool wait_remote_end(std::size_t connection, std::chrono::milliseconds timeout = 5s) const;

    static std::string hello_line();
    static std::string state_line();
    // A Frames line of about `bytes` bytes (the shape is Frames(…), the content filler).
    static std::string frames_line(std::size_t bytes, char fill = 'x');

  private:
    struct Connection;
    void accept_next();
    void start_reading(const std::shared_ptr<Connection>& c);
    void write_more(const std::shared_ptr<Connection>& c);
    std::shared_ptr<Connection> at(std::size_t connection) const;

    Options options_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::thread thread_;
};

}  // namespace kv::web::test
