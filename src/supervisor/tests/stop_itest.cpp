// Stopping the engine over its port, starting a detached supervisor, and the tray's Restart,
// Quit and Stop Measurement workers against real (fake) engines.
#include "supervisor/stop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "supervisor/tests/loop_fixture.hpp"

namespace kv::supervisor {
namespace {

// A fake engine started directly, outside any supervisor.
struct LoneEngine {
    explicit LoneEngine(std::vector<std::string> words) {
        auto s =
            spawn_child({.program = KV_FAKE_CHILD, .args = std::move(words), .out = Stream::Null});
        EXPECT_TRUE(s);
        child = s->process;
        EXPECT_TRUE(eventually([] { return test::listening(kEnginePort); }));
    }
    ~LoneEngine() {
        child->kill();
        (void)child->wait();
    }
    std::shared_ptr<ChildProcess> child;
};

TEST(StopEngine, WithoutAnEngineItReturnsAtOnceAndSaysNothing) {
    kv::test::LogCapture log(kLinkLogTarget);
    const auto t0 = std::chrono::steady_clock::now();
    stop_engine(6s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(log.texts().empty());
}

TEST(StopEngine, AnEngineThatClosesTheConnectionHasShutDown) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"at once", {"engine"}},
        {"after finishing its saves", {"shutdown-delay=400", "engine"}},
        // A whole state sent first is read and thrown away, not waited on.
        {"after a large greeting", {"greeting=5000000", "engine"}},
    };
    for (const Case& c : cases) {
        test::FakeRecords records;
        kv::test::LogCapture log(kLinkLogTarget);
        LoneEngine engine(c.words);
        stop_engine(6s);
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"info engine shut down"})) << c.name;
        EXPECT_EQ(*engine.child->wait(), ExitStatus::code(0)) << c.name;
        EXPECT_EQ(records.commands(), (std::vector<std::string>{"Shutdown"})) << c.name;
    }
}

TEST(StopEngine, AnEngineThatNeverClosesIsLeftAfterTheBudget) {
    test::FakeRecords records;
    kv::test::LogCapture log(kLinkLogTarget);
    LoneEngine engine({"shutdown=ignore", "engine"});
    ManualClock clock;
    test::ClockPump pump(clock);
    stop_engine(6s, kEnginePort, clock);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"warning the engine did not shut down within 6s"}));
    EXPECT_TRUE(test::alive(engine.child->pid()));
}

TEST(StopEngine, APeerThatResetsOnlyEndsTheWait) {
    // Even with SIGPIPE at its default, a write to a reset connection never ends the caller.
    ::signal(SIGPIPE, SIG_DFL);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEnginePort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    constexpr int kRounds = 30;
    std::thread resetter([&] {
        for (int i = 0; i < kRounds; ++i) {
            const int c = ::accept(listener, nullptr, nullptr);
            const linger hard{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(c);  // a reset, not an orderly end
        }
    });
    kv::test::LogCapture log(kLinkLogTarget);
    for (int i = 0; i < kRounds; ++i)
        stop_engine(6s);
    resetter.join();
    ::close(listener);
    for (const auto& line : log.texts())
        EXPECT_EQ(line, "info engine shut down");
}

TEST(SpawnEngineSupervisor, TheChildIsDetachedWithNullStreams) {
    test::FakeRecords records;
    kv::test::ScopedEnv plan("KARVELT_FAKE_SUPERVISOR", "hang");
    kv::test::LogCapture log(kLinkLogTarget);
    spawn_engine_supervisor(KV_FAKE_CHILD);
    ASSERT_TRUE(eventually([&] { return records.starts("supervisor").size() == 1; }));
    const pid_t pid = records.starts("supervisor")[0];
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "info no engine helper in this build: starting the engine as a child",
                  "info started engine supervisor, pid " + std::to_string(pid)}));
    EXPECT_EQ(::getsid(pid), pid) << "a session of its own";
    for (int fd = 0; fd < 3; ++fd) {
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(
                      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec),
                  "/dev/null");
    }
    ::kill(pid, SIGKILL);
    // Its reaper thread takes it: no zombie stays behind.
    EXPECT_TRUE(eventually([&] {
        for (const auto& [child, state] : test::own_children()) {
            if (child == pid) return false;
        }
        return true;
    }));

    kv::test::LogCapture failed(kLinkLogTarget);
    spawn_engine_supervisor("/nonexistent/karvelt");
    EXPECT_EQ(failed.texts(),
              (std::vector<std::string>{
                  "info no engine helper in this build: starting the engine as a child",
                  "warning failed to start the engine: No such file or directory"}));
}

// The workers against a supervised fake engine.
class Worker : public Loop {
  protected:
    void wait_worker_done() {
        EXPECT_TRUE(eventually([&] { return !sup->stop_worker_busy.load(); }, 15s));
    }
    std::size_t commands(const std::string& which) {
        const auto all = records.commands();
        return std::count(all.begin(), all.end(), which);
    }
};

TEST_F(Worker, RestartStopsTheEngineAndTheLoopStartsItAtOnce) {
    start("engine");
    const pid_t first = engine_serving(1);
    sup->restart_requested.store(true);
    start_stop_worker(sup);
    const pid_t second = engine_serving(2);
    EXPECT_NE(first, second);
    wait_worker_done();
    EXPECT_FALSE(sup->restart_requested.load());
    EXPECT_TRUE(sleeper.asked().empty());
    // The page's keeper ends its server with the engine and says so when it sees it end, at its
    // own pace; that warning is its rule, not the worker's.
    EXPECT_EQ(count_lines(log, "warning") -
                  count_lines(log, "warning the page's server exited (Signal(9)), restarting in"),
              0u);
    EXPECT_TRUE(has_line(log, "info engine restarted on request"));
}

