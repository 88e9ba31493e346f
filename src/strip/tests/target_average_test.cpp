// The target curve and the confidence-weighted average of a source's positions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "strip/average.hpp"
#include "strip/target.hpp"
#include "tf/grid.hpp"

namespace kv::strip {
namespace {

TEST(TargetCurve, HouseCurveValues) {
    struct Case {
        float bass;
        float f;
        float expect;
    };
    const Case cases[] = {
        {6.0f, 63.0f, 6.0f},       {6.0f, 80.0f, 6.0f},      {6.0f, 125.0f, 4.3f},
        {6.0f, 400.0f, 0.0f},      {6.0f, 1000.0f, 0.0f},    {6.0f, 1600.0f, 0.0f},
        {6.0f, 4000.0f, -1.6f},    {6.0f, 20000.0f, -17.0f}, {6.0f, 30000.0f, -17.0f},
        {6.0f, 20.0f, 0.0f},       {6.0f, 5.0f, 0.0f},       {6.0f, 17888.544f, -15.2f},
        {0.0f, 63.0f, 0.0f},       {0.0f, 1000.0f, 0.0f},    {0.0f, 4000.0f, -1.6f},
        {12.0f, 63.0f, 12.0f},     {12.0f, 10000.0f, -5.5f}, {-6.0f, 80.0f, -6.0f},
        {6.0f, 35.496479f, 3.75f},  // halfway in log frequency between 31.5 and 40 Hz
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(target_db(c.bass, true, c.f), c.expect, 1e-4) << c.bass << " dB at " << c.f;
    }
}

TEST(TargetCurve, OffIsFlatWhateverTheBass) {
    for (float bass : {0.0f, 6.0f, 12.0f, -3.0f}) {
        for (float f : {10.0f, 63.0f, 1000.0f, 16000.0f, 40000.0f})
            EXPECT_EQ(target_db(bass, false, f), 0.0f);
    }
}

TEST(TargetCurve, NanFrequencyReadsNothingPastTheTable) {
    const float v = target_db(6.0f, true, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(v, 0.0f);
}

// A trace with display points only: level l(i) and coherence c(i), gate 0.5.
project::Trace points_trace(const std::function<float(std::size_t)>& level,
                            const std::function<float(std::size_t)>& coh, float gate = 0.5f) {
    project::Trace t;
    t.gate = gate;
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        t.points.push_back({tf::log_grid()[i], level(i), 0.0f, coh(i)});
    }
    return t;
}

auto constant(float v) {
    return [v](std::size_t) { return v; };
}

TEST(TraceLevelOffsets, Cases) {
    EXPECT_TRUE(trace_level_offsets({}).empty());
    {
        const std::vector<project::Trace> one{points_trace(constant(7.0f), constant(0.9f))};
        EXPECT_EQ(trace_level_offsets(one), std::vector<float>{0.0f});
    }
    {
        const std::vector<project::Trace> two{points_trace(constant(1.0f), constant(0.9f)),
                                              points_trace(constant(5.0f), constant(0.6f))};
        const auto off = trace_level_offsets(two);
        ASSERT_EQ(off.size(), 2u);
        EXPECT_NEAR(off[0], -2.0f, 1e-5f);
        EXPECT_NEAR(off[1], 2.0f, 1e-5f);
    }
    {
        // The level counts only where every trace is confident, inside 40 Hz … 16 kHz, weighted
        // by the smaller coherence.
        auto level = [](std::size_t i) { return i < 120 ? 0.0f : 10.0f; };
        auto coh = [](std::size_t i) { return i < 120 ? 1.0f : 0.5f; };
        const std::vector<project::Trace> t{points_trace(level, coh),
                                            points_trace(constant(0.0f), constant(1.0f))};
        const auto off = trace_level_offsets(t);
        const auto& g = tf::log_grid();
        double num = 0.0, den = 0.0;
        for (std::size_t i = 0; i < tf::kGridLen; ++i) {
            if (g[i] < 40.0f || g[i] > 16000.0f) continue;
            num += coh(i) * level(i);
            den += coh(i);
        }
        const double m0 = num / den;
        EXPECT_NEAR(off[0], m0 / 2.0, 1e-4);
        EXPECT_NEAR(off[1], -m0 / 2.0, 1e-4);
    }
    {
        // A trace confident nowhere in 40 Hz … 16 kHz leaves no confident point: offsets 0.
        const auto& g = tf::log_grid();
        auto edges = [&](std::size_t i) { return g[i] < 40.0f || g[i] > 16000.0f ? 1.0f : 0.1f; };
        const std::vector<project::Trace> t{points_trace(constant(3.0f), edges),
                                            points_trace(constant(9.0f), constant(1.0f))};
        EXPECT_EQ(trace_level_offsets(t), (std::vector<float>{0.0f, 0.0f}));
    }
}

TEST(WeightedAverage, EmptyListGivesZeros) {
    const PositionAverage a = weighted_average({});
    EXPECT_EQ(a.freq.size(), tf::kGridLen);
    EXPECT_EQ(a.freq[17], tf::log_grid()[17]);
    EXPECT_EQ(a.level_db, std::vector<float>(tf::kGridLen, 0.0f));
    EXPECT_EQ(a.confidence, std::vector<float>(tf::kGridLen, 0.0f));
    EXPECT_EQ(a.spread_db, std::vector<float>(tf::kGridLen, 0.0f));
}

TEST(WeightedAverage, OneTraceIsItsOwnSmoothedLevel) {
    auto level = [](std::size_t i) { return static_cast<float>(i % 3); };
    auto coh = [](std::size_t i) { return i == 100 ? 0.2f : 0.8f; };  // point 100 under the gate
    const std::vector<project::Trace> t{points_trace(level, coh)};
    const PositionAverage a = weighted_average(t);
    // Point 50: five neighbours of levels 0,1,2 in turn, equal weights.
    double expect = 0.0;
    for (std::size_t j = 48; j <= 52; ++j)
        expect += level(j);
    EXPECT_NEAR(a.level_db[50], expect / 5.0, 1e-5);
    EXPECT_NEAR(a.confidence[50], 0.8f, 1e-6f);
    // Point 100 does not count but takes its level from its neighbours; its confidence counts
    // the empty point.
    double n = 0.0;
    for (std::size_t j = 98; j <= 102; ++j)
        n += j == 100 ? 0.0 : level(j);
    EXPECT_NEAR(a.level_db[100], n / 4.0, 1e-5);
    EXPECT_NEAR(a.confidence[100], 0.8f * 4.0f / 5.0f, 1e-6f);
    // Ends average over three and four points.
    EXPECT_NEAR(a.level_db[0], (0.0 + 1.0 + 2.0) / 3.0, 1e-5);
    EXPECT_NEAR(a.level_db[239], (level(237) + level(238) + level(239)) / 3.0, 1e-5);
    EXPECT_NEAR(a.level_db[1], (0.0 + 1.0 + 2.0 + 0.0) / 4.0, 1e-5);
    EXPECT_EQ(a.spread_db[50], 0.0f);
}

TEST(WeightedAverage, TwoTracesAConstantApart) {
    const std::vector<project::Trace> t{points_trace(constant(-3.0f), constant(0.9f)),
                                        points_trace(constant(1.0f), constant(0.9f))};
    const PositionAverage a = weighted_average(t);
    for (std::size_t i = 0; i < tf::kGridLen; i += 13) {
        // The offsets come from f32 sums over some 200 points.
        EXPECT_NEAR(a.level_db[i], -1.0f, 1e-4f);
        EXPECT_NEAR(a.spread_db[i], 0.0f, 1e-4f);
        EXPECT_NEAR(a.confidence[i], 0.9f, 1e-6f);
    }
}

TEST(WeightedAverage, ThreeTracesTakeTheMedianAndDisagreementFades) {
    // Point 10 (about 27 Hz) lies below 40 Hz, so it does not move the level offsets.
    const std::size_t k = 10;
    struct Case {
        const char* what;
        float third;
        float spread;
        float agreement;  // a at point k
        double level_k;
    };
    const Case cases[] = {
        {"0, 0, 5: median 0, not the mean", 5.0f, 5.0f, 1.0f, 0.0},
        {"0, 0, 20: the point adds nothing", 20.0f, 20.0f, 0.0f, 0.0},
        {"0, 0, 9: half weight", 9.0f, 9.0f, 0.5f, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto third = [&](std::size_t i) { return i == k ? c.third : 0.0f; };
        const std::vector<project::Trace> t{points_trace(constant(0.0f), constant(1.0f)),
                                            points_trace(constant(0.0f), constant(1.0f)),
                                            points_trace(third, constant(1.0f))};
        const PositionAverage a = weighted_average(t);
        EXPECT_FLOAT_EQ(a.spread_db[k], c.spread);
        EXPECT_NEAR(a.level_db[k], c.level_k, 1e-6);
        // Five points of weight 3 each, of which point k counts with its agreement.
        EXPECT_NEAR(a.confidence[k], (4.0 + c.agreement) * 3.0 / 5.0 / 3.0, 1e-6);
    }
    // With two traces the same disagreement averages instead.
    auto third = [&](std::size_t i) { return i == k ? 5.0f : 0.0f; };
    const std::vector<project::Trace> two{points_trace(constant(0.0f), constant(1.0f)),
                                          points_trace(third, constant(1.0f))};
    EXPECT_NEAR(weighted_average(two).level_db[k], 2.5 / 5.0, 1e-6);
}

TEST(WeightedAverage, MedianFollowsTheWeights) {
    const std::size_t k = 5;
    auto level = [&](float v) { return [=](std::size_t i) { return i == k ? v : 0.0f; }; };
    auto coh = [&](float v) { return [=](std::size_t i) { return i == k ? v : 1.0f; }; };
    // Levels 1, 2, 3 with weights 0.6, 0.6, 1.0 at point k: half of 2.2 is reached at level 2.
    const std::vector<project::Trace> t{points_trace(level(3.0f), coh(1.0f)),
                                        points_trace(level(1.0f), coh(0.6f)),
                                        points_trace(level(2.0f), coh(0.6f))};
    const PositionAverage a = weighted_average(t);
    // The smoothing window around k holds k itself (value 2·2.2) and four points at 0 with
    // weight 3.
    EXPECT_NEAR(a.level_db[k], 2.0 * 2.2 / (2.2 + 4 * 3.0), 1e-5);
}

}  // namespace
}  // namespace kv::strip
