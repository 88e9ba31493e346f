// One frame's updates: whole path texts and rows for small fixtures, the order and spelling of
// every update, the reference level, and the comb curves around the hovered arrival.
#include "ui/plot/paths.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/plot/comb.hpp"
#include "ui/plot/testing/grids.hpp"

namespace kv::ui::plot {
namespace {

using test::comb_grid;
using test::flat_grid;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The nineteen arguments, with nothing given.
struct Call {
    std::optional<std::vector<Point>> live;
    std::optional<std::vector<Point>> accumulated;
    float threshold = 0.5f;
    std::array<float, kFillCells> fill{};
    std::vector<float> ir;
    std::vector<StoredCurve> stored;
    std::optional<std::vector<Point>> sum;
    std::optional<std::vector<Point>> average;
    std::optional<std::vector<Point>> eq;
    std::vector<XoverCurve> xovers;
    std::optional<std::array<Point, tf::kGridLen>> target;
    bool level_given = false;
    float fixed_level = 0.0f;
    std::uint8_t smoothing = 0;
    std::optional<std::vector<Point>> spectrum;
    float spectrum_top = 0.0f;
    std::vector<Arrival> arrivals;
    std::optional<std::size_t> hovered;
    std::optional<std::vector<Point>> analysis;
    float analysis_threshold = 0.0f;
    float reflect_trust = 0.0f;
    std::optional<std::uint64_t> mark;

    // Draws against a fixed level, so that levels map straight to y.
    Call& at(float level) {
        level_given = true;
        fixed_level = level;
        return *this;
    }

    PlotPaths run() const {
        auto view = [](const std::optional<std::vector<Point>>& v) -> OptionalPoints {
            if (!v) return std::nullopt;
            return std::span<const Point>(*v);
        };
        std::optional<std::span<const Point, tf::kGridLen>> target_view;
        if (target) target_view.emplace(*target);
        std::optional<SpectrumCurve> spectrum_view;
        if (spectrum) spectrum_view = SpectrumCurve{*spectrum, spectrum_top};
        std::optional<AnalysisPoints> analysis_view;
        if (analysis) analysis_view = AnalysisPoints{*analysis, analysis_threshold};
        return plot_paths(view(live), view(accumulated), threshold, fill, ir, stored, view(sum),
                          view(average), view(eq), xovers, target_view, level_given, fixed_level,
                          smoothing, spectrum_view, arrivals, hovered, analysis_view, reflect_trust,
                          mark);
    }
};

std::string value(const PlotPaths& out, std::string_view id, std::string_view attr = "d") {
    for (const PlotUpdate& u : out.updates)
        if (u.id == id && u.attr == attr) return u.value;
    ADD_FAILURE() << "no update " << id << " " << attr;
    return "<missing>";
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep) {
            out.emplace_back();
        } else {
            out.back().push_back(c);
        }
    }
    return out;
}

// Points at 20 Hz (x 0), 1 kHz (x 566) and 20 kHz (x 1000) with these levels.
std::vector<Point> three(float a, float b, float c, float coherence = 1.0f) {
    return {{20, a, 0, coherence}, {1000, b, 0, coherence}, {20000, c, 0, coherence}};
}

using Pair = std::pair<std::string, std::string>;

std::vector<Pair> pairs(const PlotPaths& out) {
    std::vector<Pair> v;
    for (const PlotUpdate& u : out.updates)
        v.emplace_back(u.id, std::string(u.attr));
    return v;
}

const std::vector<Pair> kMiddle{
    {"tf-mag-dim", "d"},     {"tf-mag", "d"},       {"tf-phase-dim", "d"}, {"tf-phase", "d"},
    {"tf-mag-reflect", "d"}, {"tf-mag-clean", "d"}, {"tf-comb", "d"},      {"tf-coh", "d"},
    {"tf-ir", "d"},          {"tf-sum", "d"},       {"tf-avg", "d"},       {"tf-eq-curve", "d"},
    {"tf-target", "d"},
};

