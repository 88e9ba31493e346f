// The real `karvelt --engine` process on the engine's fixed port, each case in a network
// namespace of its own (the test runs under tools/in-netns.sh) with a private configuration
// folder.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/server.hpp"
#include "engine/testing/engine_harness.hpp"
#include "engine/testing/traces.hpp"
#include "engine/tests/engine_process.hpp"
#include "engine/tests/session_script.hpp"
#include "project/file.hpp"
#include "project/records.hpp"
#include "settings/engine.hpp"
#include "tf/grid.hpp"
#include "tf/signal.hpp"
#include "util/process.hpp"
#include "util/testing/scratch.hpp"

// Runs the engine as a separate process and checks it from outside: by what clients receive on its
// port, by its exit code and standard output, and by what it leaves on disk. Files a case needs at
// start-up go under config() and variables into the environment before EngineProcess starts the
// engine; connect_when_listening then retries until the port answers, greet takes the greeting,
// and commands go out as text lines. Replies are deltas whose ack counts the receiving client's
// own commands and is 0 when another client or a signal was the cause. The scratch folder is what
// successive engines of a case share. Settings are read back after wait_exit, since a change may
// reach the disk later than its delta reaches the client.
extern char** environ;

namespace kv::engine::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// GoogleTest builds a fresh fixture for each test, so an engine finds no settings, projects or
// logs but those its own test planted or an earlier engine of the same test left.
class EngineProcessTest : public ::testing::Test {
  protected:
    // Has to match the folder the engine derives from XDG_CONFIG_HOME, which EngineProcess sets to
    // dir.path(). Only the path is built here: a test that saves settings before the first start
    // creates the folder itself.
    fs::path config() const { return dir.path() / "velmora" / "karvelt" / "config"; }

    // Reads the file, not the running engine's state. A delay changed moments ago may still be
    // missing from it, so callers wait for the exit first.
    settings::EngineSettings engine_ron() const {
        return settings::EngineSettings::load(config() / "engine.ron", "engine settings");
    }

    // The engine's log lines, without their time and level.
    std::vector<std::string> log_lines() const {
        // The logs folder must exist, since directory_iterator throws otherwise; callers start an
        // engine first. Lines keep their order within a file, but the files themselves come in no
        // specified order.
        std::vector<std::string> lines;
        for (const auto& entry : fs::directory_iterator(config() / "logs")) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                // Cuts at the first colon followed by a space, so a message with such a colon of
                // its own stays whole: "stop signal: shutting down" is kept entire once the prefix
                // is gone. A line without one is left out.
                const auto colon = line.find(": ");
                if (colon != std::string::npos) lines.push_back(line.substr(colon + 2));
            }
        }
        return lines;
    }

    // Whether `wanted` appear in this order among the log lines.
    bool logged_in_order(const std::vector<std::string>& wanted) const {
        // Matches a subsequence: next moves on a hit only, so other lines may stand between. For
        // wanted A, B and a log of A, X, B it goes 0, 1, 1, 2 and the result is true. The bound on
        // next keeps wanted[next] valid after the last hit.
        std::size_t next = 0;
        for (const auto& line : log_lines())
            if (next < wanted.size() && line == wanted[next]) ++next;
        return next == wanted.size();
    }

    // A fixture member outlives the locals of the test body, so the folder is still there while an
    // EngineProcess destructor ends its engine.
    kv::test::ScratchDir dir;
};

// Gives -1 both for no delta and for a delta of another kind, so that a comparison with an
// expected delay fails instead of dereferencing nothing. No test here expects a negative delay.
float delay_of(const std::optional<proto::to_ui::Delta>& d) {
    if (!d) return -1.0f;
    const auto* s = std::get_if<proto::delta::Settings>(&d->delta);
    return s ? s->settings.delay_ms : -1.0f;
}

TEST_F(EngineProcessTest, GreetsWithItsVersionPidAndBuildStampThenTheState) {
    EngineProcess engine(dir.path());
    auto client = connect_when_listening();
    ASSERT_TRUE(client);
    auto hello = client->read();
    ASSERT_TRUE(hello);
    // The order is part of the check: the hello has to come first and the state second. std::get
    // throws on another kind of message, which fails the test.
    const auto& h = std::get<proto::Hello>(*hello);
    // Written out as a number, so a change of the engine's version fails here until this line is
    // changed with it.
    EXPECT_EQ(h.version, 9u);
    EXPECT_EQ(h.pid, static_cast<std::uint32_t>(engine.pid()));
    // The path is the one EngineProcess executes, so both sides take the time of the same file.
    EXPECT_EQ(h.exe_mtime, modification_seconds(KV_KARVELT_EXE));
    auto state = client->read();
    ASSERT_TRUE(state);
    EXPECT_EQ(std::get<proto::State>(*state).run.status, "Stopped");
    client->send("Shutdown\n");
    EXPECT_EQ(engine.wait_exit(), 0);
    EXPECT_TRUE(logged_in_order({"engine starting, pid " + std::to_string(engine.pid()),
                                 "no engine settings found, using defaults",
                                 "engine listening on 127.0.0.1:27430"}));
}

