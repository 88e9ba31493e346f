// Traces through their strips, the sum of several at their arrival times, and the predicted
// response at a position.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "strip/design.hpp"
#include "strip/predict.hpp"
#include "strip/tests/fixtures.hpp"
#include "tf/grid.hpp"

namespace kv::strip {
namespace {

using test::Cx;
using test::speaker;
using test::trace_of;

Cx at(const project::Trace& t, std::size_t i) {
    return {t.h[i].first, t.h[i].second};
}

double wrapped_deg(double deg) {
    return std::remainder(deg, 360.0);
}

TEST(ThroughStrip, NeutralStripKeepsTheResponseExactly) {
    const project::Trace t =
        trace_of("A", "Row 1", speaker, [](double f) { return f < 100 ? 0.2f : 0.9f; });
    const project::Trace out = through_strip(t, project::Source::named("A"), false);
    EXPECT_EQ(out.h, t.h);
    EXPECT_EQ(out.confidence, t.confidence);
    EXPECT_EQ(out.source, "A");
    EXPECT_EQ(out.position, "Row 1");
    EXPECT_EQ(out.name, t.name);
}

TEST(ThroughStrip, GainPolarityDelayAndFilters) {
    const project::Trace t = trace_of("A", "Row 1", speaker);
    const auto& grid = tf::log_grid();

    project::Source inverted = project::Source::named("A");
    inverted.invert = true;
    const project::Trace neg = through_strip(t, inverted, true);
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        ASSERT_EQ(neg.h[i].first, -t.h[i].first);
        ASSERT_EQ(neg.h[i].second, -t.h[i].second);
    }

    // 1 ms turns 250 Hz by −90° and every grid frequency by −360°·f·1 ms.
    const project::Trace flat = trace_of("A", "Row 1", [](double) { return Cx(1.0, 0.0); });
    project::Source delayed = project::Source::named("A");
    delayed.delay_ms = 1.0f;
    delayed.gain_db = -6.0f;
    const project::Trace d = through_strip(flat, delayed, false);
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const Cx v = at(d, i);
        ASSERT_NEAR(wrapped_deg(std::arg(v) * 180.0 / M_PI - (-360.0 * grid[i] * 0.001)), 0.0, 0.05)
            << i;
        ASSERT_NEAR(20.0 * std::log10(std::abs(v)), -6.0, 1e-4);
    }
    // The grid points on either side of 250 Hz straddle −90°.
    std::size_t below = 0;
    while (grid[below + 1] < 250.0f)
        ++below;
    EXPECT_GT(std::arg(at(d, below)) * 180.0 / M_PI, -90.0);
    EXPECT_LT(std::arg(at(d, below + 1)) * 180.0 / M_PI, -90.0);

    // Filters enter only with the flag.
    project::Source crossed = project::Source::named("A");
    crossed.hp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, 500.0f};
    const project::Trace without = through_strip(t, crossed, false);
    const project::Trace with = through_strip(t, crossed, true);
    EXPECT_EQ(without.h, t.h);
    for (std::size_t i : {10u, 120u, 200u}) {
        const std::complex<float> hp = filter_response(crossed.hp, grid[i], false);
        const Cx expect = at(t, i) * Cx(hp.real(), hp.imag());
        EXPECT_NEAR(std::abs(at(with, i) - expect), 0.0, 1e-6 * std::abs(expect) + 1e-9);
    }
}

TEST(SumTraces, EmptyGivesNothing) {
    EXPECT_FALSE(sum_traces({}, true).has_value());
}

TEST(SumTraces, OnePairPassesItsConfidentPoints) {
    const project::Trace t = trace_of(
        "A", "Row 1", speaker, [](double f) { return f < 200 ? 0.3f : 0.8f; }, 48000, 96, 0.5f);
    const project::Source s = project::Source::named("A");
    const std::vector<StripPair> pairs{{s, t}};
    const auto sum = sum_traces(pairs, true);
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->name, "Predicted");
    EXPECT_EQ(sum->position, "Row 1");
    EXPECT_EQ(sum->fs, 48000u);
    EXPECT_EQ(sum->delay_samples, 96u);
    EXPECT_EQ(sum->gate, 0.5f);
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        if (tf::log_grid()[i] < 200.0f) {
            ASSERT_EQ(at(*sum, i), Cx(0.0, 0.0));
            ASSERT_EQ(sum->confidence[i], 0.0f);
        } else {
            ASSERT_EQ(at(*sum, i), at(t, i));
            ASSERT_FLOAT_EQ(sum->confidence[i], 0.8f);
        }
    }
}

