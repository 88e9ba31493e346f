// The web child keeper with real children (the fake child) and a manual clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <mutex>
#include <thread>

#include "log/testing/log_capture.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/tests/loop_fixture.hpp"

namespace kv::supervisor {
namespace {

// The manual clock, calling `once` the first time it is read after `arm`.
class ClockWithHook final : public Clock {
  public:
    explicit ClockWithHook(ManualClock& base) : base_(base) {}
    void arm(std::function<void()> once) {
        std::lock_guard lock(mu_);
        once_ = std::move(once);
    }
    Mono now() const override {
        std::function<void()> once;
        {
            std::lock_guard lock(mu_);
            once.swap(once_);
        }
        if (once) once();
        return base_.now();
    }
    Wall wall_now() const override { return base_.wall_now(); }

  private:
    ManualClock& base_;
    mutable std::mutex mu_;
    mutable std::function<void()> once_;
};

class Keeper : public ::testing::Test {
  protected:
    void start(const std::string& plan, std::filesystem::path exe = KV_FAKE_CHILD,
               Clock* keeper_clock = nullptr) {
        web_env_.emplace("KARVELT_FAKE_WEB", plan);
        sup = std::make_shared<Supervisor>(
            SupervisorConfig{.exe = exe,
                             .clock = keeper_clock != nullptr ? keeper_clock : &clock,
                             .sleeper = &sleeper});
        keeper =
            std::jthread([this, exe](std::stop_token stop) { keep_page_server(*sup, exe, stop); });
    }

    // Waits for the n-th web child (1-based) to be running; its process id.
    pid_t web_running(std::size_t n) {
        pid_t pid = 0;
        EXPECT_TRUE(eventually([&] {
            const auto starts = records.starts("web");
            if (starts.size() < n) return false;
            pid = starts[n - 1];
            return test::alive(pid);
        })) << "web start "
            << n;
        return pid;
    }

    // Expects the n-th pause to be `secs` long after the line `line`, then ends it.
    void expect_pause(std::size_t n, long secs, const std::string& line) {
        ASSERT_TRUE(sleeper.wait_for_pauses(n)) << "pause " << n;
        EXPECT_EQ(sleeper.asked()[n - 1], std::chrono::seconds(secs)) << "pause " << n;
        EXPECT_TRUE(has_line(log, line)) << "pause " << n << ": " << line;
        sleeper.finish_pause();
    }

    void TearDown() override {
        keeper.request_stop();
        if (keeper.joinable()) keeper.join();
    }

