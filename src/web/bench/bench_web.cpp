// The relay's throughput: Frames lines (64 kB) and delta lines (1 kB) from a stand-in engine
// that writes as fast as each connection takes them, delivered through the in-process remote to
// N WebSocket clients; and the floor, a bare Beast server sending the same 64 kB messages to N
// clients on the same two threads. At the engine's own pace (30 frames a second): the relay's
// CPU and how late frames arrive. One iteration is N more lines delivered in all.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/testing/fake_engine.hpp"
#include "web/testing/test_remote.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kFrameBytes = 64 * 1024;
constexpr std::size_t kLineBytes = 1024;
constexpr std::size_t kSeqDigits = 12;
constexpr std::size_t kStampDigits = 20;

// Lines numbered in a fixed-width field, so that a client can tell a lost one, followed by a
// field for the moment of the write (steady clock, ns).
std::string numbered(std::string head, std::size_t bytes) {
    std::string line =
        head + std::string(kSeqDigits, '0') + " " + std::string(kStampDigits, '0') + " ";
    line.resize(bytes - 3, 'x');
    return line + "\")";
}

void number(std::string& line, std::size_t at, std::uint64_t value,
            std::size_t digits = kSeqDigits) {
    for (std::size_t i = 0; i < digits; ++i) {
        line[at + digits - 1 - i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

std::uint64_t read_number(std::string_view text, std::size_t at, std::size_t digits) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i)
        value = value * 10 + static_cast<std::uint64_t>(text[at + i] - '0');
    return value;
}

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// An engine that greets each connection, then writes its lines as fast as the socket takes them;
// or, given a pass period, as the engine's loop does: a line per connection at most once a pass,
// a connection still busy at a pass getting the line at the next one. Passes are shared: as from
// the engine's one loop, every connection's line of a pass is written at the same moment.
class FlatOutEngine {
  public:
    FlatOutEngine(std::string head, std::size_t line_bytes, std::size_t lines_per_write,
                  std::chrono::microseconds pass = std::chrono::microseconds(0))
        : head_(std::move(head)),
          line_bytes_(line_bytes),
          batch_(lines_per_write),
          pass_(pass),
          acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FlatOutEngine() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::uint64_t written() const { return written_.load(); }

  private:
    asio::awaitable<void> accept() {
        while (true) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, write_flat_out(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> write_flat_out(tcp::socket socket) {
        const std::string greeting = kv::web::test::FakeEngine::hello_line() + "\n" +
                                     kv::web::test::FakeEngine::state_line() + "\n";
        co_await asio::async_write(socket, asio::buffer(greeting),
                                   asio::as_tuple(asio::use_awaitable));
        std::string line = numbered(head_, line_bytes_) + "\n";
        std::string batch;
        asio::steady_timer timer(socket.get_executor());
        auto next_pass = first_pass_;
        for (std::uint64_t seq = 0;;) {
            if (pass_.count() > 0) {
                const auto now = std::chrono::steady_clock::now();
                if (now < next_pass) {
                    timer.expires_at(next_pass);
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                // Passes missed while the write was under way are skipped, not made up.
                next_pass += pass_ * (1 + std::max<std::int64_t>(0, (now - next_pass) / pass_));
            }
            // One line goes out from its own buffer, as the engine writes its frame line.
            if (batch_ == 1) {
                number(line, head_.size(), seq++);
                number(line, head_.size() + kSeqDigits + 1, now_ns(), kStampDigits);
            } else {
                batch.clear();
                for (std::size_t i = 0; i < batch_; ++i) {
                    number(line, head_.size(), seq++);
                    batch += line;
                }
            }
            auto [ec, n] =
                co_await asio::async_write(socket, asio::buffer(batch_ == 1 ? line : batch),
                                           asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            written_ += batch_;
        }
    }

    std::string head_;
    std::size_t line_bytes_;
    std::size_t batch_;
    std::chrono::microseconds pass_;
    const std::chrono::steady_clock::time_point first_pass_ = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> written_{0};
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// A bare Beast server on two threads: every client gets the same message over and over.
class FloorServer {
  public:
    explicit FloorServer(std::string message)
        : message_(std::move(message)),
          acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(io_, accept(), asio::detached);
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    ~FloorServer() {
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    asio::awaitable<void> accept() {
        while (true) {
            auto [ec, socket] = co_await acceptor_.async_accept(
                asio::any_io_executor(asio::make_strand(io_)), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(socket.get_executor(), send_forever(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> send_forever(tcp::socket socket) {
        websocket::stream<beast::tcp_stream, false> ws(std::move(socket));
        ws.auto_fragment(false);
        ws.write_buffer_bytes(128 * 1024);
        auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ws.text(true);
        while (true) {
            auto [write_error, n] = co_await ws.async_write(asio::buffer(message_),
                                                            asio::as_tuple(asio::use_awaitable));
            if (write_error) co_return;
        }
    }

    std::string message_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

// What the clients received, in all.
struct Delivered {
    std::mutex mu;
    std::condition_variable more;
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lost = 0;
    std::uint64_t failed = 0;
    std::vector<double> delays;  // seconds from the write to the receipt, when lines are stamped
};

// N clients, each a thread that reads whole messages and counts those starting with `head`.
class Clients {
  public:
    // `number_at`: where a line's number stands, when lines are numbered; `stamp_at`: where the
    // moment of its write stands, when lines are stamped.
    Clients(int n, std::uint16_t port, std::string head, std::optional<std::size_t> number_at,
            std::optional<std::size_t> stamp_at = std::nullopt)
        : stamp_at_(stamp_at) {
        for (int i = 0; i < n; ++i) {
            auto ws = std::make_shared<websocket::stream<tcp::socket>>(io_);
            ws->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
            ws->read_message_max(0);
            ws->handshake("127.0.0.1", "/ws");
            sockets_.push_back(ws);
            threads_.emplace_back([this, ws, head, number_at] { read(*ws, head, number_at); });
        }
    }
    ~Clients() {
        for (auto& ws : sockets_)
            ::shutdown(ws->next_layer().native_handle(), SHUT_RDWR);
        for (auto& t : threads_)
            t.join();
    }
    // Waits until `n` more lines have arrived in all.
    void wait_for(std::uint64_t n) {
        std::unique_lock lock(delivered.mu);
        const std::uint64_t target = delivered.lines + n;
        delivered.more.wait_for(lock, 10s,
                                [&] { return delivered.lines >= target || delivered.failed; });
    }
    Delivered delivered;

  private:
    void read(websocket::stream<tcp::socket>& ws, const std::string& head,
              std::optional<std::size_t> number_at) {
        beast::flat_buffer buffer;
        std::uint64_t expected = 0;
        while (true) {
            boost::system::error_code ec;
            ws.read(buffer, ec);
            if (ec) break;
            const auto data = buffer.data();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            if (text.starts_with(head)) {
                const std::uint64_t received = now_ns();
                std::uint64_t lost = 0;
                if (number_at) {
                    const std::uint64_t seq = read_number(text, *number_at, kSeqDigits);
                    lost = seq - expected;
                    expected = seq + 1;
                }
                std::lock_guard lock(delivered.mu);
                ++delivered.lines;
                delivered.bytes += text.size();
                delivered.lost += lost;
                if (stamp_at_) {
                    const std::uint64_t written = read_number(text, *stamp_at_, kStampDigits);
                    delivered.delays.push_back(
                        static_cast<double>(static_cast<std::int64_t>(received - written)) * 1e-9);
                }
                delivered.more.notify_all();
            }
            buffer.consume(buffer.size());
        }
        std::lock_guard lock(delivered.mu);
        ++delivered.failed;
        delivered.more.notify_all();
    }

    std::optional<std::size_t> stamp_at_;
    asio::io_context io_;
    std::vector<std::shared_ptr<websocket::stream<tcp::socket>>> sockets_;
    std::vector<std::thread> threads_;
};

// CPU time of the whole process (every thread), in microseconds.
double process_cpu_micros() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// With `remote`: its workers' CPU as a share of one core ("cpu_share") and, of stamped lines,
// the 95th percentile of their delays ("p95_s").
void measure(benchmark::State& state, Clients& clients, bool none_lost,
             const FlatOutEngine* engine = nullptr, kv::web::test::TestRemote* remote = nullptr,
             std::uint64_t warm_up = 1) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    clients.wait_for(n * warm_up);  // running before the clock starts
    std::uint64_t lines0, bytes0;
    {
        std::lock_guard lock(clients.delivered.mu);
        lines0 = clients.delivered.lines;
        bytes0 = clients.delivered.bytes;
        clients.delivered.delays.clear();
    }
    const std::uint64_t written0 = engine ? engine->written() : 0;
    const double cpu0 = process_cpu_micros();
    const double relay_cpu0 = remote ? remote->worker_cpu_seconds() : 0;
    const auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        clients.wait_for(n);
    const double cpu = process_cpu_micros() - cpu0;
    if (remote) {
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall0;
        state.counters["cpu_share"] = (remote->worker_cpu_seconds() - relay_cpu0) / wall.count();
        std::lock_guard lock(clients.delivered.mu);
        auto& delays = clients.delivered.delays;
        if (!delays.empty() && *std::min_element(delays.begin(), delays.end()) < 0) {
            state.SkipWithError("a line arrived before it was written: its stamp is misread");
        } else if (!delays.empty()) {
            const auto at =
                delays.begin() + static_cast<std::ptrdiff_t>((delays.size() - 1) * 95 / 100);
            std::nth_element(delays.begin(), at, delays.end());
            state.counters["p95_s"] = *at;
        }
    }
    if (engine) {
        state.counters["engine lines/s"] = benchmark::Counter(
            static_cast<double>(engine->written() - written0), benchmark::Counter::kIsRate);
    }
    std::lock_guard lock(clients.delivered.mu);
    const auto lines = clients.delivered.lines - lines0;
    state.SetItemsProcessed(static_cast<std::int64_t>(lines));
    state.SetBytesProcessed(static_cast<std::int64_t>(clients.delivered.bytes - bytes0));
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
    // What a delivered line costs in all, the stand-in and the clients included: steadier than
    // the rates on a machine whose cores are shared.
    if (lines) state.counters["CPU us/line"] = cpu / static_cast<double>(lines);
    if (clients.delivered.failed) state.SkipWithError("a client lost its connection");
    if (none_lost && clients.delivered.lost) state.SkipWithError("lines were lost");
}

kv::web::WebOptions remote_options(std::uint16_t engine_port) {
    auto options = kv::web::test::TestRemote::local_options(engine_port);
    options.connect_rate = {1000, 1000};
    return options;
}

void BM_RelayFrames(benchmark::State& state) {
    FlatOutEngine engine("Frames(\"", kFrameBytes, 1);
    kv::web::test::TestRemote remote(remote_options(engine.port()));
    Clients clients(static_cast<int>(state.range(0)), remote.port(), "Frames(", std::nullopt);
    measure(state, clients, false, &engine);
}
BENCHMARK(BM_RelayFrames)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Frames at ten times the engine's pass rate (a pass every 3.33 ms, 300 lines a second for each
// connection): what the relay delivers of them, and at what cost, when the stand-in does not
// outrun it.
void BM_RelayFramesTenfold(benchmark::State& state) {
    FlatOutEngine engine("Frames(\"", kFrameBytes, 1, std::chrono::microseconds(3333));
    kv::web::test::TestRemote remote(remote_options(engine.port()));
    Clients clients(static_cast<int>(state.range(0)), remote.port(), "Frames(", std::nullopt);
    measure(state, clients, false, &engine);
}
BENCHMARK(BM_RelayFramesTenfold)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The engine's own pace: a 64 kB frame line on each connection every 33.3 ms (the engine's
// pass), as a measurement in progress sends it.
void BM_RelayPaced30(benchmark::State& state) {
    const std::string head = "Frames(\"";
    FlatOutEngine engine(head, kFrameBytes, 1, std::chrono::microseconds(33333));
    kv::web::test::TestRemote remote(remote_options(engine.port()));
    Clients clients(static_cast<int>(state.range(0)), remote.port(), "Frames(", std::nullopt,
                    head.size() + kSeqDigits + 1);
    // A second of frames before the clock starts: the connections are set up and running.
    measure(state, clients, false, &engine, &remote, 30);
}
// 150 passes: 1200 delays at 8 browsers, five seconds.
BENCHMARK(BM_RelayPaced30)->Arg(8)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RelayLines(benchmark::State& state) {
    const std::string head = "Delta(ack:0,delta:Notice(text:\"";
    FlatOutEngine engine(head, kLineBytes, 32);
    kv::web::test::TestRemote remote(remote_options(engine.port()));
    Clients clients(static_cast<int>(state.range(0)), remote.port(), "Delta(", head.size());
    measure(state, clients, true, &engine);
}
BENCHMARK(BM_RelayLines)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BeastSendFloor(benchmark::State& state) {
    std::string message = numbered("Frames(\"", kFrameBytes);
    FloorServer server(message);
    Clients clients(static_cast<int>(state.range(0)), server.port(), "Frames(", std::nullopt);
    measure(state, clients, false);
}
BENCHMARK(BM_BeastSendFloor)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
