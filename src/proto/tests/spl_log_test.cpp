// The SPL log's rows, columns and rolling level, against energy means worked out directly.
#include "proto/spl_log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "proto/command.hpp"
#include "proto/to_ui.hpp"

namespace kv::proto {
namespace {

using settings::LimitWeighting;

// Builds artificial logs of one-second entries and checks what is made from them: rows per second,
// minute or quarter hour, packed columns, wire lines, the rolling mean and the limit warnings.
// Expected levels are worked out apart from the code under test, by averaging the energies
// 10^(L/10) and converting back. Tests make entries with second(), group them with spl_rows() and
// hand the rows on to to_series(), rolling_leq() or minutes_left(). The start time lies on a whole
// quarter hour, so minute and quarter-hour rows can begin exactly there and the expected row
// counts hold.
constexpr std::int64_t kStart = 1718049600000;  // 2024-06-10 20:00:00 UTC

// The other levels follow from laeq by fixed steps, so one argument settles a whole entry: laeq 90
// gives lceq 98, lafmax 93 and lcfmax 101. An lceq of 0 stands for "not given", so a C level of
// exactly 0 dB can't be asked for.
SplEntry second(std::int64_t t, float laeq, float lceq = 0.0f, std::uint8_t marks = 0) {
    SplEntry e;
    e.time_ms = t;
    e.offset_min = 120;
    e.laeq = laeq;
    e.lceq = lceq == 0.0f ? laeq + 8.0f : lceq;
    e.lafmax = laeq + 3.0f;
    e.lcfmax = e.lceq + 3.0f;
    e.calibrated = true;
    e.marks = marks;
    return e;
}

// Levels are averaged as energies: 90 and 100 dB give 97.4 dB, where the plain mean would be 95.
// An empty list divides zero by zero and yields NaN, so callers must pass at least one level.
double mean_db(const std::vector<double>& levels) {
    double sum = 0.0;
    for (const double l : levels)
        sum += std::pow(10.0, l / 10.0);
    return 10.0 * std::log10(sum / static_cast<double>(levels.size()));
}

std::vector<SplRow> one_second_rows(const std::vector<SplEntry>& entries) {
    // Half of each limit still takes in every time used here, and even the length of the span,
    // 2^62 - 1 + 2^62 = 2^63 - 1, fits in a signed 64-bit integer.
    return spl_rows(entries, INT64_MIN / 2, INT64_MAX / 2, SplResolution::Second);
}

TEST(SplRows, MinutesAreEnergyMeansWithMaximaAndMarksOfTheirSeconds) {
    std::vector<SplEntry> entries;
    // Minute 0 holds 30 s at 90 dB and 30 s at 100 dB, with one clipped second at 45; minute 1 is
    // 80 dB throughout.
    for (int i = 0; i < 120; ++i)
        entries.push_back(second(kStart + i * 1000, i < 30 ? 90.0f : (i < 60 ? 100.0f : 80.0f),
                                 0.0f, i == 45 ? spl_mark::kClipping : 0));
    entries[100].calibrated = false;
    // Far above the 83 dB of the seconds around it, so averaging the maxima would show at once.
    entries[70].lafmax = 111.0f;
    const auto rows = spl_rows(entries, kStart, kStart + 120000, SplResolution::Minute);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].time_ms, kStart);
    EXPECT_EQ(rows[0].seconds, 60u);
    EXPECT_NEAR(rows[0].laeq, 10.0 * std::log10((1e9 + 1e10) / 2.0), 1e-4);
    EXPECT_NEAR(rows[0].lceq, 10.0 * std::log10((std::pow(10.0, 9.8) + std::pow(10.0, 10.8)) / 2.0),
                1e-4);
    EXPECT_EQ(rows[0].lafmax, 103.0f);
    EXPECT_EQ(rows[0].marks, spl_mark::kClipping);
    EXPECT_TRUE(rows[0].calibrated);
    EXPECT_EQ(rows[1].laeq, 80.0f);
    EXPECT_EQ(rows[1].lafmax, 111.0f) << "a maximum stays a maximum";
    EXPECT_FALSE(rows[1].calibrated) << "a row is calibrated only when all its seconds were";

    const auto quarter = spl_rows(entries, kStart, kStart + 120000, SplResolution::QuarterHour);
    ASSERT_EQ(quarter.size(), 1u);
    EXPECT_EQ(quarter[0].seconds, 120u);
    // The energies of all 120 seconds: 30 at 1e9, 30 at 1e10 and 60 at 1e8, which makes 94.47 dB.
    // Averaging the two minute rows in decibels would give 88.7.
    EXPECT_NEAR(quarter[0].laeq, 10.0 * std::log10((30e9 + 30e10 + 60e8) / 120.0), 1e-4);
}