std::vector<Pair> tail() {
    std::vector<Pair> v{{"tf-rta", "d"}, {"tf-rta-peak", "d"}, {"tf-plot", "data-rta"}};
    for (int i = 0; i < 10; ++i)
        v.emplace_back("tf-fill-" + std::to_string(i), "style");
    v.emplace_back("tf-plot", "data-pts");
    v.emplace_back("tf-plot", "data-ir");
    return v;
}

TEST(PlotPaths, NothingGiven) {
    const PlotPaths out = Call{}.run();
    std::vector<Pair> expected = kMiddle;
    for (const Pair& p : tail())
        expected.push_back(p);
    EXPECT_EQ(pairs(out), expected);
    for (const PlotUpdate& u : out.updates) {
        if (u.id == "tf-coh" || u.id == "tf-ir") {
            EXPECT_EQ(u.value, "M0 1000L1000 1000Z") << u.id;
        } else if (u.attr == "style") {
            EXPECT_EQ(u.value, "--fill: 0.00") << u.id;
        } else {
            EXPECT_EQ(u.value, "") << u.id << " " << u.attr;
        }
    }
    EXPECT_EQ(out.level, 0.0f);
    EXPECT_EQ(Call{}.at(-7.25f).run().level, -7.25f);
}

TEST(PlotPaths, EveryUpdateInOrderWithTheCallersIds) {
    // Stored curves and crossovers keep the numbers the caller gives them, in list order, also
    // when they are empty.
    Call c;
    c.live = flat_grid(-3.0f);
    c.stored = {{flat_grid(-1.0f), 4, 0.5f}, {{}, 17, 0.5f}};
    c.xovers = {{0, flat_grid()}, {1, {}}, {2, flat_grid(-6.0f)}};
    const PlotPaths out = c.run();
    std::vector<Pair> expected{{stored_mag_id(4), "d"},
                               {stored_phase_id(4), "d"},
                               {stored_mag_id(17), "d"},
                               {stored_phase_id(17), "d"}};
    for (const Pair& p : kMiddle)
        expected.push_back(p);
    for (std::uint64_t id : {0, 1, 2})
        expected.emplace_back(xover_id(id), "d");
    for (const Pair& p : tail())
        expected.push_back(p);
    EXPECT_EQ(pairs(out), expected);
    EXPECT_EQ(expected[0].first, "tf-stored-mag-4");
    EXPECT_EQ(expected[3].first, "tf-stored-phase-17");
    EXPECT_EQ(expected[4 + 13 + 2].first, "tf-xover-2");
    EXPECT_NE(value(out, "tf-stored-mag-4"), "");
    EXPECT_EQ(value(out, "tf-stored-mag-17"), "");
    EXPECT_NE(value(out, "tf-xover-0"), "");
    EXPECT_EQ(value(out, "tf-xover-1"), "");
}

