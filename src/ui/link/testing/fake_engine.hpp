#pragma once
// A stand-in for the engine's server: a loopback listener on an ephemeral (or a given) port whose
// connections the test drives byte by byte — greetings and states, protocol lines, stalls, a
// close inside a line, over-long and undecodable lines, several lines in one write — and whose
// command lines the test reads back. Restarting on the same port is making a new FakeEngine with
// the old one's port.
//
// Threads: an accept thread of its own; the test drives each client from any one thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proto/command.hpp"
#include "proto/to_ui.hpp"

namespace kv::ui::link::test {

using namespace std::chrono_literals;

// One accepted connection.
class FakeClient {
  public:
    explicit FakeClient(int fd) : fd_(fd) {}
    ~FakeClient();
    FakeClient(const FakeClient&) = delete;
    FakeClient& operator=(const FakeClient&) = delete;

    // Writes the bytes at once; false when the peer is gone.
    bool send(std::string_view bytes);
    // One message as its line.
    bool send(const proto::ToUi& message);
    // The next line the window wrote, without its line feed; none when the window closed the
    // connection or nothing came within `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s);
    // The next line, decoded; none as above or when it does not decode.
    std::optional<proto::Command> read_command(std::chrono::milliseconds limit = 5s);
    // Waits until the window has closed its side, reading and keeping what comes meanwhile;
    // false when it is still open after `limit`.
    bool wait_closed(std::chrono::milliseconds limit = 5s);
    // Whether the window's side is still open: nothing in `limit` but no end either.
    bool open_after(std::chrono::milliseconds limit);
    // Closes the connection.
    void close();

  private:
    // Fills the buffer until a line is there, the stream ends or the limit passes.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_;
    std::string buffer_;
    bool ended_ = false;
};

// The Hello of protocol `version`; `exe_mtime` is the engine's build stamp.
std::string hello_line(std::uint64_t exe_mtime, std::uint32_t version = proto::kProtocolVersion,
                       std::uint32_t pid = 4242);
std::string line_of(const proto::ToUi& message);
std::string delta_line(std::uint32_t ack, proto::Delta delta);

class FakeEngine {
  public:
    // Listens on 127.0.0.1:`port` (0: a free port). Address reuse is on, so a new FakeEngine can
    // take the port of one that has just closed.
    explicit FakeEngine(std::uint16_t port = 0);
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    std::uint16_t port() const { return port_; }
    // The next connection accepted (in order), waiting up to `limit`; null when none came.
    std::shared_ptr<FakeClient> next(std::chrono::milliseconds limit = 5s);
    // Connections accepted so far.
    std::size_t accepted() const;
    // Stops listening and closes every connection.
    void stop();

  private:
    void accept_loop();

    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable arrived_;
    std::deque<std::shared_ptr<FakeClient>> waiting_;
    std::vector<std::shared_ptr<FakeClient>> all_;
    std::size_t accepted_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// A port on which nothing listens for as long as the value lives: bound, never listening.
class ClosedPort {
  public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace kv::ui::link::test