TEST(SplRows, SpansGapsAndClockStepsKeepTheLogsOrder) {
    std::vector<SplEntry> entries;
    for (int i = 0; i < 90; ++i)
        entries.push_back(second(kStart + i * 1000, 90.0f));
    // The meter stopped for ten minutes: a gap, not seconds of silence.
    for (int i = 0; i < 30; ++i)
        entries.push_back(second(kStart + 690000 + i * 1000, 95.0f));
    // Then the clock was set back by five minutes: the next seconds carry earlier times.
    for (int i = 0; i < 30; ++i)
        entries.push_back(second(kStart + 420000 + i * 1000, 100.0f));

    const auto minutes = spl_rows(entries, kStart, kStart + 3600000, SplResolution::Minute);
    std::vector<std::int64_t> times;
    for (const auto& r : minutes)
        times.push_back((r.time_ms - kStart) / 60000);
    // The runs start at 0, 690 and 420 s, so the second falls in minute 11 and the third in minute
    // 7. Minute 7 stays behind 11 because rows follow the order of the log, not that of the clock.
    EXPECT_EQ(times, (std::vector<std::int64_t>{0, 1, 11, 7})) << "no invented minutes, no mixing";
    EXPECT_EQ(minutes[2].laeq, 95.0f);
    EXPECT_EQ(minutes[3].laeq, 100.0f);

    struct Span {
        std::int64_t from;
        std::int64_t to;
        std::size_t rows;
    };
    // A span includes its start and excludes its end: 89 s to 91 s finds only the last second of
    // the first run, and a span that ends at kStart finds nothing. Empty and reversed spans give
    // no rows.
    for (const Span s : {Span{kStart, kStart + 30000, 30}, Span{kStart + 89000, kStart + 91000, 1},
                         Span{kStart - 86400000, kStart, 0}, Span{kStart + 5000, kStart + 5000, 0},
                         Span{kStart + 9000, kStart + 1000, 0}}) {
        EXPECT_EQ(spl_rows(entries, s.from, s.to, SplResolution::Second).size(), s.rows)
            << s.from - kStart << ".." << s.to - kStart;
    }
}

TEST(SplSeries, ColumnsCarryTheRowsToAHundredthOfADecibel) {
    std::vector<SplEntry> entries;
    for (int i = 0; i < 7200; ++i) {
        // The extra 0 to 6 ms make the time steps uneven without moving an entry into another
        // minute.
        SplEntry e = second(kStart + i * 1000 + (i % 7), 70.0f + static_cast<float>(i % 97) * 0.37f,
                            0.0f, i % 500 == 0 ? spl_mark::kDropout : 0);
        e.offset_min = i < 3600 ? 120 : 60;  // a change of summer time
        e.calibrated = i % 2 == 0;
        entries.push_back(e);
    }
    for (const SplResolution r :
         {SplResolution::Second, SplResolution::Minute, SplResolution::QuarterHour}) {
        const auto rows = spl_rows(entries, kStart, kStart + 7200000, r);
        const SplSeries s = to_series(rows, kStart, kStart + 7200000, r);
        EXPECT_EQ(s.next_ms, 0);
        // The offset changes at second 3600, which is also a quarter-hour boundary, so no row
        // mixes both offsets and each resolution sees exactly two.
        EXPECT_EQ(s.offsets.size(), 2u);
        const auto back = from_series(s);
        ASSERT_EQ(back.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(back[i].time_ms, rows[i].time_ms);
            EXPECT_EQ(back[i].offset_min, rows[i].offset_min);
            EXPECT_EQ(back[i].seconds, rows[i].seconds);
            // The columns hold whole hundredths, so rounding moves a level by at most half of one.
            EXPECT_NEAR(back[i].laeq, rows[i].laeq, 0.005f);
            EXPECT_NEAR(back[i].lcfmax, rows[i].lcfmax, 0.005f);
            EXPECT_EQ(back[i].marks, rows[i].marks);
            EXPECT_EQ(back[i].calibrated, rows[i].calibrated);
        }
    }
    SplSeries broken =
        to_series(one_second_rows(entries), kStart, kStart + 7200000, SplResolution::Second);
    broken.lceq.pop_back();
    EXPECT_TRUE(from_series(broken).empty()) << "columns of unequal length give no rows";
}

