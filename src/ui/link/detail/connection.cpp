#include "ui/link/detail/connection.hpp"

#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/log.hpp"
#include "proto/line.hpp"
#include "util/utf8.hpp"

namespace kv::ui::link::detail {

namespace {

namespace asio = boost::asio;

// A line buffer that once held a huge line is let go rather than kept at that size.
constexpr std::size_t kKeptLineCapacity = std::size_t{1} << 20;
constexpr std::size_t kDiscardChunk = 64 * 1024;

// The trace points a window draws at once, made here so that a large project does not hold up
// the interface thread; a new list of traces gets none, the window making them as it draws.
void refresh_points(proto::ToUi& message) {
    if (auto* state = std::get_if<proto::State>(&message)) {
        refresh_drawn_points(state->project);
        return;
    }
    auto* d = std::get_if<proto::to_ui::Delta>(&message);
    if (!d) return;
    if (auto* added = std::get_if<proto::delta::TraceAdded>(&d->delta)) {
        added->trace.refresh_points();
    } else if (auto* loaded = std::get_if<proto::delta::Loaded>(&d->delta)) {
        refresh_drawn_points(loaded->project);
    }
}

}  // namespace

Connection::Connection(asio::io_context& io, std::string leftover, bool decode,
                       dravik::MpscSender<ReaderEvent> events, std::shared_ptr<FramesOut> frames,
                       std::uint64_t gate)
    : socket_(io),
      source_(socket_, std::move(leftover)),
      reader_(source_, proto::kReaderBufferBytes),
      discarding_(!decode),
      events_(std::move(events)),
      frames_(std::move(frames)),
      gate_(gate) {}

Result<std::shared_ptr<Connection>> Connection::open(asio::io_context& io, Socket socket,
                                                     std::string leftover, bool decode,
                                                     dravik::MpscSender<ReaderEvent> events,
                                                     std::shared_ptr<FramesOut> frames,
                                                     std::uint64_t gate) {
    auto conn = std::make_shared<Connection>(io, std::move(leftover), decode, std::move(events),
                                             std::move(frames), gate);
    boost::system::error_code ec;
    conn->socket_.assign(asio::ip::tcp::v4(), socket.get(), ec);
    if (ec) return Err(ec.message());
    socket.release();
    conn->socket_.non_blocking(true, ec);
    if (ec) return Err(ec.message());
    asio::co_spawn(io, read_loop(conn), asio::detached);
    return conn;
}

void Connection::emit(ReaderEvent event) {
    events_.send(std::move(event));
}

// GCC 12 pairs the coroutine frame's own operator delete with the aligned_alloc inside Asio's
// matching operator new and calls them mismatched; they are one allocator's pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
    std::string line;
    while (!self->discarding_.load()) {
        line.clear();
        if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
        auto [ec, n] = co_await proto::read_line_limited(self->reader_, line,
                                                         asio::as_tuple(asio::use_awaitable));
        const bool discarding = self->discarding_.load();
        if (ec == proto::LineError::too_long) {
            if (!discarding) {
                self->discarding_.store(true);
                self->emit(reader::Unreadable{ec.message()});
            }
            break;
        }
        // The end of the stream is reported once and never read past.
        if (ec) {
            self->emit(reader::Ended{discarding ? std::nullopt : std::optional(ec.message())});
            co_return;
        }
        if (line.empty() || line.back() != '\n') {
            self->emit(reader::Ended{});
            co_return;
        }
        if (discarding) break;
        auto decoded =
            proto::ToUi::from_line(utf8::valid(line) ? std::string_view(line) : utf8::lossy(line));
        if (!decoded) {
            self->discarding_.store(true);
            self->emit(reader::Unreadable{decoded.error()});
            break;
        }
        if (auto* frames = std::get_if<proto::Frames>(&*decoded)) {
            self->frames_->publish(self->gate_, std::move(*frames));
            continue;
        }
        refresh_points(*decoded);
        self->emit(std::move(*decoded));
    }
    std::string().swap(line);
    std::vector<char> scratch(kDiscardChunk);
    for (;;) {
        auto [ec, n] = co_await self->reader_.async_read_some(asio::buffer(scratch),
                                                              asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    self->emit(reader::Ended{});
}
#pragma GCC diagnostic pop

dravik::OneshotReceiver<Status<>> Connection::write(std::string line) {
    auto [done, result] = dravik::oneshot<Status<>>();
    asio::post(socket_.get_executor(), [self = shared_from_this(), line = std::move(line),
                                        done = std::move(done)]() mutable {
        self->writes_.push_back({std::move(line), std::move(done)});
        if (self->writes_.size() == 1) self->write_next();
    });
    return std::move(result);
}

void Connection::write_next() {
    asio::async_write(socket_, asio::buffer(writes_.front().line),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          PendingWrite written = std::move(self->writes_.front());
                          self->writes_.pop_front();
                          written.done.send(ec ? Status<>(Err(ec.message())) : Status<>(Unit{}));
                          if (!self->writes_.empty()) self->write_next();
                      });
}

void Connection::discard() {
    discarding_.store(true);
}

void Connection::close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->socket_.close(ignored);
    });
}

}  // namespace kv::ui::link::detail
