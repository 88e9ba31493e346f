// The comb analysis: which arrivals are taken out, in which order, where a ripple is fitted, and
// the cap on the removal. The fit against an analytic comb is in plot_numpy_test.cpp.
#include "ui/plot/comb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ui/plot/testing/grids.hpp"

namespace kv::ui::plot {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using test::comb_grid;

bool all_zero(const std::vector<CombFit>& fits) {
    for (const CombFit& f : fits)
        if (f != CombFit{}) return false;
    return true;
}

std::size_t fitted(const std::vector<CombFit>& fits) {
    std::size_t n = 0;
    for (const CombFit& f : fits)
        n += f != CombFit{};
    return n;
}

TEST(CleanCurve, NoArrivalsNoPoints) {
    const auto pts = comb_grid(2.0, 0.3);
    const auto none = clean_curve(pts, 0.5f, {});
    EXPECT_TRUE(none.combs.empty());
    EXPECT_EQ(none.points, pts);
    EXPECT_EQ(comb_deviation(pts, 0.5f, {}), std::vector<float>(pts.size(), 0.0f));

    const std::vector<Arrival> arrivals{{0, 0}, {2, -10}};
    const auto empty = clean_curve({}, 0.5f, arrivals);
    ASSERT_EQ(empty.combs.size(), 2u);
    EXPECT_TRUE(empty.combs[0].empty());
    EXPECT_TRUE(empty.combs[1].empty());
    EXPECT_TRUE(empty.points.empty());
    EXPECT_TRUE(comb_deviation({}, 0.5f, arrivals).empty());
}

TEST(CleanCurve, OnlyArrivalsLaterThanTheLoudestAreTakenOut) {
    const auto pts = comb_grid(2.0, 0.3);
    struct Case {
        const char* what;
        std::vector<Arrival> arrivals;
        std::vector<bool> processed;
    };
    const Case cases[] = {
        {"a single arrival", {{3, -2}}, {false}},
        {"earlier and simultaneous ones", {{1, -12}, {3, -2}, {3, -6}}, {false, false, false}},
        {"a later one", {{1, 0}, {3, -10}}, {false, true}},
        // Equal levels: the later in the list is the reference.
        {"equal levels, reference second", {{3, -3}, {1, -3}}, {true, false}},
        {"equal levels, reference second and later", {{1, -3}, {3, -3}}, {false, false}},
        // A +NaN level counts loudest.
        {"NaN level", {{3, -1}, {1, kNaN}}, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto clean = clean_curve(pts, 0.5f, c.arrivals);
        ASSERT_EQ(clean.combs.size(), c.arrivals.size());
        bool any = false;
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            ASSERT_EQ(clean.combs[i].size(), pts.size());
            EXPECT_EQ(!all_zero(clean.combs[i]), c.processed[i]) << "arrival " << i;
            any |= c.processed[i];
        }
        if (!any) {
            EXPECT_EQ(clean.points, pts);
        }
    }
}

TEST(CleanCurve, NothingBelowAQuarterOfTheCombPeriod) {
    // 1 ms: a period of 1000 Hz, so nothing is fitted below 250 Hz.
    const auto pts = comb_grid(1.0, 0.3);
    const auto clean = clean_curve(pts, 0.5f, std::vector<Arrival>{{0, 0}, {1, -10}});
    const auto& fits = clean.combs[1];
    std::size_t above = 0;
    for (std::size_t k = 0; k < pts.size(); ++k) {
        if (pts[k].freq < 250.0f) {
            EXPECT_EQ(fits[k], CombFit{}) << pts[k].freq << " Hz";
            EXPECT_EQ(clean.points[k].mag_db, pts[k].mag_db);
        } else {
            above += fits[k].amp_db > 0.0f;
        }
    }
    EXPECT_GT(above, 50u);
}

TEST(CleanCurve, EightNeighboursWithinOneCombPeriod) {
    // 10 ms: a period of 100 Hz. Points 25 Hz apart: within ±100 Hz of point j lie the points
    // j − 4 … j + 4 that exist. Of 8 points only the middle two see all 8; of 7, none sees 8.
    auto points = [](std::size_t n) {
        std::vector<Point> pts;
        for (std::size_t j = 0; j < n; ++j) {
            const float f = 1000.0f + 25.0f * static_cast<float>(j);
            pts.push_back({f, 3.0f * std::cos(6.2831855f * f * 0.01f - 0.5f), 0.0f, 1.0f});
        }
        return pts;
    };
    const std::vector<Arrival> arrivals{{0, 0}, {10, -6}};
    const auto eight = clean_curve(points(8), 0.5f, arrivals).combs[1];
    for (std::size_t j = 0; j < 8; ++j)
        EXPECT_EQ(eight[j] != CombFit{}, j == 3 || j == 4) << "point " << j;
    EXPECT_TRUE(all_zero(clean_curve(points(7), 0.5f, arrivals).combs[1]));
}

TEST(CleanCurve, NeighboursByCoherence) {
    // A threshold of 0 admits every point whose coherence is not negative; a NaN coherence is
    // never a neighbour, so no point has the 8 it needs.
    struct Case {
        float coherence;
        float threshold;
        bool fitted;
    };
    const Case cases[] = {
        {1.0f, 0.5f, true},   {0.5f, 0.5f, true},  {0.4f, 0.5f, false},  {0.0f, 0.0f, true},
        {-1.0f, 0.0f, false}, {kNaN, 0.0f, false}, {kNaN, -1.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "coherence " << c.coherence << ", threshold " << c.threshold);
        const auto pts = comb_grid(2.0, 0.3, c.coherence);
        const auto clean = clean_curve(pts, c.threshold, std::vector<Arrival>{{0, 0}, {2, -10}});
        EXPECT_EQ(fitted(clean.combs[1]) > 0, c.fitted);
    }
}

TEST(CleanCurve, LoudestLaterArrivalGoesFirstWhateverTheListOrder) {
    // Two reflections; each fit reads what the one before left, so the order counts. It is the
    // order of the levels, not of the list.
    auto pts = comb_grid(2.0, 0.4);
    const auto second = comb_grid(3.3, 0.2);
    for (std::size_t i = 0; i < pts.size(); ++i)
        pts[i].mag_db += second[i].mag_db;
    const std::vector<Arrival> one{{0, 0}, {2, -8}, {3.3f, -14}};
    const std::vector<Arrival> other{{3.3f, -14}, {2, -8}, {0, 0}};
    const auto a = clean_curve(pts, 0.5f, one);
    const auto b = clean_curve(pts, 0.5f, other);
    EXPECT_EQ(a.points, b.points);
    EXPECT_EQ(a.combs[1], b.combs[1]);
    EXPECT_EQ(a.combs[2], b.combs[0]);
    EXPECT_TRUE(all_zero(b.combs[2]));
    // The same as taking out the louder one, then the quieter one from what is left.
    const auto first = clean_curve(pts, 0.5f, std::vector<Arrival>{{0, 0}, {2, -8}});
    const auto then = clean_curve(first.points, 0.5f, std::vector<Arrival>{{0, 0}, {3.3f, -14}});
    EXPECT_EQ(a.combs[1], first.combs[1]);
    EXPECT_EQ(a.combs[2], then.combs[1]);
    EXPECT_EQ(a.points, then.points);
    // Levels the other way round take them out in the other order, with other results.
    const auto c = clean_curve(pts, 0.5f, std::vector<Arrival>{{0, 0}, {2, -14}, {3.3f, -8}});
    EXPECT_NE(c.points, a.points);
}

TEST(CleanCurve, ListsThatDoNotRiseGiveTheSameFits) {
    // A point without a frequency at the end is never anyone's neighbour and gets no fit; the
    // others come out exactly as without it.
    const auto pts = comb_grid(2.5, 0.3);
    auto odd = pts;
    odd.push_back({kNaN, 0.0f, 0.0f, 1.0f});
    const std::vector<Arrival> arrivals{{0, 0}, {2.5f, -10}};
    const auto a = clean_curve(pts, 0.5f, arrivals);
    const auto b = clean_curve(odd, 0.5f, arrivals);
    ASSERT_EQ(b.points.size(), odd.size());
    EXPECT_EQ(b.combs[1].back(), CombFit{});
    EXPECT_EQ(std::vector<Point>(b.points.begin(), b.points.end() - 1), a.points);
    EXPECT_EQ(std::vector<CombFit>(b.combs[1].begin(), b.combs[1].end() - 1), a.combs[1]);
    EXPECT_GT(fitted(a.combs[1]), 50u);
}

TEST(RemoveComb, ReflectionFactorCappedAt0p95) {
    // A point on a comb peak (ψ = 0) and one in a notch (ψ = π) of a 1 ms arrival.
    const float tau = 0.001f;
    const Point peak{1000.0f, 0.0f, 0.0f, 1.0f};
    const Point notch{1500.0f, 0.0f, 0.0f, 1.0f};
    struct Case {
        float amp_db;
        float at_peak;
        float at_notch;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f},
        {4.343f, -3.5218f, 6.0206f},    // ρ = 0.5
        {8.2517f, -5.8007f, 26.0206f},  // ρ = 0.95
        {30.0f, -5.8007f, 26.0206f},    // capped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amp_db);
        EXPECT_NEAR(remove_comb(peak, tau, {c.amp_db, 0.0f}), c.at_peak, 2e-3f);
        EXPECT_NEAR(remove_comb(notch, tau, {c.amp_db, 0.0f}), c.at_notch, 2e-3f);
    }
}

TEST(CleanCurve, DeepCombsAreCorrectedWithinTheCap) {
    // ρ = 0.99: notches near −40 dB. The fitted ripple is far above 8.25 dB, so the correction
    // stays within the cap's −5.80 … +26.02 dB and reaches towards both ends.
    const auto pts = comb_grid(2.0, 0.99);
    const auto dev = comb_deviation(pts, 0.5f, std::vector<Arrival>{{0, 0}, {2, -0.1f}});
    ASSERT_EQ(dev.size(), pts.size());
    float lo = 0.0f;
    float hi = 0.0f;
    for (float d : dev) {
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    EXPECT_GE(lo, -5.8007f - 1e-3f);
    EXPECT_LE(hi, 26.0206f + 1e-3f);
    EXPECT_LT(lo, -5.0f);
    EXPECT_GT(hi, 15.0f);
}

}  // namespace
}  // namespace kv::ui::plot
