#pragma once
// One engine connection on the link's I/O thread: a reader that takes lines (the probe's
// leftover bytes first, then the socket), decodes them and refreshes trace points off the
// interface thread, publishes frames straight into the frames channel and hands every other
// message to the link task; and a writer that puts whole lines on the socket in order.
//
// Threads: `open`, `write`, `discard` and `close` may be called from any thread (the link task
// calls them from the interface thread); the socket work runs on the io_context's one thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "dravik/channels.hpp"
#include "proto/to_ui.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/link/probe.hpp"
#include "util/result.hpp"

namespace kv::ui::link::detail {

namespace reader {
// A line that could not be used; nothing more is decoded on this connection.
struct Unreadable {
    std::string reason;
};
// Reading ended: at the end of the stream or inside a last, unterminated line (no error), or with
// the read error's text.
struct Ended {
    std::optional<std::string> error;
};
}  // namespace reader

// What the reader hands to the link task, in the order it read it. Frames never come this way.
using ReaderEvent = std::variant<proto::ToUi, reader::Unreadable, reader::Ended>;

// A byte stream that yields some bytes held in memory first, then the socket's.
class PrefixedSocket {
  public:
    using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    PrefixedSocket(boost::asio::ip::tcp::socket& socket, std::string prefix)
        : socket_(socket), prefix_(std::move(prefix)) {}
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    executor_type get_executor() { return socket_.get_executor(); }

    // Blocking reads, which the buffered reader's interface needs; the connection reads only
    // asynchronously.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        if (prefix_.empty()) return socket_.read_some(buffers);
        const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(prefix_));
        prefix_.erase(0, n);
        return n;
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (prefix_.empty()) {
                    socket_.async_read_some(b, std::move(handler));
                    return;
                }
                const std::size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(prefix_));
                prefix_.erase(0, n);
                auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
                boost::asio::post(ex, [h = std::move(handler), n]() mutable {
                    std::move(h)(boost::system::error_code{}, n);
                });
            },
            token, buffers);
    }

  private:
    boost::asio::ip::tcp::socket& socket_;
    std::string prefix_;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // Takes the socket over (non-blocking, registered with `io`) and starts reading. With
    // `decode` false every byte is read and thrown away (an engine this window cannot use).
    // Frames are published through `gate` of `frames`; everything else, and how reading ended,
    // goes to `events`. Fails with the system's text when the socket cannot be taken over.
    static Result<std::shared_ptr<Connection>> open(boost::asio::io_context& io, Socket socket,
                                                    std::string leftover, bool decode,
                                                    dravik::MpscSender<ReaderEvent> events,
                                                    std::shared_ptr<FramesOut> frames,
                                                    std::uint64_t gate);

    // Writes the whole line after the lines asked for before it; the result comes through the
    // receiver (an error's text, or none once the connection is gone unwritten).
    dravik::OneshotReceiver<Status<>> write(std::string line);
    // From the next line on nothing is decoded or published: the rest is read and thrown away
    // until the stream ends, which is then reported as Ended without an error.
    void discard();
    // Closes the socket; reading ends.
    void close();

    Connection(boost::asio::io_context& io, std::string leftover, bool decode,
               dravik::MpscSender<ReaderEvent> events, std::shared_ptr<FramesOut> frames,
               std::uint64_t gate);

  private:
    struct PendingWrite {
        std::string line;
        dravik::OneshotSender<Status<>> done;
    };

    static boost::asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
    void emit(ReaderEvent event);
    void write_next();

    boost::asio::ip::tcp::socket socket_;
    PrefixedSocket source_;
    boost::asio::buffered_read_stream<PrefixedSocket&> reader_;
    std::atomic<bool> discarding_;
    dravik::MpscSender<ReaderEvent> events_;
    std::shared_ptr<FramesOut> frames_;
    std::uint64_t gate_;
    std::deque<PendingWrite> writes_;  // on the I/O thread only
};

}  // namespace kv::ui::link::detail
