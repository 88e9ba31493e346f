// The engine's costs beside their floors: a command's round trip beside a bare echo, changes
// and frames sent to 100 clients beside plain writes of the same lines, and a publishing pass
// that finds nothing; how long a greeting waits behind another client's line of 64 MiB; and the
// engine's share of a core on the live path: a new frame every 33 ms made into its line and sent
// to two clients (a window and a browser); and an edit of a project whose state line is near the
// line limit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/detail/connection.hpp"
#include "engine/owner.hpp"
#include "engine/testing/engine_harness.hpp"
#include "engine/testing/fake_audio.hpp"
#include "engine/testing/scripted_owner.hpp"
#include "engine/testing/traces.hpp"
#include "project/file.hpp"
#include "project/records.hpp"
#include "project/strip_records.hpp"
#include "project/text_form.hpp"
#include "proto/command.hpp"
#include "proto/line.hpp"
#include "ron/ron.hpp"
#include "strip/design.hpp"
#include "tf/grid.hpp"
#include "util/testing/scratch.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kv;
using namespace kv::engine;
using namespace std::chrono_literals;

constexpr int kClients = 100;
constexpr int kBurst = 200;

// ---- helpers ---------------------------------------------------------------------------------

// Reads every socket until each has given `target` line feeds in all; one epoll set, each ready
// socket read until it is empty.
class LineCounter {
  public:
    explicit LineCounter(const std::vector<int>& fds) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fds[i], &ev);
        }
        fds_ = fds;
        seen_.assign(fds.size(), 0);
    }
    ~LineCounter() { ::close(epoll_); }

    std::uint64_t bytes() const { return bytes_; }

    void wait_for(std::uint64_t target) {
        std::size_t behind = 0;
        for (auto n : seen_)
            behind += n < target;
        epoll_event events[128];
        while (behind > 0) {
            const int ready = ::epoll_wait(epoll_, events, 128, 10000);
            if (ready <= 0) throw std::runtime_error("stalled");
            for (int e = 0; e < ready; ++e) {
                const std::size_t i = events[e].data.u64;
                const bool was_behind = seen_[i] < target;
                for (;;) {
                    const ssize_t n = ::read(fds_[i], buffer_, sizeof buffer_);
                    if (n <= 0) break;
                    bytes_ += static_cast<std::uint64_t>(n);
                    const char* end = buffer_ + n;
                    for (const char* c = buffer_;
                         (c = static_cast<const char*>(std::memchr(c, '\n', end - c))); ++c)
                        ++seen_[i];
                }
                if (was_behind && seen_[i] >= target) --behind;
            }
        }
    }

  private:
    int epoll_;
    std::vector<int> fds_;
    std::vector<std::uint64_t> seen_;
    std::uint64_t bytes_ = 0;
    char buffer_[1 << 18];
};

std::vector<tf::Point> grid_points(float level, float coherence) {
    std::vector<tf::Point> out;
    const auto& f = tf::log_grid();
    for (std::size_t i = 0; i < f.size(); ++i) {
        const float x = static_cast<float>(i);
        out.push_back(
            {f[i], level - 0.173f * x, std::remainder(37.3f * x, 360.0f), coherence - 0.0011f * x});
    }
    return out;
}