// A whole day at 1 s, as loud and as marked as a festival's, stays near 3 MB on its line, and a
// longer span stops at the row limit with the time to ask from next.
TEST(SplSeries, ADayAtOneSecondIsAboutThreeMegabytes) {
    std::vector<SplEntry> entries;
    entries.reserve(90000);
    // 90000 seconds are 25 hours, which is more than the row limit, so the series has to be cut.
    for (int i = 0; i < 90000; ++i) {
        SplEntry e = second(kStart + std::int64_t{i} * 1000 + (i % 13) - 6,
                            95.0f + static_cast<float>(i % 1000) * 0.0137f);
        e.lcfmax = 121.37f;
        e.marks = i % 60 == 0 ? spl_mark::kClipping : 0;
        entries.push_back(e);
    }
    const auto rows = one_second_rows(entries);
    const SplSeries s = to_series(rows, kStart, kStart + 90000000, SplResolution::Second);
    EXPECT_EQ(s.dt_ms.size(), kMaxSeriesRows);
    // The row at index kMaxSeriesRows is the first one left out. Since a span includes its start,
    // asking again from this time continues with that row.
    EXPECT_EQ(s.next_ms, rows[kMaxSeriesRows].time_ms);
    auto line = ToUi(to_ui::SplLog{s}).to_line();
    ASSERT_TRUE(line.ok());
    EXPECT_LT(line->size(), std::size_t{3200000}) << line->size();
    std::printf("a day at 1 s: %zu bytes on its line\n", line->size());
    auto back = ToUi::from_line(*line);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(std::get<to_ui::SplLog>(*back).series, s);
}

TEST(SplLines, CommandAndAnswerInTheirCompactForm) {
    EXPECT_EQ(*Command(cmd::SplLog{0, 3600000, SplResolution::Minute, true}).to_line(),
              "SplLog(from_ms:0,to_ms:3600000,resolution:Minute,follow:true)\n");
    // The calibrated flag travels in the marks column as 128: the first row is calibrated and
    // unmarked and gives 128, the second is uncalibrated with kRestart and gives 1. Levels become
    // hundredths, 91.234 to 9123, and two rows with the same offset need one entry in offsets.
    const std::vector<SplRow> rows = {
        {60000, 120, 60, 90.0f, 99.5f, 95.25f, 101.0f, true, 0},
        {120000, 120, 30, 91.234f, 99.5f, 95.25f, 101.0f, false, spl_mark::kRestart}};
    EXPECT_EQ(*ToUi(to_ui::SplLog{to_series(rows, 0, 3600000, SplResolution::Minute)}).to_line(),
              "SplLog((from_ms:0,to_ms:3600000,resolution:Minute,next_ms:0,start_ms:60000,"
              "dt_ms:[0,60000],seconds:[60,30],laeq:[9000,9123],lceq:[9950,9950],"
              "lafmax:[9525,9525],lcfmax:[10100,10100],marks:[128,1],offsets:[(0,120)]))\n");
    // A span with nothing in it is an answer, not an error.
    EXPECT_EQ(*ToUi(to_ui::SplLog{to_series({}, 5, 1, SplResolution::Second)}).to_line(),
              "SplLog((from_ms:5,to_ms:1,resolution:Second,next_ms:0,start_ms:0,dt_ms:[],"
              "seconds:[],laeq:[],lceq:[],lafmax:[],lcfmax:[],marks:[],offsets:[]))\n");
}

