#include "web/relay.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <fmt/format.h>
#include "log/log.hpp"
#include "proto/to_ui.hpp"
#include "web/detail/tasks.hpp"
#include "web/engine_reader.hpp"

#include "util/number_text.hpp"
#include "util/utf8.hpp"

namespace kv::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using std::chrono::steady_clock;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

spdlog::logger& web_log() {
    static spdlog::logger& logger = log::log_target("Karvelt::web");
    return logger;
}

// What the reader of the browser's WebSocket hands the relay, one message at a time.
struct Incoming {
    enum class Kind { text, binary, close, end, error };
    Kind kind = Kind::end;
    std::string payload;  // the text, or the read error's text
};

// The reader's one slot; on the browser's strand only.
struct Inbox {
    std::optional<Incoming> slot;
    bool closed = false;  // the browser's Close frame was seen
    std::shared_ptr<Notifier> relay_wake;
    std::shared_ptr<Notifier> reader_wake;

    // The browser has gone: its Close frame was seen, or its end of stream or read error waits
    // in the slot.
    bool gone() const {
        return closed ||
               (slot && slot->kind != Incoming::Kind::text && slot->kind != Incoming::Kind::binary);
    }

    // The next thing the browser did: the message in the slot, else its Close once seen.
    std::optional<Incoming> take() {
        if (slot) {
            Incoming in = std::move(*slot);
            slot.reset();
            reader_wake->notify();
            return in;
        }
        if (closed) return Incoming{Incoming::Kind::close, {}};
        return std::nullopt;
    }
};

// Reads whole messages and hands each on; reads the next only once the slot is empty. Never
// cancelled: it ends when a read fails, the last time when the session closes the socket.
asio::awaitable<void> read_browser(std::shared_ptr<WsStream> ws, std::shared_ptr<Inbox> inbox) {
    while (true) {
        while (inbox->slot)
            co_await inbox->reader_wake->wait();
        std::string payload;
        auto buffer = asio::dynamic_buffer(payload);
        auto [ec, n] = co_await ws->async_read(buffer, kUse);
        if (inbox->closed) co_return;  // the Close frame was handed on already
        Incoming in;
        if (!ec) {
            in.kind = ws->got_text() ? Incoming::Kind::text : Incoming::Kind::binary;
            payload.resize(n);
            if (in.kind == Incoming::Kind::text) in.payload = std::move(payload);
        } else if (ec == websocket::error::closed) {
            in.kind = Incoming::Kind::close;
        } else if (ec == asio::error::eof) {
            in.kind = Incoming::Kind::end;
        } else {
            in.kind = Incoming::Kind::error;
            in.payload = ec.message();
        }
        inbox->slot = std::move(in);
        inbox->relay_wake->notify();
        if (ec) co_return;
    }
}

// A time limit on one send or write at a time. On expiry `cancel` runs on the strand; a late
// expiry of an earlier send does nothing.
class SendLimit {
  public:
    SendLimit(asio::any_io_executor executor, Duration limit)
        : timer_(std::move(executor)), limit_(limit), watch_(std::make_shared<Watch>()) {}

    template <class Cancel>
    void arm(Cancel cancel) {
        const std::uint64_t generation = ++watch_->generation;
        watch_->expired = false;
        timer_.expires_after(limit_);
        timer_.async_wait([watch = watch_, generation, cancel](error_code ec) {
            if (ec || watch->generation != generation) return;
            watch->expired = true;
            cancel();
        });
    }
    // True when the limit passed before the send finished.
    bool disarm() {
        ++watch_->generation;
        timer_.cancel();
        return watch_->expired;
    }

  private:
    struct Watch {
        std::uint64_t generation = 0;
        bool expired = false;
    };
    asio::steady_timer timer_;
    Duration limit_;
    std::shared_ptr<Watch> watch_;
};

// Every message to the browser goes through here, one at a time, within the send limit.
class BrowserWriter {
  public:
    BrowserWriter(std::shared_ptr<WsStream> ws, Duration limit)
        : ws_(std::move(ws)), limit_(ws_->get_executor(), limit) {}

