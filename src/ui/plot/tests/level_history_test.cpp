// The level view's history of the evening: what it draws from the window's copy of the log (the
// minute lines, the rolling level, the limit's line, the axes), the spans it zooms to, where the
// rolling level stands against the limit, and its markup on the framework's test page.
#include "ui/plot/level_history.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"
#include "ui/plot/spl_view.hpp"

namespace kv::ui::plot {
namespace {

using dravik::component;
using dravik::Node;
using dravik::test::TestApp;
using state::SplSpan;

// Times are in milliseconds, so `kDoors + i * kMinute` is the start of minute i. A row covers the
// minute after its time: row 179 starts at 22:59 local and ends at 23:00.
constexpr std::int64_t kMinute = 60000;
// 2024-06-10 18:00:00 UTC, 20:00 local at UTC+2.
constexpr std::int64_t kDoors = 1718042400000;

// Every level follows from `laeq` by a fixed offset, so a test that sets one level knows the
// others. The LCeq stands 8 dB above the LAeq: 90 gives 98 and 100 gives 108. An infinite `laeq`
// makes all four levels infinite.
proto::SplRow minute(std::int64_t t, float laeq) {
    return proto::SplRow{t, 120, 60, laeq, laeq + 8.0f, laeq + 4.0f, laeq + 12.0f, true, 0};
}

// `n` minutes from the doors at the levels `level(i)` gives.
template <class F>
link::SplHistory evening(int n, F level) {
    // Only `minutes` is filled here. The tests that look at the level now set `now` themselves.
    link::SplHistory h;
    for (int i = 0; i < n; ++i)
        h.minutes.push_back(minute(kDoors + i * kMinute, level(i)));
    return h;
}

// The defaults are what most tests share and what "LAeq 15 min" in the expected texts comes from.
// A test that needs C weighting or another window passes both.
settings::SplLimit limit(float db, std::uint32_t window = 15,
                         settings::LimitWeighting w = settings::LimitWeighting::A) {
    return settings::SplLimit{db, window, w};
}

// The points of a path as (x, y), a new line starting at each "M".
struct Point {
    // Coordinates are in the plot's own units, 0 to 1000 both ways, with y growing downwards: the
    // top level is at 0 and the bottom one at 1000.
    float x, y;
    bool moves;
};
// Reads back the path text the view wrote, so the tests can compare numbers with a tolerance
// instead of exact strings. Only "M" and "L" commands with two numbers count; text without them,
// such as what `attr_of` returns when it finds nothing, gives no points.
std::vector<Point> points(const std::string& d) {
    std::vector<Point> out;
    // The number pattern takes a sign and an exponent, so very small coordinates written as 1e-05
    // are still read whole. Static, so the expression is built once and not for each path.
    static const std::regex kPoint(R"(([ML])(-?[0-9.e+-]+) (-?[0-9.e+-]+))");
    for (auto it = std::sregex_iterator(d.begin(), d.end(), kPoint); it != std::sregex_iterator();
         ++it)
        out.push_back({std::stof((*it)[2]), std::stof((*it)[3]), (*it)[1] == "M"});
    return out;
}

TEST(LevelHistoryView, TheSpanEndsAtTheNewestMinuteAndEachZoomDrawsItsMinutes) {
    // Thirty hours at 1 min: the window keeps a day, but a view of a longer history still
    // draws no more than its span.
    const auto h = evening(30 * 60, [](int i) { return 85.0f + static_cast<float>(i % 10); });
    // A minute is drawn at the middle of its slot. Ten minutes over 1000 units make slots of 100,
    // so the first point is at 50; an hour makes slots of 1000/60, with the first middle at
    // 1000/120. The last point lies as far from the right edge as the first does from the left.
    struct Case {
        SplSpan span;
        std::size_t points;
        float first_x;
    };
    const Case cases[] = {
        {SplSpan::TenMinutes, 10, 50.0f},
        {SplSpan::Hour, 60, 1000.0f / 120.0f},
        {SplSpan::FourHours, 240, 1000.0f / 480.0f},
        {SplSpan::Day, 1440, 1000.0f / 2880.0f},
    };
    for (const Case& c : cases) {
        const LevelHistoryView v = level_history_view(h, c.span, limit(100.0f), true, "dB SPL");
        const auto laeq = points(v.laeq_path);
        // Has to stop the test on a mismatch: `front()` and `back()` below need at least one
        // point.
        ASSERT_EQ(laeq.size(), c.points) << state::span_info(c.span).label;
        EXPECT_NEAR(laeq.front().x, c.first_x, 1e-3);
        EXPECT_NEAR(laeq.back().x, 1000.0f - c.first_x, 1e-3) << "the newest minute's middle";
        EXPECT_EQ(points(v.lceq_path).size(), c.points);
        EXPECT_EQ(points(v.rolling_path).size(), c.points);
        EXPECT_FALSE(v.empty);
    }
}

TEST(LevelHistoryView, LevelsLimitAndTheRollingLineStandWhereTheirDecibelsSay) {
    // 20 minutes at 90 dB, then 5 at 100: the 15-minute level after them is the energy mean of
    // ten minutes at 90 and five at 100.
    const auto h = evening(25, [](int i) { return i < 20 ? 90.0f : 100.0f; });
    const LevelHistoryView v = level_history_view(h, SplSpan::Hour, limit(100.0f), true, "dB SPL");
    // The top leaves 5 dB over the limit and the loudest LCeq (108) in view: 110 to 50.
    EXPECT_EQ(v.top_db, 110.0f);
    // A range of 60 dB over 1000 units puts the 100 dB limit at (110 - 100) / 60 * 1000 = 166.7,
    // and seven labels from 110 to 50 are one for each 10 dB.
    EXPECT_EQ(v.bottom_db, 50.0f);
    EXPECT_NEAR(v.limit_y, 1000.0f / 6.0f, 1e-3);
    ASSERT_EQ(v.level_labels.size(), 7u);
    EXPECT_EQ(v.level_labels.front().text, "110");
    EXPECT_EQ(v.level_labels.back().text, "50");
    EXPECT_EQ(v.level_labels.back().at, 1000.0f);

    // The expected height of a level on this axis, worked out apart from the view's own code. The
    // 110 and the 60 are the range checked above, so it holds only for views with that same range.
    const auto y_of = [&](double db) { return (110.0 - db) / 60.0 * 1000.0; };
    const auto laeq = points(v.laeq_path);
    ASSERT_EQ(laeq.size(), 25u);
    EXPECT_NEAR(laeq[0].y, y_of(90.0), 1e-2);
    EXPECT_NEAR(laeq[24].y, y_of(100.0), 1e-2);
    EXPECT_NEAR(points(v.lceq_path)[24].y, y_of(108.0), 1e-2);
    const auto rolling = points(v.rolling_path);
    // The mean is taken over energies, not decibels: 90 dB is 1e9 and 100 dB is 1e10, so (10 * 1e9
    // + 5 * 1e10) / 15 = 4e9, or about 96.0 dB. Averaging the decibels would give 93.3. Minute
    // 24's window is minutes 10 to 24, ten at 90 and five at 100.
    const double expected = 10.0 * std::log10((10.0 * 1e9 + 5.0 * 1e10) / 15.0);
    EXPECT_NEAR(rolling[24].y, y_of(expected), 0.05);
    // Minute 10 has only eleven minutes behind it, fewer than the window's 15. The line still has
    // a point there, averaged over what is logged.
    EXPECT_NEAR(rolling[10].y, y_of(90.0), 1e-2) << "a steady level rolls at itself";
    EXPECT_EQ(v.rolling_name, "LAeq 15 min");
    EXPECT_EQ(v.limit_text, "Limit 100.0 dB");

    // A limit of 105 plus 5 dB still gives a top of 110, so `y_of` holds for this view too. The
    // first C level is 90 + 8 = 98 dB, at y 200.
    const LevelHistoryView c = level_history_view(
        h, SplSpan::Hour, limit(105.0f, 60, settings::LimitWeighting::C), true, "dB SPL");
    EXPECT_EQ(c.rolling_name, "LCeq 60 min");
    EXPECT_NEAR(points(c.rolling_path)[0].y, y_of(98.0), 1e-2) << "rolls the C levels";
}

TEST(LevelHistoryView, AGapInTheLogBreaksTheLinesAndAnEmptySpanSaysSo) {
    auto h = evening(30, [](int) { return 92.0f; });
    // Twenty minutes without a meter, then ten more.
    for (int i = 50; i < 60; ++i)
        h.minutes.push_back(minute(kDoors + i * kMinute, 95.0f));
    // Metering is off here: the lines come from the logged minutes and need no running meter.
    const LevelHistoryView v = level_history_view(h, SplSpan::Hour, limit(100.0f), false, "dBFS");
    for (const std::string* d : {&v.laeq_path, &v.lceq_path, &v.rolling_path}) {
        const auto p = points(*d);
        // 30 minutes before the gap and 10 after it, all within the hour that ends with minute 59.
        // Index 30 is therefore minute 50, the first one logged again.
        ASSERT_EQ(p.size(), 40u);
        EXPECT_TRUE(p[0].moves);
        EXPECT_TRUE(p[30].moves) << "the first minute after the gap";
        std::size_t moves = 0;
        for (const Point& q : p)
            moves += q.moves;
        // One "M" for each unbroken run and "L" for the rest. A third would mean a line broken
        // where the log has no gap.
        EXPECT_EQ(moves, 2u);
    }
    // A minute the meter measured no level in is left out, not drawn at the bottom.
    auto silent = evening(5, [](int i) { return i == 2 ? -INFINITY : 90.0f; });
    // Minute 2 is gone, so index 2 is minute 3. It starts a new line, because joining it to minute
    // 1 would draw a level across the unmeasured minute.
    const auto p =
        points(level_history_view(silent, SplSpan::Hour, limit(100.0f), true, "").laeq_path);
    ASSERT_EQ(p.size(), 4u);
    EXPECT_TRUE(p[2].moves);

    // With no levels to fit, the limit alone sets the axis: 100 plus 5 dB goes up to a top of 110,
    // which puts the limit at the same height as in the tests with a log.
    const LevelHistoryView none =
        level_history_view(link::SplHistory{}, SplSpan::Day, limit(100.0f), true, "dB SPL");
    EXPECT_TRUE(none.empty);
    EXPECT_TRUE(none.laeq_path.empty());
    EXPECT_NEAR(none.limit_y, 1000.0f / 6.0f, 1e-3) << "the limit shows on an empty plot too";
}

TEST(LevelHistoryView, TheTimeAxisReadsTheLocalClockOnWholeSteps) {
    // Three hours from 20:00 local; the newest minute ends at 23:00.
    const auto h = evening(180, [](int) { return 90.0f; });
    struct Case {
        SplSpan span;
        std::vector<std::string> texts;
    };
    // Labels stand on round local times, not at even distances from the span's start, and none
    // stands on an edge: the hour from 22:00 to 23:00 is labelled 22:10 to 22:50. The day's
    // three-hour steps count from local midnight; counted in UTC they would fall on 02:00, 05:00
    // and so on.
    const Case cases[] = {
        {SplSpan::TenMinutes, {"22:52", "22:54", "22:56", "22:58"}},
        {SplSpan::Hour, {"22:10", "22:20", "22:30", "22:40", "22:50"}},
        {SplSpan::FourHours, {"19:30", "20:00", "20:30", "21:00", "21:30", "22:00", "22:30"}},
        // 00:00 lies an hour in, too near the edge.
        {SplSpan::Day, {"03:00", "06:00", "09:00", "12:00", "15:00", "18:00", "21:00"}},
    };
    for (const Case& c : cases) {
        const LevelHistoryView v = level_history_view(h, c.span, limit(100.0f), true, "dB SPL");
        std::vector<std::string> texts;
        for (const Tick& t : v.time_labels)
            texts.push_back(t.text);
        // Compares the whole list, so a label too many fails as well as a missing or wrong one.
        EXPECT_EQ(texts, c.texts) << state::span_info(c.span).label;
    }
    const LevelHistoryView hour = level_history_view(h, SplSpan::Hour, limit(100.0f), true, "");
    EXPECT_NEAR(hour.time_labels[0].at, 1000.0f / 6.0f, 1e-3) << "22:10 is 10 of 60 minutes in";
}

TEST(LevelHistoryLimit, TheRollingLevelAgainstTheLimitAndTheMinutesLeft) {
    struct Case {
        const char* what;
        bool metering;
        float rolling;
        std::optional<float> left;
        proto::LimitState state;
        const char* left_text;
        const char* warning;
    };
    // The bounds are what matter. Exactly 2 dB under the limit (98.0 of 100.0) is already Near,
    // while 97.9 is Below even with a finite time left. Minutes are cut, not rounded: 42.7 reads
    // as 42. Without a meter the same 100.4 that was Over counts as Below, with no warning.
    const Case cases[] = {
        {"well below", true, 95.0f, std::nullopt, proto::LimitState::Below,
         "Within the limit at this level", ""},
        {"below, but the level now would pass it", true, 97.9f, 42.7f, proto::LimitState::Below,
         "42 min left at this level", ""},
        {"within 2 dB", true, 98.0f, 9.2f, proto::LimitState::Near, "9 min left at this level",
         "LAeq 15 min 98.0 dB: within 2 dB of the 100.0 dB limit"},
        {"past it", true, 100.4f, 0.0f, proto::LimitState::Over, "Past the limit",
         "LAeq 15 min 100.4 dB: past the 100.0 dB limit"},
        {"no meter: no level now", false, 100.4f, 0.0f, proto::LimitState::Below, "\u2014", ""},
    };
    for (const Case& c : cases) {
        auto h = evening(30, [](int) { return 96.0f; });
        // The logged minutes all stand at 96 dB, which alone would be Below in each case. The
        // state, the text and the warning therefore have to come from `now`.
        h.now = proto::delta::SplSecond{proto::SplEntry{}, c.rolling, c.left};
        const LevelHistoryView v =
            level_history_view(h, SplSpan::Hour, limit(100.0f), c.metering, "dB SPL");
        EXPECT_EQ(v.state, c.state) << c.what;
        EXPECT_EQ(minutes_left_text(v), c.left_text) << c.what;
        EXPECT_EQ(limit_warning(v), c.warning) << c.what;
    }
    EXPECT_EQ(limit_class(proto::LimitState::Below), "");
    EXPECT_EQ(limit_class(proto::LimitState::Near), "near");
    EXPECT_EQ(limit_class(proto::LimitState::Over), "over");
}

// ---- Markup

link::SplHistory g_history;
// Plain globals, not signals: a test sets them before it builds its `TestApp`, whose render reads
// them. They outlive a test, so each one sets the values it relies on.
proto::LimitState g_cards = proto::LimitState::Below;
std::optional<dravik::Signal<state::SplChoice>> g_choice;

// Stands in for the page around the view. The same signal is read here for the span and handed on
// in the props, so a click on a zoom button changes the choice and the next update renders the
// history with the new span.
Node history_root() {
    auto choice = dravik::use_signal([] { return state::SplChoice{}; });
    g_choice = choice;
    const state::SplChoice& c = choice.read();
    // The cards' state comes from `g_cards` and the rolling level's from `g_history.now`, so the
    // two can differ in a test.
    SplViewProps p{.levels = {90.0f, 80.0f, 88.0f},
                   .leq = {80.0f, 81.0f},
                   .maxima = {93.0f, 90.0f, 95.0f, 85.0f, 86.0f},
                   .leq_labels = {"LAeq 1 min", "LAeq 15 min"},
                   .unit = "dB SPL",
                   .top_db = 120.0f,
                   .bottom_db = 20.0f,
                   .limit_state = g_cards};
    p.history = LevelHistoryProps{
        level_history_view(g_history, c.span, limit(100.0f), true, "dB SPL"), choice};
    return component(spl_view, std::move(p), "spl_view");
}

// Returns one attribute of the first tag that contains `element_start`, which may be the tag's
// beginning or any text within it. It steps back to the tag's "<" and reads up to the next ">".
// When nothing is found it returns a text in brackets, which shows in the failure message.
std::string attr_of(const std::string& html, const std::string& element_start,
                    const std::string& name) {
    const auto found = html.find(element_start);
    if (found == std::string::npos) return "(no element)";
    const auto at = html.rfind('<', found);
    const auto end = html.find('>', at);
    // The space before the name keeps "d" from matching the end of another attribute, such as
    // `id="..."`.
    const std::regex value(" " + name + R"re(="([^"]*)")re");
    std::smatch m;
    const std::string tag = html.substr(at, end - at);
    return std::regex_search(tag, m, value) ? m[1].str() : "(no attribute)";
}

TEST(LevelHistoryMarkup, TheHistoryBesideTheSpectraWithItsLinesLimitAndZoom) {
    g_history = evening(180, [](int i) { return i < 170 ? 96.0f : 101.0f; });
    // The log's last 15 minutes, five at 96 dB and ten at 101, would average about 99.9 dB. The
    // 100.6 expected in the markup can only be the level in `now`.
    g_history.now = proto::delta::SplSecond{proto::SplEntry{}, 100.6f, 0.0f};
    g_cards = proto::LimitState::Over;
    TestApp app(history_root);
    std::string html = app.html();

    // After the spectrogram, inside the view; the cards take the limit's colour.
    EXPECT_NE(html.find(R"(<div class="spl-view with-history" id="tf-plot">)"), std::string::npos);
    EXPECT_NE(html.find(R"(<div class="spl-numbers over">)"), std::string::npos);
    // Compares positions in the text, so it checks the order of the elements. A missing
    // spectrogram gives `npos`, the largest position, and fails.
    EXPECT_LT(html.find("tf-panel spectrogram"), html.find(R"(class="spl-history")"));
    EXPECT_NE(html.find(R"(<div class="spl-rolling over"><div class="value">100.6)"
                        R"(<span class="unit">dB SPL</span></div><div class="label">LAeq 15 min)"
                        R"(</div><div class="left">Past the limit</div></div>)"),
              std::string::npos);
    for (const char* line : {"spl-line laeq", "spl-line rolling", "spl-line lceq"})
        EXPECT_EQ(points(attr_of(html, std::string("class=\"") + line + "\"", "d")).size(), 180u)
            << line << ": the default 4 hours show all 3 logged";
    EXPECT_EQ(attr_of(html, R"(<line class="spl-limit")", "y1"),
              attr_of(html, R"(<line class="spl-limit")", "y2"));
    EXPECT_NE(html.find(R"(<div class="spl-limit-label" style="top: )"), std::string::npos);
    EXPECT_NE(html.find("Limit 100.0 dB</div>"), std::string::npos);
    EXPECT_NE(html.find(R"(role="group" aria-label="History span")"), std::string::npos);
    EXPECT_EQ(attr_of(html, R"(aria-label="Show the last 4 hours")", "aria-pressed"), "true");
    EXPECT_EQ(attr_of(html, R"(aria-label="Show the last hour")", "aria-pressed"), "false");

    // The click only changes the choice; the new markup exists after `update()`. `html` is a copy
    // from before, so it is fetched again below.
    app.click(app.element("button", "1 h"));
    app.update();
    EXPECT_EQ(g_choice->peek().span, SplSpan::Hour);
    html = app.html();
    EXPECT_EQ(attr_of(html, R"(aria-label="Show the last hour")", "aria-pressed"), "true");
    EXPECT_EQ(attr_of(html, R"(aria-label="Show the last 4 hours")", "aria-pressed"), "false");
    EXPECT_EQ(points(attr_of(html, "class=\"spl-line laeq\"", "d")).size(), 60u);
}

TEST(LevelHistoryMarkup, NearTheLimitTheCardsWarnAndWithoutALogThePlotSaysSo) {
    // Clears the log and the level the test before may have left in the global.
    g_history = {};
    g_cards = proto::LimitState::Near;
    TestApp app(history_root);
    const std::string html = app.html();
    EXPECT_NE(html.find(R"(<div class="spl-numbers near">)"), std::string::npos);
    EXPECT_NE(html.find(R"(<div class="spl-empty">No SPL log in this span</div>)"),
              std::string::npos);
    // The rolling level has no "near" class though the cards do: its state comes from the empty
    // history, which has no level to compare and shows a dash.
    EXPECT_NE(html.find(R"(<div class="spl-rolling"><div class="value">—)"), std::string::npos);
}

}  // namespace
}  // namespace kv::ui::plot