// An hour whose level steps every five minutes by known amounts: the rolling 15-minute value
// after every second equals the energy mean of the newest 900 seconds (or all, before that).
TEST(RollingLeq, ASteppedHourMatchesTheDirectEnergyMean) {
    const double steps[] = {82.0, 91.5,  96.0, 99.0, 101.5, 97.25,
                            88.0, 103.0, 94.0, 90.0, 100.0, 85.0};
    std::vector<SplEntry> entries;
    std::vector<double> levels;
    for (int i = 0; i < 3600; ++i) {
        // The ripple repeats every three seconds, so any run of whole triples within one step has
        // the same mean. The half minute counted further down relies on this.
        const double l = steps[i / 300] + 0.1 * (i % 3);
        levels.push_back(l);
        entries.push_back(second(kStart + i * 1000, static_cast<float>(l)));
    }
    const auto rows = one_second_rows(entries);
    for (const LimitWeighting w : {LimitWeighting::A, LimitWeighting::C}) {
        const auto rolling = rolling_leq(rows, 900, w);
        ASSERT_EQ(rolling.size(), 3600u);
        for (std::size_t i = 0; i < rolling.size(); ++i) {
            // The window is the newest 900 seconds including i: at i = 899 it starts at 0, at i =
            // 900 at 1. The comparison comes before the subtraction because an unsigned difference
            // would wrap around.
            const std::size_t first = i + 1 > 900 ? i + 1 - 900 : 0;
            std::vector<double> window;
            for (std::size_t j = first; j <= i; ++j)
                window.push_back(w == LimitWeighting::A ? static_cast<double>(entries[j].laeq)
                                                        : static_cast<double>(entries[j].lceq));
            ASSERT_NEAR(rolling[i], mean_db(window), 0.01) << i;
        }
    }
    // From minute rows the value at each minute's end is the same.
    const auto minutes = spl_rows(entries, kStart, kStart + 3600000, SplResolution::Minute);
    const auto by_minute = rolling_leq(minutes, 900, LimitWeighting::A);
    const auto by_second = rolling_leq(rows, 900, LimitWeighting::A);
    // Minute row m covers seconds 60m to 60m + 59, so its value belongs beside that of second 60m
    // + 59.
    for (std::size_t m = 0; m < minutes.size(); ++m)
        EXPECT_NEAR(by_minute[m], by_second[m * 60 + 59], 0.01) << m;
    // A window that ends inside a minute row counts the part of it that is inside.
    const auto odd = rolling_leq(minutes, 90, LimitWeighting::A);
    // Row 10 ends at 660 s, so 90 s reach back to 570 s: all of minute 10 and half of minute 9.
    // Counting minute 9 whole or not at all would miss the expected mean.
    EXPECT_NEAR(odd[10], mean_db(std::vector<double>(levels.begin() + 570, levels.begin() + 660)),
                0.01);
}

TEST(MinutesLeft, AtTheCurrentLevelTheWindowPassesTheLimitWhenItsMeanDoes) {
    auto rows_at = [](std::size_t secs, float level) {
        std::vector<SplEntry> entries;
        for (std::size_t i = 0; i < secs; ++i)
            entries.push_back(second(kStart + static_cast<std::int64_t>(i) * 1000, level));
        return one_second_rows(entries);
    };
    const double e95 = std::pow(10.0, 9.5);
    const double e100 = 1e10;
    const double e105 = std::pow(10.0, 10.5);
    struct Case {
        const char* what;
        std::size_t logged;
        float logged_db;
        float current_db;
        std::optional<double> minutes;
    };
    // In a full window each new second at 105 dB replaces one at 95, so the gain per second is
    // e105 - e95 and the limit is reached after 216 s. With 300 s logged nothing drops out yet and
    // the mean is over 300 + t seconds, which gives 95 s. A level under the limit can never lift
    // the mean to it, hence no value. With an empty log the first loud second is already over,
    // hence 0.
    const Case cases[] = {
        {"a full window at 95, going on at 105", 900, 95.0f, 105.0f,
         900.0 * (e100 - e95) / (e105 - e95) / 60.0},
        {"five minutes at 95, going on at 105", 300, 95.0f, 105.0f,
         300.0 * (e100 - e95) / (e105 - e100) / 60.0},
        {"quieter than the limit", 900, 95.0f, 99.9f, std::nullopt},
        {"already past", 900, 100.5f, 90.0f, 0.0},
        {"nothing logged yet, loud", 0, 0.0f, 105.0f, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto left = minutes_left(rows_at(c.logged, c.logged_db), 900, LimitWeighting::A,
                                       100.0f, c.current_db);
        ASSERT_EQ(left.has_value(), c.minutes.has_value());
        if (c.minutes) {
            EXPECT_NEAR(*left, *c.minutes, 1.0 / 60.0);
        }
    }
}

TEST(LimitState, TwoDecibelsBelowIsNearAndAboveIsOver) {
    struct Case {
        float rolling;
        LimitState state;
    };
    // Both edges of the near range belong to it: exactly 98 and exactly 100 are Near. NaN, a
    // rolling value that doesn't exist, must not raise a warning.
    for (const Case c : {Case{90.0f, LimitState::Below}, Case{97.99f, LimitState::Below},
                         Case{98.0f, LimitState::Near}, Case{100.0f, LimitState::Near},
                         Case{100.01f, LimitState::Over}, Case{NAN, LimitState::Below}}) {
        EXPECT_EQ(limit_state(c.rolling, 100.0f), c.state) << c.rolling;
    }
}

}  // namespace
}  // namespace kv::proto
