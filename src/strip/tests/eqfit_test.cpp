// The EQ fit: its invariants on a handful of responses, the cases where it must place nothing,
// what it may and may not move, and the fit range of a strip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "strip/design.hpp"
#include "strip/eqfit.hpp"
#include "strip/target.hpp"
#include "tf/grid.hpp"

namespace kv::strip {
namespace {

PositionAverage average_of(
    const std::function<float(float)>& level,
    const std::function<float(float)>& conf = [](float) { return 1.0f; }) {
    PositionAverage a;
    for (float f : tf::log_grid()) {
        a.freq.push_back(f);
        a.level_db.push_back(level(f));
        a.confidence.push_back(conf(f));
        a.spread_db.push_back(0.0f);
    }
    return a;
}

float band_db(const project::Band& b, float f) {
    return 20.0f * std::log10(std::abs(response(b, f)));
}

// The house curve (bass 6) with features a fit has to deal with.
float rough(float f) {
    const float peak = band_db(project::Band{300.0f, 6.0f, 2.0f, true, project::BandKind::Peak}, f);
    const float dip =
        band_db(project::Band{3000.0f, -5.0f, 3.0f, true, project::BandKind::Peak}, f);
    const float tilt =
        band_db(project::Band{8000.0f, -4.0f, 0.70710677f, true, project::BandKind::HighShelf}, f);
    const float low =
        band_db(project::Band{80.0f, 5.0f, 0.70710677f, true, project::BandKind::LowShelf}, f);
    return target_db(6.0f, true, f) + 2.0f + peak + dip + tilt + low;
}

float octave_width(float q) {
    return 2.0f * std::asinh(1.0f / (2.0f * q)) / std::log(2.0f);
}

void expect_invariants(const FitResult& r, std::size_t band_count, float max_boost, bool shelves) {
    ASSERT_LE(r.bands.size(), band_count);
    int low_shelves = 0, high_shelves = 0;
    for (std::size_t i = 0; i < r.bands.size(); ++i) {
        const project::Band& b = r.bands[i];
        SCOPED_TRACE(testing::Message()
                     << "band " << i << " at " << b.hz << " Hz " << b.gain_db << " dB q " << b.q);
        EXPECT_TRUE(b.on);
        EXPECT_LE(b.gain_db, max_boost + 1e-6f);
        EXPECT_GE(b.gain_db, -15.0f);
        if (b.kind == project::BandKind::Peak) {
            EXPECT_GE(b.q, 0.5f);
            EXPECT_LE(b.q, 10.0f);
            if (b.gain_db > 0.0f) {
                EXPECT_LE(b.q, 1.5f);
            }
        } else {
            EXPECT_TRUE(shelves);
            EXPECT_EQ(b.q, 0.70710677f);
        }
        low_shelves += b.kind == project::BandKind::LowShelf;
        high_shelves += b.kind == project::BandKind::HighShelf;
        if (i > 0) {
            EXPECT_LT(r.bands[i - 1].hz, b.hz);
        }
        for (std::size_t j = 0; j < r.bands.size(); ++j) {
            if (j == i) continue;
            const project::Band& o = r.bands[j];
            const float apart = std::fabs(std::log2(o.hz / b.hz));
            EXPECT_GE(apart, 1.0f / 3.0f - 1e-6f) << "near band " << j;
            if (b.gain_db < 0.0f && o.gain_db > 0.0f && octave_width(b.q) > octave_width(o.q)) {
                EXPECT_GE(apart, octave_width(b.q) / 2.0f - 1e-5f) << "wide cut over boost " << j;
            }
        }
    }
    EXPECT_LE(low_shelves, 1);
    EXPECT_LE(high_shelves, 1);
    // The bands never boost more than the limit together at a weighted point.
    for (std::size_t i = 0; i < r.freq.size(); ++i) {
        if (!(r.weights[i] > 0.0f)) continue;
        float sum = 0.0f;
        for (const project::Band& b : r.bands)
            sum += band_db(b, r.freq[i]);
        EXPECT_LE(sum, max_boost + 0.011f) << r.freq[i];
    }
    EXPECT_LE(r.rms_after_db, r.rms_before_db);
}

TEST(FitEq, InvariantsOnRoughResponses) {
    struct Case {
        const char* what;
        std::size_t bands;
        float max_boost;
        bool shelves;
        std::function<float(float)> level;
    };
    const Case cases[] = {
        {"six bands with shelves", 6, 6.0f, true, rough},
        {"six bands, peaks only", 6, 6.0f, false, rough},
        {"three bands, no boost", 3, 0.0f, true, rough},
        {"eight bands, large boost", 8, 12.0f, true,
         [](float f) { return rough(f) + 4.0f * std::sin(std::log(f) * 3.0f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r =
            fit_eq(average_of(c.level), c.bands, c.max_boost, 40.0f, 16000.0f, 6.0f, true,
                   c.shelves, project::Shaping{}, {}, FitMoves{false, false, true}, 40.0f);
        ASSERT_TRUE(r);
        expect_invariants(*r, c.bands, c.max_boost, c.shelves);
        EXPECT_LT(r->rms_after_db, r->rms_before_db * 0.7f);
        EXPECT_GE(r->bands.size(), 1u);
    }
}

TEST(FitEq, SinglePeakIsFoundAndCut) {
    const project::Band feature{1000.0f, 6.0f, 2.0f, true, project::BandKind::Peak};
    const auto r =
        fit_eq(average_of([&](float f) { return band_db(feature, f); }), 6, 6.0f, 40.0f, 16000.0f,
               6.0f, false, true, project::Shaping{}, {}, FitMoves{false, false, true}, 40.0f);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->bands.size(), 1u) << "pruning keeps only the band that earns its keep";
    const project::Band& b = r->bands[0];
    EXPECT_EQ(b.kind, project::BandKind::Peak);
    EXPECT_NEAR(std::log2(b.hz / 1000.0f), 0.0f, 1.0f / 12.0f);
    EXPECT_NEAR(b.gain_db, -6.0f, 0.75f);
    EXPECT_LT(r->rms_after_db, 0.3f);
    EXPECT_GT(r->rms_before_db, 1.0f);
}

TEST(FitEq, TargetPlusAConstantGivesNoBand) {
    for (bool curve_on : {false, true}) {
        SCOPED_TRACE(curve_on);
        project::Shaping given;
        given.gain_db = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};  // off: plays no part, comes back as given
        const auto r = fit_eq(
            average_of([&](float f) { return target_db(6.0f, curve_on, f) + 3.0f; }), 6, 6.0f,
            40.0f, 16000.0f, 6.0f, curve_on, true, given, {}, FitMoves{true, true, true}, 40.0f);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->bands.empty());
        EXPECT_EQ(r->shaping, given);
        EXPECT_NEAR(r->rms_before_db, 0.0f, 1e-3f);
        EXPECT_NEAR(r->rms_after_db, 0.0f, 1e-3f);
        EXPECT_NEAR(r->level_offset_db, 3.0f, 1e-4f);
        for (const tf::Point& p : r->eq_curve)
            ASSERT_EQ(p.mag_db, 0.0f);
    }
}

TEST(FitEq, FlatTargetIgnoresBass) {
    const PositionAverage avg = average_of(rough);
    const auto a = fit_eq(avg, 4, 6.0f, 40.0f, 16000.0f, 0.0f, false, true, project::Shaping{}, {},
                          FitMoves{}, 40.0f);
    const auto b = fit_eq(avg, 4, 6.0f, 40.0f, 16000.0f, 12.0f, false, true, project::Shaping{}, {},
                          FitMoves{}, 40.0f);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->bands, b->bands);
    EXPECT_EQ(a->rms_after_db, b->rms_after_db);
}

TEST(FitEq, DeepNarrowDipGetsNoWeightAndNoBand) {
    // Two grid points 20 dB down near 2 kHz: more than max_boost + max_boost/2 below the mean.
    const auto& grid = tf::log_grid();
    std::size_t centre = 0;
    while (grid[centre + 1] < 2000.0f)
        ++centre;
    auto level = [&](float f) {
        return f == grid[centre] || f == grid[centre + 1] ? -20.0f : 0.0f;
    };
    const auto r = fit_eq(average_of(level), 6, 6.0f, 40.0f, 16000.0f, 6.0f, false, true,
                          project::Shaping{}, {}, FitMoves{false, false, true}, 40.0f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->weights[centre], 0.0f);
    EXPECT_EQ(r->weights[centre + 1], 0.0f);
    EXPECT_EQ(r->weights[centre + 2], 1.0f);
    EXPECT_TRUE(r->bands.empty());
    EXPECT_NEAR(r->rms_before_db, 0.0f, 1e-6f);
}

// The spread of the levels a Galileo shaping uses: 0 for a flat curve.
float level_spread(const project::Shaping& s) {
    const auto [lo, hi] = std::minmax_element(s.gain_db.begin(), s.gain_db.begin() + 4);
    return *hi - *lo;
}

TEST(FitEq, KeptBandsAreReturnedUnchangedAndSeenByTheShapingFit) {
    const project::Band given{200.0f, 6.0f, 0.70710677f, true, project::BandKind::LowShelf};
    // The average is exactly what the given band corrects: with the band counted the shaping
    // only has a level to take up; without it, it must make the shelf itself.
    const PositionAverage avg = average_of([&](float f) { return -band_db(given, f); });
    project::Shaping shaping;
    shaping.on = true;
    const FitMoves shaping_only{true, true, false};
    const std::vector<project::Band> bands{given};
    const auto with = fit_eq(avg, 6, 6.0f, 40.0f, 16000.0f, 6.0f, false, true, shaping, bands,
                             shaping_only, 40.0f);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->bands, bands);
    EXPECT_LT(level_spread(with->shaping), 0.5f);
    EXPECT_LT(with->rms_after_db, 0.2f);
    const auto without =
        fit_eq(avg, 6, 6.0f, 40.0f, 16000.0f, 6.0f, false, true, shaping, {}, shaping_only, 40.0f);
    ASSERT_TRUE(without);
    EXPECT_TRUE(without->bands.empty());
    EXPECT_GT(level_spread(without->shaping), 3.0f);
    EXPECT_GT(without->shaping.gain_db[0], without->shaping.gain_db[3]);  // it lifts the lows
    EXPECT_LT(without->rms_after_db, without->rms_before_db);
}

