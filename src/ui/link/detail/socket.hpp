#pragma once
// Plain blocking sockets for the probe: the connection to the engine's port with a time limit,
// the options it needs, and a byte stream over the descriptor that a buffered reader can fill.
// Any thread; each value belongs to the thread that uses it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "util/result.hpp"

namespace kv::ui::link::detail {

// An owned descriptor, closed when dropped. Opened close-on-exec.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// A TCP connection to 127.0.0.1:`port`, made within `limit`; blocking afterwards. Nothing when
// nobody accepts in time (refused, unreachable, or still pending at the limit).
std::optional<OwnedFd> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit);

// The system's text of errno `code`.
std::string os_error_text(int code);

Status<> set_no_delay(int fd);
// How long one read waits for data; zero waits without limit.
Status<> set_receive_timeout(int fd, std::chrono::milliseconds limit);

// A blocking byte stream over a socket descriptor it does not own, for
// boost::asio::buffered_read_stream's blocking `fill`. A read that waited the receive time-out
// fails with errc::timed_out; a read interrupted by a signal is repeated; end of stream and a
// shut-down socket give error::eof.
class FdReadStream {
  public:
    using lowest_layer_type = FdReadStream;
    using executor_type = boost::asio::any_io_executor;

    explicit FdReadStream(int fd) : fd_(fd) {}
    lowest_layer_type& lowest_layer() { return *this; }
    const lowest_layer_type& lowest_layer() const { return *this; }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        auto first = boost::asio::buffer_sequence_begin(buffers);
        if (first == boost::asio::buffer_sequence_end(buffers)) return 0;
        boost::asio::mutable_buffer b = *first;
        return read_into(b.data(), b.size(), ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

  private:
    std::size_t read_into(void* data, std::size_t size, boost::system::error_code& ec);
    int fd_;
};

}  // namespace kv::ui::link::detail
