#include "ui/link/testing/fake_engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kv::ui::link::test {

namespace {

int bound_socket(std::uint16_t port, std::uint16_t& chosen) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("fake engine: no socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("fake engine: cannot bind port " + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    chosen = ntohs(addr.sin_port);
    return fd;
}

int millis_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

std::string line_of(const proto::ToUi& message) {
    auto line = message.to_line();
    if (!line) throw std::runtime_error("fake engine: cannot encode: " + line.error());
    return std::move(*line);
}

std::string hello_line(std::uint64_t exe_mtime, std::uint32_t version, std::uint32_t pid) {
    return line_of(proto::Hello{version, exe_mtime, pid});
}

std::string delta_line(std::uint32_t ack, proto::Delta delta) {
    return line_of(proto::to_ui::Delta{ack, std::move(delta)});
}

FakeClient::~FakeClient() {
    close();
}

bool FakeClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool FakeClient::send(const proto::ToUi& message) {
    return send(line_of(message));
}

bool FakeClient::fill(std::chrono::steady_clock::time_point deadline) {
    while (buffer_.find('\n') == std::string::npos) {
        if (ended_ || fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        const int rc = ::poll(&p, 1, millis_until(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> FakeClient::read_line(std::chrono::milliseconds limit) {
    if (!fill(std::chrono::steady_clock::now() + limit)) return std::nullopt;
    const auto end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
}

std::optional<proto::Command> FakeClient::read_command(std::chrono::milliseconds limit) {
    auto line = read_line(limit);
    if (!line) return std::nullopt;
    auto command = proto::Command::from_line(*line);
    if (!command) return std::nullopt;
    return std::move(*command);
}

bool FakeClient::wait_closed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
        if (fd_ < 0) return true;
        pollfd p{fd_, POLLIN, 0};
        const int rc = ::poll(&p, 1, millis_until(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
        } else {
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    return true;
}

bool FakeClient::open_after(std::chrono::milliseconds limit) {
    return !wait_closed(limit);
}

void FakeClient::close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
}

FakeEngine::FakeEngine(std::uint16_t port) {
    listener_ = bound_socket(port, port_);
    if (::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("fake engine: cannot listen");
    }
    thread_ = std::thread([this] { accept_loop(); });
}

FakeEngine::~FakeEngine() {
    stop();
}

void FakeEngine::accept_loop() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
        }
        pollfd p{listener_, POLLIN, 0};
        const int rc = ::poll(&p, 1, 20);
        if (rc <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto client = std::make_shared<FakeClient>(fd);
        std::lock_guard lock(mu_);
        if (stopping_) return;
        ++accepted_;
        waiting_.push_back(client);
        all_.push_back(client);
        arrived_.notify_all();
    }
}

std::shared_ptr<FakeClient> FakeEngine::next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!arrived_.wait_for(lock, limit, [&] { return !waiting_.empty(); })) return nullptr;
    auto client = waiting_.front();
    waiting_.pop_front();
    return client;
}

std::size_t FakeEngine::accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

void FakeEngine::stop() {
    std::vector<std::shared_ptr<FakeClient>> clients;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
        clients = all_;
        waiting_.clear();
    }
    thread_.join();
    ::close(listener_);
    for (auto& c : clients)
        c->close();
}

ClosedPort::ClosedPort() {
    fd_ = bound_socket(0, port_);
}

ClosedPort::~ClosedPort() {
    ::close(fd_);
}

}  // namespace kv::ui::link::test