// Whether they carry a meter depends on the input devices the machine lists.
TEST_F(EngineProcessTest, FramesKeepComingInTheLevelView) {
    auto s = settings::EngineSettings::defaults();
    s.view = settings::View::Spl;
    fs::create_directories(config());
    // Saved before the engine starts, because the view is to be in force from its first frame; no
    // command in this test changes it.
    settings::EngineSettings::save(config() / "engine.ron", s);
    EngineProcess engine(dir.path());
    auto client = connect_when_listening();
    ASSERT_TRUE(client && client->greet());
    int frames = 0;
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        // Each read gets only what is left of the second, so a quiet engine cannot stretch the
        // loop beyond it. A read that brings nothing ends the count early.
        auto m = client->read(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now()));
        if (!m) break;
        if (auto* f = std::get_if<proto::Frames>(&*m)) {
            ++frames;
            EXPECT_FALSE(f->transfer);
        }
    }
    // A low floor: ten frames in one second is one per 100 ms on average.
    EXPECT_GE(frames, 10);
}

// The loop of the fake world as the engine's settings name it: the reference on input channel
// 2, the microphone 120 samples later on channel 1.
settings::EngineSettings fake_loop_settings() {
    // Channels count from 0 here: mic_channel 0 is input channel 1 and ref_channel 1 is input
    // channel 2. Host and device names have to be those of the fake world, so the settings go
    // together with KARVELT_AUDIO=fake.
    auto s = settings::EngineSettings::defaults();
    s.host = "PulseAudio";
    s.device = "pulse:fake_in";
    s.out_device = "pulse:fake_out";
    s.out_channels = {0};
    s.mic_channel = 0;
    s.ref_channel = 1;
    s.signal = tf::Signal::Pink;
    s.average_secs = 0.5f;
    return s;
}

TEST_F(EngineProcessTest, OnTheFakeLoopARunMeasuresAndItsLinesReachStandardOutput) {
    // Has to be set before the engine is made, since the EngineProcess constructor copies the
    // environment at that moment. The settings file too must be in place by then.
    kv::test::ScopedEnv audio("KARVELT_AUDIO", "fake");
    fs::create_directories(config());
    settings::EngineSettings::save(config() / "engine.ron", fake_loop_settings());
    EngineProcess engine(dir.path());
    auto client = connect_when_listening();
    ASSERT_TRUE(client && client->greet());
    client->send("Start\n");
    // The loop's microphone is the reference 120 samples later at half the level.
    std::optional<project::Snapshot> measured;
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Two limits apply: a single read may wait 10 s, and the whole search for a frame with points
    // 30 s.
    while (!measured && std::chrono::steady_clock::now() < until) {
        auto m = client->read(10s);
        ASSERT_TRUE(m);
        if (auto* f = std::get_if<proto::Frames>(&*m); f && f->transfer) {
            // Transfer frames without points may come first and are passed over, but one that says
            // the run is not running fails at once and shows its status.
            ASSERT_TRUE(f->transfer->running) << f->transfer->status;
            if (!f->transfer->points.empty()) measured = f->transfer;
        }
    }
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->sample_rate, 48000u);
    // output() does not wait, so the line has to be in the pipe by the time the first points reach
    // the client. The call also empties the pipe, which is why the later check expects "run 0"
    // alone.
    EXPECT_EQ(engine.output(), "run 1\n");
    client->send("Stop\n");
    std::string lines;
    // Nothing tells the client when the line is written, so the pipe is polled: up to 1000 rounds
    // of 20 ms, about 20 s, ending with the first text found.
    for (int i = 0; i < 1000 && lines.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        lines = engine.output();
    }
    EXPECT_EQ(lines, "run 0\n");
    client->send("Shutdown\n");
    EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(EngineProcessTest, ADelayIsAcknowledgedAndKeptThroughAShutdown) {
    EngineProcess engine(dir.path());
    auto a = connect_when_listening();
    ASSERT_TRUE(a && a->greet());
    TestClient b(kEnginePort);
    ASSERT_TRUE(b.greet());
    // Asks for more than the engine allows: 750 comes back as 500, and both clients see the
    // corrected value. For a it is the first command, hence ack 1; b has sent nothing and gets 0.
    a->send("SetDelay(750.0)\n");
    auto to_a = a->next_delta();
    auto to_b = b.next_delta();
    EXPECT_EQ(delay_of(to_a), 500.0f);
    EXPECT_EQ(to_a->ack, 1u);
    EXPECT_EQ(to_b->ack, 0u);
    a->send("Shutdown\n");
    to_a = a->next_delta();
    to_b = b.next_delta();
    ASSERT_TRUE(to_a && to_b);
    EXPECT_EQ(to_a->delta, proto::Delta(proto::delta::Stopping{}));
    // Shutdown is the second command a sent, so the ack goes from 1 to 2, while b still stands at
    // 0.
    EXPECT_EQ(to_a->ack, 2u);
    EXPECT_EQ(to_b->ack, 0u);
    EXPECT_TRUE(a->closed_by_engine());
    EXPECT_EQ(engine.wait_exit(), 0);
    // The value kept is the corrected 500, not the 750 asked for.
    EXPECT_EQ(engine_ron().delay_ms, 500.0f);
}

