// The window's copy of the SPL log: the asks of a connection, the day and the seconds answered
// and followed, each second taken once however it came, and the link that does it against an
// engine on loopback.
#include "ui/link/spl_history.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "ui/link/tests/link_harness.hpp"

namespace kv::ui::link {
namespace {

using namespace std::chrono_literals;

// 2024-06-10 20:00:00 UTC.
constexpr std::int64_t kEvening = 1718049600000;
constexpr std::int64_t kMinute = 60000;

proto::SplEntry entry(std::int64_t t, float laeq) {
    proto::SplEntry e;
    e.time_ms = t;
    e.offset_min = 120;
    e.laeq = laeq;
    e.lceq = laeq + 8.0f;
    e.lafmax = laeq + 3.0f;
    e.lcfmax = laeq + 10.0f;
    e.calibrated = true;
    return e;
}

// A stepped evening: each second's level from its minute and second, so that a second counted
// twice or lost changes a minute's mean.
std::vector<proto::SplEntry> evening(std::int64_t from, int seconds) {
    std::vector<proto::SplEntry> out;
    for (int i = 0; i < seconds; ++i) {
        const float level = 85.0f + static_cast<float>((i / 60) % 7) + 0.1f * (i % 13);
        out.push_back(entry(from + std::int64_t{i} * 1000 + 125, level));
    }
    return out;
}

std::vector<proto::SplRow> rows_of(std::span<const proto::SplEntry> entries, std::int64_t from,
                                   std::int64_t to, proto::SplResolution r) {
    std::vector<proto::SplEntry> copy(entries.begin(), entries.end());
    return proto::spl_rows(copy, from, to, r);
}

proto::SplSeries answer(std::span<const proto::SplEntry> log, const proto::cmd::SplLog& ask) {
    return proto::to_series(rows_of(log, ask.from_ms, ask.to_ms, ask.resolution), ask.from_ms,
                            ask.to_ms, ask.resolution);
}

proto::delta::SplSecond delta(const proto::SplEntry& e) {
    return proto::delta::SplSecond{e, 97.5f, 12.0f};
}

// Levels travel in hundredths of a dB: a row is the log's own within half of one.
constexpr double kWireDb = 0.006;

void expect_rows_near(const std::vector<proto::SplRow>& got, const std::vector<proto::SplRow>& want,
                      const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].time_ms, want[i].time_ms) << what << " row " << i;
        EXPECT_EQ(got[i].seconds, want[i].seconds) << what << " row " << i;
        EXPECT_NEAR(got[i].laeq, want[i].laeq, kWireDb) << what << " row " << i;
        EXPECT_NEAR(got[i].lceq, want[i].lceq, kWireDb) << what << " row " << i;
        EXPECT_NEAR(got[i].lafmax, want[i].lafmax, kWireDb) << what << " row " << i;
        EXPECT_NEAR(got[i].lcfmax, want[i].lcfmax, kWireDb) << what << " row " << i;
        EXPECT_EQ(got[i].marks, want[i].marks) << what << " row " << i;
    }
}

TEST(SplHistoryAsks, TheDaySplitsAtAWholeMinuteAtLeastTenSecondsBackAndBothFollow) {
    struct Case {
        std::int64_t now;
        std::int64_t split;
    };
    const Case cases[] = {
        {kEvening + 30 * 1000, kEvening},
        {kEvening + 5 * 1000, kEvening - kMinute},  // a second stamped just before now
        {kEvening + 10 * 1000, kEvening},
        {kEvening + kMinute + 9999, kEvening},
    };
    for (const Case& c : cases) {
        const SplAsks a = spl_history_asks(c.now);
        EXPECT_EQ(a.day.to_ms, c.split) << c.now;
        EXPECT_EQ(a.day.from_ms, c.split - kSplDayMs);
        EXPECT_EQ(a.day.resolution, proto::SplResolution::Minute);
        EXPECT_EQ(a.seconds.from_ms, c.split);
        EXPECT_GT(a.seconds.to_ms, c.now + kSplDayMs / 2);
        EXPECT_EQ(a.seconds.resolution, proto::SplResolution::Second);
        EXPECT_TRUE(a.day.follow && a.seconds.follow)
            << "an ask that does not follow would stop the seconds";
    }
}