    asio::awaitable<std::optional<std::string>> text(std::string_view text) {
        arm();
        auto [ec, n] = co_await ws_->async_write(asio::buffer(text.data(), text.size()), kUse);
        co_return finish(ec);
    }

    asio::awaitable<std::optional<std::string>> ping(const websocket::ping_data& payload) {
        arm();
        auto [ec] = co_await ws_->async_ping(payload, kUse);
        co_return finish(ec);
    }

  private:
    void arm() {
        limit_.arm([weak = std::weak_ptr<WsStream>(ws_)] {
            if (auto ws = weak.lock()) {
                error_code ignored;
                beast::get_lowest_layer(*ws).socket().cancel(ignored);
            }
        });
    }
    std::optional<std::string> finish(error_code ec) {
        if (limit_.disarm()) return std::string("the browser stopped reading");
        if (ec) return ec.message();
        return std::nullopt;
    }

    std::shared_ptr<WsStream> ws_;
    SendLimit limit_;
};

// The relay's side of command admission: the clock, the pacing sleep that notices a browser
// that went away, and the text pings of a wait.
class RelayAdmitIo final : public AdmitIo {
  public:
    RelayAdmitIo(std::shared_ptr<Inbox> inbox, BrowserWriter& writer)
        : inbox_(std::move(inbox)), writer_(writer) {}

    Mono now() const override { return steady_clock::now(); }

    asio::awaitable<bool> sleep_until(Mono until) override {
        while (true) {
            if (inbox_->gone()) co_return false;
            if (steady_clock::now() >= until) co_return true;
            co_await inbox_->relay_wake->wait_until(until);
        }
    }

    asio::awaitable<std::optional<std::string>> send_ping() override {
        return writer_.text("ping");
    }

  private:
    std::shared_ptr<Inbox> inbox_;
    BrowserWriter& writer_;
};