// The engine logs a client by its peer address, which is the local address of the client's socket.
// The port is picked by the kernel at connect, so it has to be asked for. Empty when getsockname
// fails.
std::string local_address(const TestClient& client) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// A client that ends its last command with the end of its stream instead of a line feed: the
// command is carried out (the other client sees it) and the connection ends.
TEST_F(EngineProcessTest, AHalfCloseAfterALastCommandWithoutALineFeedEndsTheConnection) {
    EngineProcess engine(dir.path());
    auto a = connect_when_listening();
    ASSERT_TRUE(a && a->greet());
    TestClient b(kEnginePort);
    ASSERT_TRUE(b.greet());
    // first_of takes the first Settings delta whatever caused it, so those from the engine's start
    // have to be read away before the command goes out.
    settle(b);
    const std::string peer = local_address(*a);
    a->send("SetDelay(8.0)");
    // Closes only the sending direction: a can still read, which closed_by_engine needs to see the
    // engine end the connection.
    a->finish_sending();
    const auto seen = first_of<proto::delta::Settings>(b);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->settings.delay_ms, 8.0f);
    EXPECT_TRUE(a->closed_by_engine());
    b.send("Shutdown\n");
    EXPECT_EQ(engine.wait_exit(), 0);
    EXPECT_TRUE(logged_in_order({"UI connected from " + peer, "UI " + peer + " disconnected"}));
}

// The stop signals: once, each kind; and a second one while the engine shuts down.
class StopSignal : public EngineProcessTest,
                   public ::testing::WithParamInterface<std::vector<int>> {};

// Runs once per list of signals. The first signal starts the shutdown; those after it are sent
// only when Stopping has arrived, so they meet an engine that is already shutting down.
TEST_P(StopSignal, ShutsDownInOrderAndKeepsTheLastSettings) {
    EngineProcess engine(dir.path());
    auto client = connect_when_listening();
    ASSERT_TRUE(client && client->greet());
    client->send("SetDelay(10.0)\n");
    ASSERT_EQ(delay_of(client->next_delta()), 10.0f);
    client->send("SetDelay(20.0)\n");  // within a second of the first: not yet written
    ASSERT_EQ(delay_of(client->next_delta()), 20.0f);
    const auto& signals = GetParam();
    engine.signal(signals[0]);
    auto stopping = client->next_delta();
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->delta, proto::Delta(proto::delta::Stopping{}));
    // Two commands were acknowledged before, yet the ack is 0: it belongs to the delta that
    // answers a command, and a signal is no command of this client.
    EXPECT_EQ(stopping->ack, 0u);
    for (std::size_t i = 1; i < signals.size(); ++i)
        engine.signal(signals[i]);
    EXPECT_EQ(engine.wait_exit(), 0);
    // The 20 was not on disk when the signal came, so finding it shows that the shutdown itself
    // writes pending settings.
    EXPECT_EQ(engine_ron().delay_ms, 20.0f);
    EXPECT_TRUE(fs::exists(config() / "autosave.kvproject"));
    EXPECT_TRUE(logged_in_order({"stop signal: shutting down", "shutdown asked", "engine stopped",
                                 "engine gone, socket closed"}));
}

INSTANTIATE_TEST_SUITE_P(Each, StopSignal,
                         ::testing::Values(std::vector<int>{SIGINT}, std::vector<int>{SIGTERM},
                                           std::vector<int>{SIGHUP},
                                           std::vector<int>{SIGTERM, SIGTERM}),
                         [](const auto& info) {
                             // Joins one word per signal into the test's name, giving Int, Term,
                             // Hup and TermTerm. GoogleTest needs the names to be unique and made
                             // of letters, digits or underscores, so a new list must not repeat a
                             // combination.
                             std::string name;
                             for (int s : info.param)
                                 name += s == SIGINT ? "Int" : s == SIGTERM ? "Term" : "Hup";
                             return name;
                         });

TEST_F(EngineProcessTest, ASecondEngineExitsWith3AndTouchesNoSettings) {
    auto s = settings::EngineSettings::defaults();
    s.delay_ms = 42.0f;
    fs::create_directories(config());
    settings::EngineSettings::save(config() / "engine.ron", s);
    // The raw text is kept rather than the parsed settings, so even a rewrite with equal values
    // but another layout would show.
    const std::string before = kv::test::get(config() / "engine.ron");
    EngineProcess first(dir.path());
    auto client = connect_when_listening();
    ASSERT_TRUE(client && client->greet());
    // Started only once the first engine has greeted a client, which settles which of the two
    // holds the port.
    EngineProcess second(dir.path());
    EXPECT_EQ(second.wait_exit(), 3);
    EXPECT_EQ(kv::test::get(config() / "engine.ron"), before);
    EXPECT_TRUE(logged_in_order({"engine starting, pid " + std::to_string(second.pid()),
                                 "port 27430 is taken by another engine, exiting"}));
    client->send("SetDelay(1.0)\n");
    EXPECT_EQ(client->next_delta()->ack, 1u);  // the first one goes on
}

TEST_F(EngineProcessTest, ARestartRightAfterAStopWithClientsBindsAgain) {
    // Declared outside the block so that its connection is still open on the client's side when
    // the first engine has gone. The engine closes first, and its end of the connection lingers in
    // the kernel on the same port; a plain bind would be refused while it does.
    std::optional<TestClient> stays;
    {
        EngineProcess first(dir.path());
        auto client = connect_when_listening();
        ASSERT_TRUE(client && client->greet());
        stays.emplace(kEnginePort);
        ASSERT_TRUE(stays->greet());
        client->send("Shutdown\n");
        ASSERT_EQ(first.wait_exit(), 0);
    }
    EngineProcess second(dir.path());
    auto client = connect_when_listening();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->greet());
    // No exit code within 100 ms means the second engine is still running. Had it found the port
    // taken, it would have ended with 3.
    EXPECT_EQ(second.wait_exit(100ms), std::nullopt);
}