TEST(SumTraces, LaterMeasuredArrivalIsDelayedRelativeToTheFirst) {
    const project::Trace early = trace_of(
        "A", "Row 1", speaker, [](double) { return 1.0f; }, 48000, 48);
    const project::Trace late = trace_of(
        "B", "Row 1", speaker, [](double) { return 1.0f; }, 48000, 96);
    const project::Source a = project::Source::named("A");
    project::Source b = project::Source::named("B");
    b.delay_ms = 0.5f;  // added on top of the measured 1 ms
    const std::vector<StripPair> pairs{{a, early}, {b, late}};
    const auto sum = sum_traces(pairs, false);
    ASSERT_TRUE(sum);
    const auto& grid = tf::log_grid();
    for (std::size_t i = 0; i < tf::kGridLen; i += 7) {
        const Cx expect = at(early, i) + at(late, i) * test::delay_factor(grid[i], 1.5);
        ASSERT_NEAR(std::abs(at(*sum, i) - expect), 0.0, 1e-4 * std::abs(at(early, i)) + 1e-7) << i;
    }
}

TEST(SumTraces, ConfidenceIsWeightedByWhatTheFiltersPass) {
    const auto& grid = tf::log_grid();
    const std::size_t k = 140;
    const project::Trace a = trace_of("A", "Row 1", speaker, [](double) { return 1.0f; });
    const project::Trace b = trace_of(
        "B", "Row 1", speaker, [](double) { return 0.4f; }, 48000, 0, 0.3f);
    const project::Source sa = project::Source::named("A");
    project::Source sb = project::Source::named("B");
    sb.hp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24,
                            grid[k]};  // |HP| = 0.5 at the corner
    const std::vector<StripPair> pairs{{sa, a}, {sb, b}};
    const auto sum = sum_traces(pairs, false);
    ASSERT_TRUE(sum);
    EXPECT_NEAR(sum->confidence[k], (1.0 * 1.0 + 0.4 * 0.5) / 1.5, 1e-4);
    EXPECT_EQ(sum->gate, 0.3f);
    // Gain counts in the weight too, the equaliser part does not.
    project::Source loud = project::Source::named("B");
    loud.gain_db = 20.0f * std::log10(3.0f);
    loud.bands = {project::Band{grid[k], 12.0f, 1.0f, true, project::BandKind::Peak}};
    const std::vector<StripPair> pairs2{{sa, a}, {loud, b}};
    const auto eq_sum = sum_traces(pairs2, true);
    ASSERT_TRUE(eq_sum);
    EXPECT_NEAR(eq_sum->confidence[k], (1.0 + 0.4 * 3.0) / 4.0, 1e-4);
    const Cx expect = at(a, k) + at(b, k) * 3.0 * std::pow(10.0, 12.0 / 20.0);
    EXPECT_NEAR(std::abs(at(*eq_sum, k) - expect), 0.0, 1e-4 * std::abs(expect));
}

TEST(SumTraces, EqualiserUsesTheZoneOfEachTracesPosition) {
    const project::Trace a = trace_of("A", "Balcony", [](double) { return Cx(1.0, 0.0); });
    project::Source s = project::Source::named("A");
    project::Zone z;
    z.position = "Balcony";
    z.bands = {project::Band{1000.0f, 6.0f, 0.5f, true, project::BandKind::Peak}};
    s.zones = {z};
    const std::vector<StripPair> pairs{{s, a}};
    const auto with = sum_traces(pairs, true);
    const auto without = sum_traces(pairs, false);
    const std::size_t i = 160;
    const std::complex<float> e = response(s, "Balcony", tf::log_grid()[i]);
    EXPECT_NEAR(std::abs(at(*with, i) - Cx(e.real(), e.imag())), 0.0, 1e-5);
    EXPECT_EQ(at(*without, i), Cx(1.0, 0.0));
}

