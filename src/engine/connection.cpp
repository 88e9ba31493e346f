// Client connections: the greeting, the subscription, the fixed order in which a connection
// writes changes, replies and frames, and the reader of command lines.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/detail/connection.hpp"
#include "engine/server.hpp"
#include "log/log.hpp"
#include "proto/codec.hpp"
#include "proto/line.hpp"
#include "proto/to_ui.hpp"
#include "util/memory.hpp"
#include "util/utf8.hpp"

namespace kv::engine::detail {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

spdlog::logger& server_log() {
    return log::log_target(kServerLogTarget);
}

constexpr std::size_t kLogTextChars = 200;
// Lines up to this size are parsed on the server's thread, in well under a millisecond. Longer
// ones are parsed on the blocking pool: a line of 64 MiB takes its parser a good part of a second,
// which would hold every other client's greeting, changes and frames.
constexpr std::size_t kParsedHereBytes = std::size_t{64} << 10;
// Changes written together at most; a writev takes 1024 buffers, three per change.
constexpr std::size_t kMaxBatch = 64;
const std::string kNoAckHead = proto::SharedDelta::head(0);

// Runs on the blocking pool. A plain coroutine, not a lambda: its copy of the name lives in
// its own frame.
awaitable<std::string> export_job(std::string name) {
    co_return exported_line(name, export_project_file(name));
}

// The whole line, line feed included, must be UTF-8.
Result<proto::Command> parse_command(std::string_view line) {
    if (auto bad = utf8::validate(line)) return Err(bad->message());
    return proto::Command::from_line(line);
}

// Runs on the blocking pool and frees the line there. Optional only because a job's result must
// have a default; it always holds one.
awaitable<std::optional<Result<proto::Command>>> parse_job(std::string line) {
    co_return parse_command(line);
}

}  // namespace

Result<std::string> state_line(proto::State state, std::size_t counted) {
    if (counted < proto::kLargeLineBytes) return proto::ToUi(std::move(state)).to_line();
    std::string line;
    line.reserve(counted + 1);
    advise_huge_pages(line);
    // As `ToUi::to_line` writes it.
    auto written = ron::append(line, proto::ToUi(std::move(state)));
    if (!written) return Err(std::move(written.error()));
    line.push_back('\n');
    return line;
}