TEST_F(EngineProcessTest, EveryDescriptorOfTheEngineIsCloseOnExec) {
    EngineProcess engine(dir.path());
    auto client = connect_when_listening();
    ASSERT_TRUE(client && client->greet());
    const fs::path proc = "/proc/" + std::to_string(engine.pid());
    int sockets = 0;
    // Reads the engine's descriptors from outside while it runs, so one may be closed between the
    // listing and the look at it; the steps below have to bear that.
    for (const auto& entry : fs::directory_iterator(proc / "fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2) continue;  // standard streams are the parent's to give
        std::ifstream info(proc / "fdinfo" / entry.path().filename());
        std::string key, flags;
        // fdinfo holds pairs of a key and a value. The loop stops with the value of "flags:" in
        // flags, or at the end of the file with another key, which the check below skips.
        while (info >> key >> flags && key != "flags:") {
        }
        std::error_code gone;
        // The error_code form is needed: for a descriptor closed in the meantime the throwing form
        // would end the test.
        const auto target = fs::read_symlink(entry.path(), gone).string();
        if (gone || key != "flags:") continue;  // closed while listed
        sockets += target.rfind("socket:", 0) == 0;
        // libpulse makes its shared-memory pool without the flag, and no call of its own can
        // ask otherwise; the engine runs no other program, so it cannot leak through an exec.
        if (target.rfind("/memfd:pulseaudio", 0) == 0) continue;
        // The kernel prints these flags in octal, hence base 8. On x86-64, 02000002 is O_RDWR with
        // O_CLOEXEC, whose bit is 02000000.
        EXPECT_TRUE(std::stoul(flags, nullptr, 8) & O_CLOEXEC) << fd << " " << target;
    }
    EXPECT_GE(sockets, 2);  // the listener and the client's connection
}

TEST_F(EngineProcessTest, TwoHundredClientsAtOnceAreServedAndAllHearTheStop) {
    EngineProcess engine(dir.path());
    auto first = connect_when_listening();
    ASSERT_TRUE(first && first->greet());
    // Sized before the threads start: each thread writes its own slot and the vector never grows,
    // so no lock is needed. The slots are read only after the joins.
    std::vector<std::unique_ptr<TestClient>> clients(200);
    std::vector<std::thread> connecting;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // i is captured by value because the loop goes on changing it while the threads run. The
        // catch inside is needed too, since an exception leaving a thread's function ends the
        // whole test process.
        connecting.emplace_back([&, i] {
            try {
                clients[i] = std::make_unique<TestClient>(kEnginePort);
            } catch (const std::runtime_error&) {
                // counted below as not greeted
            }
        });
    }
    for (auto& t : connecting)
        t.join();
    int greeted = 0;
    for (auto& c : clients)
        greeted += c && c->greet(10s).has_value();
    EXPECT_EQ(greeted, 200);
    clients[17]->send("Shutdown\n");
    int stopped = 0;
    for (auto& c : clients) {
        auto d = c->next_delta();
        // Stopping has to be the first delta a client gets after its greeting; any other one in
        // its place leaves the count below 200.
        stopped += d && d->delta == proto::Delta(proto::delta::Stopping{});
    }
    EXPECT_EQ(stopped, 200);
    EXPECT_EQ(engine.wait_exit(), 0);
}