TEST(FitEq, ShapingMovesStayWithinTheirLimits) {
    project::Shaping shaping;
    shaping.on = true;
    shaping.model = project::ShapingModel::Callisto;
    shaping.hz = {100.0f, 400.0f, 2000.0f, 10000.0f};
    const auto r = fit_eq(average_of(rough), 6, 3.0f, 40.0f, 16000.0f, 6.0f, true, true, shaping,
                          {}, FitMoves{true, true, false}, 40.0f);
    ASSERT_TRUE(r);
    EXPECT_NE(r->shaping, shaping);
    for (float g : r->shaping.gain_db) {
        EXPECT_GE(g, -15.0f);
        EXPECT_LE(g, 3.0f);
    }
    EXPECT_GE(r->shaping.hz[0], 20.0f);
    for (int k = 1; k < 4; ++k)
        EXPECT_GE(r->shaping.hz[k] / r->shaping.hz[k - 1], 1.2599f) << k;
    EXPECT_LE(r->shaping.hz[3], 20000.0f);
    EXPECT_EQ(r->shaping.slope_db, shaping.slope_db);
}

TEST(FitEq, ZoneFitStaysAboveItsSplit) {
    const auto r = fit_eq(average_of(rough), 6, 6.0f, 1000.0f, 16000.0f, 6.0f, true, true,
                          project::Shaping{}, {}, FitMoves{false, false, true}, 100.0f);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->bands.empty());
    for (const project::Band& b : r->bands) {
        EXPECT_NE(b.kind, project::BandKind::LowShelf);
        EXPECT_GE(b.hz, 1000.0f);
    }
    // Points between lo and the split still carry weight: they set the level reference.
    std::size_t i = 0;
    while (r->freq[i] < 300.0f)
        ++i;
    EXPECT_GT(r->weights[i], 0.0f);
}

