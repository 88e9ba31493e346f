// The alignment search: comparable points, the delay and polarity that sum two sources best,
// the per-position loss, and the crossover corner score.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "strip/align.hpp"
#include "strip/design.hpp"
#include "strip/predict.hpp"
#include "strip/tests/fixtures.hpp"
#include "tf/grid.hpp"

namespace kv::strip {
namespace {

using test::Cx;
using test::delay_factor;
using test::speaker;
using test::trace_of;

const double kMinus2Db = std::pow(10.0, -2.0 / 20.0);

// B is A delayed by `ms`, 2 dB lower, optionally inverted.
PositionPair delayed_pair(double ms, bool inverted, std::uint64_t delay_b = 0,
                          std::string position = "Row 1") {
    const double sign = inverted ? -1.0 : 1.0;
    project::Trace a = trace_of("A", position, speaker);
    project::Trace b = trace_of(
        "B", position,
        [&](double f) { return sign * kMinus2Db * speaker(f) * delay_factor(f, ms); },
        [](double) { return 1.0f; }, 48000, delay_b);
    return {std::move(a), std::move(b)};
}

TEST(AlignSearch, FindsTheDelayAndPolarityOfB) {
    struct Case {
        const char* what;
        bool inverted;
        std::uint64_t delay_b;
        float expect_ms;
    };
    const Case cases[] = {
        {"delayed and quieter", false, 0, -2.5f},
        {"inverted too", true, 0, -2.5f},
        {"measured 1 ms later", false, 48, -3.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<PositionPair> pairs{delayed_pair(2.5, c.inverted, c.delay_b)};
        const auto r = align_search(pairs, 40.0f, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_NEAR(r->delay_ms, c.expect_ms, 1e-4);
        EXPECT_EQ(r->invert, c.inverted);
        ASSERT_EQ(r->positions.size(), 1u);
        EXPECT_EQ(r->positions[0].first, "Row 1");
        EXPECT_NEAR(r->positions[0].second, 0.0f, 1e-4);
    }
}

TEST(AlignSearch, SeveralPositionsEachReportTheirLoss) {
    // Position 2 alone would want B 0.5 ms later than position 1: each loses a little against
    // its own best, the compromise lies between.
    const std::vector<PositionPair> pairs{delayed_pair(2.5, false, 0, "Row 1"),
                                          delayed_pair(3.0, false, 0, "Row 2")};
    const auto r = align_search(pairs, 40.0f, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_GE(r->delay_ms, -3.0f - 1e-4f);
    EXPECT_LE(r->delay_ms, -2.5f + 1e-4f);
    ASSERT_EQ(r->positions.size(), 2u);
    EXPECT_EQ(r->positions[1].first, "Row 2");
    for (const auto& [name, loss] : r->positions) {
        EXPECT_LE(loss, 1e-5f) << name;
        EXPECT_GT(loss, -3.0f) << name;
    }
}

TEST(AlignSearch, AgreementChoosesOnlyAmongCandidatesThatSumWell) {
    // Over 1 … 3 kHz B is A delayed 1 ms with 20 dB more energy per point; over 3 … 20 kHz it is
    // delayed 3 ms. More points agree on 3 ms, but the sum is made by the 1 … 3 kHz band: 3 ms
    // scores far under the best and must not be chosen for its agreement.
    auto level = [](double f) { return f < 3000.0 ? 10.0 : 1.0; };
    auto conf = [](double f) { return f < 1000.0 ? 0.0f : 1.0f; };
    project::Trace a = trace_of(
        "A", "Row 1", [&](double f) { return level(f) * Cx(1.0, 0.0); }, conf);
    project::Trace b = trace_of(
        "B", "Row 1", [&](double f) { return level(f) * delay_factor(f, f < 3000.0 ? 1.0 : 3.0); },
        conf);
    const std::vector<PositionPair> pairs{{a, b}};
    const auto r = align_search(pairs, 40.0f, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->delay_ms, -1.0f, 0.05f);
}

TEST(AlignSearch, EqualCandidatesPreferTheNormalPolarity) {
    // B in phase at one position and inverted at the other: both polarities sum equally at every
    // lag and agree best at lag 0.
    const std::vector<PositionPair> pairs{
        {trace_of("A", "Row 1", speaker), trace_of("B", "Row 1", speaker)},
        {trace_of("A", "Row 2", speaker),
         trace_of("B", "Row 2", [](double f) { return -speaker(f); })}};
    const auto r = align_search(pairs, 5.0f, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->delay_ms, 0.0f);
    EXPECT_FALSE(r->invert);
}

// The seat gain of the pair at a lag, evaluated in double straight from the traces: every
// point counts with weight 1 (all confident, levels 2 dB apart).
double seat_gain(const PositionPair& p, double lag_s, bool invert) {
    double energy = 0.0;
    double cross = 0.0;
    const auto& grid = tf::log_grid();
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const Cx a(p.a.h[i].first, p.a.h[i].second);
        const Cx b(p.b.h[i].first, p.b.h[i].second);
        energy += std::norm(a) + std::norm(b);
        cross += std::real(b * std::conj(a) * std::polar(1.0, -2.0 * M_PI * grid[i] * lag_s));
    }
    return std::max(energy + (invert ? -2.0 : 2.0) * cross, 0.0) / energy;
}

TEST(AlignSearch, WindowKeepsTheSearchInsideAndMeasuresTheLossThere) {
    const PositionPair pair = delayed_pair(2.5, false);
    const std::vector<PositionPair> pairs{pair};
    const AlignWindow window{10.0f, 2.0f, false};
    const auto r = align_search(pairs, 40.0f, window);
    ASSERT_TRUE(r);
    EXPECT_GE(r->delay_ms, 8.0f);
    EXPECT_LE(r->delay_ms, 12.0f);
    EXPECT_FALSE(r->invert);
    double best = 0.0;
    for (int lag = 384; lag <= 576; ++lag) {
        for (bool inv : {false, true})
            best = std::max(best, seat_gain(pair, lag / 48000.0, inv));
    }
    const double chosen = seat_gain(pair, r->delay_ms / 1000.0, false);
    EXPECT_NEAR(r->positions[0].second, 10.0 * std::log10(chosen / best), 0.01);
    // Against the best over all lags it would read far worse.
    EXPECT_LT(10.0 * std::log10(chosen / seat_gain(pair, -0.0025, false)),
              r->positions[0].second - 0.5);
}

TEST(AlignSearch, WindowPolarityIsTheOnlyOneTried) {
    for (bool inverted : {false, true}) {
        const std::vector<PositionPair> pairs{delayed_pair(2.5, inverted)};
        const auto r = align_search(pairs, 40.0f, AlignWindow{-2.5f, 1.0f, true});
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->invert);
    }
}

TEST(AlignSearch, NothingToCompare) {
    {
        PositionPair p = delayed_pair(1.0, false);
        p.b.fs = 44100;
        const std::vector<PositionPair> pairs{p};
        EXPECT_FALSE(align_search(pairs, 40.0f, std::nullopt));
    }
    {
        // Mixed rates across positions.
        PositionPair p1 = delayed_pair(1.0, false);
        PositionPair p2 = delayed_pair(1.0, false, 0, "Row 2");
        p2.a.fs = p2.b.fs = 44100;
        const std::vector<PositionPair> pairs{p1, p2};
        EXPECT_FALSE(align_search(pairs, 40.0f, std::nullopt));
    }
    {
        // 40 dB apart everywhere: never within 20 dB.
        project::Trace a = trace_of("A", "Row 1", speaker);
        project::Trace b = trace_of("B", "Row 1", [](double f) { return 0.01 * speaker(f); });
        const std::vector<PositionPair> pairs{{a, b}};
        EXPECT_FALSE(align_search(pairs, 40.0f, std::nullopt));
    }
    {
        // A negative range has no lags; a window turned around neither.
        const std::vector<PositionPair> pairs{delayed_pair(1.0, false)};
        EXPECT_FALSE(align_search(pairs, -5.0f, std::nullopt));
        EXPECT_FALSE(align_search(pairs, 40.0f, AlignWindow{0.0f, -1.0f, false}));
        EXPECT_FALSE(align_search({}, 40.0f, std::nullopt));
    }
}

// A pair whose levels differ by `diff_db(i)` at grid point i, all confident.
PositionPair level_pair(const std::function<double(std::size_t)>& diff_db,
                        std::uint32_t fs_b = 48000) {
    std::vector<tf::GridValue> va, vb;
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        va.push_back({1.0f, 0.0f, 1.0f});
        vb.push_back({static_cast<float>(std::pow(10.0, -diff_db(i) / 20.0)), 0.0f, 1.0f});
    }
    return {project::Trace::fresh("A", 48000, 0, 0.5f, va),
            project::Trace::fresh("B", fs_b, 0, 0.5f, vb)};
}

TEST(OverlapPoints, ThresholdsWidthAndFallback) {
    struct Case {
        const char* what;
        std::function<double(std::size_t)> diff;
        std::size_t expect_first;  // kGridLen: nothing
        std::size_t expect_count;
    };
    auto in = [](std::size_t i, std::size_t a, std::size_t b) { return i >= a && i <= b; };
    const Case cases[] = {
        {"narrow close overlap gives way to a wider one at 15 dB",
         [&](std::size_t i) { return in(i, 100, 107)   ? 0.0
                                     : in(i, 150, 180) ? 12.0
                                                       : 30.0; }, 100,
         39},
        {"narrow overlap used when nothing wider comes",
         [&](std::size_t i) { return in(i, 100, 107) ? 0.0 : 30.0; }, 100, 8},
        {"seven points are too few", [&](std::size_t i) { return in(i, 100, 106) ? 0.0 : 30.0; },
         tf::kGridLen, 0},
        {"eight points spanning under 15 Hz are dropped",
         [&](std::size_t i) { return in(i, 0, 7) ? 0.0 : 30.0; }, tf::kGridLen, 0},
        {"a wide 10 dB overlap is taken at once",
         [&](std::size_t i) { return in(i, 50, 150) ? 9.0 : 14.0; }, 50, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PositionPair p = level_pair(c.diff);
        const auto o = overlap_points(p.a, p.b);
        if (c.expect_first == tf::kGridLen) {
            EXPECT_FALSE(o);
            continue;
        }
        ASSERT_TRUE(o);
        ASSERT_EQ(o->points.size(), c.expect_count);
        EXPECT_EQ(o->points.front().first, c.expect_first);
        EXPECT_EQ(o->f_first, tf::log_grid()[o->points.front().first]);
        EXPECT_EQ(o->f_last, tf::log_grid()[o->points.back().first]);
    }
    const PositionPair other_rate = level_pair([](std::size_t) { return 0.0; }, 44100);
    EXPECT_FALSE(overlap_points(other_rate.a, other_rate.b));
}

TEST(CommonPoints, BothPassTheirGatesWithTheSmallerConfidence) {
    project::Trace a = trace_of("A", "x", speaker, [](double f) { return f < 100 ? 0.2f : 0.9f; });
    project::Trace b =
        trace_of("B", "x", speaker, [](double f) { return f > 10000 ? 0.1f : 0.6f; });
    const PointWeights pts = common_points(a, b);
    ASSERT_FALSE(pts.empty());
    for (const auto& [i, w] : pts) {
        const float f = tf::log_grid()[i];
        EXPECT_TRUE(f >= 100.0f && f <= 10000.0f) << f;
        EXPECT_FLOAT_EQ(w, 0.6f);
    }
    for (std::size_t k = 1; k < pts.size(); ++k)
        EXPECT_LT(pts[k - 1].first, pts[k].first);
}

TEST(AlignTerms, CommonPhasorsThenOverlapCrossTerms) {
    const std::complex<float> a1{2.0f, 0.0f}, b1{0.0f, 3.0f};
    const std::complex<float> a2{1.0f, 1.0f}, b2{1.0f, -1.0f};
    const std::vector<PairedPoint> common{
        {5, a1, b1, 0.5f}, {9, {0.0f, 0.0f}, b2, 1.0f}, {7, a2, b2, 1.0f}};
    const std::vector<PairedPoint> overlap{{7, a2, b2, 0.8f}, {3, a1, b1, 0.25f}};
    const AlignTerms t = align_terms(overlap, common);
    ASSERT_EQ(t.terms.size(), 3u);  // index 9 has |A| = 0
    // Order: common 5, common 7, then overlap 3.
    EXPECT_EQ(t.terms[0].freq, tf::log_grid()[5]);
    EXPECT_EQ(t.terms[1].freq, tf::log_grid()[7]);
    EXPECT_EQ(t.terms[2].freq, tf::log_grid()[3]);
    // y: the weighted unit phasor of B·conj(A).
    EXPECT_NEAR(std::abs(t.terms[0].y - std::complex<float>(0.0f, 0.5f)), 0.0f, 1e-6f);
    EXPECT_NEAR(std::abs(t.terms[1].y - std::complex<float>(0.0f, -1.0f)), 0.0f, 1e-6f);
    EXPECT_EQ(t.terms[2].y, std::complex<float>(0.0f, 0.0f));
    // x: the weighted cross term, only for overlap points.
    EXPECT_EQ(t.terms[0].x, std::complex<float>(0.0f, 0.0f));
    EXPECT_NEAR(std::abs(t.terms[1].x - 0.8f * b2 * std::conj(a2)), 0.0f, 1e-6f);
    EXPECT_NEAR(std::abs(t.terms[2].x - 0.25f * b1 * std::conj(a1)), 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(t.weight, 1.5f);
    EXPECT_FLOAT_EQ(t.energy, 0.8f * (2.0f + 2.0f) + 0.25f * (4.0f + 9.0f));
}

TEST(AlignFilter, ThresholdAndLocalMaximumOfTheSamePolarity) {
    CandidateMap map(-2, 2);
    const float normal[] = {1.0f, 3.0f, 2.0f, 2.5f, 2.4f};
    const float inverted[] = {5.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int j = 0; j < 5; ++j) {
        map.insert({j - 2, normal[j], false, 0.0f});
        map.insert({j - 2, inverted[j], true, 0.0f});
    }
    EXPECT_TRUE(align_filter(2.0f, map, {-1, 3.0f, false, 0.0f}));
    EXPECT_FALSE(align_filter(2.0f, map, {0, 2.0f, false, 0.0f}));  // lower than its left
    EXPECT_TRUE(align_filter(2.0f, map, {1, 2.5f, false, 0.0f}));   // edge neighbour lower
    EXPECT_FALSE(align_filter(2.6f, map, {1, 2.5f, false, 0.0f}));  // under the threshold
    EXPECT_TRUE(align_filter(2.0f, map, {-2, 5.0f, true, 0.0f}));   // first lag, no left
    EXPECT_FALSE(align_filter(0.0f, map, {-1, 0.0f, true, 0.0f}));  // inverted neighbour higher
}

TEST(LevelPoints, FiltersThatPassLittleLeaveTheirPointsOut) {
    const PositionPair p = level_pair([](std::size_t) { return 3.0; });
    project::Source sa = project::Source::named("A");
    project::Source sb = project::Source::named("B");
    sb.hp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, 1000.0f};
    const PointWeights pts = level_points(p.a, p.b, sa, sb, 10.0f);
    ASSERT_FALSE(pts.empty());
    for (const auto& [i, w] : pts) {
        const float pass = std::abs(filter_response(sb.hp, tf::log_grid()[i], false));
        EXPECT_GE(pass, 0.05f);
        EXPECT_FLOAT_EQ(w, pass);
    }
    // Below the threshold nothing qualifies.
    EXPECT_TRUE(level_points(p.a, p.b, sa, sb, 2.0f).empty());
    EXPECT_LT(pts.front().first, 150u);
    EXPECT_EQ(pts.back().first, 239u);
}

// Two sources with a flat response, A below a crossover and B above it.
CrossoverContext crossover() {
    CrossoverContext ctx;
    ctx.strip_a = project::Source::named("A");
    ctx.strip_a.lp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, 1000.0f};
    ctx.strip_b = project::Source::named("B");
    ctx.strip_b.hp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, 1000.0f};
    ctx.hp_on_b = true;
    for (const char* pos : {"Row 1", "Row 2", "Row 3"}) {
        const auto flat = [](double) { return Cx(1.0, 0.0); };
        ctx.pairs.push_back({trace_of("A", pos, flat), trace_of("B", pos, flat)});
    }
    ctx.max_ms = 40.0f;
    ctx.window = AlignWindow{0.0f, 0.5f, false};
    ctx.band_lo = 500.0f;
    ctx.band_hi = 2000.0f;
    return ctx;
}

TEST(AlignCandidates, MatchedCornersSumFlatterThanAGap) {
    const CrossoverContext ctx = crossover();
    const auto matched = align_candidates(ctx, 1000.0f, 1000.0f);
    const auto gap = align_candidates(ctx, 2000.0f, 500.0f);
    ASSERT_TRUE(matched && gap);
    EXPECT_EQ(matched->hp_hz, 1000.0f);
    EXPECT_EQ(matched->lp_hz, 1000.0f);
    EXPECT_NEAR(matched->delay_ms, 0.0f, 1e-4f);
    EXPECT_FALSE(matched->invert);
    EXPECT_LT(matched->rms_db, 0.05f);  // LR4 halves sum to an all-pass
    EXPECT_GT(gap->rms_db, matched->rms_db + 1.0f);
}

TEST(AlignCandidates, TooFewPointsInsideTheBandGiveNothing) {
    CrossoverContext ctx = crossover();
    ctx.band_lo = 1000.0f;
    ctx.band_hi = 1050.0f;  // two grid points at most, three positions: under 8
    EXPECT_FALSE(align_candidates(ctx, 1000.0f, 1000.0f));
}

TEST(TryCandidates, HighPassMajorOrderSkippingNothingResults) {
    const CrossoverContext ctx = crossover();
    const std::vector<float> hp{800.0f, 1000.0f};
    const std::vector<float> lp{900.0f, 1100.0f};
    const auto results = try_candidates(ctx, hp, lp);
    ASSERT_EQ(results.size(), 4u);
    const std::pair<float, float> order[] = {{800, 900}, {800, 1100}, {1000, 900}, {1000, 1100}};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(results[k].hp_hz, order[k].first);
        EXPECT_EQ(results[k].lp_hz, order[k].second);
    }
}