// A thousand clients that connect at once while the engine cannot accept (held stopped, as a
// busy start holds it): the listen queue takes every one, and each gets its greeting.
TEST_F(EngineProcessTest, AThousandClientsConnectingAtOnceAreAllQueuedAndGreeted) {
    constexpr std::size_t kCount = 1000;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // Raises the soft limit to the hard one, which needs no privilege. It comes before the engine
    // is started because a child inherits its parent's limits and no limit of its own is passed.
    // The 64 on top of the thousand leave room for descriptors already open.
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GT(files.rlim_cur, kCount + 64) << "too few descriptors for this test";
    EngineProcess engine(dir.path());
    auto first = connect_when_listening();
    ASSERT_TRUE(first && first->greet());

    // A stopped process runs no code, but the kernel still completes handshakes for its listening
    // socket until the accept queue is full. What connects from here on is therefore held by the
    // queue alone.
    engine.signal(SIGSTOP);
    struct Peer {
        int fd = -1;
        bool connected = false;
        std::string bytes;
    };
    std::vector<Peer> peers(kCount);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kEnginePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (Peer& p : peers) {
        // Non-blocking, so that all thousand connects can be under way together; a blocking one
        // could hold up the loop at the first peer without room. EINPROGRESS is thus a normal
        // answer to connect.
        p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(p.fd, 0);
        const int r = ::connect(p.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    // Every handshake the queue has room for finishes without the engine; one it has no room
    // for waits for retries that meet the same full queue.
    auto wait_all = [&](short event, const std::function<bool(Peer&)>& done,
                        std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::vector<pollfd> waiting;
            std::vector<Peer*> who;
            for (Peer& p : peers) {
                // done is both question and step: it is called here in each round and again when
                // poll reports an event, so it must not block and must bear repeated calls. Peers
                // it accepts are left out of the next poll.
                if (done(p)) continue;
                waiting.push_back({p.fd, event, 0});
                who.push_back(&p);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            // Ends when no peer is left or the time is up, without saying which; the callers count
            // afterwards.
            if (waiting.empty() || left.count() <= 0) return;
            // A timeout or an interrupted poll goes round again, where the check of the remaining
            // time decides.
            if (::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) <= 0)
                continue;
            for (std::size_t i = 0; i < waiting.size(); ++i)
                if (waiting[i].revents) done(*who[i]);
        }
    };
    wait_all(
        POLLOUT,
        [](Peer& p) {
            // Remembers the outcome, so a connected peer costs no further system call. A
            // non-blocking connect leaves its result in SO_ERROR once the socket is writable, and
            // 0 means the handshake is complete.
            if (p.connected) return true;
            int error = -1;
            socklen_t len = sizeof error;
            pollfd check{p.fd, POLLOUT, 0};
            if (::poll(&check, 1, 0) == 1 &&
                ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
                p.connected = true;
            return p.connected;
        },
        3s);
    // Counted before SIGCONT, so a peer that gets in only after the engine accepts again cannot
    // pass as queued.
    std::size_t queued = 0;
    for (const Peer& p : peers)
        queued += p.connected;
    engine.signal(SIGCONT);
    EXPECT_EQ(queued, kCount);

    auto has_line = [](const Peer& p) { return p.bytes.find('\n') != std::string::npos; };
    wait_all(
        POLLIN,
        [&](Peer& p) {
            if (has_line(p)) return true;
            char chunk[4096];
            const ssize_t n = ::recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) p.bytes.append(chunk, static_cast<std::size_t>(n));
            // A return of 0 means the engine closed the connection: waiting ends for that peer,
            // and it counts as not greeted for want of a full line. A return of -1, as when
            // nothing has arrived yet, keeps it waiting.
            return has_line(p) || n == 0;
        },
        30s);
    std::size_t greeted = 0;
    for (Peer& p : peers) {
        if (has_line(p)) {
            // One read may bring more than the hello, so only the text before the first line feed
            // is decoded.
            auto hello = proto::ToUi::from_line(p.bytes.substr(0, p.bytes.find('\n')));
            greeted += hello && std::holds_alternative<proto::Hello>(*hello);
        }
        ::close(p.fd);
    }
    EXPECT_EQ(greeted, kCount);
    first->send("Shutdown\n");
    EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(EngineProcessTest, UnderALowDescriptorLimitAcceptingWaitsAndServesLater) {
    // The limit of 64 holds for the engine alone, as it is set in the child between fork and exec;
    // this process needs more for its 80 clients.
    EngineProcess engine(dir.path(), 64);
    auto first = connect_when_listening();
    ASSERT_TRUE(first && first->greet());
    std::vector<std::unique_ptr<TestClient>> clients;
    // These connects succeed although the engine cannot serve them all: the kernel completes them
    // into the listen queue, and a descriptor of the engine's is used only at accept. 80 clients
    // against a limit of 64 make sure that some have to wait.
    for (int i = 0; i < 80; ++i)
        clients.push_back(std::make_unique<TestClient>(kEnginePort));
    auto failed_logged = [&] {
        for (const auto& line : log_lines())
            if (line == "accept failed: Too many open files") return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!failed_logged() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(failed_logged());
    // Those the engine could take have their greeting; the others wait in the backlog.
    auto greeted_within = [](TestClient& c, std::chrono::milliseconds limit) {
        // The limit covers the whole greeting: the hello is read and passed over, and only the
        // state counts as served.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (auto m = c.read(std::chrono::duration_cast<std::chrono::milliseconds>(
                   until - std::chrono::steady_clock::now()))) {
            if (std::holds_alternative<proto::State>(*m)) return true;
        }
        return false;
    };
    std::vector<std::unique_ptr<TestClient>> waiting;
    int greeted = 0;
    for (auto& c : clients) {
        if (greeted_within(*c, 100ms)) {
            ++greeted;
        } else {
            // Moved out so that the clear below hangs up on the greeted clients only. Their slots
            // in clients are left as null pointers, which clear passes over.
            waiting.push_back(std::move(c));
        }
    }
    EXPECT_GT(greeted, 0);
    ASSERT_FALSE(waiting.empty());
    // Hanging up gives descriptors back; every waiting client is then served.
    clients.clear();
    int later = 0;
    for (auto& c : waiting)
        later += greeted_within(*c, 10s);
    EXPECT_EQ(later, static_cast<int>(waiting.size()));
}