TEST(PredictedTrace, SumsTheListedSourcesAtTheReferencePosition) {
    std::vector<project::Trace> traces;
    traces.push_back(trace_of("A", "Row 1", speaker));
    project::Trace b_other = trace_of("B", "Row 2", [](double) { return Cx(5.0, 0.0); });
    traces.push_back(b_other);
    project::Trace b_unused = trace_of("B", "Row 1", [](double) { return Cx(7.0, 0.0); });
    b_unused.used = false;
    traces.push_back(b_unused);
    traces.push_back(trace_of("B", "Row 1", [](double) { return Cx(0.5, 0.0); }));
    traces.push_back(trace_of("B", "Row 1", [](double) { return Cx(9.0, 0.0); }));

    const std::vector<std::string> names{"A", "B", "C"};
    const auto p = strip::predicted_trace(traces, {}, {}, names, 0, false, true);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "Predicted");
    for (std::size_t i = 0; i < tf::kGridLen; i += 11) {
        const Cx expect = at(traces[0], i) + Cx(0.5, 0.0);
        ASSERT_NEAR(std::abs(at(*p, i) - expect), 0.0, 1e-5) << i;
    }
    EXPECT_FALSE(
        strip::predicted_trace(traces, {}, {}, names, traces.size(), false, true).has_value());
}

TEST(PredictedTrace, MarksWhereAnUnmeasuredSourceWouldPlay) {
    const std::vector<project::Trace> traces{trace_of("Top", "Row 1", speaker)};
    project::Source sub = project::Source::named("Sub");
    sub.lp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, 100.0f};
    const std::vector<project::Source> strips{sub};
    const std::vector<std::string> names{"Sub"};
    const auto plain = strip::predicted_trace(traces, strips, {}, names, 0, false, false);
    const auto marked = strip::predicted_trace(traces, strips, {}, names, 0, true, false);
    ASSERT_TRUE(plain && marked);
    EXPECT_EQ(plain->h, traces[0].h);
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const float f = tf::log_grid()[i];
        const bool plays = std::abs(strip::filter_response(sub.lp, f, true)) > 0.1f;
        ASSERT_EQ(marked->confidence[i], plays ? 0.0f : plain->confidence[i]) << f;
        ASSERT_EQ(marked->h[i], plain->h[i]);
    }
    // The sub passes more than −20 dB up to a little over twice its corner.
    EXPECT_EQ(marked->confidence[0], 0.0f);
    EXPECT_EQ(marked->confidence[239], plain->confidence[239]);
}

TEST(PredictedTrace, ReflectionCorrectionsScaledByTrust) {
    const std::vector<project::Trace> traces{
        trace_of("A", "Row 1", [](double) { return Cx(1.0, 0.0); })};
    const std::vector<std::vector<float>> corrections{std::vector<float>(120, 6.0f)};
    const std::vector<std::string> none;
    struct Case {
        const char* what;
        float trust;
        bool shown;
        double expect_db;  // at points that have a correction
    };
    const Case cases[] = {
        {"half trust", 0.5f, true, 3.0},
        {"full trust", 1.0f, true, 6.0},
        {"not shown", 1.0f, false, 0.0},
        {"no trust", 0.0f, true, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        project::Source s = project::Source::named("A");
        s.reflect_trust = c.trust;
        s.reflect_shown = c.shown;
        const std::vector<project::Source> strips{s};
        const auto p = strip::predicted_trace(traces, strips, corrections, none, 0, false, false);
        ASSERT_TRUE(p);
        EXPECT_NEAR(20.0 * std::log10(std::abs(at(*p, 50))), c.expect_db, 1e-4);
        EXPECT_NEAR(20.0 * std::log10(std::abs(at(*p, 200))), 0.0, 1e-5);  // beyond the list
    }
}

}  // namespace
}  // namespace kv::strip
