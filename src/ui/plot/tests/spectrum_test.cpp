// Smoothing windows and weights, and the spectrum's paths and hover rows.
#include "ui/plot/spectrum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ui/plot/testing/grids.hpp"

namespace kv::ui::plot {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using test::flat_grid;

TEST(SmoothPoints, WindowsOnTheGrid) {
    // A single point at level 1 among zeros shows which windows hold it: the points whose
    // window holds it read 1 / window size, the others 0.
    struct Case {
        std::uint8_t n;
        std::size_t j, lo, hi;
    };
    const Case cases[] = {
        {3, 0, 0, 4},  {3, 100, 96, 104},  {3, 239, 235, 239},
        {1, 0, 0, 12}, {1, 120, 108, 132}, {1, 239, 227, 239},
        {24, 0, 0, 1}, {24, 50, 49, 51},   {24, 239, 238, 239},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "1/" << int(c.n) << " octave, point " << c.j);
        const float inside = 1.0f / static_cast<float>(c.hi - c.lo + 1);
        std::vector<std::size_t> probes{c.lo, c.hi, c.hi + 1};
        if (c.lo > 0) probes.push_back(c.lo - 1);
        for (std::size_t q : probes) {
            if (q >= tf::kGridLen) continue;
            auto pts = flat_grid();
            pts[q].mag_db = 1.0f;
            const auto out = smooth_points(pts, c.n);
            ASSERT_EQ(out.size(), pts.size());
            const bool held = q >= c.lo && q <= c.hi;
            EXPECT_NEAR(out[c.j].mag_db, held ? inside : 0.0f, 1e-6f) << "probe at " << q;
        }
    }
}

TEST(SmoothPoints, OnlyMagnitudesChange) {
    auto pts = flat_grid();
    for (std::size_t i = 0; i < pts.size(); ++i) {
        pts[i].mag_db = static_cast<float>(i % 7) * 3.0f;
        pts[i].phase_deg = static_cast<float>(i) - 120.0f;
        pts[i].coherence = static_cast<float>(i % 5) / 4.0f;
    }
    const auto out = smooth_points(pts, 3);
    bool any_changed = false;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        EXPECT_EQ(out[i].freq, pts[i].freq);
        EXPECT_EQ(out[i].phase_deg, pts[i].phase_deg);
        EXPECT_EQ(out[i].coherence, pts[i].coherence);
        any_changed |= out[i].mag_db != pts[i].mag_db;
    }
    EXPECT_TRUE(any_changed);
}

TEST(SmoothPoints, WeightsByCoherence) {
    // Points 0 … 20 have no weight; at 1/3 octave points 0 … 16 see only them and keep their own
    // level, point 17 sees point 21 alone and takes its level, point 18 sees 21 and 22.
    auto pts = flat_grid();
    for (std::size_t i = 0; i < pts.size(); ++i)
        pts[i].mag_db = static_cast<float>(i);
    for (std::size_t i = 0; i <= 20; ++i)
        pts[i].coherence = 0.0f;
    pts[22].coherence = 0.25f;
    const auto out = smooth_points(pts, 3);
    for (std::size_t i = 0; i <= 16; ++i)
        EXPECT_EQ(out[i].mag_db, static_cast<float>(i));
    EXPECT_EQ(out[17].mag_db, 21.0f);
    EXPECT_FLOAT_EQ(out[18].mag_db, (21.0f + 0.25f * 22.0f) / 1.25f);
}

TEST(SmoothPoints, ShortListsAndNoSmoothingAreCopies) {
    const std::vector<Point> two{{100, 1, 5, 1}, {200, 9, 6, 1}};
    EXPECT_EQ(smooth_points(two, 1), two);
    EXPECT_EQ(smooth_points(std::span(two).first(1), 1),
              std::vector<Point>(two.begin(), two.begin() + 1));
    EXPECT_TRUE(smooth_points({}, 3).empty());
    auto grid = flat_grid();
    grid[5].mag_db = 30.0f;
    EXPECT_EQ(smooth_points(grid, 0), grid);
}

TEST(SmoothPoints, EqualEndFrequenciesSmoothOverTheWholeList) {
    // log2(1) = 0 makes the half window infinite; it saturates to the list's length.
    const std::vector<Point> pts{
        {1000, 0, 0, 1}, {1000, 10, 0, 1}, {1000, 20, 0, 0.5f}, {1000, 40, 0, 0.5f}};
    const float mean = (0.0f + 10.0f + 10.0f + 20.0f) / 3.0f;
    for (const Point& p : smooth_points(pts, 3))
        EXPECT_FLOAT_EQ(p.mag_db, mean);
}