TEST(AlignPrepare, SetsTheUpperHighPassAndTheLowerLowPass) {
    for (bool hp_on_b : {true, false}) {
        CrossoverContext ctx = crossover();
        ctx.hp_on_b = hp_on_b;
        ctx.strip_a.hp = ctx.strip_b.hp;
        ctx.strip_b.lp = ctx.strip_a.lp;
        const auto prepared = align_prepare(ctx, 1500.0f, 700.0f);
        ASSERT_EQ(prepared.size(), 3u);
        project::Source upper = hp_on_b ? ctx.strip_b : ctx.strip_a;
        project::Source lower = hp_on_b ? ctx.strip_a : ctx.strip_b;
        upper.hp.hz = 1500.0f;
        lower.lp.hz = 700.0f;
        const project::Source& sa = hp_on_b ? lower : upper;
        const project::Source& sb = hp_on_b ? upper : lower;
        EXPECT_EQ(prepared[1].a.h, through_strip(ctx.pairs[1].a, sa, true).h);
        EXPECT_EQ(prepared[1].b.h, through_strip(ctx.pairs[1].b, sb, true).h);
    }
}

TEST(StripVariants, UsedTracesOfBothSourcesPerPosition) {
    std::vector<project::Trace> traces;
    traces.push_back(trace_of("A", "Row 1", speaker));
    traces.push_back(trace_of("B", "Row 2", speaker));
    traces.push_back(trace_of("A", "Row 2", speaker));
    project::Trace unused = trace_of("B", "Row 1", speaker);
    unused.used = false;
    traces.push_back(unused);
    traces.push_back(trace_of("A", "Row 3", speaker));
    project::Design design;
    project::Source b = project::Source::named("B");
    b.gain_db = 6.0206f;  // twice the level
    design.sources = {b};
    const std::vector<std::string> positions{"Row 1", "Row 2", "Row 3"};

    const auto raw = traces_for_sources(positions, traces, "A", "B");
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].a.position, "Row 2");
    EXPECT_EQ(raw[0].b.h, traces[1].h);

    const auto through = strip_variants(positions, traces, "A", "B", design);
    ASSERT_EQ(through.size(), 1u);
    EXPECT_EQ(through[0].a.h, traces[2].h);
    EXPECT_NEAR(through[0].b.h[100].first, 2.0 * traces[1].h[100].first,
                1e-4 * std::abs(traces[1].h[100].first));
}

}  // namespace
}  // namespace kv::strip
