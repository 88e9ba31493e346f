// The supervisor process against the clock: the back-off, the forced quit and the page's port
// taken by a second supervisor take their real seconds here.
#include "supervisor/tray/tests/harness_fixtures.hpp"

namespace kv::supervisor {
namespace {

TEST_F(Headless, ACrashingEngineStartsAtMostFourTimesInEightSeconds) {
    test::ScopedEnv engine("KARVELT_FAKE_ENGINE", "exit=1");
    Harness harness;
    std::this_thread::sleep_for(8s);
    const auto starts = records.starts("engine").size();
    EXPECT_LE(starts, 4u);
    EXPECT_GE(starts, 3u) << "it goes on trying";
    EXPECT_TRUE(logged("engine exited (exit code: 1), respawning in 4s")) << log_text();
}

TEST_F(Headless, QuitKillsAHangingEngineAfterAboutEightSeconds) {
    test::ScopedEnv engine("KARVELT_FAKE_ENGINE",
                           std::string(kTellsItsRun) + "ignore-term shutdown=ignore engine");
    Harness harness;
    ASSERT_TRUE(engine_taken()) << log_text();
    const auto t0 = std::chrono::steady_clock::now();
    harness.signal(SIGTERM);
    EXPECT_EQ(harness.ended(20s), ExitStatus::code(0));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(took, 7500ms);
    EXPECT_LT(took, 11s);
    EXPECT_TRUE(logged("the engine did not shut down within 6s")) << log_text();
    EXPECT_TRUE(logged("the engine didn't stop: killing it")) << log_text();
    EXPECT_TRUE(logged("quit asked, supervisor exits")) << log_text();
}

TEST_F(Headless, TwoSupervisorsStartedTogetherLeaveOneEngineAndOneWebRemote) {
    test::ScopedEnv engine("KARVELT_FAKE_ENGINE", "engine");
    test::ScopedEnv web("KARVELT_FAKE_WEB", "web");
    Harness first, second;
    // One of them finds the port taken and ends, leaving nothing of its own behind.
    std::optional<ExitStatus> ended;
    const Harness* winner = nullptr;
    ASSERT_TRUE(eventually(
        [&] {
            if ((ended = first.ended(0ms))) winner = &second;
            if (!ended && (ended = second.ended(0ms))) winner = &first;
            return ended.has_value();
        },
        15s));
    EXPECT_EQ(ended, ExitStatus::code(0));
    EXPECT_TRUE(logged("another engine owns the port, supervisor exits")) << log_text();
    auto alive_of = [&](const char* role) {
        int n = 0;
        for (pid_t p : records.starts(role))
            n += test::alive(p) ? 1 : 0;
        return n;
    };
    auto winners = [&](const char* role) {
        int n = 0;
        for (pid_t p : records.starts(role))
            n += test::alive(p) && test::parent_of(p) == winner->pid() ? 1 : 0;
        return n;
    };
    // When the loser's web remote held the page's port for a moment, the winner's waits its 30 s
    // before it tries again; meanwhile the loser's may still be ending, so the one running must be
    // the winner's.
    EXPECT_TRUE(eventually(
        [&] {
            return alive_of("engine") == 1 && alive_of("web") == 1 && winners("engine") == 1 &&
                   winners("web") == 1;
        },
        40s))
        << "engines " << alive_of("engine") << ", web remotes " << alive_of("web")
        << ", the winner's " << winners("engine") << " and " << winners("web");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(alive_of("engine"), 1);
    EXPECT_EQ(alive_of("web"), 1);
}

}  // namespace
}  // namespace kv::supervisor