TEST(PlotPaths, MapsFrequencyLevelAndPhase) {
    struct Case {
        const char* what;
        std::vector<Point> live;
        const char* mag;
        const char* phase;
    };
    const Case cases[] = {
        {"20 Hz, 1 kHz, 20 kHz", three(-10, -10, -10), "M0 500L566 500L1000 500",
         "M0 500L566 500L1000 500"},
        // Against R = −10: +10 dB on the top edge, −30 on the bottom, +25 held at the top.
        {"levels",
         {{20, 10, 0, 1}, {200, 25, 0, 1}, {1000, -10, 0, 1}, {20000, -30, 0, 1}},
         "M0 0L333 0L566 500L1000 1000",
         "M0 500L333 500L566 500L1000 500"},
        // −∞ lies on the bottom edge and goes on; NaN ends the subpath.
        {"minus infinity", three(-10, -kInf, -10), "M0 500L566 1000L1000 500",
         "M0 500L566 500L1000 500"},
        {"NaN", three(-10, kNaN, -10), "M0 500h2M1000 500h2", "M0 500L566 500L1000 500"},
        // A wrap from +179° to −179° starts a new subpath; ±10° does not.
        {"phase wrap",
         {{20, -10, 179, 1}, {1000, -10, -179, 1}, {20000, -10, 170, 1}},
         "M0 500L566 500L1000 500",
         "M0 3h2M566 997h2M1000 28h2"},
        {"phase step", {{20, -10, 10, 1}, {1000, -10, -10, 1}}, "M0 500L566 500", "M0 472L566 528"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Call c;
        c.live = tc.live;
        const PlotPaths out = c.at(-10.0f).run();
        EXPECT_EQ(value(out, "tf-mag"), tc.mag);
        EXPECT_EQ(value(out, "tf-mag-dim"), tc.mag);
        EXPECT_EQ(value(out, "tf-phase"), tc.phase);
    }
}

TEST(PlotPaths, ThresholdsOfTheCurves) {
    // Coherences 0.1, 0.9, 0.1, −1 against a threshold of 0.5: the main curve draws a lone
    // point, the dim curves everything but the point that is not drawn.
    Call c;
    c.live = {{20, 0, 0, 0.1f}, {1000, 0, 0, 0.9f}, {2000, 0, 0, 0.1f}, {20000, 0, 0, -1}};
    const PlotPaths out = c.at(0.0f).run();
    EXPECT_EQ(value(out, "tf-mag"), "M566 500h2");
    EXPECT_EQ(value(out, "tf-phase"), "M566 500h2");
    EXPECT_EQ(value(out, "tf-mag-dim"), "M0 500L566 500L667 500");
    EXPECT_EQ(value(out, "tf-phase-dim"), "M0 500L566 500L667 500");
    // The coherence area draws every point, a coherence below 0 on the bottom edge.
    EXPECT_EQ(value(out, "tf-coh"), "M0 1000L0 900L566 100L667 900L1000 1000L1000 1000Z");
}

TEST(PlotPaths, AccumulatedRunIsTheMainCurve) {
    Call c;
    c.threshold = 0.9f;
    c.live = three(-20, -20, -20, 0.95f);
    c.accumulated = three(0, 0, 0, 0.02f);
    c.accumulated->at(2).coherence = 0.005f;
    const PlotPaths out = c.at(0.0f).run();
    EXPECT_EQ(value(out, "tf-mag"), "M0 500L566 500");
    EXPECT_EQ(value(out, "tf-mag-dim"), "M0 1000L566 1000L1000 1000");
    // The hover rows show the accumulated level beside the live coherence; where nothing is
    // accumulated enough to be drawn, no level at all, though the live point has one.
    const auto rows = split(value(out, "tf-plot", "data-pts"), ';');
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "0.0,0,0.95,500,500,50,");
    EXPECT_EQ(rows[2], "");

    // An empty accumulated list leaves the live frame as the main curve, at its own threshold.
    c.accumulated = std::vector<Point>{};
    EXPECT_EQ(value(c.run(), "tf-mag"), "M0 1000L566 1000L1000 1000");
}

TEST(PlotPaths, ReferenceLevel) {
    struct Case {
        const char* what;
        Call call;
        float level;
    };
    std::vector<Case> cases;
    {
        Call c;  // weighted by coherence from the threshold up: (17·1 − 12·0.5) / 1.5
        c.live = std::vector<Point>{{20, 17, 0, 1}, {100, -12, 0, 0.5f}, {200, 30, 0, 0.2f}};
        cases.push_back({"live", c, 11.0f / 1.5f});
        c.live->push_back({300, -kInf, 0, 1});
        c.live->push_back({400, kNaN, 0, 1});
        cases.push_back({"levels without a value weigh nothing", c, 11.0f / 1.5f});
        // A threshold that admits the points not drawn: they still weigh nothing.
        c.threshold = -1.0f;
        c.live->push_back({500, 50, 0, -1});
        c.live->push_back({600, 50, 0, 0});
        cases.push_back({"points not drawn weigh nothing", c, 17.0f / 1.7f});
        c.at(3.0f);
        cases.push_back({"fixed", c, 3.0f});
    }
    {
        Call c;  // a main curve without weight gives 0, whatever else is there
        c.live = three(-5, -5, -5, 0.1f);
        c.sum = three(-9, -9, -9);
        cases.push_back({"no weight", c, 0.0f});
        c.live.reset();
        c.sum = std::vector<Point>{{20, -9, 0, 1}, {100, 20, 0, 0.29f}};
        cases.push_back({"sum", c, -9.0f});
        c.sum = std::vector<Point>{};
        c.stored = {{three(-2, -4, 50, 0.6f), 3, 0.6f}, {three(-30, -30, -30), 4, 0.0f}};
        c.stored[0].points[2].coherence = 0.59f;
        cases.push_back({"first stored curve", c, -3.0f});
        c.stored[0].points.clear();
        cases.push_back({"first stored curve empty", c, 0.0f});
    }
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        EXPECT_FLOAT_EQ(tc.call.run().level, tc.level);
    }
}

