// The SPL log's CSV read back as a spreadsheet reads it, and its summary against a known evening.
#include "export/spl_log_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kv::exports {
namespace {

constexpr std::int64_t kEvening = 1718049600000;  // 2024-06-10 20:00 UTC, 22:00 at UTC+2

// Splits CSV text into rows of fields, quotes undone, as a spreadsheet reads it.
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                rows.back().back().push_back('"');
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                rows.back().back().push_back(c);
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.emplace_back(1);
            ++i;
        } else {
            rows.back().back().push_back(c);
        }
    }
    if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
    return rows;
}

// Minutes of an evening: a quarter hour at each level in turn.
std::vector<proto::SplRow> evening(const std::vector<float>& quarters) {
    std::vector<proto::SplRow> rows;
    for (std::size_t q = 0; q < quarters.size(); ++q) {
        for (int m = 0; m < 15; ++m) {
            proto::SplRow r;
            r.time_ms = kEvening + static_cast<std::int64_t>(q * 15 + m) * 60000;
            r.offset_min = 120;
            r.seconds = 60;
            r.laeq = quarters[q];
            r.lceq = quarters[q] + 8.0f;
            r.lafmax = quarters[q] + 4.0f;
            r.lcfmax = quarters[q] + 12.0f;
            r.calibrated = true;
            rows.push_back(r);
        }
    }
    return rows;
}

TEST(SplLogCsv, AHeaderNamesTheInputAndLimitAndEveryMinuteReadsBack) {
    auto rows = evening({92.0f, 101.0f, 95.0f, 97.5f});
    rows[20].marks = proto::spl_mark::kClipping | proto::spl_mark::kDropout;
    rows[30].calibrated = false;
    const SplLogHeading heading{"Focusrite \"Red\", channel 2", "ECM8000.cal",
                                settings::SplLimit{100.0f, 15, settings::LimitWeighting::A}};
    const auto table = read_csv(spl_log_csv(rows, proto::SplResolution::Minute, heading));
    ASSERT_GE(table.size(), 9u + rows.size());
    EXPECT_EQ(table[1], (std::vector<std::string>{"Input", "Focusrite \"Red\", channel 2"}));
    EXPECT_EQ(table[2], (std::vector<std::string>{"Calibration", "ECM8000.cal"}));
    EXPECT_EQ(table[3], (std::vector<std::string>{"Weighting", "A"}));
    EXPECT_EQ(table[4], (std::vector<std::string>{"Limit", "LAeq,15min 100.0 dB"}));
    EXPECT_EQ(table[6], (std::vector<std::string>{"Times", "local, UTC+02:00"}));
    const std::size_t head = 8;
    EXPECT_EQ(table[head][0], "Local time");
    EXPECT_EQ(table[head][7], "LAeq 15 min rolling (dB)");
    ASSERT_EQ(table.size(), head + 1 + rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& f = table[head + 1 + i];
        ASSERT_EQ(f.size(), 10u) << i;
        EXPECT_NEAR(std::stod(f[3]), rows[i].laeq, 0.005);
        EXPECT_NEAR(std::stod(f[6]), rows[i].lcfmax, 0.005);
    }
    EXPECT_EQ(table[head + 1][0], "2024-06-10 22:00:00");
    EXPECT_EQ(table[head + 1][1], "2024-06-10T20:00:00Z");
    EXPECT_EQ(table[head + 1 + 20][9], "dropout;clipping");
    EXPECT_EQ(table[head + 1 + 30][8], "no");
    // A quarter hour at 101 dB after one at 92: the rolling value at its end is the quarter's.
    EXPECT_NEAR(std::stod(table[head + 1 + 29][7]), 101.0, 0.01);
}

TEST(SplLogSummary, SpanLevelsTheLoudestWindowsAndMinutesOverTheLimit) {
    const auto rows = evening({92.0f, 101.0f, 95.0f, 97.5f, 90.0f, 99.0f});
    const settings::SplLimit limit{100.0f, 15, settings::LimitWeighting::A};
    const auto s = summarize(rows, limit);
    ASSERT_TRUE(s);
    auto mean = [](std::initializer_list<double> levels) {
        double e = 0.0;
        for (const double l : levels)
            e += std::pow(10.0, l / 10.0);
        return 10.0 * std::log10(e / static_cast<double>(levels.size()));
    };
    EXPECT_NEAR(s->laeq, mean({92, 101, 95, 97.5, 90, 99}), 0.01);
    ASSERT_TRUE(s->highest_15);
    EXPECT_NEAR(s->highest_15->db, 101.0, 0.01);
    EXPECT_EQ(s->highest_15->end_ms, kEvening + 30 * 60000) << "the 101 dB quarter ends at 22:30";
    ASSERT_TRUE(s->highest_60);
    EXPECT_NEAR(s->highest_60->db,
                mean({101, 95, 97.5, 90}) > mean({92, 101, 95, 97.5}) ? mean({101, 95, 97.5, 90})
                                                                      : mean({92, 101, 95, 97.5}),
                0.01);
    // The rolling quarter hour is past 100 dB from the 12th minute of the loud quarter (12 at
    // 101 dB and 3 at 92) to the 4th minute of the next (11 at 101 dB and 4 at 95): 8 minutes.
    std::uint32_t over = 0;
    const auto rolling = proto::rolling_leq(rows, 900, settings::LimitWeighting::A);
    for (const float r : rolling)
        over += r > 100.0f ? 1 : 0;
    EXPECT_EQ(s->minutes_over, over);
    EXPECT_EQ(over, 8u);

    const std::string text = spl_summary_text(*s, SplLogHeading{"USB Audio, channel 1", "", limit});
    EXPECT_NE(text.find("From 2024-06-10 22:00 to 2024-06-10 23:30 (UTC+02:00)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Highest LAeq,15min: 101.0 dB, ending 22:30\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Limit LAeq,15min 100.0 dB: " + std::to_string(over) + " minutes over\n"),
              std::string::npos)
        << text;

    // Shorter than an hour: no 60-minute value, said so.
    const auto short_span = summarize(evening({95.0f, 96.0f}), limit);
    ASSERT_TRUE(short_span);
    EXPECT_FALSE(short_span->highest_60);
    EXPECT_NE(spl_summary_text(*short_span, SplLogHeading{"x", "", limit})
                  .find("Highest LAeq,60min: not reached, the span is shorter than 60 min"),
              std::string::npos);
    EXPECT_FALSE(summarize({}, limit));
}

}  // namespace
}  // namespace kv::exports