TEST(FitEq, ShelvesOffPlacesOnlyPeaks) {
    const auto r = fit_eq(average_of(rough), 8, 6.0f, 40.0f, 16000.0f, 6.0f, true, false,
                          project::Shaping{}, {}, FitMoves{false, false, true}, 40.0f);
    ASSERT_TRUE(r);
    for (const project::Band& b : r->bands)
        EXPECT_EQ(b.kind, project::BandKind::Peak);
}

TEST(FitEq, ResultCarriesTheAverageAndItsCurves) {
    const PositionAverage avg =
        average_of(rough, [](float f) { return f > 10000.0f ? 0.3f : 0.9f; });
    const auto r = fit_eq(avg, 3, 6.0f, 40.0f, 16000.0f, 6.0f, true, true, project::Shaping{}, {},
                          FitMoves{}, 40.0f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->freq, avg.freq);
    EXPECT_EQ(r->level_db, avg.level_db);
    EXPECT_EQ(r->confidence, avg.confidence);
    EXPECT_EQ(r->bass_db, 6.0f);
    EXPECT_TRUE(r->curve_on);
    ASSERT_EQ(r->corrected.size(), tf::kGridLen);
    for (std::size_t i = 0; i < tf::kGridLen; i += 17) {
        float eq = 0.0f;
        for (const project::Band& b : r->bands)
            eq += band_db(b, avg.freq[i]);
        EXPECT_NEAR(r->eq_curve[i].mag_db, eq, 1e-4f);
        EXPECT_NEAR(r->corrected[i].mag_db, avg.level_db[i] + r->eq_curve[i].mag_db, 1e-4f);
        EXPECT_EQ(r->corrected[i].coherence, avg.confidence[i]);
        EXPECT_EQ(r->eq_curve[i].coherence, 1.0f);
        // Outside 40 Hz … 16 kHz nothing weighs.
        if (avg.freq[i] < 40.0f || avg.freq[i] > 16000.0f) {
            EXPECT_EQ(r->weights[i], 0.0f);
        }
    }
}