// A window that connects three hours into the show: whatever order the answers and the followed
// seconds come in, and whichever seconds come both ways, the minutes are the log's own.
TEST(SplHistoryAnswers, TheEveningIsTheLogsOwnHoweverItsPartsArrive) {
    const std::int64_t start = kEvening - 3 * 3600 * 1000 + 17 * 1000;
    const std::int64_t now = kEvening + 40 * 1000;
    const SplAsks asks = spl_history_asks(now);
    // Logged before the engine answered; then the seconds that follow the answer.
    const auto logged = evening(start, static_cast<int>((now - start) / 1000));
    const auto later = evening(now, 150);
    std::vector<proto::SplEntry> all = logged;
    for (auto e : later) {
        e.laeq += 3.0f;
        all.push_back(e);
    }
    const std::vector<proto::SplEntry> after(
        all.begin() + static_cast<std::ptrdiff_t>(logged.size()), all.end());
    const auto want = rows_of(all, 0, now + kSplDayMs, proto::SplResolution::Minute);

    struct Order {
        const char* what;
        bool day_first;
        std::size_t before;  // followed seconds that come before the answers
        std::size_t twice;   // of the last logged seconds, these come as deltas too
    };
    const Order orders[] = {
        {"answers, then the seconds", true, 0, 0},
        {"seconds before both answers", true, 20, 0},
        {"the seconds' answer first", false, 5, 0},
        {"seconds in an answer come again", true, 3, 8},
        {"again, before the answers", false, 12, 8},
    };
    for (const Order& o : orders) {
        SplHistory h = spl_history_for(asks);
        std::vector<proto::SplEntry> deltas(logged.end() - static_cast<std::ptrdiff_t>(o.twice),
                                            logged.end());
        deltas.insert(deltas.end(), after.begin(), after.end());
        std::size_t sent = 0;
        for (; sent < o.before; ++sent)
            take_second(h, delta(deltas[sent]));
        const proto::SplSeries day = answer(logged, asks.day);
        const proto::SplSeries seconds = answer(logged, asks.seconds);
        ASSERT_TRUE(answers_history(h, day));
        ASSERT_TRUE(answers_history(h, seconds));
        if (o.day_first) {
            take_answer(h, day);
            take_answer(h, seconds);
        } else {
            take_answer(h, seconds);
            take_answer(h, day);
        }
        EXPECT_FALSE(answers_history(h, day)) << "answered once";
        for (; sent < deltas.size(); ++sent)
            take_second(h, delta(deltas[sent]));
        expect_rows_near(h.minutes, want, o.what);
        ASSERT_TRUE(h.now);
        EXPECT_EQ(h.now->entry, all.back());
        EXPECT_FLOAT_EQ(h.now->rolling_db, 97.5f);
    }
}

TEST(SplHistoryAnswers, AnotherSpanIsNotTheHistorysAndADayBackIsKept) {
    const SplAsks asks = spl_history_asks(kEvening);
    SplHistory h = spl_history_for(asks);
    const proto::SplSeries other =
        proto::to_series({}, kEvening - 3600 * 1000, kEvening, proto::SplResolution::Second);
    EXPECT_FALSE(answers_history(h, other)) << "an export's span";
    EXPECT_FALSE(answers_history(
        SplHistory{},
        proto::to_series({}, asks.day.from_ms, asks.day.to_ms, proto::SplResolution::Minute)))
        << "no asks, no answers";

    // Two days of seconds, one a minute: a day back from the newest stays.
    for (std::int64_t t = kEvening - 2 * kSplDayMs; t <= kEvening; t += kMinute)
        take_second(h, delta(entry(t, 90.0f)));
    ASSERT_FALSE(h.minutes.empty());
    EXPECT_EQ(h.minutes.back().time_ms, kEvening);
    EXPECT_EQ(h.minutes.front().time_ms, kEvening - kSplDayMs + kMinute);
    EXPECT_EQ(h.minutes.size(), 1440u);
}

