// The supervisor loop with real engine children (the fake child) and a manual clock: outcomes,
// back-off, restarts on request, the engine's run lines, and what the children inherit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "supervisor/stop.hpp"
#include "supervisor/tests/loop_fixture.hpp"

namespace kv::supervisor {
namespace {

using namespace std::chrono_literals;
using test::eventually;

TEST_F(Loop, QuickFailuresBackOffAndOnlyARunOfMoreThanThirtySecondsStartsOver) {
    start("exit=1|exit=1|exit=1|hang|hang|exit=1");
    EXPECT_TRUE(eventually([&] { return !records.starts("engine").empty(); }));
    expect_pause(1, 1, "exit code: 1");
    expect_pause(2, 2, "exit code: 1");
    expect_pause(3, 4, "exit code: 1");

    engine_running(4);
    EXPECT_EQ(sup->supervisor_status(), "Engine: running since 09:05");
    clock.advance(31s);
    sup->engine_child()->kill();
    expect_pause(4, 1, "signal: 9 (SIGKILL)");

    engine_running(5);
    clock.advance(30s);  // exactly 30 s keeps the back-off
    sup->engine_child()->kill();
    expect_pause(5, 2, "signal: 9 (SIGKILL)");

    expect_pause(6, 4, "exit code: 1");
}

TEST_F(Loop, TheSixthQuickFailureWaitsTenSecondsAgain) {
    start("exit=1");
    const long expected[] = {1, 2, 4, 8, 10, 10, 10};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        expect_pause(i + 1, expected[i], "exit code: 1");
    }
    EXPECT_TRUE(eventually([&] {
        return has_line(log, "info the engine restarted: the page's server too");
    })) << "an unexpected exit restarts the web child too";
}

TEST_F(Loop, ARestartOnRequestStartsAtOnceWithTheBackoffBackToOneSecond) {
    start("exit=1|exit=1|engine|hang");
    expect_pause(1, 1, "exit code: 1");
    expect_pause(2, 2, "exit code: 1");
    const pid_t third = engine_running(3);
    ASSERT_TRUE(eventually([] { return test::listening(kEnginePort); }));

    // A web child runs (earlier failures restarted it too, after pauses of its own).
    pid_t web = 0;
    ASSERT_TRUE(eventually([&] {
        page_sleeper.finish_pause();
        const auto starts = records.starts("web");
        web = starts.empty() ? 0 : starts.back();
        return web != 0 && test::alive(web) && page_sleeper.sleeping() == 0;
    }));

    sup->restart_requested.store(true);
    stop_engine(6s, kEnginePort, clock);
    const pid_t fourth = engine_running(4);
    EXPECT_NE(fourth, third);
    EXPECT_TRUE(has_line(log, "info engine restarted on request"));
    EXPECT_EQ(sleeper.asked().size(), 2u) << "no pause before the new start";
    EXPECT_FALSE(sup->restart_requested.load()) << "the request is used up by the start";
    // The web child is restarted with the engine.
    EXPECT_TRUE(eventually([&] { return !test::alive(web); }));
    EXPECT_TRUE(eventually([&] {
        page_sleeper.finish_pause();
        const auto starts = records.starts("web");
        return starts.back() != web && test::alive(starts.back());
    }));

    sup->engine_child()->kill();
    expect_pause(3, 1, "signal: 9 (SIGKILL)");
}

TEST_F(Loop, AFailingExitWhileARestartIsAskedIsAFailureAndUsesTheRequestUp) {
    start("sleep=300 exit=2|hang");
    engine_running(1);
    sup->restart_requested.store(true);
    expect_pause(1, 1, "exit code: 2");
    EXPECT_FALSE(sup->restart_requested.load());
    engine_running(2);
}

TEST_F(Loop, AQuitAskedDuringAPauseEndsTheLoopAtItsNextPass) {
    start("exit=1");
    ASSERT_TRUE(sleeper.wait_for_pauses(1));
    sup->quit_requested.store(true);
    sleeper.finish_pause();
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(has_line(log, "info quit asked, supervisor exits"));
    EXPECT_EQ(records.starts("engine").size(), 1u);
}

TEST_F(Loop, AProgramThatCannotStartIsRetriedWithTheBackoff) {
    start("", "stdin-eof", "/nonexistent/karvelt");
    ASSERT_TRUE(sleeper.wait_for_pauses(1));
    EXPECT_TRUE(
        has_line(log, "error engine failed to start (No such file or directory), retrying in 1s"));
    EXPECT_EQ(sup->supervisor_status(), "Engine: stopped unexpectedly, restarting in 1 s");
    sleeper.finish_pause();
    ASSERT_TRUE(sleeper.wait_for_pauses(2));
    EXPECT_EQ(sleeper.asked()[1], 2s);
    EXPECT_FALSE(sup->engine_restarted.load()) << "a failed start is not a restart";
}

TEST_F(Loop, TheEnginesRunLinesSetMeasuringUntilItEnds) {
    start("say=\\s\\srun\\s1\\s\\r\\n engine|hang");
    engine_running(1);
    EXPECT_TRUE(eventually([&] { return sup->measuring.load(); }));
    EXPECT_TRUE(has_line(log, "info the engine's run measuring=true"));
    sup->engine_child()->kill();
    ASSERT_TRUE(sleeper.wait_for_pauses(1));
    EXPECT_FALSE(sup->measuring.load()) << "an engine that ended measures nothing";
}

TEST_F(Loop, NoZombiesAfterTwentyRestarts) {
    start("exit=1");
    for (std::size_t i = 1; i <= 20; ++i) {
        ASSERT_TRUE(sleeper.wait_for_pauses(i));
        sleeper.finish_pause();
    }
    ASSERT_TRUE(sleeper.wait_for_pauses(21));
    EXPECT_EQ(records.starts("engine").size(), 21u);
    // A child just ended stays a zombie until its keeper's next look (the page's server, ended
    // when the engine restarts, a poll later): only one that stays is left behind.
    std::string zombies;
    EXPECT_TRUE(eventually([&] {
        zombies.clear();
        for (const auto& [pid, state] : test::own_children())
            if (state == 'Z') zombies += " " + std::to_string(pid);
        return zombies.empty();
    })) << "zombie children:"
        << zombies;
}

TEST_F(Loop, ChildrenInheritOnlyTheirStandardDescriptors) {
    test::ScratchDir dir;
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);  // without close-on-exec, as careless code would open it
    const std::string engine_fds = (dir / "engine-fds").string();
    const std::string web_fds = (dir / "web-fds").string();
    const std::string web_nice = (dir / "web-nice").string();
    start("fds=" + engine_fds + " engine", "fds=" + web_fds + " nice=" + web_nice + " stdin-eof");
    engine_running(1);
    EXPECT_TRUE(eventually([&] { return !kv::test::get(web_nice).empty(); }));
    EXPECT_TRUE(eventually([&] { return !kv::test::get(engine_fds).empty(); }));
    EXPECT_EQ(kv::test::get(engine_fds), "0 1 2 ");
    EXPECT_EQ(kv::test::get(web_fds), "0 1 2 ");
    EXPECT_EQ(kv::test::get(web_nice),
              std::to_string(std::min(::getpriority(PRIO_PROCESS, 0) + 5, 19)));
    ::close(leaky[0]);
    ::close(leaky[1]);
}