TEST(FitEq, DisagreementRangesReachIntoTheFitRange) {
    PositionAverage avg = average_of(rough);
    // Spread of 9 dB or more over 200 … 300 Hz and over 16 … 18 kHz; the second lies above hi.
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const float f = avg.freq[i];
        if ((f >= 200.0f && f <= 300.0f) || f >= 16500.0f) avg.spread_db[i] = 10.0f;
    }
    const auto r = fit_eq(avg, 2, 6.0f, 40.0f, 16000.0f, 6.0f, true, true, project::Shaping{}, {},
                          FitMoves{}, 40.0f);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->disagree_ranges.size(), 1u);
    EXPECT_GE(r->disagree_ranges[0].first, 200.0f);
    EXPECT_LE(r->disagree_ranges[0].second, 300.0f);
}

TEST(FitEq, NothingToFit) {
    const PositionAverage avg = average_of(rough);
    EXPECT_FALSE(fit_eq(PositionAverage{}, 6, 6.0f, 40.0f, 16000.0f, 6.0f, true, true,
                        project::Shaping{}, {}, FitMoves{}, 40.0f));
    EXPECT_FALSE(fit_eq(average_of(rough, [](float) { return 0.0f; }), 6, 6.0f, 40.0f, 16000.0f,
                        6.0f, true, true, project::Shaping{}, {}, FitMoves{}, 40.0f));
    // A range turned around gives nothing even where the split would leave points inside.
    EXPECT_FALSE(fit_eq(avg, 6, 6.0f, 200.0f, 1000.0f, 6.0f, true, true, project::Shaping{}, {},
                        FitMoves{}, 2000.0f));
    // A boost limit below the lowest gain.
    EXPECT_FALSE(fit_eq(avg, 6, -20.0f, 40.0f, 16000.0f, 6.0f, true, true, project::Shaping{}, {},
                        FitMoves{}, 40.0f));
}

