// The supervisor process without a display, each case in a network namespace of its own: the
// session's signals.
#include "supervisor/tray/tests/harness_fixtures.hpp"

namespace kv::supervisor {
namespace {

// The three signals share one case and so one network namespace: each round starts its own
// supervisor and must leave the port free for the next.
TEST_F(Headless, EachSessionSignalEndsEverythingInOrder) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        test::ScopedEnv engine("KARVELT_FAKE_ENGINE", std::string(kTellsItsRun) + "engine");
        Harness harness;
        ASSERT_TRUE(engine_taken()) << log_text();
        ASSERT_TRUE(eventually([&] { return !records.starts("web").empty(); }));
        const pid_t engine_pid = records.starts("engine").back();
        const pid_t web_pid = records.starts("web").back();
        harness.signal(sig);
        EXPECT_EQ(harness.ended(), ExitStatus::code(0));
        // Only the last recorded command is compared, so earlier ones do not matter.
        EXPECT_EQ(records.commands().back(), "Shutdown");
        EXPECT_TRUE(eventually([&] { return !test::alive(engine_pid) && !test::alive(web_pid); }));
        EXPECT_TRUE(logged("Karvelt::engine::tray: tray: the session ends")) << log_text();
        EXPECT_TRUE(logged("Karvelt::engine::supervisor: engine stopped, supervisor exits"))
            << log_text();
        EXPECT_TRUE(logged("no tray icon (no display): the supervisor alone"));
        // An assertion, since an engine still listening here would be in the way of the next
        // round's.
        ASSERT_TRUE(eventually([] { return !test::listening(27430); }));
    }
}

TEST_F(Headless, ASecondSignalKillsAHangingEngineAtOnce) {
    test::ScopedEnv engine("KARVELT_FAKE_ENGINE",
                           std::string(kTellsItsRun) + "ignore-term shutdown=ignore engine");
    Harness harness;
    ASSERT_TRUE(engine_taken()) << log_text();
    const pid_t engine_pid = records.starts("engine").back();
    harness.signal(SIGTERM);
    // The second signal waits until the first has led to a command: two equal signals sent back to
    // back can merge into one while pending.
    ASSERT_TRUE(eventually([&] { return !records.commands().empty(); })) << log_text();
    const auto t0 = std::chrono::steady_clock::now();
    harness.signal(SIGTERM);
    EXPECT_EQ(harness.ended(), ExitStatus::code(0));
    // The same engine setting takes over 7.5 s to end after a single signal, so ending within 2 s
    // shows that the second one cut the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(eventually([&] { return !test::alive(engine_pid); }));
    EXPECT_TRUE(logged("tray: asked again to end: the engine is killed"));
}

}  // namespace
}  // namespace kv::supervisor