TEST(PlotPaths, HoverRows) {
    Call c;
    c.live = std::vector<Point>{
        {1000, -2, 0, 1}, {1200, -kInf, 0, 1}, {1400, 7, 135, 0.2f}, {1600, kNaN, 0, 1}};
    c.stored = {{{{1000, -3.5f, 0, 1}, {1200, -1, 0, 1}, {1400, 5, 0, 1}}, 2, 0.5f},
                {{{1000, -2.5f, 0, 0.4f}, {1200, 0, 0, 1}, {1400, 4, 0, 0.9f}}, 5, 0.5f}};
    const auto rows = split(value(c.at(0.0f).run(), "tf-plot", "data-pts"), ';');
    ASSERT_EQ(rows.size(), 4u);
    // The main point and the first stored one; the second is below its threshold.
    EXPECT_EQ(rows[0], "-2.0,0,1.00,550,500,0,1.5");
    // Levels without a value have no row, but keep their place.
    EXPECT_EQ(rows[1], "");
    // A main point below the threshold is left out of the spread.
    EXPECT_EQ(rows[2], "7.0,135,0.20,325,125,800,1.0");
    EXPECT_EQ(rows[3], "");

    // Against R = −10 a level reads relative to it.
    Call d;
    d.live = three(-12.6f, 0, 0);
    EXPECT_EQ(split(value(d.at(-10.0f).run(), "tf-plot", "data-pts"), ';')[0],
              "-2.6,0,1.00,565,500,0,");
}

TEST(PlotPaths, HoverRowsOfStoredCurvesAlone) {
    Call c;
    c.stored = {
        {{{1000, -6, 1, 1}, {1200, -4, 1, 1}, {1400, 3, 1, 0.2f}, {1600, -1, 1, 1}}, 0, 0.5f},
        {{{1000, -4, 2, 1}, {1200, -4, 2, 1}, {1400, 3, 2, 0.2f}}, 1, 0.5f},
    };
    const auto rows = split(value(c.at(0.0f).run(), "tf-plot", "data-pts"), ';');
    ASSERT_EQ(rows.size(), 4u);  // as many as the first stored curve has points
    EXPECT_EQ(rows[0], "-4.0,2,1.00,600,494,0,2.0");  // the louder wins
    EXPECT_EQ(rows[1], "-4.0,2,1.00,600,494,0,0.0");  // on equal levels the later curve
    EXPECT_EQ(rows[2], "");                           // none drawn there
    EXPECT_EQ(rows[3], "-1.0,1,1.00,525,497,0,");     // the first curve alone
}

// The curve marked on the plot is the one the readout reads, live curve or not; a mark that names
// no stored curve (taken off the plot since) leaves the rows as they were.
TEST(PlotPaths, HoverRowsFollowTheMarkedStoredCurve) {
    struct Case {
        std::optional<std::uint64_t> mark;
        bool live;
        const char* first_row;
    };
    const Case cases[] = {
        {std::nullopt, true, "-2.0,0,1.00,550,500,0,4.0"}, {5, true, "2.0,30,0.90,450,417,100,4.0"},
        {2, true, "-1.0,10,1.00,525,472,0,4.0"},           {9, true, "-2.0,0,1.00,550,500,0,4.0"},
        {5, false, "2.0,30,0.90,450,417,100,3.0"},
    };
    for (const Case& k : cases) {
        Call c;
        if (k.live) c.live = three(-2, -2, -2);
        c.stored = {{three(-1, -1, -1), 2, 0.5f}, {three(2, 2, 2, 0.9f), 5, 0.5f}};
        for (Point& p : c.stored[0].points)
            p.phase_deg = 10;
        for (Point& p : c.stored[1].points)
            p.phase_deg = 30;
        c.mark = k.mark;
        const auto rows = split(value(c.at(0.0f).run(), "tf-plot", "data-pts"), ';');
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0], k.first_row) << (k.mark ? std::to_string(*k.mark) : "none");
    }
}