TEST(SmoothPoints, PointsWithoutWeightTakeNothingAway) {
    // Three points so close that the window holds all of them. A point that is not drawn (coherence
    // −1) or has no finite level must neither cancel weight nor turn the mean into NaN or ±∞; the
    // two good points, levels 0 and 10, give 5 everywhere.
    struct Case {
        const char* what;
        Point odd;
    };
    const Case cases[] = {
        {"not drawn", {1001, 100, 0, -1}},       {"minus infinity", {1001, -kInf, 0, 1}},
        {"plus infinity", {1001, kInf, 0, 1}},   {"NaN level", {1001, kNaN, 0, 1}},
        {"NaN coherence", {1001, 100, 0, kNaN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Point> pts{{1000, 0, 0, 1}, c.odd, {1002, 10, 0, 1}};
        for (const Point& p : smooth_points(pts, 1))
            EXPECT_FLOAT_EQ(p.mag_db, 5.0f);
    }
}

// Points at 20 Hz (x 0), 1 kHz (x 566) and 20 kHz (x 1000).
std::vector<Point> three_bands(float a, float b, float c) {
    return {{20, a, 0, 0}, {1000, b, 0, 0}, {20000, c, 0, 0}};
}

TEST(RtaPath, MapsLevelsOntoThePanel) {
    struct Case {
        std::vector<Point> pts;
        const char* path;
        const char* rows;
    };
    const Case cases[] = {
        {three_bands(0, -50, -100), "M0 0L566 500L1000 1000", "0.0,0;-50.0,500;-100.0,1000"},
        {three_bands(3, -130, -0.04f), "M0 0L566 1000L1000 0", "3.0,0;-130.0,1000;-0.0,0"},
        // A level that is not a number breaks the path; its row still stands.
        {three_bands(0, kNaN, -100), "M0 0h2M1000 1000h2", "0.0,0;NaN,NaN;-100.0,1000"},
        // Coherence −1 marks a point that is not drawn; its row stays in place.
        {{{20, 0, 0, 0}, {1000, -50, 0, -1}, {20000, -100, 0, 0}},
         "M0 0h2M1000 1000h2",
         "0.0,0;-50.0,500;-100.0,1000"},
    };
    for (const Case& c : cases) {
        const auto u = rta_path(SpectrumView{c.pts, 0.0f, 100.0f}, std::nullopt);
        EXPECT_EQ(u[0], (PlotUpdate{"tf-rta", "d", c.path}));
        EXPECT_EQ(u[1], (PlotUpdate{"tf-rta-peak", "d", ""}));
        EXPECT_EQ(u[2], (PlotUpdate{"tf-plot", "data-rta", c.rows}));
    }
}

TEST(RtaPath, TopAndSpanSetTheRange) {
    // The level view's range: top −10 dB, 60 dB down to −70.
    const auto pts = three_bands(-10, -40, -70);
    const auto u = rta_path(SpectrumView{pts, -10.0f, 60.0f}, std::nullopt);
    EXPECT_EQ(u[0].value, "M0 0L566 500L1000 1000");
    EXPECT_EQ(u[2].value, "-10.0,0;-40.0,500;-70.0,1000");
}

TEST(RtaPath, PeakHold) {
    const auto pts = three_bands(-20, -20, -20);
    const auto peak = three_bands(-10, -30, -90);
    const auto u = rta_path(SpectrumView{pts, 0.0f, 100.0f}, peak);
    EXPECT_EQ(u[0].value, "M0 200L566 200L1000 200");
    EXPECT_EQ(u[1].value, "M0 100L566 300L1000 900");
}

TEST(RtaPath, AbsentPointsDrawNothingEmptyOnesStillDrawThePeak) {
    const auto peak = three_bands(-10, -30, -90);
    const auto absent = rta_path(SpectrumView{std::nullopt, 0.0f, 100.0f}, peak);
    for (const PlotUpdate& u : absent)
        EXPECT_EQ(u.value, "") << u.id;
    const auto empty = rta_path(SpectrumView{std::span<const Point>{}, 0.0f, 100.0f}, peak);
    EXPECT_EQ(empty[0].value, "");
    EXPECT_EQ(empty[1].value, "M0 100L566 300L1000 900");
    EXPECT_EQ(empty[2].value, "");
}

}  // namespace
}  // namespace kv::ui::plot