TEST(SplHistoryMinutes, ASecondJoinsItsMinuteAsAnEnergyMeanWithItsMaxima) {
    std::vector<proto::SplRow> minutes;
    proto::SplRow a{kEvening + 1000, 120, 1, 90.0f, 98.0f, 93.0f, 100.0f, true, 0};
    proto::SplRow b{kEvening + 2000,           120, 1, 100.0f, 101.0f, 102.0f, 99.0f, false,
                    proto::spl_mark::kClipping};
    proto::SplRow c{kEvening - 5000, 120, 1, 80.0f, 80.0f, 80.0f, 80.0f, true, 0};
    add_second(minutes, a);
    add_second(minutes, b);
    add_second(minutes, c);  // late, of the minute before
    ASSERT_EQ(minutes.size(), 2u);
    EXPECT_EQ(minutes[0].time_ms, kEvening - kMinute);
    EXPECT_EQ(minutes[1].time_ms, kEvening);
    EXPECT_EQ(minutes[1].seconds, 2u);
    EXPECT_NEAR(minutes[1].laeq, 10.0 * std::log10((1e9 + 1e10) / 2.0), 1e-4);
    EXPECT_FLOAT_EQ(minutes[1].lafmax, 102.0f);
    EXPECT_FLOAT_EQ(minutes[1].lcfmax, 100.0f);
    EXPECT_FALSE(minutes[1].calibrated);
    EXPECT_EQ(minutes[1].marks, proto::spl_mark::kClipping);
    // A second with no level leaves the maxima to the others.
    proto::SplRow silent = a;
    silent.lafmax = -INFINITY;
    silent.time_ms = kEvening + 3000;
    add_second(minutes, silent);
    EXPECT_FLOAT_EQ(minutes[1].lafmax, 102.0f);
}

// Through the link: the asks on connecting, the answers and the seconds into the history, an
// export's answer beside it, and no newest second once the engine is gone.
class SplLink : public test::LinkHarness {};

TEST_F(SplLink, TheLinkAsksFollowsAndKeepsTheEvening) {
    ManualClock wall{Clock::Wall(std::chrono::milliseconds(kEvening + 30 * 1000))};
    setup.config.follow_spl_log = true;
    setup.config.spl_clock = &wall;
    test::FakeEngine engine;
    std::shared_ptr<test::FakeClient> client;
    std::thread greet([&] {
        client = engine.next();
        client->send(test::greeting());
    });
    start(engine.port());
    greet.join();
    const SplAsks asks = spl_history_asks(kEvening + 30 * 1000);
    EXPECT_EQ(next_command(*client), proto::Command(asks.day));
    EXPECT_EQ(next_command(*client), proto::Command(asks.seconds));

    const auto log = evening(kEvening - 3600 * 1000, 3600 + 20);
    client->send(proto::ToUi(proto::to_ui::SplLog{answer(log, asks.day)}));
    client->send(proto::ToUi(proto::to_ui::SplLog{answer(log, asks.seconds)}));
    const proto::SplEntry next = entry(kEvening + 21 * 1000, 101.0f);
    client->send(test::delta_line(0, proto::delta::SplSecond{next, 99.0f, std::nullopt}));
    ASSERT_TRUE(pump_until([&] {
        const auto& h = link().spl_history.peek();
        return h.now && h.now->entry == next;
    }));
    const SplHistory& h = link().spl_history.peek();
    EXPECT_EQ(h.minutes.size(), 61u);
    EXPECT_EQ(h.minutes.back().seconds, 21u);
    EXPECT_FALSE(h.now->minutes_left) << "a level that never passes the limit";

    const auto exported = answer(log, proto::cmd::SplLog{kEvening - 600 * 1000, kEvening,
                                                         proto::SplResolution::Second, true});
    client->send(proto::ToUi(proto::to_ui::SplLog{exported}));
    ASSERT_TRUE(pump_until([&] { return link().spl_answer.peek().counter == 1; }));
    EXPECT_EQ(link().spl_answer.peek().series, exported);
    EXPECT_EQ(link().spl_history.peek().minutes.size(), 61u) << "not the history's";

    client->close();
    ASSERT_TRUE(pump_until([&] { return !link().spl_history.peek().now; }));
    EXPECT_EQ(link().spl_history.peek().minutes.size(), 61u) << "the evening stays in view";
}

}  // namespace
}  // namespace kv::ui::link