TEST_F(Worker, RestartOfAHangingEngineIsDroppedAfterSixPlusTwoSeconds) {
    start("shutdown=ignore engine");
    const pid_t pid = engine_serving(1);
    sup->restart_requested.store(true);
    start_stop_worker(sup);
    start_stop_worker(sup);  // pressed twice: one worker
    {
        test::ClockPump pump(clock);
        wait_worker_done();
    }
    EXPECT_TRUE(has_line(log, "warning the engine didn't stop: its restart is dropped"));
    EXPECT_FALSE(sup->restart_requested.load());
    EXPECT_TRUE(test::alive(pid)) << "the engine is left alone";
    EXPECT_EQ(sup->engine_child()->pid(), pid);
    EXPECT_EQ(commands("Shutdown"), 1u);
}

TEST_F(Worker, QuitEndsAGracefulEngineAndTheSupervisor) {
    start("shutdown-delay=200 engine");
    engine_serving(1);
    sup->quit_requested.store(true);
    start_stop_worker(sup);
    EXPECT_EQ(finish(), 0);
    wait_worker_done();
    EXPECT_TRUE(has_line(log, "info engine stopped, supervisor exits"));
    EXPECT_EQ(count_lines(log, "warning"), 0u);
}

TEST_F(Worker, QuitKillsAHangingEngineAfterSixPlusTwoSeconds) {
    start("ignore-term shutdown=ignore engine");
    const pid_t pid = engine_serving(1);
    sup->quit_requested.store(true);
    start_stop_worker(sup);
    int code = -1;
    {
        test::ClockPump pump(clock);
        code = finish();
        wait_worker_done();
    }
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(has_line(log, "warning the engine didn't stop: killing it"));
    EXPECT_TRUE(has_line(log, "info quit asked, supervisor exits"));
    EXPECT_FALSE(test::alive(pid));
    EXPECT_TRUE(sup->quit_requested.load());
}

TEST_F(Worker, AQuitAskedWhileARestartIsUnderwayIsActedOn) {
    start("shutdown=ignore engine");
    const pid_t pid = engine_serving(1);
    sup->restart_requested.store(true);
    start_stop_worker(sup);
    ASSERT_TRUE(eventually([&] { return commands("Shutdown") == 1; }));
    sup->quit_requested.store(true);
    start_stop_worker(sup);  // finds the worker busy; the worker sees the quit
    {
        test::ClockPump pump(clock);
        EXPECT_EQ(finish(), 0);
        wait_worker_done();
    }
    EXPECT_TRUE(has_line(log, "warning the engine didn't stop: killing it"));
    EXPECT_FALSE(test::alive(pid));
}

TEST_F(Worker, QuitDuringAPauseFindsNoEngineAndTheLoopEndsAfterIt) {
    start("exit=1");
    ASSERT_TRUE(sleeper.wait_for_pauses(1));
    sup->quit_requested.store(true);
    start_stop_worker(sup);
    wait_worker_done();
    EXPECT_EQ(count_lines(log, "warning the engine didn't stop"), 0u);
    sleeper.finish_pause();
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(has_line(log, "info quit asked, supervisor exits"));
}

TEST_F(Worker, StopMeasurementSendsStopAndSeesTheRunEnd) {
    start("say=run\\s1\\n engine");
    engine_serving(1);
    ASSERT_TRUE(eventually([&] { return sup->measuring.load(); }));
    start_stop_measurement(sup);
    start_stop_measurement(sup);  // single flight
    ASSERT_TRUE(eventually([&] { return has_line(log, "info Stop Measurement stopped=true"); }));
    EXPECT_TRUE(eventually([&] { return !sup->stop_measurement_busy.load(); }));
    EXPECT_FALSE(sup->measuring.load());
    EXPECT_EQ(commands("Stop"), 1u);
}

TEST_F(Worker, StopMeasurementGivesUpAfterTwoSeconds) {
    start("say=run\\s1\\n stop=ignore engine");
    engine_serving(1);
    ASSERT_TRUE(eventually([&] { return sup->measuring.load(); }));
    start_stop_measurement(sup);
    {
        test::ClockPump pump(clock);
        ASSERT_TRUE(
            eventually([&] { return has_line(log, "info Stop Measurement stopped=false"); }));
    }
    EXPECT_TRUE(sup->measuring.load());
}

// The engine ends by itself between the stop worker's last look and its kill: the kill finds
// nothing to end, and that is no reason to call the quit off.
TEST(StopWorker, AnEngineThatEndedJustBeforeTheKillLeavesTheQuitStanding) {
    kv::test::LogCapture log(kSupervisorLogTarget);
    ManualClock clock;
    auto sup = std::make_shared<Supervisor>(SupervisorConfig{.clock = &clock});
    auto s = spawn_child({.program = KV_FAKE_CHILD, .args = {"exit=0"}});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->process->wait());  // reaped, but still the published engine
    sup->set_engine_child(s->process);
    sup->quit_requested.store(true);
    {
        test::ClockPump pump(clock);
        stop_engine_worker(sup);
    }
    EXPECT_TRUE(sup->quit_requested.load());
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"warning the engine didn't stop: killing it"}));
}

TEST(StopMeasurement, WithoutAnEngineItSaysNoEngineAnswers) {
    kv::test::LogCapture log(kSupervisorLogTarget);
    auto sup = std::make_shared<Supervisor>();
    sup->measuring.store(true);
    send_stop_measurement(sup);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"warning Stop Measurement: no engine answers"}));
    EXPECT_FALSE(sup->stop_measurement_busy.load());
}

}  // namespace
}  // namespace kv::supervisor