std::uint64_t whole_micros(Duration d) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::int64_t whole_millis(Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The relay loop of one browser; see browser_session for what it is given.
struct Relay {
    std::shared_ptr<WsStream> ws;
    const WebState& state;
    tcp::socket& engine;
    std::shared_ptr<EngineLines> lines;
    std::shared_ptr<FrameSlot> frames;
    std::shared_ptr<Backlog> backlog;
    std::shared_ptr<Notifier> wake;
    const SessionContext& context;

    asio::awaitable<std::optional<std::string>> run();

  private:
    asio::awaitable<std::optional<std::string>> write_engine(std::string_view line,
                                                             SendLimit& limit);
};

asio::awaitable<std::optional<std::string>> Relay::write_engine(std::string_view line,
                                                                SendLimit& limit) {
    limit.arm([&socket = engine] {
        error_code ignored;
        socket.cancel(ignored);
    });
    static constexpr char kNewline = '\n';
    const std::array<asio::const_buffer, 2> parts{asio::buffer(line.data(), line.size()),
                                                  asio::buffer(&kNewline, 1)};
    auto [ec, n] = co_await asio::async_write(engine, parts, kUse);
    if (limit.disarm()) co_return std::string("the engine stopped reading");
    if (ec) co_return ec.message();
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Relay::run() {
    const RelayTiming& timing = context.timing;
    const std::uint64_t browser_no = context.next_browser_no->fetch_add(1);
    const Mono started = steady_clock::now();
    auto counters = std::make_shared<RelayCounters>(state, started);
    Mono next_ping = started + timing.ping_period;
    Mono next_stats = started + timing.stats_period;

    auto inbox = std::make_shared<Inbox>();
    inbox->relay_wake = wake;
    inbox->reader_wake = std::make_shared<Notifier>(ws->get_executor());

    // Control frames are seen while the reader reads; each counts as hearing the browser. A
    // Close frame ends the relay at once: the layer would otherwise answer it and wait for the
    // browser to drop the connection before its read completes.
    ws->control_callback(
        [counters, inbox, started](websocket::frame_type kind, beast::string_view payload) {
            const Mono now = steady_clock::now();
            counters->last_heard = now;
            if (kind == websocket::frame_type::close) {
                inbox->closed = true;
                inbox->relay_wake->notify();
                return;
            }
            if (kind != websocket::frame_type::pong || payload.size() != 8) return;
            std::uint64_t sent = 0;
            for (unsigned char c : payload)
                sent = (sent << 8) | c;
            const std::uint64_t elapsed = whole_micros(now - started);
            const Duration ping = std::chrono::microseconds(elapsed > sent ? elapsed - sent : 0);
            counters->worst_ping = std::max(counters->worst_ping, ping);
        });
    ws->text(true);

    asio::co_spawn(ws->get_executor(), read_browser(ws, inbox), detail::report_task_end);

    BrowserWriter writer(ws, timing.send_limit);
    SendLimit engine_limit(ws->get_executor(), timing.send_limit);
    RelayAdmitIo io(inbox, writer);
    std::minstd_rand random(std::random_device{}());
    std::array<int, 5> order{0, 1, 2, 3, 4};

    std::optional<std::string> reason;
    bool done = false;
    while (!done) {
        std::shuffle(order.begin(), order.end(), random);
        bool handled = false;
        for (int source : order) {
            switch (source) {
                case 0: {  // the browser
                    auto taken = inbox->take();
                    if (!taken) break;
                    handled = true;
                    Incoming in = std::move(*taken);
                    counters->last_heard = steady_clock::now();
                    switch (in.kind) {
                        case Incoming::Kind::text: {
                            const Admission admission = co_await admit_line(
                                in.payload, *counters, state, io, timing.pace_slice);
                            if (admission.verdict == Verdict::closed) {
                                reason = admission.reason;
                                done = true;
                            } else if (admission.verdict == Verdict::passed) {
                                reason = co_await write_engine(in.payload, engine_limit);
                                done = reason.has_value();
                            }
                            break;
                        }
                        case Incoming::Kind::binary:
                            reason = "a binary frame";
                            done = true;
                            break;
                        case Incoming::Kind::close:
                        case Incoming::Kind::end:
                            done = true;
                            break;
                        case Incoming::Kind::error:
                            reason = std::move(in.payload);
                            done = true;
                            break;
                    }
                    break;
                }
                case 1: {  // engine lines
                    LineBytes line;
                    const auto taken = lines->try_take(line);
                    if (taken == EngineLines::Take::empty) break;
                    handled = true;
                    if (taken == EngineLines::Take::closed) {
                        reason = backlog->load() > kBacklogLimit ? "too far behind the engine"
                                                                 : "the engine went away";
                        done = true;
                        break;
                    }
                    backlog->fetch_sub(line.size());
                    reason = co_await writer.text(text_of(line));
                    counters->bytes_down += line.size();
                    done = reason.has_value();
                    break;
                }
                case 2: {  // the newest frames
                    auto line = frames->take();
                    if (!line) break;
                    handled = true;
                    ++counters->frames_sent;
                    reason = co_await writer.text(text_of(*line));
                    counters->bytes_down += line->size();
                    done = reason.has_value();
                    frames->give_back(std::move(*line));
                    break;
                }
                case 3: {  // statistics
                    if (steady_clock::now() < next_stats) break;
                    handled = true;
                    next_stats += timing.stats_period;
                    const std::uint64_t replaced = frames->replaced.exchange(0);
                    if (web_log().should_log(spdlog::level::info))
                        web_log().info(stats_line(browser_no, *counters, replaced));
                    counters->reset_period();
                    break;
                }
                case 4: {  // keep-alive
                    const Mono now = steady_clock::now();
                    if (now < next_ping) break;
                    handled = true;
                    next_ping += timing.ping_period;
                    if (now - counters->last_heard > timing.silence_limit) {
                        reason = "the browser went silent";
                        done = true;
                        break;
                    }
                    std::uint64_t micros = whole_micros(now - started);
                    websocket::ping_data payload;
                    for (int i = 7; i >= 0; --i)
                        payload.push_back(static_cast<char>((micros >> (8 * i)) & 0xff));
                    reason = co_await writer.ping(payload);
                    if (reason) {
                        done = true;
                        break;
                    }
                    if (!counters->ping_sent_at) counters->ping_sent_at = now;
                    reason = co_await writer.text("ping");
                    counters->bytes_down += 4;
                    done = reason.has_value();
                    break;
                }
            }
            if (handled) break;
        }
        if (!handled && !done) co_await wake->wait_until(std::min(next_ping, next_stats));
    }

    // The browser's connection is dropped without a close frame.
    lines->close_receiver();
    error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).socket().close(ignored);
    co_return reason;
}

}  // namespace

