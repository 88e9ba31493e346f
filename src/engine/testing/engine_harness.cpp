/*
 * Runs a whole engine inside the test process and talks to it over loopback TCP. The harness binds
 * the port before starting the owner, hands listener, owner channel and frames to a server thread,
 * and takes everything down in `wait`, which the destructor reaches through `stop`. The client
 * keeps received bytes in one buffer that `read_line` cuts into lines; decoding, greeting and
 * waiting for a delta all build on that call, so a line read by one of them is gone for the
 * others.
 */
#include "engine/testing/engine_harness.hpp"
#include "engine/testing/fake_audio.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kv::engine::test {

namespace asio = boost::asio;

EngineHarness::EngineHarness(EngineOptions options) {
    options.port = 0;
    options.stop_signals = false;
    auto bound = bind_listener(0);
    if (!bound) throw std::runtime_error("listener: " + bound.error().text);
    const int listener = *bound;
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    // The listener was bound to port 0, so the system chose a free port; it is read back here for
    // clients to connect to.
    port_ = listening_port(listener);
    audio_ = options.audio;
    engine_ = start_engine(options);
    owner_ = engine_.owner;
    // The thread gets its own copies of the channel ends, while `served_` is written through
    // `this`. That write needs no lock because `served` is meant to be read after `wait`, which
    // joins this thread first.
    server_ = std::thread([this, listener, options, owner = engine_.owner, frames = engine_.frames,
                           spl_log = engine_.spl_log]() mutable {
        asio::io_context io(1);
        asio::thread_pool blocking(2);
        asio::co_spawn(
            io,
            serve_engine(listener, std::move(owner), std::move(frames), blocking,
                         ServeOptions{options.timing.drain, options.timing.accept_pause, spl_log}),
            [this](std::exception_ptr failure, bool result) { served_ = !failure && result; });
        io.run();
        // Reached once `io.run` has no work left; the pool must finish before it and the io
        // context go out of scope.
        blocking.join();
    });
    // The server thread has its copies by now. Dropping these leaves `owner_` as the harness's
    // only sender, which `wait` lets go of.
    engine_.frames = FramesReceiver();
    engine_.owner = Sender<OwnerMsg>();
}

EngineHarness::~EngineHarness() {
    stop();
}

// The command carries no client id. After a finished `wait` this does nothing, so a test may stop
// the engine itself and still let the destructor run.
void EngineHarness::stop() {
    if (joined_) return;
    owner_.send(owner_msg::Command{std::nullopt, 0, proto::cmd::Shutdown{}});
    wait();
}

// The harness's sender goes first, so that it does not hold the owner channel open during the
// joins. Without a `Shutdown` from elsewhere, such as a client, this blocks for as long as the
// engine runs.
void EngineHarness::wait() {
    if (joined_) return;
    owner_ = Sender<OwnerMsg>();
    server_.join();
    engine_.engine.join();
    engine_.disk.join();
    // The device-list thread waits for the watcher's next change: a fake runtime ends it so
    // that nothing outlives the test's runtime; the process's own layer outlives everything.
    if (auto* fake = dynamic_cast<FakeAudio*>(audio_)) {
        fake->end_watchers();
        engine_.devices.join();
    } else if (engine_.devices.joinable()) {
        engine_.devices.detach();
    }
    joined_ = true;
}

// ---- TestClient ------------------------------------------------------------------------------

TestClient::TestClient(std::uint16_t port, std::optional<int> receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // The receive buffer has to be set before `connect`, since the TCP window scale is agreed
    // during the handshake.
    if (receive_buffer) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // `close` may overwrite `errno`, so the cause is saved first. The destructor does not run
        // when a constructor throws, hence the close here.
        const int e = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("connect failed: " + std::to_string(e));
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TestClient::~TestClient() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
TestClient::TestClient(TestClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), eof_(other.eof_) {}

void TestClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, so the loop sends the rest. `MSG_NOSIGNAL`
        // turns a closed peer into an `EPIPE` error, thrown below, instead of a `SIGPIPE` that
        // would end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("send failed: " + std::to_string(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<std::string> TestClient::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The buffer is searched before the end of stream and the deadline are looked at, so lines
        // that arrived before a close are still delivered. After receiving "a\nb\nc", two calls
        // return "a" and "b" without touching the socket; "c" waits for its line feed and is never
        // returned if the stream ends first.
        if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            return line;
        }
        if (eof_) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // A timeout and an interrupted poll both go round again; the fixed deadline above decides
        // whether time is left, so interruptions do not extend the limit.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            // A receive error such as a connection reset counts as the end of the stream too.
            eof_ = true;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<proto::ToUi> TestClient::read(std::chrono::milliseconds limit) {
    auto line = read_line(limit);
    if (!line) return std::nullopt;
    auto message = proto::ToUi::from_line(*line);
    if (!message) return std::nullopt;
    return std::move(*message);
}

// The limit applies to each message, so with 5 s the call may take up to 10 s. A message of
// another kind in either place is consumed and gives nothing.
std::optional<proto::State> TestClient::greet(std::chrono::milliseconds limit) {
    auto hello = read(limit);
    if (!hello || !std::holds_alternative<proto::Hello>(*hello)) return std::nullopt;
    auto state = read(limit);
    if (!state || !std::holds_alternative<proto::State>(*state)) return std::nullopt;
    return std::get<proto::State>(std::move(*state));
}

std::optional<proto::to_ui::Delta> TestClient::next_delta(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Each read gets only what remains of the one limit, so a steady flow of other messages
        // cannot prolong the wait. A line that does not decode ends the wait early.
        auto message = read(left);
        if (!message) return std::nullopt;
        if (auto* d = std::get_if<proto::to_ui::Delta>(&*message)) return std::move(*d);
    }
}

bool TestClient::closed_by_engine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // `read_line` returns nothing both on a timeout and at the end of the stream; `eof_` tells
        // the two apart.
        if (!read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now())) &&
            eof_) {
            return true;
        }
    }
    return eof_;
}

void TestClient::finish_sending() {
    ::shutdown(fd_, SHUT_WR);
}

void TestClient::reset() {
    // Lingering switched on with a time of zero makes `close` discard unsent data and send a
    // reset.
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace kv::engine::test