// Whatever sits at the paths the start-up reads, the engine starts and greets within ten
// seconds in two gigabytes of address space: FIFOs (whose blocking open would wait for ever),
// links to /dev/zero (whose read never ends), and small files that name huge work.
TEST_F(EngineProcessTest, HostileFilesAtTheStartUpPathsNeitherHangNorExhaustMemory) {
    // Small on disk but large in its claim: n says 33,554,432 (1 << 25) while ir holds a single
    // value. A reader that made room for n without further thought would need far more memory than
    // the file suggests.
    const std::string huge_layer = [] {
        project::Trace t = project::Trace::fresh(
            "T", 48000, 0, 0.5f, std::vector<tf::GridValue>(tf::kGridLen, {1.0f, 0.0f, 0.9f}));
        project::Layer layer;
        layer.n = std::uint64_t{1} << 25;
        layer.scale = 1.0f;
        layer.ir = {1};
        t.layers = {layer};
        project::Session s;
        s.traces = {t};
        return project::encode_session(s).value();
    }();
    using Plant = std::function<void(const fs::path&)>;
    // ASSERT_EQ returns only from the function it stands in, here the lambda, which is why a plant
    // returns void; the case itself goes on after a failure.
    const Plant fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    const Plant zero = [](const fs::path& p) { fs::create_symlink("/dev/zero", p); };
    const Plant huge_text = [](const fs::path& p) {
        kv::test::put(p, std::string(3 << 20, 'x'));  // one identifier of 3 MiB
    };
    const Plant small_huge_work = [&](const fs::path& p) { kv::test::put(p, huge_layer); };
    // The four plants stand for autosave.kvproject, session.ron, engine.ron and settings.ron, in
    // this order.
    struct Case {
        const char* what;
        Plant autosave, legacy, engine, combined;
    };
    const Case cases[] = {
        {"FIFOs", fifo, fifo, fifo, fifo},
        {"links to /dev/zero", zero, zero, zero, zero},
        {"small files naming huge work and huge files", small_huge_work, huge_text, huge_text,
         huge_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture, so what the last one planted must go first: mkfifo and
        // create_symlink both fail on a path that exists.
        fs::remove_all(dir.path() / "velmora");
        fs::create_directories(config() / "projects" / "Recovered");
        fs::create_directories(config() / "miccal");
        c.autosave(config() / "autosave.kvproject");
        c.legacy(config() / "session.ron");
        c.engine(config() / "engine.ron");
        c.combined(config() / "settings.ron");
        // A leftover temporary file among real calibration files; the end of the case expects it
        // to be gone.
        kv::test::put(config() / "miccal" / "mic.txt.4194305.0.tmp", "20 1\n");

        // nullopt leaves the descriptor limit alone. The cast to rlim_t comes before the shift
        // because 2 << 30, or 2,147,483,648, does not fit an int.
        EngineProcess engine(dir.path(), std::nullopt, rlim_t{2} << 30);
        auto client = connect_when_listening(10s);
        ASSERT_TRUE(client) << "no engine listening within 10 s";
        ASSERT_TRUE(client->greet());
        client->send("Shutdown\n");
        EXPECT_EQ(engine.wait_exit(), 0);
        EXPECT_FALSE(fs::exists(config() / "miccal" / "mic.txt.4194305.0.tmp"));
    }
}

// ---- commands against the real process ------------------------------------------------------

TEST_F(EngineProcessTest, AScriptedSessionAsTwoClientsSeeIt) {
    EngineProcess engine(dir.path());
    auto a = connect_when_listening();
    ASSERT_TRUE(a && a->greet());
    TestClient b(kEnginePort);
    ASSERT_TRUE(b.greet());
    settle(*a);
    settle(b);
    // Both clients have been settled first, since either would otherwise meet deltas from the
    // engine's start in the middle of the script.
    run_scripted_session(*a, b, config());
}

// A measured trace goes through the whole way: captured, stored, saved under a name, and opened
// again as it was.
TEST_F(EngineProcessTest, ACapturedTraceIsStoredSavedAndOpenedAgain) {
    kv::test::ScopedEnv audio("KARVELT_AUDIO", "fake");
    fs::create_directories(config());
    settings::EngineSettings::save(config() / "engine.ron", fake_loop_settings());
    EngineProcess engine(dir.path());
    auto a = connect_when_listening();
    ASSERT_TRUE(a && a->greet());
    settle(*a);
    // The source has to exist before Store can name it, and measures waits for points so that the
    // Snap that follows has something to take.
    a->send("Edit(AddSource(\"Main\"))\nStart\n");
    ASSERT_TRUE(measures(*a));
    a->send("Snap\nStore(source:\"Main\",name:\"\")\nSnap\nStore(source:\"Main\",name:\"Far\")\n");
    std::vector<project::Trace> stored;
    for (int i = 0; i < 2; ++i) {
        auto added = first_of<proto::delta::TraceAdded>(*a);
        ASSERT_TRUE(added) << "trace " << i;
        // Kept in order of arrival, which is the order of the two Store commands; the checks below
        // and the comparison after Open go by this index.
        stored.push_back(added->trace);
    }
    ASSERT_EQ(stored[0].name, "Main");
    ASSERT_EQ(stored[1].name, "Far");
    EXPECT_NE(stored[0].id, stored[1].id);
    EXPECT_EQ(stored[0].h.size(), tf::kGridLen);
    a->send("Stop\nSaveAs(\"Venue\")\n");
    // Named at once, then saved.
    auto named = first_of<proto::delta::File>(*a, 30s);
    ASSERT_TRUE(named);
    // The flag marks unsaved work: it is true when the name is given, and a second delta with
    // false follows once the file is written.
    EXPECT_EQ(named->file, (project::ProjectFile{"Venue", true}));
    auto file = first_of<proto::delta::File>(*a, 30s);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->file, (project::ProjectFile{"Venue", false}));

    // Empties the session, so the traces that Open brings back can come only from the saved file
    // and not from what the engine still held.
    a->send("New\n");
    auto fresh = first_of<proto::delta::Loaded>(*a, 30s);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->project.traces.empty());
    a->send("Open(\"Venue\")\n");
    auto opened = first_of<proto::delta::Loaded>(*a, 30s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->file, (project::ProjectFile{"Venue", false}));
    ASSERT_EQ(opened->project.traces.size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const project::Trace& back = opened->project.traces[i];
        SCOPED_TRACE(stored[i].name);
        EXPECT_EQ(back.name, stored[i].name);
        EXPECT_EQ(back.id, stored[i].id);
        EXPECT_EQ(back.source, "Main");
        // Compared exactly, without a tolerance: a save and an open must not change a value.
        EXPECT_EQ(back.h, stored[i].h);
        // Points are made on each side from what was sent.
        project::Trace shown = back;
        shown.refresh_points();
        project::Trace captured = stored[i];
        captured.refresh_points();
        ASSERT_EQ(shown.points.size(), tf::kGridLen);
        EXPECT_EQ(shown.points, captured.points);
    }
    a->send("Shutdown\n");
    EXPECT_EQ(engine.wait_exit(), 0);
}

