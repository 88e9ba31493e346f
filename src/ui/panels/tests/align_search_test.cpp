// The window's alignment search on synthetic traces: the second source is the first one scaled,
// delayed or inverted (H_B = g·H_A·e^(−j2πfτ)) with every point confident unless a case says
// otherwise, so the right answer is known before the search runs.
#include "ui/panels/align_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tf/grid.hpp"
#include "ui/panels/tests/align_fixtures.hpp"
#include "util/number_text.hpp"

namespace kv::ui::panels {
namespace {

using state::AlignCandidate;
using state::AlignMode;
using test::Cx;
using Kind = state::AlignCandidate::Kind;

using test::Confidence;
using test::late;
using test::speaker;
using test::trace;
// Runs the alignment search without any page: traces and strips go through search(), and the
// outcome is compared as a whole, with its text, candidates, refusal flag and report. Main is
// always the reference and Sub the aligned source, so a negative delay means that Main waits.
// Where a number can be worked out independently, sum_power adds up the same responses in double
// precision and serves as the yardstick for the search. The crossover tests check rules that its
// candidates must keep, such as spacing and order, instead of fixed winners.
const Confidence kAll = test::kAllConfident;

// Sub as Main scaled by `gain`, `ms` later and inverted when `sign` is −1.
test::Response sub_of(double gain, double ms, double sign = 1.0) {
    // Sub is built from the same response as Main, so their ratio is exactly the gain, delay and
    // sign given here at all frequencies.
    return test::speaker_of(gain, ms, sign);
}

// Two strips with no crossover set, which is why the expected texts speak of a wide band. The
// tests index them: 0 is Main, 1 is Sub.
std::vector<project::Source> plain_strips() {
    return {project::Source::named("Main"), project::Source::named("Sub")};
}

project::Filter filter(bool on, float hz) {
    return project::Filter{on, project::FilterKind::LinkwitzRiley, 24, hz};
}

// Joins the two steps that belong together, gathering the inputs and searching them, with the same
// pair of names in both. The position matters to the modes that look at one place; the others go
// through all positions in the traces.
AlignOutcome search(const std::vector<project::Trace>& traces,
                    const std::vector<project::Source>& strips, AlignMode mode,
                    const std::string& position = "FOH") {
    return search_alignment(align_inputs(traces, position, strips, "Main", "Sub"), "Main", "Sub",
                            mode);
}

// Compares all four values whatever the kind, so the ones a kind does not use must agree as well.
void expect_candidate(const AlignCandidate& got, const AlignCandidate& want) {
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.flip, want.flip);
    EXPECT_EQ(got.aligned_is_upper, want.aligned_is_upper);
    const float values[][2] = {{got.value1, want.value1},
                               {got.value2, want.value2},
                               {got.value3, want.value3},
                               {got.value4, want.value4}};
    // The tolerance is 0.2 % of the expected value but no less than 0.002. A delay of -2.5 ms may
    // be off by 0.005 ms, an edge near 20 kHz by about 40 Hz.
    for (const auto& [g, w] : values)
        EXPECT_NEAR(g, w, 2e-3 * std::max(1.0f, std::fabs(w)));
}

// The upper edge of a range is a grid point, so the tests take it from the grid and not from the
// rounded figure in the text.
const float kLastHz = tf::log_grid().back();

// The last grid frequency where a Linkwitz-Riley 24 low-pass at `hz` still passes 0.05.
float last_passed_by_lowpass(float hz) {
    // The condition holds up to (f / hz)^4 = 19, so to about 2.09 times the corner: for 500 Hz,
    // the last grid point below roughly 1044 Hz. The frequencies rise, so the last hit is the
    // highest; 0 means that no point passes.
    float last = 0.0f;
    for (float f : tf::log_grid())
        if (1.0 / (1.0 + std::pow(f / hz, 4.0)) >= 0.05) last = f;
    return last;
}

TEST(WindowAlignSearch, ModesOnKnownTraces) {
    // 2.34 dB as a factor of amplitude, about 1.31. The text rounds it to +2.3 dB, while the
    // candidate keeps the full value.
    const double louder = std::pow(10.0, 2.34 / 20.0);
    // Leaves 29 of the 240 grid points, with a centre near 30 Hz. An eighth of that period is 200
    // samples, the ±4.2 ms in the expected text.
    auto low = [](double f) { return f < 45.0 ? 1.0f : 0.0f; };
    std::vector<project::Source> main_lowpassed = plain_strips();
    // Only Main gets a filter. One strip that stops playing is enough to end the shared band, and
    // the upper edge drops to lp_edge.
    main_lowpassed[0].lp = filter(true, 500.0f);
    const float lp_edge = last_passed_by_lowpass(500.0f);
    // The response is the same as Main's elsewhere; the later arrival is held in the trace's delay
    // alone, so the search has to take that field into account.
    project::Trace main_later = trace("Main", "FOH", speaker, kAll, 48000, 100);

    struct Case {
        const char* what;
        std::vector<project::Trace> traces;
        std::vector<project::Source> strips;
        AlignMode mode;
        // Compared word for word. It gives the rounded figures that a user sees, while the
        // candidates below hold the exact ones.
        std::string text;
        std::vector<AlignCandidate> candidates;
    };
    // The level candidate undoes the difference: Sub measures 2.34 dB louder, so it gets -2.34 dB.
    // The sum is measured against the two powers added: two equal sources in step give 4 / 2, or
    // +3.0 dB, and Sub at half amplitude gives 2.25 / 1.25, or +2.6 dB. A lateness of 41 ms lies
    // past the 40 ms limit, so the result stops at the limit and says so.
    const Case cases[] = {
        {"Sub 2.34 dB louder",
         {trace("Main", "FOH", speaker), trace("Sub", "FOH", sub_of(louder, 0.0))},
         plain_strips(),
         AlignMode::Level,
         "Sub was +2.3 dB against Main over 20..20000 Hz. Wide band: set the strips' crossovers "
         "to bound it.",
         {level_candidate(-2.34f, 20.0f, kLastHz)}},
        {"a low-pass on Main leaves out what it stops",
         {trace("Main", "FOH", speaker), trace("Sub", "FOH", sub_of(louder, 0.0))},
         main_lowpassed,
         AlignMode::Level,
         "Sub was +2.3 dB against Main over 20.." + std::to_string(std::lround(lp_edge)) +
             " Hz. Wide band: set the strips' crossovers to bound it.",
         {level_candidate(-2.34f, 20.0f, lp_edge)}},
        {"Sub 2.5 ms late: the reference waits",
         {trace("Main", "FOH", speaker), trace("Sub", "FOH", sub_of(1.0, 2.5))},
         plain_strips(),
         AlignMode::Delay,
         "Main delayed 2.50 ms more. Sum +3.0 dB over 20..20000 Hz, 240 points, -2.5 dB at ±0.2 "
         "ms. Wide band: set the strips' crossovers to bound it.",
         {delay_candidate(-2.5f, false)}},
        {"Sub 2.5 ms early: Sub waits",
         {trace("Main", "FOH", speaker), trace("Sub", "FOH", sub_of(1.0, -2.5))},
         plain_strips(),
         AlignMode::Delay,
         "Sub delayed 2.50 ms more. Sum +3.0 dB over 20..20000 Hz, 240 points, -2.5 dB at ±0.2 "
         "ms. Wide band: set the strips' crossovers to bound it.",
         {delay_candidate(2.5f, false)}},
        {"Sub late and inverted",
         {trace("Main", "FOH", speaker), trace("Sub", "FOH", sub_of(0.5, 2.5, -1.0))},
         plain_strips(),
         AlignMode::Delay,
         "Main delayed 2.50 ms more, Sub flipped. Sum +2.6 dB over 20..20000 Hz, 240 points, -2.1 "
         "dB at ±0.2 ms. Wide band: set the strips' crossovers to bound it.",
         {delay_candidate(-2.5f, true)}},
        // Main arrived 100 samples after Sub: the difference of the two unsigned arrival times
        // is negative.
        {"Main measured 100 samples later",
         {main_later, trace("Sub", "FOH", speaker)},
         plain_strips(),
         AlignMode::Delay,
         "Sub delayed 2.08 ms more. Sum +3.0 dB over 20..20000 Hz, 240 points, -2.5 dB at ±0.2 "
         "ms. Wide band: set the strips' crossovers to bound it.",
         {delay_candidate(100.0f / 48.0f, false)}},
        // Only the lowest band is confident: a broad peak, cut by the range's edge.
        {"Sub 41 ms late, beyond the range",
         {trace("Main", "FOH", speaker, low), trace("Sub", "FOH", sub_of(1.0, 41.0), low)},
         plain_strips(),
         AlignMode::Delay,
         "Main delayed 40.00 ms more. Sum +3.0 dB over 20..45 Hz, 29 points, -1.6 dB at ±4.2 ms. "
         "Hit the search limit, do not trust this. Other delays sum the same, pick by geometry.",
         {delay_candidate(-40.0f, false), delay_candidate(-27.854f, true)}},
        {"one delay for two positions",
         {trace("Main", "FOH", speaker), trace("Sub", "FOH", sub_of(1.0, 2.5)),
          trace("Main", "Row 5", speaker), trace("Sub", "Row 5", sub_of(0.7, 2.5))},
         plain_strips(),
         AlignMode::DelayAllPositions,
         "Main delayed 2.50 ms more. Against each seat's own best: FOH 0.0 dB, Row 5 0.0 dB",
         {delay_candidate(-2.5f, false)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AlignOutcome out = search(c.traces, c.strips, c.mode);
        EXPECT_FALSE(out.refused);
        EXPECT_EQ(out.text, c.text);
        // Stops the test if the numbers differ, since the loop below indexes both lists.
        ASSERT_EQ(out.candidates.size(), c.candidates.size());
        for (std::size_t i = 0; i < c.candidates.size(); ++i)
            expect_candidate(out.candidates[i], c.candidates[i]);
        // The detailed report belongs to the delay at one position. The mode for all positions
        // finds a delay too but gives no report.
        EXPECT_EQ(out.report.has_value(), c.mode == AlignMode::Delay);
    }
}

TEST(WindowAlignSearch, Refusals) {
    const std::string need_here = "Need Main and Sub measured at this position";
    const std::string need_two = "Need Main and Sub captured at two or more positions";
    // These three come from the header, so the wording can change there without touching the test.
    // The two above are spelled out and must match the search.
    const std::string no_overlap(kNoOverlapText);
    const std::string switch_filters(kSwitchFiltersText);
    const std::string set_corners(kSetCornersText);
    const std::vector<project::Trace> here = {trace("Main", "FOH", speaker),
                                              trace("Sub", "FOH", sub_of(1.0, 1.0))};
    // A copy, so the pair in `here` stays complete for the other cases.
    std::vector<project::Trace> unticked = here;
    // The trace is still in the project but switched off, and must count as not measured.
    unticked[0].used = false;
    // Both sources are measured, yet at different positions, so there is no place where the two
    // can be compared.
    const std::vector<project::Trace> sub_elsewhere = {trace("Main", "FOH", speaker),
                                                       trace("Sub", "Row 5", speaker)};
    // The responses are identical and fully confident; the sample rates alone make the pair
    // unusable.
    const std::vector<project::Trace> rates = {trace("Main", "FOH", speaker),
                                               trace("Sub", "FOH", speaker, kAll, 44100)};
    // A confidence of 0.2 lies under the gate of 0.5 at every point, so Main has nothing to offer
    // although Sub is confident throughout.
    const std::vector<project::Trace> unsure = {
        trace("Main", "FOH", speaker, [](double) { return 0.2f; }), trace("Sub", "FOH", speaker)};

    // Crossover set-ups: which filters are on, and their corners.
    auto xover = [](bool main_hp, bool main_lp, bool sub_hp, bool sub_lp, float hz = 400.0f) {
        // One corner serves all four filters, because these cases are about which ones are
        // switched on and whether the corner is usable at all.
        std::vector<project::Source> s = plain_strips();
        s[0].hp = filter(main_hp, hz);
        s[0].lp = filter(main_lp, hz);
        s[1].hp = filter(sub_hp, hz);
        s[1].lp = filter(sub_lp, hz);
        return s;
    };
    struct Case {
        const char* what;
        std::vector<project::Trace> traces;
        std::vector<project::Source> strips;
        AlignMode mode;
        std::string text;
    };
    // Each case has a single thing wrong. The crossover cases for missing positions and for two
    // rates use Main's high-pass with Sub's low-pass at 400 Hz, a complete set-up, so the refusal
    // can come only from the traces. In the same way the cases about filters and corners use the
    // good pair `here`.
    const Case cases[] = {
        {"Level: Sub not measured here", sub_elsewhere, plain_strips(), AlignMode::Level,
         need_here},
        {"Delay: Main's trace not ticked", unticked, plain_strips(), AlignMode::Delay, need_here},
        {"Delay, all positions: Sub not measured here", sub_elsewhere, plain_strips(),
         AlignMode::DelayAllPositions, need_here},
        {"Delay, all positions: one shared position", here, plain_strips(),
         AlignMode::DelayAllPositions, need_two},
        {"Level: two rates", rates, plain_strips(), AlignMode::Level, no_overlap},
        {"Delay: two rates", rates, plain_strips(), AlignMode::Delay, no_overlap},
        {"Level: Main confident nowhere", unsure, plain_strips(), AlignMode::Level, no_overlap},
        {"Delay: Main confident nowhere", unsure, plain_strips(), AlignMode::Delay, no_overlap},
        {"Crossover: no filter on", here, xover(false, false, false, false), AlignMode::Crossover,
         switch_filters},
        {"Crossover: Sub's high-pass but no low-pass on Main", here,
         xover(false, false, true, false), AlignMode::Crossover, switch_filters},
        {"Crossover: both high-passes, no low-pass", here, xover(true, false, true, false),
         AlignMode::Crossover, switch_filters},
        {"Crossover: a corner at 0 Hz", here, xover(true, false, false, true, 0.0f),
         AlignMode::Crossover, set_corners},
        {"Crossover: a corner that is no number", here, xover(true, false, false, true, NAN),
         AlignMode::Crossover, set_corners},
        {"Crossover: no position holds both", sub_elsewhere, xover(true, false, false, true),
         AlignMode::Crossover, need_here},
        {"Crossover: two rates", rates, xover(true, false, false, true), AlignMode::Crossover,
         no_overlap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AlignOutcome out = search(c.traces, c.strips, c.mode);
        EXPECT_TRUE(out.refused);
        EXPECT_EQ(out.text, c.text);
        // A refusal carries its reason and nothing to apply, so a caller cannot pick up a result
        // by mistake.
        EXPECT_TRUE(out.candidates.empty());
        EXPECT_FALSE(out.report);
    }
}

// |Main + s·Sub·e^(−jθ)|² summed over the grid at `lag` samples, in double.
double sum_power(const std::function<Cx(double)>& main, const std::function<Cx(double)>& sub,
                 long lag, double sign, const Confidence& c = kAll) {
    // The lag is in samples at 48 kHz, so dividing by 48 gives milliseconds, and a positive lag
    // delays Sub. For a Sub 2.5 ms late, a lag of -120 cancels the delay exactly and each point
    // adds 4 times Main's power.
    double total = 0.0;
    for (float f : tf::log_grid()) {
        // The same gate of 0.5 as in the traces, so both sides add up the same points.
        if (c(f) < 0.5f) continue;
        total += std::norm(main(f) + sign * sub(f) * late(f, lag / 48.0));
    }
    return total;
}

TEST(WindowAlignSearch, DelayReportOfASubTwoAndAHalfMillisecondsLate) {
    // 2.5 ms are exactly 120 samples, so the true answer lies on the search's own steps and the
    // tolerances can be tight.
    const auto sub = sub_of(1.0, 2.5);
    const AlignOutcome out = search({trace("Main", "FOH", speaker), trace("Sub", "FOH", sub)},
                                    plain_strips(), AlignMode::Delay);
    ASSERT_TRUE(out.report);
    const state::DelayReport& r = *out.report;
    EXPECT_NEAR(r.ms, -2.5f, 1e-4);
    EXPECT_FALSE(r.flip);
    EXPECT_FALSE(r.hit_limit);
    EXPECT_EQ(r.point_count, 240u);
    // Exact comparisons: the edges are grid points themselves, not values computed from them.
    EXPECT_EQ(r.lo_hz, 20.0f);
    EXPECT_EQ(r.hi_hz, kLastHz);
    EXPECT_TRUE(r.alternatives.empty());
    // Every point weighs the same: the centre is the geometric mean of the grid, 632 Hz, and the
    // step an eighth of its period, 9 samples.
    EXPECT_NEAR(r.step_ms, 9.0f / 48.0f, 1e-6);
    // The best lag is -120 samples, and the step of 9 samples on either side gives -129 and -111.
    const double best = sum_power(speaker, sub, -120, 1.0);
    const double off =
        std::min(sum_power(speaker, sub, -129, 1.0), sum_power(speaker, sub, -111, 1.0));
    // The drop is taken on the worse side, hence the smaller of the two sums, and it comes out
    // negative.
    EXPECT_NEAR(r.drop_db, 10.0 * std::log10(off / best), 0.01);
    // Two equal sources in step give four times the power of one, against twice for their powers
    // added, so the ratio is 2, or 3.01 dB.
    EXPECT_NEAR(r.sum_db, 10.0 * std::log10(2.0), 0.01);
    // The predicted sum: twice Main everywhere.
    ASSERT_EQ(r.points.size(), tf::kGridLen);
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const double f = tf::log_grid()[i];
        EXPECT_NEAR(r.points[i].mag_db, 20.0 * std::log10(2.0 * std::abs(speaker(f))), 0.01) << f;
        EXPECT_EQ(r.points[i].coherence, 1.0f);
    }
}

TEST(WindowAlignSearch, AlternativesLieAQuarterPeriodApartAndSumAlike) {
    // Only 800 Hz … 1.25 kHz is confident: peaks repeat about every period of 1 kHz.
    const Confidence band = [](double f) { return f > 800.0 && f < 1250.0 ? 1.0f : 0.0f; };
    const auto sub = sub_of(1.0, 2.5);
    const AlignOutcome out =
        search({trace("Main", "FOH", speaker, band), trace("Sub", "FOH", sub, band)},
               plain_strips(), AlignMode::Delay);
    ASSERT_TRUE(out.report);
    const auto& alternatives = out.report->alternatives;
    // The loops below would pass on an empty list, so there must be something to check.
    ASSERT_FALSE(alternatives.empty());
    EXPECT_NE(out.text.find(" Other delays sum the same, pick by geometry."), std::string::npos);
    // The best delay comes first and at most three alternatives follow; the report may hold more
    // than the card offers.
    ASSERT_EQ(out.candidates.size(), 1 + std::min<std::size_t>(3, alternatives.size()));
    for (std::size_t k = 1; k < out.candidates.size(); ++k)
        expect_candidate(out.candidates[k],
                         delay_candidate(alternatives[k - 1].first, alternatives[k - 1].second));

    // The centre of the band is a geometric mean, hence the sum of logarithms. All confident
    // points weigh the same.
    double log_sum = 0.0;
    int count = 0;
    for (float f : tf::log_grid())
        if (band(f) >= 0.5f) {
            log_sum += std::log(f);
            ++count;
        }
    // The centre is near 1 kHz, a period of about 48 samples, so a quarter is about 12 samples.
    const double quarter = 0.25 * 48000.0 / std::exp(log_sum / count);
    // Back from milliseconds to whole samples, with the best delay first. Its sign is 1 because
    // Sub is not inverted in these traces; the alternatives bring their own.
    std::vector<std::pair<long, double>> lags{{std::lround(out.report->ms * 48.0f), 1.0}};
    for (const auto& [ms, flip] : alternatives)
        lags.emplace_back(std::lround(ms * 48.0f), flip ? -1.0 : 1.0);
    const double best = sum_power(speaker, sub, lags[0].first, 1.0, band);
    // Every pair is compared, not just each with the best: at -120, -143 and -97 samples the
    // distances are 23, 23 and 46, all more than 12.
    for (std::size_t k = 1; k < lags.size(); ++k) {
        for (std::size_t j = 0; j < k; ++j)
            EXPECT_GT(std::abs(lags[k].first - lags[j].first), quarter) << k << " " << j;
        // A ratio of powers; 0.89 is about half a decibel below the best.
        EXPECT_GE(sum_power(speaker, sub, lags[k].first, lags[k].second, band) / best, 0.89)
            << "within 1 dB of the best";
    }
}

TEST(WindowAlignSearch, OverlapAtTheMagnitudeFloorReportsTheFloor) {
    // The response is zero but the confidence stays at 1, so the points pass the gate and the
    // search has to deal with a sum of nothing.
    const auto silent = [](double) { return Cx(0.0); };
    const AlignOutcome out = search({trace("Main", "FOH", silent), trace("Sub", "FOH", silent)},
                                    plain_strips(), AlignMode::Delay);
    ASSERT_FALSE(out.refused);
    // Looking backwards from position 0 can match only at the start, so this tests the beginning
    // of the text and leaves the rest open.
    EXPECT_EQ(out.text.rfind("Sub delayed 0.00 ms more. Sum -90.0 dB over 20..20000 Hz, 240 "
                             "points, -90.0 dB at ±0.2 ms.",
                             0),
              0u)
        << out.text;
    // With no power at all, both the ratio and its logarithm are undefined. The report must show
    // the floor of -90 dB in their place.
    EXPECT_EQ(out.text.find("NaN"), std::string::npos);
    ASSERT_TRUE(out.report);
    EXPECT_EQ(out.report->sum_db, -90.0f);
    EXPECT_EQ(out.report->drop_db, -90.0f);
}

// Main plays above Sub; positions where Sub is a little late and quieter.
std::vector<project::Trace> crossover_traces(int positions = 3) {
    // Takes the first `positions` names: 1 gives FOH alone, 3 gives all. The count is tested
    // before a pair is added, so 0 gives no traces, and a number above 3 still gives three pairs.
    std::vector<project::Trace> traces;
    for (const char* p : std::vector<const char*>{"FOH", "Row 5", "Balcony"}) {
        if (positions-- == 0) break;
        traces.push_back(trace("Main", p, speaker));
        traces.push_back(trace("Sub", p, sub_of(0.8, 0.4)));
    }
    return traces;
}

TEST(WindowAlignSearch, CrossoverSearchesAnOctaveEitherSideOfTheCorners) {
    std::vector<project::Source> strips = plain_strips();
    // Main is the upper source here and Sub the lower one, with a gap of two octaves between their
    // corners.
    strips[0].hp = filter(true, 800.0f);
    strips[1].lp = filter(true, 200.0f);
    const AlignOutcome out = search(crossover_traces(), strips, AlignMode::Crossover);
    ASSERT_FALSE(out.refused) << out.text;
    // The middle of 800 and 200 Hz is 400 Hz, and an octave either side of it spans 200..800 Hz.
    // In sixths of an octave that is 13 corners for each filter, so 13 × 13 = 169 pairs.
    const std::string head =
        "Flattest of 169 corner pairs 200..800 Hz, each aligned on its own: ripple ";
    EXPECT_EQ(out.text.substr(0, head.size()), head);
    // The 3 is the number of positions in the traces. The text also names the corners the strips
    // had, so the gain over the old setting can be judged.
    EXPECT_NE(out.text.find(" every seat (3) about its own tilt over that band. HP 800 / LP 200 "
                            "as they were: "),
              std::string::npos);

    // 13 corners a sixth of an octave apart from 200 Hz, in whole hertz.
    std::set<float> corners;
    // Gives 200, 224, 252 and so on, with 400 in the middle and 800 at the end. Whole hertz are
    // exact as floats, so looking them up in the set needs no tolerance.
    for (int w = 0; w <= 12; ++w)
        corners.insert(std::round(200.0f * std::pow(2.0f, w / 6.0f)));
    ASSERT_GE(out.candidates.size(), 1u);
    // The flattest pair and at most three others.
    ASSERT_LE(out.candidates.size(), 4u);
    for (std::size_t k = 0; k < out.candidates.size(); ++k) {
        const AlignCandidate& c = out.candidates[k];
        EXPECT_EQ(c.kind, Kind::Crossover);
        EXPECT_FALSE(c.aligned_is_upper) << "Main carries the high-pass";
        EXPECT_TRUE(corners.count(c.value1)) << c.value1;
        EXPECT_TRUE(corners.count(c.value2)) << c.value2;
        // The fourth value of a crossover candidate is its ripple, so it may not fall from one
        // candidate to the next. The first has nothing before it to compare with.
        if (k > 0) {
            EXPECT_GE(c.value4, out.candidates[k - 1].value4) << "flattest first";
        }
        // One of the two corners has to differ clearly. Neighbouring steps are 0.17 octave apart
        // and count as too close, two steps are 0.33; the limit of 0.19 lies between them and
        // leaves room for the rounding to whole hertz.
        for (std::size_t j = 0; j < k; ++j) {
            const AlignCandidate& o = out.candidates[j];
            EXPECT_TRUE(std::fabs(std::log2(c.value1 / o.value1)) >= 0.19f ||
                        std::fabs(std::log2(c.value2 / o.value2)) >= 0.19f)
                << k << " and " << j << " lie within 0.2 octave in both corners";
        }
    }
    // The text's ripple is the first candidate's.
    EXPECT_EQ(out.text.substr(head.size(), out.text.find(" dB,") - head.size()),
              num::fixed(out.candidates[0].value4, 1));
}

TEST(WindowAlignSearch, CrossoverTakesTheUpperSourceFromTheFiltersSwitchedOn) {
    struct Case {
        const char* what;
        bool main_hp, main_lp, sub_hp, sub_lp;
        // Only the high-pass corners vary, because they decide when both directions are possible.
        // The low-passes stay at 400 Hz.
        float main_hp_hz, sub_hp_hz;
        bool sub_is_upper;
    };
    // A source can be the upper one if its high-pass and the other's low-pass are both on. The
    // first four cases allow just one direction, even where a third filter is on. With all four
    // on, the higher high-pass wins: 300 against 400 Hz makes Sub the upper one. Equal corners
    // also go to Sub.
    const Case cases[] = {
        {"Main's high-pass and Sub's low-pass", true, false, false, true, 400, 400, false},
        {"Sub's high-pass and Main's low-pass", false, true, true, false, 400, 400, true},
        {"both high-passes, Sub's low-pass", true, false, true, true, 400, 400, false},
        {"both high-passes, Main's low-pass", true, true, true, false, 400, 400, true},
        {"all four, Sub's high-pass higher", true, true, true, true, 300, 400, true},
        {"all four, Main's high-pass higher", true, true, true, true, 400, 300, false},
        {"all four, equal high-passes", true, true, true, true, 400, 400, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<project::Source> strips = plain_strips();
        strips[0].hp = filter(c.main_hp, c.main_hp_hz);
        strips[0].lp = filter(c.main_lp, 400.0f);
        strips[1].hp = filter(c.sub_hp, c.sub_hp_hz);
        strips[1].lp = filter(c.sub_lp, 400.0f);
        // One position is enough, since the filters decide the direction and not the traces.
        const AlignOutcome out = search(crossover_traces(1), strips, AlignMode::Crossover);
        // A refused search has no candidates, so this must hold before front() is called.
        ASSERT_FALSE(out.refused) << out.text;
        EXPECT_EQ(out.candidates.front().aligned_is_upper, c.sub_is_upper);
    }
}

}  // namespace
}  // namespace kv::ui::panels