TEST(PlotPaths, ImpulseResponse) {
    struct Case {
        std::vector<float> ir;
        const char* area;
        const char* rows;
    };
    const Case cases[] = {
        // Exactly 0 dB is a negative zero on the top edge.
        {{0.0f}, "M0 1000L0 -0L1000 1000Z", "0"},
        {{-60.0f, -30.0f, -0.4f, -75.0f},
         "M0 1000L0 1000L333 500L667 7L1000 1000L1000 1000Z",
         "-60,-30,-0,-75"},
    };
    for (const Case& tc : cases) {
        Call c;
        c.ir = tc.ir;
        const PlotPaths out = c.run();
        EXPECT_EQ(value(out, "tf-ir"), tc.area);
        EXPECT_EQ(value(out, "tf-plot", "data-ir"), tc.rows);
    }
    Call c;
    c.ir.assign(600, -30.0f);
    const std::string area = value(c.run(), "tf-ir");
    EXPECT_EQ(area.substr(0, 19), "M0 1000L0 500L2 500");
    EXPECT_TRUE(area.ends_with("L998 500L1000 500L1000 1000Z")) << area;
}

TEST(PlotPaths, FillCells) {
    Call c;
    c.fill = {0.75f, 0.125f, 1.0f, 0.0f, 0.5f, 0.333f, 0.999f, 0.0051f, 0.1f, 0.2f};
    const PlotPaths out = c.run();
    const char* expected[] = {"0.75", "0.12", "1.00", "0.00", "0.50",
                              "0.33", "1.00", "0.01", "0.10", "0.20"};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(value(out, "tf-fill-" + std::to_string(i), "style"),
                  std::string("--fill: ") + expected[i]);
}

TEST(PlotPaths, CurvesBesideTheMainOne) {
    Call c;
    c.live = three(-10, -10, -10);
    c.sum = three(-10, -20, -30, 0.3f);
    c.sum->at(2).coherence = 0.29f;
    c.average = three(0, 0, 0, 0.5f);
    c.eq = three(0, 6, -6);
    c.target.emplace();
    for (std::size_t i = 0; i < tf::kGridLen; ++i)
        c.target->at(i) = {tf::log_grid()[i], i < 120 ? 3.0f : -3.0f, 0, 1};
    c.stored = {{three(-10, -15, -30, 0.8f), 9, 0.85f}};
    c.xovers = {{3, three(0, -20, kNaN)}};
    const PlotPaths out = c.at(-10.0f).run();
    EXPECT_EQ(value(out, "tf-sum"), "M0 500L566 750");
    EXPECT_EQ(value(out, "tf-avg"), "M0 250L566 250L1000 250");
    // Relative curves sit on 0 dB at the centre line whatever R is.
    EXPECT_EQ(value(out, "tf-eq-curve"), "M0 500L566 350L1000 650");
    EXPECT_EQ(value(out, "tf-xover-3"), "M0 500L566 1000");
    const std::string target = value(out, "tf-target");
    EXPECT_EQ(target.substr(0, 12), "M0 425L4 425");
    EXPECT_TRUE(target.ends_with("L996 575L1000 575")) << target;
    // Stored curves at their own threshold.
    EXPECT_EQ(value(out, "tf-stored-mag-9"), "");
    c.stored[0].threshold = 0.8f;
    EXPECT_EQ(value(c.run(), "tf-stored-mag-9"), "M0 500L566 625L1000 1000");
    EXPECT_EQ(value(c.run(), "tf-stored-phase-9"), "M0 500L566 500L1000 500");
}