// A full transfer frame and meter frame, as a long run sends them (about 82 KB).
proto::Frames full_frames() {
    project::Snapshot s;
    s.points = grid_points(-3.25f, 0.99f);
    s.accumulated = grid_points(-4.5f, 0.97f);
    s.accumulating = true;
    s.fill = {0.1f, 0.5f, 0.91f, 0.93f, 0.95f, 0.97f, 0.98f, 0.99f, 0.7f, 0.0f};
    for (int i = 0; i < 600; ++i)
        s.ir.push_back(-60.0f + 0.1f * static_cast<float>(i % 601));
    s.ir_ms = 80.0f;
    s.arrivals = {{-1.5f, -20.0f}, {0.0f, 0.0f}, {3.2f, -6.0f}};
    s.spectrum = grid_points(-70.0f, 1.0f);
    s.harmonics = {{2, -38.5f}, {3, -51.0f}};
    s.frame = 32768;
    s.sample_rate = 48000;
    s.delay_samples = 480;
    s.status = "Accumulating 12 s, coh 0.93";
    s.running = true;
    proto::MeterSnapshot m;
    m.spectrum = grid_points(-50.0f, 1.0f);
    m.spectrum_peak = grid_points(-44.0f, 1.0f);
    m.status = "Metering";
    m.running = true;
    return proto::Frames{s, m};
}

// Plain TCP on the loopback: an echo, or writes of given lines to every accepted socket.
class BareServer {
  public:
    explicit BareServer(bool echo)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(io_, accept(echo), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~BareServer() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void wait_accepted(std::size_t n) {
        while (accepted_.load() < n)
            std::this_thread::sleep_for(1ms);
    }
    // Writes the lines to every socket, each line with its own write, as a connection does.
    void write_to_all(std::shared_ptr<const std::vector<std::string>> lines) {
        asio::post(io_, [this, lines] {
            for (auto& socket : sockets_)
                asio::co_spawn(io_, write_lines(*socket, lines), asio::detached);
        });
    }

  private:
    asio::awaitable<void> accept(bool echo) {
        for (;;) {
            auto socket =
                std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
            socket->set_option(tcp::no_delay(true));
            sockets_.push_back(socket);
            ++accepted_;
            if (echo) asio::co_spawn(io_, echo_lines(socket), asio::detached);
        }
    }
    static asio::awaitable<void> echo_lines(std::shared_ptr<tcp::socket> socket) {
        asio::buffered_read_stream<tcp::socket&> reader(*socket, proto::kReaderBufferBytes);
        std::string line;
        for (;;) {
            line.clear();
            auto [ec, n] = co_await proto::read_line_limited(reader, line,
                                                             asio::as_tuple(asio::use_awaitable));
            if (ec || n == 0) co_return;
            co_await asio::async_write(*socket, asio::buffer(line), asio::use_awaitable);
        }
    }
    static asio::awaitable<void> write_lines(
        tcp::socket& socket, std::shared_ptr<const std::vector<std::string>> lines) {
        for (const auto& line : *lines)
            co_await asio::async_write(socket, asio::buffer(line), asio::use_awaitable);
    }

    asio::io_context io_{1};
    tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

std::vector<std::unique_ptr<engine::test::TestClient>> connect_clients(std::uint16_t port,
                                                                       bool greet) {
    std::vector<std::unique_ptr<engine::test::TestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<engine::test::TestClient>(port));
        if (greet && !clients.back()->greet()) throw std::runtime_error("no greeting");
    }
    return clients;
}

std::vector<int> fds_of(const std::vector<std::unique_ptr<engine::test::TestClient>>& clients) {
    std::vector<int> fds;
    for (const auto& c : clients)
        fds.push_back(c->fd());
    return fds;
}

std::string run_delta_line(bool running) {
    proto::Run run;
    run.running = running;
    return proto::SharedDelta::make(proto::delta::Run{run})->line(0);
}

// ---- round trips -----------------------------------------------------------------------------