    kv::test::LogCapture log{kSupervisorLogTarget};
    test::FakeRecords records;
    test::ScratchDir dir;
    ManualClock clock;
    ClockWithHook hooked{clock};
    test::ManualSleeper sleeper{clock};
    std::optional<kv::test::ScopedEnv> web_env_;
    std::shared_ptr<Supervisor> sup;
    std::jthread keeper;
};

TEST_F(Keeper, QuickFailuresWaitOneTwoFourEightThenTen) {
    start("exit=1");
    const long expected[] = {1, 2, 4, 8, 10, 10};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const std::string s = std::to_string(expected[i]);
        expect_pause(i + 1, expected[i],
                     "warning the page's server exited (Some(1)), restarting in " + s + "s");
        EXPECT_FALSE(sup->page_port_taken.load());
    }
}

TEST_F(Keeper, APortTakenWaitsThirtySecondsAndShowsUntilANewChildHasRunTenSeconds) {
    start("exit=1|exit=3|stdin-eof|exit=3|exit=5");
    expect_pause(1, 1, "warning the page's server exited (Some(1)), restarting in 1s");
    expect_pause(2, 30, "warning the page's port is taken: trying again in 30s");
    // (The 30 s are gone once the pause is finished.)
    EXPECT_TRUE(sup->page_port_taken.load());
    const pid_t third = web_running(3);
    clock.advance(9s);
    std::this_thread::sleep_for(700ms);  // more than one of the keeper's checks
    EXPECT_TRUE(sup->page_port_taken.load()) << "the new child has not run 10 s yet";
    clock.advance(2s);
    EXPECT_TRUE(eventually([&] { return !sup->page_port_taken.load(); }));
    ::kill(third, SIGKILL);
    // The back-off goes on where the code 3 left it.
    expect_pause(3, 2, "warning the page's server exited (Signal(9)), restarting in 2s");
    expect_pause(4, 30, "warning the page's port is taken: trying again in 30s");
    EXPECT_TRUE(sup->page_port_taken.load());
    ASSERT_TRUE(sleeper.wait_for_pauses(5));
    EXPECT_FALSE(sup->page_port_taken.load()) << "any other ending clears it";
    EXPECT_EQ(sleeper.asked()[4], 4s);
}

TEST_F(Keeper, AChildThatRanMoreThanThirtySecondsIsRestartedAfterOneSecond) {
    const auto go = dir / "go";
    start("exit=2|wait-file=" + go.string() + " exit=2|exit=2");
    expect_pause(1, 1, "warning the page's server exited (Some(2)), restarting in 1s");
    // The back-off stands at 2 now; a child that runs 40 s brings it back to 1.
    web_running(2);
    clock.advance(40s);
    kv::test::put(go, "");
    ASSERT_TRUE(sleeper.wait_for_pauses(2));
    EXPECT_EQ(sleeper.asked()[1], 1s);
    sleeper.finish_pause();
    // The next quick failure waits 2 s.
    ASSERT_TRUE(sleeper.wait_for_pauses(3));
    EXPECT_EQ(sleeper.asked()[2], 2s);
    EXPECT_EQ(count_lines(log, "warning the page's server exited (Some(2)), restarting in 1s"), 2u);
}

TEST_F(Keeper, AnEngineRestartEndsTheRunningChildWithinHalfASecond) {
    start("stdin-eof");
    const pid_t first = web_running(1);
    clock.advance(31s);
    sup->engine_restarted.store(true);
    EXPECT_TRUE(eventually([&] { return !test::alive(first); }, 1000ms));
    expect_pause(1, 1, "warning the page's server exited (Signal(9)), restarting in 1s");
    EXPECT_TRUE(has_line(log, "info the engine restarted: the page's server too"));
    const pid_t second = web_running(2);
    EXPECT_NE(first, second);
}

TEST_F(Keeper, AnEngineRestartWhileNoChildRunsDoesNotEndTheNextOne) {
    start("exit=1|stdin-eof");
    ASSERT_TRUE(sleeper.wait_for_pauses(1));
    sup->engine_restarted.store(true);
    sleeper.finish_pause();
    const pid_t second = web_running(2);
    std::this_thread::sleep_for(1200ms);  // more than two of the keeper's checks
    EXPECT_TRUE(test::alive(second));
    EXPECT_FALSE(has_line(log, "info the engine restarted: the page's server too"));
    EXPECT_EQ(sleeper.asked().size(), 1u);
}

TEST_F(Keeper, AnEngineRestartWhileAChildIsBeingStartedEndsThatChild) {
    // The keeper reads its clock as it starts a child: the engine restarts just then, while the
    // child may still be reaching the engine that goes away.
    hooked.arm([&] { sup->engine_restarted.store(true); });
    start("stdin-eof", KV_FAKE_CHILD, &hooked);
    // (It may end before it has recorded its start.)
    expect_pause(1, 1, "warning the page's server exited (Signal(9)), restarting in 1s");
    EXPECT_TRUE(has_line(log, "info the engine restarted: the page's server too"));
    // The restart is used up: the next child stays.
    pid_t next = 0;
    EXPECT_TRUE(eventually([&] {
        const auto starts = records.starts("web");
        next = starts.empty() ? 0 : starts.back();
        return next != 0 && test::alive(next);
    }));
    std::this_thread::sleep_for(1200ms);  // more than two of the keeper's checks
    EXPECT_TRUE(test::alive(next));
    EXPECT_EQ(sleeper.asked().size(), 1u);
}

TEST_F(Keeper, AProgramThatCannotStartIsRetriedWithTheBackoff) {
    start("", "/nonexistent/karvelt");
    expect_pause(1, 1, "warning the page's server exited (None), restarting in 1s");
    EXPECT_TRUE(
        has_line(log, "error the page's server failed to start: No such file or directory"));
    expect_pause(2, 2, "warning the page's server exited (None), restarting in 2s");
}

TEST_F(Keeper, TheChildGetsItsArgumentsAndEndsWhenItsInputCloses) {
    const auto args = dir / "args";
    start("args=" + args.string() + " stdin-eof");
    const pid_t pid = web_running(1);
    EXPECT_TRUE(eventually([&] { return kv::test::get(args) == "--web\n--child\n"; }))
        << kv::test::get(args);
    keeper.request_stop();
    keeper.join();
    EXPECT_FALSE(test::alive(pid));
}

}  // namespace
}  // namespace kv::supervisor