std::string client_text_for_log(std::string_view text) {
    const std::string escaped = log::escape_control(text);
    const std::string_view cut = utf8::truncate(escaped, kLogTextChars);
    if (cut.size() == escaped.size()) return escaped;
    return std::string(cut) + "…";
}

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    explicit Connection(ConnectionSetup setup)
        : socket_(std::move(setup.socket)),
          peer_(std::move(setup.peer)),
          id_(setup.id),
          owner_(std::move(setup.owner)),
          frames_(std::move(setup.frames)),
          io_(std::move(setup.io)),
          blocking_(setup.blocking),
          finished_(std::move(setup.finished)) {}

    void start() {
        wake_ = std::make_shared<Wakeup>(socket_.get_executor(), io_);
        asio::co_spawn(socket_.get_executor(), serve(shared_from_this()),
                       [](std::exception_ptr) {});
    }

    void cancel() {
        cancelled_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
        if (wake_) wake_->poke();
    }

  private:
    // `self` keeps the connection alive while the task runs.
    awaitable<void> serve([[maybe_unused]] std::shared_ptr<Connection> self) {
        server_log().info("UI connected from {}", peer_);
        Status<> outcome = ok();
        try {
            outcome = co_await run();
        } catch (...) {
            outcome = Err(log::panic_description(std::current_exception()));
        }
        // The reader may still wait for a line: closing the socket ends it.
        boost::system::error_code ignored;
        socket_.close(ignored);
        replies_closed_ = true;
        replies_.clear();
        deltas_.reset();
        frames_ = FramesReceiver();
        if (!cancelled_) {
            if (outcome) {
                server_log().info("UI {} disconnected", peer_);
            } else {
                server_log().info("UI {} dropped: {}", peer_, client_text_for_log(outcome.error()));
            }
        }
        if (finished_) finished_();
    }

    awaitable<Status<>> run() {
        boost::system::error_code ec;
        socket_.set_option(asio::ip::tcp::no_delay(true), ec);
        if (ec) co_return Err(ec.message());
        frames_.set_wake(wake_->remote_hook());

        auto hello = proto::ToUi(proto::Hello::of_this_process()).to_line();
        if (!hello) co_return Err(hello.error());
        if (auto w = co_await write(asio::buffer(*hello)); !w) co_return w;

        auto subscribed = co_await subscribe();
        if (!subscribed) co_return Err(subscribed.error());
        deltas_.emplace(std::move(*subscribed));

        asio::co_spawn(socket_.get_executor(), read_commands(shared_from_this()),
                       [self = shared_from_this()](std::exception_ptr e) {
                           if (e) {
                               self->reader_result_ =
                                   Err("the reader failed: " + log::panic_description(e));
                           }
                           self->reader_done_ = true;
                           self->wake_->poke();
                       });

        // Changes first, then the reader's end, then replies, then frames: a frame goes out only
        // when no change waits, and always the newest one.
        for (;;) {
            if (cancelled_) co_return Err("cancelled");
            // Every change that waits goes out in one gathered write, in publishing order.
            auto gap = take_deltas();
            if (!batch_.empty()) {
                if (auto w = co_await write(buffers_); !w) co_return w;
                for (const auto& item : batch_)
                    if (item.seen) item.seen->store(true);
                batch_.clear();
                if (gap.kind != BroadcastGap::lagged) continue;
            }
            if (gap.kind == BroadcastGap::lagged) {
                server_log().info("UI {} fell {} deltas behind, sending the state again", id_,
                                  gap.missed);
                auto again = co_await subscribe();
                if (!again) co_return Err(again.error());
                deltas_.emplace(std::move(*again));
                continue;
            }
            if (gap.kind == BroadcastGap::closed) co_return ok();
            if (reader_done_) co_return reader_result_;
            if (!replies_.empty()) {
                const std::string reply = std::move(replies_.front());
                replies_.pop_front();
                if (auto w = co_await write(asio::buffer(reply)); !w) co_return w;
                continue;
            }
            if (auto frames = frames_.take()) {
                if (*frames) {
                    const FramesValue keep = *frames;
                    if (auto w = co_await write(asio::buffer(*keep->line)); !w) co_return w;
                }
                continue;
            }
            if (frames_.closed()) co_return ok();
            co_await wake_->wait();
        }
    }

    // Takes the waiting changes for this client into `batch_` and their lines into `buffers_`,
    // at most kMaxBatch; returns what ended the taking.
    BroadcastGap take_deltas() {
        buffers_.clear();
        heads_.clear();
        BroadcastGap gap{BroadcastGap::empty};
        while (batch_.size() < kMaxBatch) {
            auto item = deltas_->try_recv();
            if (!item) {
                gap = item.error();
                break;
            }
            std::uint32_t ack = 0;
            if (item->origin == id_) {
                ack = item->line;
            } else if (item->origin &&
                       std::holds_alternative<proto::delta::Notice>(item->delta.delta())) {
                continue;  // another client's notice
            }
            heads_.push_back(ack == 0 ? std::string(kNoAckHead) : proto::SharedDelta::head(ack));
            batch_.push_back(std::move(*item));
        }
        for (std::size_t i = 0; i < batch_.size(); ++i) {
            buffers_.push_back(asio::buffer(heads_[i]));
            buffers_.push_back(asio::buffer(batch_[i].delta.body()));
            buffers_.push_back(asio::buffer(proto::SharedDelta::kDeltaLineTail));
        }
        return gap;
    }

    // Asks the owner for the state and a receiver of later changes, and writes the state.
    awaitable<Result<DeltaReceiver>> subscribe() {
        answered_ = false;
        answer_.reset();
        SubscribeReply reply([io = io_,
                              self = weak_from_this()](std::optional<Subscription> subscription) {
            auto carried = std::make_shared<std::optional<Subscription>>(std::move(subscription));
            io->post([self, carried] {
                if (auto c = self.lock()) {
                    c->answer_ = std::move(*carried);
                    c->answered_ = true;
                    c->wake_->poke();
                }
            });
        });
        // A closed owner channel drops the request here, which answers it with nothing.
        owner_.send(owner_msg::Subscribe{std::move(reply), id_});
        while (!answered_) {
            if (cancelled_) co_return Err("cancelled");
            co_await wake_->wait();
        }
        if (!*answer_) co_return Err("engine gone");
        Subscription subscription = std::move(**answer_);
        answer_.reset();
        subscription.deltas.set_wake(wake_->remote_hook());
        auto state = state_line(std::move(subscription.state), subscription.line_bytes);
        if (!state) co_return Err(state.error());
        if (auto w = co_await write(asio::buffer(*state)); !w) co_return Err(w.error());
        co_return std::move(subscription.deltas);
    }

    awaitable<void> read_commands([[maybe_unused]] std::shared_ptr<Connection> self) {
        asio::buffered_read_stream<asio::ip::tcp::socket&> reader(socket_,
                                                                  proto::kReaderBufferBytes);
        std::string line;
        std::uint32_t counter = 0;
        for (;;) {
            auto [ec, n] =
                co_await proto::read_line_limited(reader, line, asio::as_tuple(use_awaitable));
            if (ec) {
                reader_result_ = Err(ec.message());
                break;
            }
            if (n == 0) break;  // the client closed its side
            // Only the end of the stream leaves a line without its line feed. Reading on would
            // wait for ever: the socket reports that end once.
            const bool last = line.back() != '\n';
            ++counter;
            auto command = co_await parse(line);
            if (!command) {
                reader_result_ = Err(std::move(command.error()));
                break;
            }
            if (auto* e = std::get_if<proto::cmd::Export>(&*command)) {
                // No further line is read until the file is answered.
                std::string name = std::move(e->name);
                auto [failure, reply] = co_await asio::co_spawn(*blocking_, export_job(name),
                                                                asio::as_tuple(use_awaitable));
                if (failure) {
                    reply = exported_line(
                        name, Err("the export failed: " + log::panic_description(failure)));
                }
                if (!replies_closed_) {
                    replies_.push_back(std::move(reply));
                    wake_->poke();
                }
            } else {
                // Once the owner is gone commands are dropped; the connection ends soon after.
                owner_.send(owner_msg::Command{id_, counter, std::move(*command)});
            }
            if (last) break;
        }
    }

    // Takes the line, leaving an empty buffer. The reader waits for a parse on the pool, so a
    // connection's commands keep their order.
    awaitable<Result<proto::Command>> parse(std::string& line) {
        if (line.size() <= kParsedHereBytes) {
            auto command = parse_command(line);
            line.clear();
            co_return command;
        }
        auto [failure, command] =
            co_await asio::co_spawn(*blocking_, parse_job(std::exchange(line, std::string())),
                                    asio::as_tuple(use_awaitable));
        if (failure) co_return Err("the parse failed: " + log::panic_description(failure));
        co_return std::move(command.value());
    }

    template <class Buffers>
    awaitable<Status<>> write(const Buffers& buffers) {
        auto [ec, n] = co_await asio::async_write(socket_, buffers, asio::as_tuple(use_awaitable));
        if (ec) co_return Err(ec.message());
        co_return ok();
    }

    asio::ip::tcp::socket socket_;
    const std::string peer_;
    const ClientId id_;
    Sender<OwnerMsg> owner_;
    FramesReceiver frames_;
    std::shared_ptr<IoPost> io_;
    asio::thread_pool* blocking_;
    std::function<void()> finished_;
    std::shared_ptr<Wakeup> wake_;

    std::optional<DeltaReceiver> deltas_;
    std::vector<PublishedDelta> batch_;
    std::vector<std::string> heads_;
    std::vector<asio::const_buffer> buffers_;
    std::deque<std::string> replies_;  // encoded lines, from the reader
    bool replies_closed_ = false;
    bool reader_done_ = false;
    Status<> reader_result_ = ok();
    bool answered_ = false;
    std::optional<std::optional<Subscription>> answer_;
    bool cancelled_ = false;
};

std::shared_ptr<Connection> start_connection(ConnectionSetup setup) {
    auto connection = std::make_shared<Connection>(std::move(setup));
    connection->start();
    return connection;
}

void cancel_connection(Connection& connection) {
    connection.cancel();
}

}  // namespace kv::engine::detail