void BM_CommandRoundTrip(benchmark::State& state) {
    kv::test::ScratchDir dir;
    kv::test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
    engine::test::FakeAudio audio;
    EngineOptions options;
    options.audio = &audio;
    options.run_line_fd = -1;
    engine::test::EngineHarness engine(options);
    engine::test::TestClient client(engine.port());
    client.greet();
    std::uint32_t line = 0;
    for (auto _ : state) {
        ++line;
        client.send(line % 2 ? "SetDelay(1.0)\n" : "SetDelay(2.0)\n");
        const std::string acked = "Delta(ack:" + std::to_string(line) + ",";
        for (;;) {
            auto got = client.read_line();
            if (!got) {
                state.SkipWithError("no answer");
                return;
            }
            if (got->rfind(acked, 0) == 0) break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EchoRoundTrip(benchmark::State& state) {
    BareServer server(true);
    engine::test::TestClient client(server.port());
    for (auto _ : state) {
        client.send("SetDelay(1.0)\n");
        if (!client.read_line()) {
            state.SkipWithError("no echo");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- a greeting behind a big line -------------------------------------------------------------

// An edit of one strip with as many full bands as a line holds: a legal line of 64 MiB that takes
// its reader long.
std::string big_edit_line() {
    auto line_of = [](std::size_t bands) {
        project::Source s = project::Source::named("Big");
        s.bands.assign(bands, project::Band{1000.0f, -3.5f, 1.41f, true, project::BandKind::Peak});
        return proto::Command(proto::cmd::Edit{proto::edit::Source{std::move(s)}})
            .to_line()
            .value();
    };
    const std::size_t bare = line_of(0).size();
    const std::size_t per_band = (line_of(1000).size() - bare + 999) / 1000;
    std::string line = line_of((proto::kMaxLineText - bare) / per_band);
    if (line.size() > proto::kMaxLineBytes) throw std::runtime_error("the big line is too long");
    return line;
}

// A client connects again and again while another sends a line of 64 MiB and the engine reads
// and parses it; `hello_ms` is the longest wait for a `Hello`.
void BM_HelloBehindBigLine(benchmark::State& state) {
    kv::test::ScratchDir dir;
    kv::test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
    engine::test::FakeAudio audio;
    EngineOptions options;
    options.audio = &audio;
    options.run_line_fd = -1;
    engine::test::EngineHarness engine(options);
    engine::test::TestClient big(engine.port());
    if (!big.greet()) return state.SkipWithError("no greeting");
    big.send("Edit(AddSource(\"Big\"))\n");
    const std::string line = big_edit_line();
    std::uint32_t lines = 1;
    double worst_ms = 0.0;
    std::size_t greetings = 0;
    for (auto _ : state) {
        // The line, then a change whose acknowledgement says that the line was taken.
        lines += 2;
        const std::string marker = lines % 4 == 1 ? "SetDelay(1.0)\n" : "SetDelay(2.0)\n";
        const std::string acked = "Delta(ack:" + std::to_string(lines) + ",";
        std::thread sender([&] { big.send(line + marker); });
        bool taken = false;
        while (!taken) {
            const auto asked = std::chrono::steady_clock::now();
            engine::test::TestClient other(engine.port());
            auto hello = other.read(30s);
            if (!hello || !std::holds_alternative<proto::Hello>(*hello)) {
                sender.join();
                return state.SkipWithError("no hello");
            }
            worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(
                                              std::chrono::steady_clock::now() - asked)
                                              .count());
            ++greetings;
            // A shorter limit rounds down to no wait at all.
            while (auto got = big.read_line(5ms))
                taken = taken || got->rfind(acked, 0) == 0;
        }
        sender.join();
    }
    state.counters["hello_ms"] = worst_ms;
    state.counters["greetings"] = static_cast<double>(greetings);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_HelloBehindBigLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- fan-out of changes ----------------------------------------------------------------------

void BM_DeltaFanout100(benchmark::State& state) {
    engine::test::ScriptedOwner owner;
    auto clients = connect_clients(owner.port(), true);
    LineCounter counter(fds_of(clients));
    std::uint64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            proto::Run run;
            run.running = i % 2 == 0;
            owner.publish(std::nullopt, 0, proto::delta::Run{run});
        }
        target += kBurst;
        counter.wait_for(target);
    }
    state.SetItemsProcessed(state.iterations() * kBurst * kClients);
}
BENCHMARK(BM_DeltaFanout100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareFanout100(benchmark::State& state) {
    BareServer server(false);
    auto clients = connect_clients(server.port(), false);
    server.wait_accepted(kClients);
    auto lines = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < kBurst; ++i)
        lines->push_back(run_delta_line(i % 2 == 0));
    LineCounter counter(fds_of(clients));
    std::uint64_t target = 0;
    for (auto _ : state) {
        server.write_to_all(lines);
        target += kBurst;
        counter.wait_for(target);
    }
    state.SetItemsProcessed(state.iterations() * kBurst * kClients);
}
BENCHMARK(BM_BareFanout100)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- fan-out of frames -----------------------------------------------------------------------

void BM_FramesFanout100(benchmark::State& state) {
    engine::test::ScriptedOwner owner;
    auto clients = connect_clients(owner.port(), true);
    LineCounter counter(fds_of(clients));
    const FramesValue frames = make_frames(full_frames());
    state.counters["line_bytes"] = static_cast<double>(frames->line->size());
    std::uint64_t target = 0;
    for (auto _ : state) {
        owner.frames.set(frames);
        counter.wait_for(++target);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(counter.bytes()));
}
BENCHMARK(BM_FramesFanout100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareFramesFanout100(benchmark::State& state) {
    BareServer server(false);
    auto clients = connect_clients(server.port(), false);
    server.wait_accepted(kClients);
    auto line = std::make_shared<std::vector<std::string>>(
        std::vector<std::string>{*make_frames(full_frames())->line});
    LineCounter counter(fds_of(clients));
    std::uint64_t target = 0;
    for (auto _ : state) {
        server.write_to_all(line);
        counter.wait_for(++target);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(counter.bytes()));
}
BENCHMARK(BM_BareFramesFanout100)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the live path ----------------------------------------------------------------------------

double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Frame `k` of a long run with averaging on: every curve moves a little each frame.
proto::Frames moving_frames(int k) {
    proto::Frames f = full_frames();
    const float step = 0.01f * static_cast<float>(k % 100);
    for (auto* curve : {&f.transfer->points, &f.transfer->accumulated, &f.transfer->spectrum})
        for (auto& p : *curve)
            p.mag_db += step;
    for (auto& p : f.meter->spectrum)
        p.mag_db -= step;
    return f;
}

// The engine's own part of the live path at 30 frames a second: each frame's line made (as the
// owner does once per frame) and written to two clients by the server. This thread also reads
// the clients: its CPU time counts only while it makes the lines.
void BM_LivePathTwoClients(benchmark::State& state) {
    constexpr int kFrames = 150;
    constexpr auto kPeriod = std::chrono::microseconds(33333);
    engine::test::ScriptedOwner owner;
    std::vector<std::unique_ptr<engine::test::TestClient>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<engine::test::TestClient>(owner.port()));
        if (!clients.back()->greet()) return state.SkipWithError("no greeting");
    }
    LineCounter counter(fds_of(clients));
    std::vector<proto::Frames> frames;
    for (int k = 0; k < kFrames; ++k)
        frames.push_back(moving_frames(k));
    std::uint64_t target = 0;
    double share = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double process0 = process_cpu_seconds();
        const double here0 = thread_cpu_seconds();
        double making = 0.0;
        auto next = start;
        for (int k = 0; k < kFrames; ++k) {
            const double t0 = thread_cpu_seconds();
            FramesValue value = make_frames(frames[static_cast<std::size_t>(k)]);
            making += thread_cpu_seconds() - t0;
            owner.frames.set(std::move(value));
            counter.wait_for(++target);
            next += kPeriod;
            std::this_thread::sleep_until(next);
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double others = process_cpu_seconds() - process0 - (thread_cpu_seconds() - here0);
        share = (others + making) / wall;
    }
    state.counters["cpu_share"] = share;
    state.counters["frames_per_s"] = 30.0;
    state.SetItemsProcessed(state.iterations() * kFrames * 2);
    state.SetBytesProcessed(static_cast<std::int64_t>(counter.bytes()));
}
BENCHMARK(BM_LivePathTwoClients)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// ---- a publishing pass without changes --------------------------------------------------------

void BM_PublishNoChange(benchmark::State& state) {
    EngineState s = initial_state(settings::EngineSettings::defaults());
    auto [deltas_tx, client] = broadcast<PublishedDelta>(kDeltaRingSize);
    s.deltas_tx = std::move(deltas_tx);
    s.run_line_fd = -1;
    s.inputs = engine::test::devices_of("PulseAudio", {"pulse:a", "pulse:b", "pulse:c"});
    s.outputs = engine::test::devices_of("ALSA", {"alsa:hw0", "alsa:hw1"});
    for (int i = 0; i < 50; ++i)
        s.projects.push_back("Project " + std::to_string(i));
    for (int i = 0; i < 10; ++i)
        s.mic_cals.push_back("cal" + std::to_string(i) + ".txt");
    owner::publish_changes(s, Origin{});
    while (client.try_recv().ok()) {
    }
    for (auto _ : state)
        owner::publish_changes(s, Origin{});
    state.SetItemsProcessed(state.iterations());
    if (client.try_recv().ok()) state.SkipWithError("a pass without changes sent a delta");
}
BENCHMARK(BM_PublishNoChange);

// ---- an edit near the line limit ---------------------------------------------------------------

// A season's project whose state line takes about `bytes`: copies of one capture over four
// sources and five positions.
project::Session near_limit_session(std::size_t bytes) {
    const project::Trace capture = engine::test::captured_trace();
    const std::size_t per_trace = ron::to_string(owner::client_copy(capture)).value().size() + 1;
    project::Session session;
    for (int i = 0; i < 4; ++i)
        session.sources.push_back("Main " + std::to_string(i));
    session.position = "Position 1";
    const std::size_t count = (bytes - (std::size_t{64} << 10)) / per_trace;
    session.traces.reserve(count);
    for (std::size_t t = 0; t < count; ++t) {
        project::Trace trace = capture;
        trace.name = "Take " + std::to_string(t + 1);
        trace.source = "Main " + std::to_string(t % 4);
        trace.position = "Position " + std::to_string(t % 5 + 1);
        trace.used = t < 20;
        trace.id = static_cast<std::uint32_t>(t + 1);
        session.traces.push_back(std::move(trace));
    }
    return session;
}

// The owner in a private configuration folder; with a client on the ring, every change is encoded
// as for real clients.
struct BenchOwner {
    explicit BenchOwner(bool with_client) : xdg("XDG_CONFIG_HOME", dir.path().string()) {
        state = initial_state(settings::EngineSettings::defaults());
        auto [owner_tx, owner_rx] = channel<OwnerMsg>();
        state.owner_tx = std::move(owner_tx);
        owner = std::move(owner_rx);
        auto [disk_tx, disk_rx] = channel<project::DiskMsg>();
        state.disk_jobs = std::move(disk_tx);
        disk = std::move(disk_rx);
        auto [deltas_tx, deltas_rx] = broadcast<PublishedDelta>(kDeltaRingSize);
        state.deltas_tx = std::move(deltas_tx);
        if (with_client) client = std::move(deltas_rx);
        state.run_line_fd = -1;
    }
    std::filesystem::path config() const { return dir.path() / "velmora" / "karvelt" / "config"; }
    // The state line a new client gets, without its line feed.
    std::size_t line_bytes() const {
        return proto::ToUi(owner::state_snapshot(state)).to_line().value().size() - 1;
    }
    void drain() {
        while (client.try_recv().ok()) {
        }
    }

    kv::test::ScratchDir dir;
    kv::test::ScopedEnv xdg;
    EngineState state;
    Receiver<OwnerMsg> owner;
    Receiver<project::DiskMsg> disk;
    DeltaReceiver client;
};

// One command near the limit, from its arrival to its changes on the ring, as the owner handles
// it: position, renames, a trace's name, a source added and deleted. `edit_ms` is the mean time of
// one, `edit_ms_max` the longest.
void BM_EditNearLimit(benchmark::State& state) {
    BenchOwner o(true);
    {
        project::Session session =
            near_limit_session(static_cast<std::size_t>(state.range(0)) << 10);
        project::LoadedProject loaded{project::Project{std::move(session.sources),
                                                       std::move(session.traces),
                                                       {},
                                                       std::move(session.position)},
                                      owner::project_record(o.state).setup,
                                      {}};
        if (!owner::adopt_project(o.state, o.state.load_ticket, std::move(loaded), "Season", false))
            return state.SkipWithError("the project was refused");
        o.drain();
    }
    namespace edit = proto::edit;
    const std::vector<proto::Edit> edits = {
        edit::Position{"Position 2"},
        edit::RenamePosition{"Position 3", "Row 3"},
        edit::Trace{7, proto::trace_set::Name{"Renamed"}},
        edit::AddSource{"Sub"},
        edit::RenameSource{"Main 1", "Main one"},
        edit::Position{"Position 1"},
        edit::RenamePosition{"Row 3", "Position 3"},
        edit::Trace{7, proto::trace_set::Name{"Take 7"}},
        edit::DeleteSource{"Sub"},
        edit::RenameSource{"Main one", "Main 1"},
    };
    std::uint32_t line = 0;
    double total_ms = 0.0;
    double worst_ms = 0.0;
    for (auto _ : state) {
        const proto::Edit& e = edits[line % edits.size()];
        ++line;
        const auto t0 = std::chrono::steady_clock::now();
        owner::handle_message(o.state, owner_msg::Command{1, line, proto::cmd::Edit{e}});
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        total_ms += ms;
        worst_ms = std::max(worst_ms, ms);
        bool echoed = false;
        for (auto r = o.client.try_recv(); r.ok(); r = o.client.try_recv())
            echoed = echoed || std::holds_alternative<proto::delta::Edit>(r->delta.delta());
        if (!echoed) return state.SkipWithError("an edit was not made");
    }
    state.counters["edit_ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["edit_ms_max"] = worst_ms;
    state.counters["state_mib"] = static_cast<double>(o.line_bytes()) / (1 << 20);
    state.SetItemsProcessed(state.iterations());
}
// At 60 MiB, enough edits for the renames' own growth to have reached the limit more than once.
BENCHMARK(BM_EditNearLimit)
    ->ArgName("state_kib")
    ->Arg(60 << 10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(200);
// 63.7 MiB, a few kilobytes short of the limit.
BENCHMARK(BM_EditNearLimit)
    ->ArgName("state_kib")
    ->Arg(65229)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// Edits that delete a quarter of such a project's traces at once (a source, a position), each on
// the project as loaded; `delete_ms` is the mean time of one.
void BM_DeleteNearLimit(benchmark::State& state) {
    const project::Session session =
        near_limit_session(static_cast<std::size_t>(state.range(0)) << 10);
    namespace edit = proto::edit;
    const proto::Edit deletes[] = {edit::DeleteSource{"Main 1"},
                                   edit::DeletePosition{"Position 2"}};
    double total_ms = 0.0;
    std::uint32_t line = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BenchOwner o(true);
        project::LoadedProject loaded{
            project::Project{session.sources, session.traces, {}, session.position},
            owner::project_record(o.state).setup,
            {}};
        if (!owner::adopt_project(o.state, o.state.load_ticket, std::move(loaded), "Season", false))
            return state.SkipWithError("the project was refused");
        o.drain();
        const proto::Edit& e = deletes[line % 2];
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        owner::handle_message(o.state, owner_msg::Command{1, ++line, proto::cmd::Edit{e}});
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        state.PauseTiming();
        bool echoed = false;
        for (auto r = o.client.try_recv(); r.ok(); r = o.client.try_recv())
            echoed = echoed || std::holds_alternative<proto::delta::Edit>(r->delta.delta());
        if (!echoed) return state.SkipWithError("a delete was not made");
        state.ResumeTiming();
    }
    state.counters["delete_ms"] = total_ms / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeleteNearLimit)
    ->ArgName("state_kib")
    ->Arg(60 << 10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);

// A start that resumes the autosave of such a project, up to the state line of its first client,
// by the owner's own steps, before any client is there: the file read, the project taken over,
// adopted, and the first client's state made and written into its line as a connection does.
// Each step's seconds are a counter.
void BM_ResumeNearLimit(benchmark::State& state) {
    BenchOwner o(false);
    {
        project::Session session =
            near_limit_session(static_cast<std::size_t>(state.range(0)) << 10);
        session.name = "Season";
        std::filesystem::create_directories(o.config());
        kv::test::put(o.config() / "autosave.kvproject", project::encode_session(session).value());
    }
    using Clock = std::chrono::steady_clock;
    auto secs = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    double read = 0, take = 0, adopt = 0, greet = 0;
    std::size_t line = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto session = project::load_session_file(o.config() / "autosave.kvproject");
        if (!session) return state.SkipWithError(session.error().c_str());
        const auto t1 = Clock::now();
        auto loaded = project::take_over(std::move(*session), strip::sanitize);
        const auto t2 = Clock::now();
        if (!owner::adopt_project(o.state, o.state.load_ticket, std::move(loaded), "Season", true))
            return state.SkipWithError("the project was refused");
        const auto t3 = Clock::now();
        line = engine::detail::state_line(owner::state_snapshot(o.state),
                                          owner::counted_line_bytes(o.state))
                   .value()
                   .size();
        const auto t4 = Clock::now();
        read += secs(t0, t1);
        take += secs(t1, t2);
        adopt += secs(t2, t3);
        greet += secs(t3, t4);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["read_s"] = read / n;
    state.counters["take_over_s"] = take / n;
    state.counters["adopt_s"] = adopt / n;
    state.counters["greet_s"] = greet / n;
    state.counters["state_mib"] = static_cast<double>(line) / (1 << 20);
}
BENCHMARK(BM_ResumeNearLimit)
    ->ArgName("state_kib")
    ->Arg(65229)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// ---- a settings change beside long lists -------------------------------------------------------

// A settings change (a delay typed, without a run) from its arrival to its delta on the ring, with
// `range(0)` project names of about 40 letters and 5,000 calibrations listed: the lists are not
// written out again for it. Before, every such change wrote them out in full (1.3 to 2.6 s with
// 55,736 names).
void BM_SettingsChangeWithLongLists(benchmark::State& state) {
    BenchOwner o(true);
    for (std::int64_t i = 0; i < state.range(0); ++i)
        o.state.projects.push_back("Festival stage " + std::to_string(100000 + i) +
                                   " front of house");
    for (int i = 0; i < 5000; ++i)
        o.state.mic_cals.push_back("calibration " + std::to_string(10000 + i) + ".txt");
    owner::publish_changes(o.state, Origin{});
    o.drain();
    std::uint32_t line = 0;
    for (auto _ : state) {
        ++line;
        const float ms = (line % 2 == 0) ? 1.0f : 2.0f;
        owner::handle_message(o.state, owner_msg::Command{1, line, proto::cmd::SetDelay{ms}});
        bool acknowledged = false;
        for (auto r = o.client.try_recv(); r.ok(); r = o.client.try_recv())
            acknowledged = acknowledged || r->line == line;
        if (!acknowledged) return state.SkipWithError("the change was not published");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingsChangeWithLongLists)->Arg(55000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
