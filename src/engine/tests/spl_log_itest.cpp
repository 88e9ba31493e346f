// The SPL log through the engine in process, over real sockets: a client that follows the log
// gets each second with its rolling level, one that does not gets none, and any span answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <variant>
#include <vector>

#include "engine/testing/engine_harness.hpp"
#include "engine/testing/fake_audio.hpp"
#include "engine/tests/in_process.hpp"
#include "proto/command.hpp"
#include "settings/engine.hpp"

namespace kv::engine::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using SplLogInProcess = InProcessEngine<500>;

constexpr std::int64_t kEvening = 1718049600000;

std::vector<proto::SplEntry> evening_seconds(int from, int n, float db) {
    std::vector<proto::SplEntry> out;
    for (int i = from; i < from + n; ++i) {
        proto::SplEntry e;
        e.time_ms = kEvening + std::int64_t{i} * 1000;
        e.samples = static_cast<std::uint64_t>(i + 1) * 48000;
        e.laeq = db;
        e.lceq = db + 6.0f;
        e.lafmax = db + 2.0f;
        e.lcfmax = db + 8.0f;
        out.push_back(e);
    }
    return out;
}

// The next logged second within the limit, other lines skipped.
std::optional<proto::delta::SplSecond> next_second(TestClient& client,
                                                   std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto d = client.next_delta(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now()));
        if (!d) break;
        if (auto* s = std::get_if<proto::delta::SplSecond>(&d->delta)) return *s;
    }
    return std::nullopt;
}

std::optional<proto::SplSeries> answer(TestClient& client) {
    for (int i = 0; i < 200; ++i) {
        auto m = client.read(5s);
        if (!m) return std::nullopt;
        if (auto* a = std::get_if<proto::to_ui::SplLog>(&*m)) return a->series;
    }
    return std::nullopt;
}

TEST_F(SplLogInProcess, FollowersGetEachSecondAndAnySpanIsAnswered) {
    auto s = settings::EngineSettings::defaults();
    s.view = settings::View::Spl;
    s.spl_input = settings::Input{"PulseAudio", "pulse:mic", "Mic", 0, 48000, ""};
    s.spl_limit = settings::SplLimit{100.0f, 5, settings::LimitWeighting::A};
    fs::create_directories(config());
    settings::EngineSettings::save(config() / "engine.ron", s);
    audio.set_devices(devices_of("PulseAudio", {"pulse:mic"}), {});

    EngineHarness engine(options());
    TestClient follower(engine.port()), other(engine.port());
    ASSERT_TRUE(follower.greet());
    ASSERT_TRUE(other.greet());
    follower.send(*proto::Command(proto::cmd::SplLog{kEvening, kEvening + 3600000,
                                                     proto::SplResolution::Minute, true})
                       .to_line());
    auto first = answer(follower);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->dt_ms.empty()) << "nothing logged yet: an empty answer";

    std::shared_ptr<FakeMeter> meter;
    for (int i = 0; i < 500 && !meter; ++i) {
        meter = audio.meter();
        if (!meter) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(meter) << "the SPL view started no meter";
    // Five minutes at 95 dB, then a minute at 105 dB: the rolling five minutes rises past the
    // limit within that minute. A minute is logged at a time and read before the next: all six at
    // once outran the follower's share of the broadcast on a loaded machine, and a client that
    // falls behind is sent the state again in place of the seconds it missed.
    std::vector<proto::delta::SplSecond> got;
    for (int minute = 0; minute < 6; ++minute) {
        meter->log_seconds(evening_seconds(minute * 60, 60, minute < 5 ? 95.0f : 105.0f));
        while (got.size() < static_cast<std::size_t>(minute + 1) * 60) {
            auto d = next_second(follower);
            ASSERT_TRUE(d) << got.size() << " seconds came";
            got.push_back(*d);
        }
    }
    EXPECT_EQ(got.front().entry.samples, 48000u);
    EXPECT_NEAR(got[299].rolling_db, 95.0f, 0.01f);
    EXPECT_FALSE(got[299].minutes_left) << "95 dB never passes 100";
    // After k seconds at 105 over 300 − k at 95 the mean passes 100 dB where
    // k = 300·(10^10 − 10^9.5) / (10^10.5 − 10^9.5) ≈ 72.1 s: beyond this minute, so not yet past.
    EXPECT_LT(got[359].rolling_db, 100.0f);
    ASSERT_TRUE(got[359].minutes_left);
    EXPECT_NEAR(*got[359].minutes_left, (72.1f - 60.0f) / 60.0f, 0.02f);
    EXPECT_FALSE(next_second(other, 300ms)) << "the other does not follow";

    other.send(*proto::Command(proto::cmd::SplLog{kEvening, kEvening + 3600000,
                                                  proto::SplResolution::Minute, false})
                    .to_line());
    auto minutes = answer(other);
    ASSERT_TRUE(minutes);
    const auto rows = proto::from_series(*minutes);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].laeq, 95.0f);
    EXPECT_EQ(rows[5].laeq, 105.0f);
    EXPECT_EQ(rows[5].lcfmax, 113.0f);
    EXPECT_EQ(rows[0].marks & proto::spl_mark::kRestart, 0) << "as the fake meter gave it";

    // Stopping the follow stops the seconds.
    follower.send(
        *proto::Command(proto::cmd::SplLog{0, 0, proto::SplResolution::Second, false}).to_line());
    ASSERT_TRUE(answer(follower));
    meter->log_seconds(evening_seconds(360, 5, 90.0f));
    EXPECT_FALSE(next_second(follower, 500ms));
    engine.stop();
    EXPECT_TRUE(fs::exists(config() / "spl-log" / "2024-06-10.csv"));
}

}  // namespace
}  // namespace kv::engine::test
