// The supervisor process without a display, each case in a network namespace of its own: the
// session's signals, and two supervisors started at once.
#include "supervisor/tray/tests/harness_fixtures.hpp"

namespace kv::supervisor {
namespace {

TEST_F(Headless, EachSessionSignalEndsEverythingInOrder) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        test::ScopedEnv engine("KARVELT_FAKE_ENGINE", "engine");
        Harness harness;
        ASSERT_TRUE(engine_listening());
        ASSERT_TRUE(eventually([&] { return !records.starts("web").empty(); }));
        const pid_t engine_pid = records.starts("engine").back();
        const pid_t web_pid = records.starts("web").back();
        harness.signal(sig);
        EXPECT_EQ(harness.ended(), ExitStatus::code(0));
        EXPECT_EQ(records.commands().back(), "Shutdown");
        EXPECT_TRUE(eventually([&] { return !test::alive(engine_pid) && !test::alive(web_pid); }));
        EXPECT_TRUE(logged("Karvelt::engine::tray: tray: the session ends")) << log_text();
        EXPECT_TRUE(logged("Karvelt::engine::supervisor: engine stopped, supervisor exits"))
            << log_text();
        EXPECT_TRUE(logged("no tray icon (no display): the supervisor alone"));
        ASSERT_TRUE(eventually([] { return !test::listening(27430); }));
    }
}

TEST_F(Headless, ASecondSignalKillsAHangingEngineAtOnce) {
    test::ScopedEnv engine("KARVELT_FAKE_ENGINE", "ignore-term shutdown=ignore engine");
    Harness harness;
    ASSERT_TRUE(engine_listening());
    const pid_t engine_pid = records.starts("engine").back();
    harness.signal(SIGTERM);
    ASSERT_TRUE(eventually([&] { return !records.commands().empty(); }));
    const auto t0 = std::chrono::steady_clock::now();
    harness.signal(SIGTERM);
    EXPECT_EQ(harness.ended(), ExitStatus::code(0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(eventually([&] { return !test::alive(engine_pid); }));
    EXPECT_TRUE(logged("tray: asked again to end: the engine is killed"));
}

TEST_F(Headless, TwoSupervisorsStartedTogetherLeaveOneEngineAndOneWebRemote) {
    test::ScopedEnv engine("KARVELT_FAKE_ENGINE", "engine");
    test::ScopedEnv web("KARVELT_FAKE_WEB", "web");
    Harness first, second;
    // One of them finds the port taken and ends, leaving nothing of its own behind.
    std::optional<ExitStatus> ended;
    ASSERT_TRUE(eventually(
        [&] {
            if ((ended = first.ended(0ms)) || (ended = second.ended(0ms))) return true;
            return false;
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
    EXPECT_TRUE(eventually([&] { return alive_of("engine") == 1 && alive_of("web") == 1; }))
        << "engines " << alive_of("engine") << ", web remotes " << alive_of("web");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(alive_of("engine"), 1);
    EXPECT_EQ(alive_of("web"), 1);
}

}  // namespace
}  // namespace kv::supervisor