TEST_F(EngineProcessTest, AFifoAtAProjectPathIsANoticeAndTheEngineServesOn) {
    fs::create_directories(config() / "projects");
    // Opening a FIFO for reading normally blocks until a writer comes, and here none does. The
    // engine has to notice what it is before it waits on it.
    ASSERT_EQ(::mkfifo((config() / "projects" / "Stuck.kvproject").c_str(), 0600), 0);
    EngineProcess engine(dir.path());
    auto a = connect_when_listening();
    ASSERT_TRUE(a && a->greet());
    settle(*a);
    a->send("Open(\"Stuck\")\n");
    auto notice = next_of<proto::delta::Notice>(*a);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "The project could not be opened: not a regular file");
    a->send("SetDelay(3.0)\n");
    std::uint32_t ack = 0;
    ASSERT_TRUE(next_of<proto::delta::Settings>(*a, &ack));
    // Open was the first command and SetDelay the second. An answer with ack 2 shows that the
    // engine still takes commands after the failed open.
    EXPECT_EQ(ack, 2u);
}

// A project whose load needs more memory than the engine may take (its address space limited
// once it serves): the load fails with "out of memory" and the engine serves on.
TEST_F(EngineProcessTest, AnOpenThatRunsOutOfMemoryIsANoticeAndTheEngineServesOn) {
    {
        project::Session s;
        project::Layer layer;
        layer.n = project::kMaxLayerLen;
        layer.scale = 1.0f;
        layer.ir.assign(layer.n / 2 + 48, 1);
        // The load's need for memory comes from repetition: the same layer, with n / 2 + 48
        // values, is copied into 32 traces.
        for (int i = 0; i < 32; ++i) {
            project::Trace t =
                project::Trace::fresh(fmt::format("T{}", i), 48000, 0, 0.5f,
                                      std::vector<tf::GridValue>(tf::kGridLen, {1.0f, 0.0f, 0.9f}));
            t.layers = {layer};
            s.traces.push_back(std::move(t));
        }
        kv::test::put(config() / "projects" / "Heavy.kvproject",
                      project::encode_session(s).value());
    }
    EngineProcess engine(dir.path());
    auto a = connect_when_listening();
    ASSERT_TRUE(a && a->greet());
    settle(*a);
    std::size_t in_use = 0;
    {
        std::ifstream status("/proc/" + std::to_string(engine.pid()) + "/status");
        std::string line;
        // The kernel gives this size in kB. From "VmSize: 102400 kB" the text after the seventh
        // character is parsed; stoul skips the blanks and stops at the unit, and 102400 * 1024
        // makes 104,857,600 bytes.
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0) in_use = std::stoul(line.substr(7)) * 1024;
    }
    ASSERT_GT(in_use, 0u);
    // What it holds already (stacks and heaps reserved beyond what they use) and a little more:
    // room for ordinary work, not for the tens of megabytes of text this file inflates to.
    const rlim_t limit = in_use + (std::size_t{8} << 20);
    // Set from outside on the running engine, so its start-up is not bound by it. The kernel
    // checks the limit when address space grows: mappings that exist stay, and growth beyond the 8
    // MiB added here fails.
    const rlimit rl{limit, limit};
    ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_AS, &rl, nullptr), 0);
    a->send("Open(\"Heavy\")\n");
    auto notice = next_of<proto::delta::Notice>(*a, nullptr, 30s);
    ASSERT_TRUE(notice);
    // Only the beginning and the end of the text are checked, so whatever stands between them may
    // vary.
    EXPECT_TRUE(notice->text.starts_with("The project could not be opened: ")) << notice->text;
    EXPECT_TRUE(notice->text.ends_with("out of memory")) << notice->text;
    a->send("SetDelay(3.0)\n");
    std::uint32_t ack = 0;
    ASSERT_TRUE(next_of<proto::delta::Settings>(*a, &ack));
    EXPECT_EQ(ack, 2u);
    a->send("Shutdown\n");
    EXPECT_EQ(engine.wait_exit(), 0);
}