// Each ending outcome with a fresh supervisor.
TEST(LoopEndings, EveryEndingOutcomeReturnsZeroWithItsReason) {
    struct Case {
        const char* name;
        const char* plan;
        std::function<void(Supervisor&)> while_running;  // once the engine runs
        bool quit_first;
        const char* line;
    };
    const Case cases[] = {
        {"clean stop", "exit=0", nullptr, false, "info engine stopped, supervisor exits"},
        {"port owned", "exit=3", nullptr, false,
         "info another engine owns the port, supervisor exits"},
        {"port owned while a restart is asked", "sleep=300 exit=3",
         [](Supervisor& s) { s.restart_requested.store(true); }, false,
         "info another engine owns the port, supervisor exits"},
        {"clean stop with restart and quit asked", "sleep=300 exit=0",
         [](Supervisor& s) {
             s.restart_requested.store(true);
             s.quit_requested.store(true);
         },
         false, "info engine stopped, supervisor exits"},
        {"killed while quitting", "hang",
         [](Supervisor& s) {
             s.quit_requested.store(true);
             s.engine_child()->kill();
         },
         false, "info quit asked, supervisor exits"},
        {"quit before any start", "exit=1", nullptr, true, "info quit asked, supervisor exits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv::test::LogCapture log(kSupervisorLogTarget);
        test::FakeRecords records;
        kv::test::ScopedEnv engine("KARVELT_FAKE_ENGINE", c.plan);
        kv::test::ScopedEnv web("KARVELT_FAKE_WEB", "stdin-eof");
        ManualClock clock;
        test::ManualSleeper sleeper(clock);
        auto sup = std::make_shared<Supervisor>(
            SupervisorConfig{.exe = KV_FAKE_CHILD, .clock = &clock, .sleeper = &sleeper});
        sup->quit_requested.store(c.quit_first);
        auto result = std::async(std::launch::async, [sup] { return run_supervisor(sup); });
        if (c.while_running) {
            ASSERT_TRUE(eventually([&] {
                return records.starts("engine").size() == 1 && sup->engine_child() != nullptr;
            }));
            c.while_running(*sup);
        }
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
        EXPECT_TRUE(has_line(log, c.line));
        EXPECT_TRUE(sleeper.asked().empty()) << "an ending never pauses";
        EXPECT_EQ(count_lines(log, "warning engine exited"), 0u);
        EXPECT_EQ(records.starts("engine").size(), c.quit_first ? 0u : 1u);
        if (c.quit_first) {
            EXPECT_EQ(sup->supervisor_status(), "");
        }
        sup->stop_background();
    }
}

// Lines arrive in pieces of any size; over-long ones are dropped, a last one without its end
// is not taken. Each case: the flag before, the bytes in writes, the flag once the pipe closes.
TEST(EngineOutput, LinesAreTakenWholeWhateverPiecesTheyArriveIn) {
    const std::string flood(200 * 1024, 'x');
    struct Case {
        const char* name;
        bool before;
        std::vector<std::string> writes;
        bool after;
    };
    const Case cases[] = {
        {"one line", false, {"run 1\n"}, true},
        {"split in two writes", false, {"ru", "n 1", "\n"}, true},
        {"several lines in one write", false, {"run 1\nrun 0\nrun 1\n"}, true},
        {"carriage return before the end", true, {"run 0\r\n"}, false},
        {"last line without its end", false, {"run 1\nrun 0"}, true},
        {"over-long line dropped", true, {"run 0\n", flood + "run 1\n"}, false},
        {"the line after an over-long one counts", false, {flood, "\n", "run 1\n"}, true},
        {"other lines change nothing", true, {"Hello\n", "\n", "run 2\n"}, true},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        auto sup = std::make_shared<Supervisor>();
        sup->measuring.store(c.before);
        std::thread reader(read_engine_output, Fd(fds[0]), sup);
        {
            Fd writer(fds[1]);
            for (const std::string& w : c.writes) {
                ASSERT_EQ(::write(writer.get(), w.data(), w.size()),
                          static_cast<ssize_t>(w.size()));
            }
        }
        reader.join();
        EXPECT_EQ(sup->measuring.load(), c.after) << c.name;
    }
}

// The web child goes with the supervisor: told by the end of its input, killed when it does not
// end within its grace. Either way it has ended (and left the page's port) when the loop returns.
TEST(LoopEndings, TheWebChildHasEndedWhenTheLoopReturns) {
    struct Case {
        const char* web_plan;
        bool killed;
    };
    for (const Case& c : {Case{"stdin-eof", false}, Case{"hang", true}}) {
        SCOPED_TRACE(c.web_plan);
        kv::test::LogCapture log(kSupervisorLogTarget);
        test::FakeRecords records;
        kv::test::ScratchDir dir;
        const auto go = dir / "go";
        kv::test::ScopedEnv engine("KARVELT_FAKE_ENGINE", "wait-file=" + go.string() + " exit=0");
        kv::test::ScopedEnv web("KARVELT_FAKE_WEB", c.web_plan);
        ManualClock clock;
        test::ManualSleeper sleeper(clock);
        auto sup = std::make_shared<Supervisor>(SupervisorConfig{
            .exe = KV_FAKE_CHILD, .clock = &clock, .sleeper = &sleeper, .page_grace = 300ms});
        auto result = std::async(std::launch::async, [sup] { return run_supervisor(sup); });
        ASSERT_TRUE(eventually([&] { return records.starts("web").size() == 1; }));
        const pid_t web_pid = records.starts("web").front();
        kv::test::put(go, "");
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
        EXPECT_FALSE(test::alive(web_pid));
        EXPECT_EQ(records.starts("web").size(), 1u) << "no web child after it";
        EXPECT_EQ(count_lines(log, "warning the page's server didn't end within 300ms: killing it"),
                  c.killed ? 1u : 0u);
        sup->stop_background();
    }
}

}  // namespace
}  // namespace kv::supervisor
