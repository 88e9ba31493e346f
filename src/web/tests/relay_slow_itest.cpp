// The relay's real keep-alive and statistics periods, in this process with a stand-in engine.
#include <gtest/gtest.h>

#include <thread>

#include "log/testing/log_capture.hpp"
#include "web/testing/clients.hpp"
#include "web/testing/fake_engine.hpp"
#include "web/testing/test_remote.hpp"

namespace kv::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RelayPeriods, SilenceAfterFifteenToEighteenSecondsAndTheTenSecondLine) {
    ::kv::test::LogCapture log("Karvelt::web");
    test::FakeEngine engine;
    test::TestRemote remote(test::TestRemote::local_options(engine.port()));
    const auto opened = Clock::now();
    test::WsClient silent(remote.port());  // reads nothing: not even its ping frames are answered
    ASSERT_TRUE(silent.open());
    ASSERT_TRUE(engine.wait_connections(1));
    test::WsClient reader(remote.port());
    ASSERT_TRUE(reader.open());

    std::optional<Clock::duration> stats_at, silent_at;
    std::size_t pings = 0;
    while (Clock::now() - opened < 20s && !(stats_at && silent_at)) {
        const auto m = reader.read(200ms);
        pings += m.text == "ping";
        for (const auto& line : log.lines()) {
            if (!stats_at && line.message.starts_with("web: browser 2: "))
                stats_at = Clock::now() - opened;
            if (!silent_at && line.message == "web: a browser closed: the browser went silent")
                silent_at = Clock::now() - opened;
        }
    }
    ASSERT_TRUE(stats_at);
    EXPECT_GT(*stats_at, 9900ms);
    EXPECT_LT(*stats_at, 11s);
    ASSERT_TRUE(silent_at);
    EXPECT_GT(*silent_at, 15s);
    EXPECT_LT(*silent_at, 18500ms);
    EXPECT_GE(pings, 4u) << "a text ping every 3 s";
    EXPECT_GE(reader.pings_seen(), 4u) << "and a ping frame with it";
}

}  // namespace
}  // namespace kv::web