// A calibration text that the library's reader would refuse is refused before it is stored, and
// no input is given it.
TEST_F(EngineProcessTest, AnOversizedCalibrationIsRefusedAndNeitherStoredNorPicked) {
    EngineProcess engine(dir.path());
    auto a = connect_when_listening();
    ASSERT_TRUE(a && a->greet());
    settle(*a);
    std::string text = "100 1\n";
    // Padded to 2 MiB (2,097,152 bytes) behind a first line that looks like ordinary data, so the
    // size is what sets this text apart.
    text.resize(2 << 20, '#');
    // Encoded by to_line because the text holds a line feed of its own, while a line feed also
    // ends a command.
    a->send(proto::Command(proto::cmd::AddMicCal{"big.txt", text, false}).to_line().value());
    std::uint32_t ack = 0;
    const auto notice = next_of<proto::delta::Notice>(*a, &ack);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "Not a calibration file: not a calibration-sized file");
    EXPECT_EQ(ack, 1u);
    a->send("Shutdown\n");
    EXPECT_EQ(engine.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(config() / "miccal" / "big.txt"));
    EXPECT_EQ(engine_ron().mic_cal_path, "");
}

// Looks for .tmp anywhere in a file's name and in all subfolders. The order of the result is
// unspecified, which does not matter to a comparison with an empty list.
std::vector<std::string> temporary_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().filename().string().find(".tmp") != std::string::npos)
            out.push_back(e.path().string());
    return out;
}

// A stop signal right after the owner took a big save: the save is finished, not cut short.
TEST_F(EngineProcessTest, ASaveInFlightIsFinishedByAStopSignal) {
    kv::test::put(config() / "projects" / "Big.kvproject",
                  project::encode_session(many_traces(100)).value());
    EngineProcess engine(dir.path());
    auto a = connect_when_listening();
    ASSERT_TRUE(a && a->greet());
    settle(*a);
    a->send("Open(\"Big\")\n");
    ASSERT_TRUE(next_of<proto::delta::Loaded>(*a, nullptr, 30s));
    // Sent in one piece so that the delay follows directly on the save. Its answer shows that the
    // engine has taken SaveAs, without waiting for the file to be written.
    a->send("SaveAs(\"Venue\")\nSetDelay(1.0)\n");
    std::uint32_t ack = 0;
    // Open was command 1, SaveAs 2 and SetDelay 3. Deltas with other acks are read past, and the
    // signal goes out as soon as 3 arrives, when the save may still be under way.
    while (ack != 3) {
        auto d = a->next_delta(10s);
        ASSERT_TRUE(d);
        ack = d->ack;
    }
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait_exit(30s), 0);
    auto saved = project::load_session_file(config() / "projects" / "Venue.kvproject");
    ASSERT_TRUE(saved.ok()) << saved.error();
    // All 100 traces have to be there; a save cut short would fail to load or hold fewer.
    EXPECT_EQ(saved->traces.size(), 100u);
    auto autosave = project::load_session_file(config() / "autosave.kvproject");
    ASSERT_TRUE(autosave.ok()) << autosave.error();
    EXPECT_EQ(autosave->name, "Venue");
    EXPECT_EQ(temporary_files(config()), std::vector<std::string>{});
}

// Killed without warning: the autosave brings the edit, the name and the unsaved state back.
TEST_F(EngineProcessTest, AfterAKillTheAutosaveBringsTheWorkBack) {
    const fs::path autosave = config() / "autosave.kvproject";
    pid_t dead = 0;
    {
        EngineProcess engine(dir.path());
        auto a = connect_when_listening();
        ASSERT_TRUE(a && a->greet());
        settle(*a);
        // Gives the project a name and a clean saved state first, so that the edit after it is
        // what makes the work unsaved.
        a->send("SaveAs(\"Venue\")\n");
        // Named at once; listed once written.
        ASSERT_TRUE(next_of<proto::delta::File>(*a));
        ASSERT_TRUE(next_of<proto::delta::Projects>(*a));
        a->send("Edit(AddSource(\"Main\"))\n");
        ASSERT_TRUE(next_of<proto::delta::Edit>(*a));
        // Written within the tick's second.
        const auto until = std::chrono::steady_clock::now() + 10s;
        bool written = false;
        while (!written && std::chrono::steady_clock::now() < until) {
            auto s = project::load_session_file(autosave);
            // An autosave from before the edit may already be there, so loading is not enough: it
            // must be marked unsaved and hold the new source. A load that fails is simply tried
            // again.
            written = s.ok() && s->dirty && s->sources == std::vector<std::string>{"Main"};
            if (!written) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(written);
        // SIGKILL cannot be caught, so the engine gets no chance to write anything more: what
        // comes back later was on disk before.
        engine.signal(SIGKILL);
        // wait_exit reports death by a signal as 128 plus its number, here 128 + 9 = 137.
        EXPECT_EQ(engine.wait_exit(), 128 + SIGKILL);
        dead = engine.pid();
    }
    // Stands for a write the dead engine never finished. Its pid is part of the name, which is why
    // the pid was kept from the block above.
    const fs::path stale = config() / ("autosave.kvproject." + std::to_string(dead) + ".1.tmp");
    kv::test::put(stale, "half");

    EngineProcess engine(dir.path());
    auto a = connect_when_listening();
    ASSERT_TRUE(a);
    auto state = a->greet();
    ASSERT_TRUE(state);
    // The name comes from SaveAs and the true from the edit after it: the work returns as unsaved,
    // not as a freshly opened project.
    EXPECT_EQ(state->file, (project::ProjectFile{"Venue", true}));
    EXPECT_EQ(state->project.sources, std::vector<std::string>{"Main"});
    // Checked once the greeting has arrived, so the clean-up of such leftovers has to be done by
    // the time a client is served.
    EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace kv::engine::test
