// The supervisor process against the clock: the back-off and the forced quit take their real
// seconds here.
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
    test::ScopedEnv engine("KARVELT_FAKE_ENGINE", "ignore-term shutdown=ignore engine");
    Harness harness;
    ASSERT_TRUE(engine_listening());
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

}  // namespace
}  // namespace kv::supervisor