EngineLines::Push EngineLines::try_push(LineBytes& line) {
    {
        std::lock_guard lock(mu_);
        if (receiver_closed_) return Push::closed;
        if (queue_.size() >= capacity_) return Push::full;
        queue_.push_back(std::move(line));
    }
    relay_wake_->notify();
    return Push::pushed;
}

EngineLines::Take EngineLines::try_take(LineBytes& line) {
    bool was_full = false;
    {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return sender_closed_ ? Take::closed : Take::empty;
        was_full = queue_.size() >= capacity_;
        line = std::move(queue_.front());
        queue_.pop_front();
    }
    if (was_full) pump_wake_->notify();
    return Take::line;
}

void EngineLines::close_sender() {
    {
        std::lock_guard lock(mu_);
        sender_closed_ = true;
    }
    relay_wake_->notify();
}

void EngineLines::close_receiver() {
    std::deque<LineBytes> dropped;
    {
        std::lock_guard lock(mu_);
        receiver_closed_ = true;
        dropped.swap(queue_);
    }
    pump_wake_->notify();
}

std::optional<LineBytes> FrameSlot::put(LineBytes line) {
    std::optional<LineBytes> old;
    {
        std::lock_guard lock(mu_);
        old = std::exchange(line_, std::move(line));
    }
    if (old) replaced.fetch_add(1);
    wake_->notify();
    return old;
}

std::optional<LineBytes> FrameSlot::take() {
    std::lock_guard lock(mu_);
    return std::exchange(line_, std::nullopt);
}

void FrameSlot::give_back(LineBytes buffer) {
    if (buffer.capacity() > kSpareBytes) return;
    std::lock_guard lock(mu_);
    spare_ = std::move(buffer);
}

std::optional<LineBytes> FrameSlot::take_back() {
    std::lock_guard lock(mu_);
    return std::exchange(spare_, std::nullopt);
}

asio::awaitable<void> engine_pump(std::shared_ptr<Pump> pump) {
    EngineReader reader(pump->socket);
    while (!pump->cancelled) {
        auto [ec, line] = co_await reader.read_line();
        if (pump->cancelled || ec || line.empty() || line.back() != '\n') break;
        line.pop_back();
        if (!valid_utf8(text_of(line))) break;
        if (text_of(line).starts_with(proto::kFramesLinePrefix)) {
            // The overwritten frame's buffer takes a later line.
            if (auto replaced = pump->frames->put(std::move(line))) {
                reader.recycle(std::move(*replaced));
            } else if (auto sent = pump->frames->take_back()) {
                reader.recycle(std::move(*sent));
            }
            continue;
        }
        const std::uint64_t size = line.size();
        const std::uint64_t before = pump->backlog->fetch_add(size);
        if (too_far_behind(before, size)) {
            pump->backlog->store(kTooFarBehind);
            break;
        }
        bool sent = false;
        while (!pump->cancelled) {
            const auto pushed = pump->lines->try_push(line);
            if (pushed == EngineLines::Push::pushed) sent = true;
            if (pushed != EngineLines::Push::full) break;
            co_await pump->wake->wait();
        }
        if (!sent) break;
    }
    error_code ignored;
    pump->socket.close(ignored);
    pump->lines->close_sender();
}