TEST(FitRange, FromTheStripsFilters) {
    struct Case {
        const char* what;
        bool hp_on;
        float hp;
        bool lp_on;
        float lp;
        float lo;
        float hi;
    };
    const Case cases[] = {
        {"filters off", false, 500.0f, false, 200.0f, 40.0f, 16000.0f},
        {"high-pass above 40 Hz", true, 80.0f, false, 0.0f, 80.0f, 16000.0f},
        {"high-pass below 40 Hz", true, 25.0f, false, 0.0f, 40.0f, 16000.0f},
        {"low-pass", false, 0.0f, true, 120.0f, 40.0f, 120.0f},
        {"low-pass above 16 kHz", false, 0.0f, true, 20000.0f, 40.0f, 16000.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        project::Source s = project::Source::named("x");
        s.hp.on = c.hp_on;
        s.hp.hz = c.hp;
        s.lp.on = c.lp_on;
        s.lp.hz = c.lp;
        const FitRange r = fit_range(s);
        EXPECT_EQ(r.lo, c.lo);
        EXPECT_EQ(r.hi, c.hi);
    }
}

TEST(FitRange, ZoneSplitOfACrossedOverRangeIsNothingToFit) {
    EXPECT_EQ(zone_split_hz(1000.0f, FitRange{40.0f, 16000.0f}), 1000.0f);
    EXPECT_EQ(zone_split_hz(10.0f, FitRange{80.0f, 16000.0f}), 80.0f);
    EXPECT_EQ(zone_split_hz(20000.0f, FitRange{80.0f, 120.0f}), 120.0f);
    // High-pass corner above the low-pass corner: no range, and the report names both ends.
    project::Source s = project::Source::named("Sub");
    s.hp.on = s.lp.on = true;
    s.hp.hz = 2000.0f;
    s.lp.hz = 1000.5f;
    const FitRange crossed = fit_range(s);
    EXPECT_FALSE(zone_split_hz(1000.0f, crossed));
    EXPECT_EQ(nothing_to_fit_text(crossed),
              "Nothing confident to fit between 2000 and 1000 Hz; check the crossover");
}

TEST(FitHelpers, PlacementRule) {
    const std::vector<project::Band> bands{{1000.0f, 6.0f, 1.0f, true, project::BandKind::Peak},
                                           {4000.0f, -3.0f, 0.5f, true, project::BandKind::Peak}};
    EXPECT_FALSE(band_placement_ok(bands, std::nullopt, 1100.0f));
    EXPECT_TRUE(band_placement_ok(bands, std::nullopt, 1300.0f));
    EXPECT_TRUE(band_placement_ok(bands, 0, 1000.0f));  // a band never blocks itself
    // Band 1 is a wide cut (about 2.5 octaves at Q 0.5) over the narrower boost of band 0: it
    // must stay half that away from it.
    EXPECT_FALSE(band_placement_ok(bands, 1, 2000.0f));
    EXPECT_TRUE(band_placement_ok(bands, 1, 2600.0f));
    // A wide boost over a narrow cut is allowed.
    const std::vector<project::Band> flipped{{1000.0f, -6.0f, 4.0f, true, project::BandKind::Peak},
                                             {4000.0f, 3.0f, 0.5f, true, project::BandKind::Peak}};
    EXPECT_TRUE(band_placement_ok(flipped, 1, 1400.0f));
}

TEST(FitHelpers, CostIgnoresTheLevelAndRefusesOverBoosts) {
    const std::vector<float> e{1.0f, 2.0f, 3.0f};
    const std::vector<float> w{1.0f, 1.0f, 0.0f};
    const std::vector<std::vector<float>> none;
    EXPECT_FLOAT_EQ(fit_cost(e, w, none, false, 0.0f), 0.5f);  // deviations ±0.5 about 1.5
    const std::vector<std::vector<float>> shift{{5.0f, 5.0f, 5.0f}};
    EXPECT_FLOAT_EQ(fit_cost(e, w, shift, false, 0.0f), 0.5f);
    EXPECT_TRUE(std::isinf(fit_cost(e, w, shift, true, 4.0f)));
    const std::vector<std::vector<float>> small{
        {1.0f, 1.0f, 9.0f}};  // the 9 dB point weighs nothing
    EXPECT_FLOAT_EQ(fit_cost(e, w, small, true, 4.0f), 0.5f + 0.1f * 2.0f);
    EXPECT_EQ(fit_cost({}, {}, none, true, 0.0f), 0.0f);
}

}  // namespace
}  // namespace kv::strip