TEST(PlotPaths, SmoothingAppliesToMeasuredCurvesOnly) {
    auto bumpy = flat_grid(-10.0f);
    for (std::size_t i = 0; i < bumpy.size(); i += 2)
        bumpy[i].mag_db = 0.0f;
    Call c;
    c.smoothing = 1;
    c.live = bumpy;
    c.sum = bumpy;
    c.average = bumpy;
    c.stored = {{bumpy, 0, 0.5f}};
    c.eq = bumpy;
    c.xovers = {{0, bumpy}};
    const PlotPaths out = c.at(-5.0f).run();
    // Smoothed, the alternating levels meet about halfway; raw they jump by 250 in y.
    for (const char* id : {"tf-mag", "tf-mag-dim", "tf-sum", "tf-avg", "tf-stored-mag-0"}) {
        SCOPED_TRACE(id);
        const std::string v = value(out, id);
        EXPECT_EQ(v.find(" 375"), std::string::npos);
        EXPECT_EQ(v.find(" 625"), std::string::npos);
    }
    for (const char* id : {"tf-eq-curve", "tf-xover-0"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(value(out, id).substr(0, 14), "M0 500L4 750L8");
    }
}

TEST(PlotPaths, Spectrum) {
    Call c;
    c.spectrum = three(-20, -70, -120);
    c.spectrum_top = -20.0f;
    const PlotPaths out = c.run();
    EXPECT_EQ(value(out, "tf-rta"), "M0 0L566 500L1000 1000");
    EXPECT_EQ(value(out, "tf-rta-peak"), "");
    EXPECT_EQ(value(out, "tf-plot", "data-rta"), "-20.0,0;-70.0,500;-120.0,1000");
}

// A live frame with the comb of a 2 ms reflection at ρ = 0.5 (about ±4.3 dB).
Call comb_call(std::vector<Arrival> arrivals) {
    Call c;
    c.live = comb_grid(2.0, 0.5);
    c.arrivals = std::move(arrivals);
    return c.at(0.0f);
}

bool empty(const PlotPaths& out, const char* id) {
    return value(out, id).empty();
}

TEST(PlotPaths, CombCurvesAroundTheHoveredArrival) {
    // Arrivals: the reference at 1 ms, the 2 ms reflection 2 ms after it, an earlier one, and a
    // quiet later one whose comb stays below 2 dB everywhere.
    const std::vector<Arrival> arrivals{{1, 0}, {3, -6}, {0.5f, -20}, {4.3f, -30}};
    {
        const auto live = comb_grid(2.0, 0.5);
        const auto clean = clean_curve(live, 0.5f, arrivals);
        float weak = 0.0f;
        for (const CombFit& f : clean.combs[3])
            weak = std::max(weak, f.amp_db);
        ASSERT_LT(weak, 2.0f);
        ASSERT_GT(weak, 0.0f);
    }
    struct Case {
        const char* what;
        std::optional<std::size_t> hovered;
        bool comb, reflect, clean;
    };
    const Case cases[] = {
        {"none", std::nullopt, false, true, true}, {"the reference", 0, false, true, true},
        {"an earlier one", 2, false, true, true},  {"out of range", 4, false, true, true},
        {"the reflection", 1, true, false, false}, {"a weak later one", 3, false, false, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Call c = comb_call(arrivals);
        c.hovered = tc.hovered;
        const PlotPaths out = c.run();
        EXPECT_EQ(!empty(out, "tf-comb"), tc.comb);
        EXPECT_EQ(!empty(out, "tf-mag-reflect"), tc.reflect);
        EXPECT_EQ(!empty(out, "tf-mag-clean"), tc.clean);
    }
}

TEST(PlotPaths, NoLaterArrivalDrawsNoCleanCurveNorReflections) {
    for (float threshold : {0.5f, 0.0f}) {
        SCOPED_TRACE(threshold);
        Call c = comb_call({{2, 0}, {1, -6}});
        c.threshold = threshold;
        const PlotPaths out = c.run();
        EXPECT_EQ(value(out, "tf-mag-clean"), "");
        EXPECT_EQ(value(out, "tf-mag-reflect"), "");
        EXPECT_NE(value(out, "tf-mag"), "");
    }
}

TEST(PlotPaths, HiddenPointsStayHiddenAtThresholdZero) {
    // The live frame's gate may be 0. The reflection band outside the combs and the hovered
    // curve below 2 dB must still be hidden: "tf-mag-reflect" only where a comb reaches 2 dB,
    // "tf-comb" nowhere for a weak arrival.
    Call c = comb_call({{0, 0}, {2, -6}, {3.3f, -30}});
    c.live = flat_grid(0.0f);
    const auto comb = comb_grid(2.0, 0.5);
    for (std::size_t i = 120; i < 240; ++i)
        c.live->at(i).mag_db = comb[i].mag_db;
    c.threshold = 0.0f;
    {
        const auto clean = clean_curve(*c.live, 0.0f, c.arrivals);
        float weak = 0.0f;
        for (const CombFit& f : clean.combs[2])
            weak = std::max(weak, f.amp_db);
        ASSERT_LT(weak, 2.0f);
        ASSERT_GT(weak, 0.0f);
    }
    const PlotPaths plain = c.run();
    const std::string reflect = value(plain, "tf-mag-reflect");
    EXPECT_NE(reflect, "");
    EXPECT_NE(reflect, value(plain, "tf-mag"));
    EXPECT_EQ(reflect.find("M0 "), std::string::npos);  // nothing at the flat low end
    c.hovered = 2;
    EXPECT_EQ(value(c.run(), "tf-comb"), "");
}

std::vector<float> row_levels(const PlotPaths& out) {
    std::vector<float> v;
    for (const std::string& row : split(value(out, "tf-plot", "data-pts"), ';'))
        v.push_back(std::strtof(row.c_str(), nullptr));
    return v;
}

TEST(PlotPaths, TrustInTheCleanCurve) {
    Call c = comb_call({{0, 0}, {2, -6}});
    c.reflect_trust = 1.0f;
    const PlotPaths full = c.run();
    EXPECT_EQ(value(full, "tf-mag"), value(full, "tf-mag-clean"));
    c.reflect_trust = 0.0f;
    const PlotPaths none = c.run();
    EXPECT_NE(value(none, "tf-mag"), value(none, "tf-mag-clean"));
    EXPECT_EQ(value(none, "tf-mag"), value(none, "tf-mag-dim"));
    c.reflect_trust = -0.5f;
    EXPECT_EQ(value(c.run(), "tf-mag"), value(none, "tf-mag"));
    c.reflect_trust = 0.5f;
    const auto half = row_levels(c.run());
    const auto a = row_levels(none);
    const auto b = row_levels(full);
    ASSERT_EQ(half.size(), tf::kGridLen);
    float moved = 0.0f;
    for (std::size_t i = 0; i < half.size(); ++i) {
        EXPECT_NEAR(half[i], (a[i] + b[i]) / 2.0f, 0.1f) << i;
        moved = std::max(moved, std::fabs(a[i] - b[i]));
    }
    EXPECT_GT(moved, 3.0f);
}

TEST(PlotPaths, AnalysisPointsCarryTheirCorrectionOntoTheMainCurve) {
    // The combs are found on other points (a trace in the EQ view) and the correction they give
    // there is moved onto the main curve: a flat live frame 6 dB down gets the same correction.
    Call c = comb_call({{0, 0}, {2, -6}});
    c.analysis = c.live;
    c.analysis_threshold = 0.5f;
    c.live = comb_grid(2.0, 0.5);
    for (Point& p : *c.live)
        p.mag_db -= 6.0f;
    c.threshold = 0.0f;
    c.at(-6.0f);
    const std::string moved = value(c.run(), "tf-mag-clean");
    Call d = comb_call({{0, 0}, {2, -6}});
    const std::string own = value(d.run(), "tf-mag-clean");
    EXPECT_NE(own, "");
    EXPECT_EQ(moved, own);
}

}  // namespace
}  // namespace kv::ui::plot