void cancel_pump(const std::shared_ptr<Pump>& pump) {
    asio::post(pump->socket.get_executor(), [pump] {
        pump->cancelled = true;
        error_code ignored;
        pump->socket.cancel(ignored);
        pump->wake->notify();
    });
}

std::string stats_line(std::uint64_t browser_no, const RelayCounters& c, std::uint64_t replaced) {
    auto per_period = [](double v, int decimals) { return num::fixed(v / 10.0, decimals); };
    return fmt::format(
        "web: browser {}: {} kB/s down, {} frames/s sent, {} replaced/s, {} lines/s up, worst "
        "ping {} ms; page: worst pong {} ms, passes {}/s, slowest pass {} ms, slowest parse {} ms",
        browser_no, num::fixed(static_cast<double>(c.bytes_down) / 10.0 / 1000.0, 0),
        per_period(static_cast<double>(c.frames_sent), 1),
        per_period(static_cast<double>(replaced), 1),
        per_period(static_cast<double>(c.lines_up), 1), whole_millis(c.worst_ping),
        whole_millis(c.worst_pong), per_period(static_cast<double>(c.page_passes), 1),
        num::fixed(c.page_slowest_pass, 0), num::fixed(c.page_slowest_parse, 0));
}

asio::awaitable<std::optional<std::string>> browser_session(
    std::shared_ptr<WsStream> ws, WebState state, std::shared_ptr<const SessionContext> context) {
    const auto executor = ws->get_executor();
    auto drop_browser = [&ws] {
        error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
    };
    tcp::socket engine(executor);
    if (auto [ec] = co_await engine.async_connect(state.engine_addr, kUse); ec) {
        drop_browser();
        co_return "no engine: " + ec.message();
    }
    error_code ignored;
    engine.set_option(tcp::no_delay(true), ignored);

    // The read half is a second descriptor of the same connection, so that the pump's strand
    // and the relay's strand never share one socket object.
    auto pump_strand = asio::make_strand(context->io);
    const int read_fd = ::fcntl(engine.native_handle(), F_DUPFD_CLOEXEC, 0);
    tcp::socket read_half(pump_strand);
    error_code assign_error;
    if (read_fd < 0) {
        assign_error = error_code(errno, boost::system::system_category());
    } else {
        read_half.assign(tcp::v4(), read_fd, assign_error);
        if (assign_error) ::close(read_fd);
    }
    if (assign_error) {
        drop_browser();
        co_return "no engine: " + assign_error.message();
    }

    auto relay_wake = std::make_shared<Notifier>(executor);
    auto pump_wake = std::make_shared<Notifier>(pump_strand);
    auto lines = std::make_shared<EngineLines>(relay_wake, pump_wake);
    auto frames = std::make_shared<FrameSlot>(relay_wake);
    auto backlog = std::make_shared<Backlog>(0);
    auto pump = std::make_shared<Pump>(
        Pump{std::move(read_half), lines, frames, backlog, pump_wake, false});
    asio::co_spawn(pump_strand, engine_pump(pump), detail::report_task_end);

    Relay relay{ws, state, engine, lines, frames, backlog, relay_wake, *context};
    auto reason = co_await relay.run();

    cancel_pump(pump);
    engine.shutdown(tcp::socket::shutdown_send, ignored);
    engine.close(ignored);
    co_return reason;
}

asio::awaitable<void> run_browser(std::shared_ptr<WsStream> ws, WebState state,
                                  Permits::Permit permit,
                                  std::shared_ptr<const SessionContext> context) {
    auto reason = co_await browser_session(std::move(ws), std::move(state), context);
    if (reason) {
        web_log().info("web: a browser closed: {}", log::escape_control(*reason));
    } else {
        web_log().info("web: a browser left");
    }
    reason.reset();
    permit.release();
}

}  // namespace kv::web
