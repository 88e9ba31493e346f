// Strip responses against their analytic values: filter corners, band centres and shelves, the
// two shaping models, the strip's equaliser part and the flat export chain.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "strip/design.hpp"
#include "strip/tests/fixtures.hpp"
#include "tf/grid.hpp"

namespace kv::strip {
namespace {

using test::db_of;
using test::deg_of;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

project::Filter filter(project::FilterKind kind, std::uint8_t slope, float hz) {
    return project::Filter{true, kind, slope, hz};
}

TEST(FilterResponse, ButterworthIsThreeDbDownAtTheCornerForEveryOrder) {
    for (std::uint8_t slope : {6, 12, 18, 24, 36, 48, 96, 255}) {
        for (bool lowpass : {false, true}) {
            SCOPED_TRACE(testing::Message() << "slope " << int(slope) << " lowpass " << lowpass);
            EXPECT_NEAR(
                db_of(filter_response(filter(project::FilterKind::Butterworth, slope, 1000.0f),
                                      1000.0f, lowpass)),
                -3.0103, 0.005);
        }
    }
}

TEST(FilterResponse, LinkwitzRileyIsSixDbDownAtTheCornerAndInPhaseBetweenItsHalves) {
    for (std::uint8_t slope : {12, 24, 36, 48}) {
        SCOPED_TRACE(int(slope));
        const project::Filter f = filter(project::FilterKind::LinkwitzRiley, slope, 250.0f);
        const auto hp = filter_response(f, 250.0f, false);
        const auto lp = filter_response(f, 250.0f, true);
        EXPECT_NEAR(db_of(hp), -6.0206, 0.005);
        EXPECT_NEAR(db_of(lp), -6.0206, 0.005);
        // The two halves of an LR crossover sum flat: |HP + LP| = 1 at the corner (even orders
        // of the squared Butterworth with the matching sign; LR2 needs one half inverted).
        const auto sum = (slope / 6) / 2 % 2 == 0 ? hp + lp : hp - lp;
        EXPECT_NEAR(std::abs(sum), 1.0f, 1e-4f);
    }
}

TEST(FilterResponse, FirstOrderHighPassAtAQuarterOfItsCorner) {
    const auto h =
        filter_response(filter(project::FilterKind::Butterworth, 6, 100.0f), 25.0f, false);
    EXPECT_NEAR(db_of(h), -12.30, 0.005);
    EXPECT_NEAR(deg_of(h), 76.0, 0.05);
}

TEST(FilterResponse, SlopesMapToOrders) {
    const float f = 333.0f;
    auto at = [&](project::FilterKind k, std::uint8_t slope, bool lp) {
        return filter_response(filter(k, slope, 200.0f), f, lp);
    };
    // Butterworth: 0 … 11 are first order.
    EXPECT_EQ(at(project::FilterKind::Butterworth, 0, true),
              at(project::FilterKind::Butterworth, 6, true));
    EXPECT_EQ(at(project::FilterKind::Butterworth, 11, false),
              at(project::FilterKind::Butterworth, 6, false));
    EXPECT_NE(at(project::FilterKind::Butterworth, 12, false),
              at(project::FilterKind::Butterworth, 6, false));
    // Linkwitz–Riley: 6, 12 and 18 are all LR2.
    EXPECT_EQ(at(project::FilterKind::LinkwitzRiley, 6, true),
              at(project::FilterKind::LinkwitzRiley, 12, true));
    EXPECT_EQ(at(project::FilterKind::LinkwitzRiley, 18, true),
              at(project::FilterKind::LinkwitzRiley, 12, true));
    EXPECT_NE(at(project::FilterKind::LinkwitzRiley, 24, true),
              at(project::FilterKind::LinkwitzRiley, 12, true));
}

TEST(FilterResponse, SteepestSlopeStaysFiniteFarFromItsCorner) {
    // Order 42 two decades past the corner: the product of 42 pole distances overflows f32; the
    // response must fade to 0, not turn into NaN.
    const project::Filter lp = filter(project::FilterKind::Butterworth, 255, 20.0f);
    const auto far = filter_response(lp, 20000.0f, true);
    EXPECT_TRUE(std::isfinite(far.real()) && std::isfinite(far.imag()));
    EXPECT_LT(std::abs(far), 1e-30f);
    const project::Filter hp = filter(project::FilterKind::LinkwitzRiley, 255, 20000.0f);
    const auto low = filter_response(hp, 20.0f, false);
    EXPECT_TRUE(std::isfinite(low.real()) && std::isfinite(low.imag()));
    EXPECT_NEAR(std::abs(filter_response(hp, 20000.0f, false)), 0.5f, 1e-3f);
}

TEST(FilterResponse, NeutralCases) {
    const std::complex<float> one{1.0f, 0.0f};
    struct Case {
        const char* what;
        project::Filter f;
        float freq;
    };
    project::Filter off = filter(project::FilterKind::Butterworth, 24, 100.0f);
    off.on = false;
    const Case cases[] = {
        {"off", off, 100.0f},
        {"zero frequency", filter(project::FilterKind::Butterworth, 24, 100.0f), 0.0f},
        {"negative frequency", filter(project::FilterKind::LinkwitzRiley, 24, 100.0f), -5.0f},
        {"zero corner", filter(project::FilterKind::Butterworth, 24, 0.0f), 100.0f},
        {"negative corner", filter(project::FilterKind::GalileoHp, 24, -100.0f), 100.0f},
        {"infinite corner", filter(project::FilterKind::GalileoLp, 24, kInf), 100.0f},
        {"NaN corner", filter(project::FilterKind::GalileoElliptic, 24, kNaN), 100.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(filter_response(c.f, c.freq, false), one);
        EXPECT_EQ(filter_response(c.f, c.freq, true), one);
    }
}

TEST(FilterResponse, ProcessorShapesKeepTheirDirectionInEitherSlot) {
    struct Case {
        project::FilterKind kind;
        double low_db;   // at hz / 20: below this, or near 0 when 0
        double high_db;  // at hz * 20
    };
    // The high-pass falls 12 dB per octave below its corner; the elliptic one levels off near
    // k² (−19.8 dB) far below and tends to 1 far above; the low-pass shape falls above.
    const Case cases[] = {
        {project::FilterKind::GalileoHp, -50.0, 0.0},
        {project::FilterKind::GalileoElliptic, -15.0, 0.0},
        {project::FilterKind::GalileoLp, 0.0, -30.0},
    };
    for (const Case& c : cases) {
        for (bool slot : {false, true}) {
            SCOPED_TRACE(testing::Message() << int(c.kind) << " lowpass slot " << slot);
            const project::Filter f = filter(c.kind, 24, 1000.0f);
            const double low = db_of(filter_response(f, 50.0f, slot));
            const double high = db_of(filter_response(f, 20000.0f, slot));
            if (c.low_db < 0.0) {
                EXPECT_LT(low, c.low_db);
            } else {
                EXPECT_NEAR(low, 0.0, 0.5);
            }
            if (c.high_db < 0.0) {
                EXPECT_LT(high, c.high_db);
            } else {
                EXPECT_NEAR(high, 0.0, 0.5);
            }
            // Slope plays no part in these shapes.
            EXPECT_EQ(filter_response(f, 700.0f, slot),
                      filter_response(filter(c.kind, 6, 1000.0f), 700.0f, !slot));
        }
    }
}

TEST(BandResponse, PeaksReachTheirGainAtTheCentre) {
    struct Case {
        float gain;
        float q;
    };
    for (const Case c :
         {Case{6.0f, 1.0f}, Case{-12.0f, 4.0f}, Case{3.0f, 0.7f}, Case{-0.5f, 10.0f}}) {
        SCOPED_TRACE(c.gain);
        const auto h =
            response(project::Band{1000.0f, c.gain, c.q, true, project::BandKind::Peak}, 1000.0f);
        EXPECT_NEAR(db_of(h), c.gain, 0.005);
        EXPECT_NEAR(deg_of(h), 0.0, 0.01);
        // Far away the peak is flat.
        EXPECT_NEAR(db_of(response(
                        project::Band{1000.0f, c.gain, c.q, true, project::BandKind::Peak}, 20.0f)),
                    0.0, std::fabs(c.gain) * 0.02);
    }
}

TEST(BandResponse, ShelvesGiveHalfTheGainAtTheirFrequencyAndAllOfItOnTheirSide) {
    for (float gain : {6.0f, -9.0f}) {
        SCOPED_TRACE(gain);
        const project::Band low{200.0f, gain, 0.70710677f, true, project::BandKind::LowShelf};
        const project::Band high{5000.0f, gain, 0.70710677f, true, project::BandKind::HighShelf};
        EXPECT_NEAR(db_of(response(low, 200.0f)), gain / 2.0, 0.005);
        EXPECT_NEAR(db_of(response(high, 5000.0f)), gain / 2.0, 0.005);
        EXPECT_NEAR(db_of(response(low, 2.0f)), gain, 0.01);
        EXPECT_NEAR(db_of(response(low, 20000.0f)), 0.0, 0.01);
        EXPECT_NEAR(db_of(response(high, 50.0f)), 0.0, 0.01);
        EXPECT_NEAR(db_of(response(high, 500000.0f)), gain, 0.01);
    }
}

TEST(BandResponse, GainLimitsAndNeutralBands) {
    const std::complex<float> one{1.0f, 0.0f};
    auto peak = [](float gain, float q) {
        return project::Band{1000.0f, gain, q, true, project::BandKind::Peak};
    };
    EXPECT_NEAR(db_of(response(peak(100.0f, 1.0f), 1000.0f)), 60.0, 0.01);
    EXPECT_NEAR(db_of(response(peak(-100.0f, 1.0f), 1000.0f)), -60.0, 0.01);
    EXPECT_NEAR(db_of(response(peak(kNaN, 1.0f), 1000.0f)), 0.0, 1e-5);
    EXPECT_EQ(response(peak(6.0f, 0.0f), 1000.0f), one);
    EXPECT_EQ(response(peak(6.0f, kNaN), 1000.0f), one);
    EXPECT_EQ(response(project::Band{kInf, 6.0f, 1.0f, true, project::BandKind::LowShelf}, 1000.0f),
              one);
    EXPECT_EQ(
        response(project::Band{1000.0f, 6.0f, 1.0f, false, project::BandKind::HighShelf}, 1000.0f),
        one);
    EXPECT_EQ(response(peak(6.0f, 1.0f), 0.0f), one);
}

project::Shaping shaping(project::ShapingModel model, std::array<float, 5> gains,
                         std::array<float, 4> hz,
                         std::array<std::uint8_t, 4> slopes = {24, 24, 24, 24}) {
    project::Shaping s;
    s.on = true;
    s.model = model;
    s.gain_db = gains;
    s.hz = hz;
    s.slope_db = slopes;
    return s;
}

TEST(ShapingResponse, GalileoWithEqualLevelsIsFlatAtThatLevel) {
    for (float level : {0.0f, -4.5f}) {
        const project::Shaping s =
            shaping(project::ShapingModel::Galileo, {level, level, level, level, 9.0f},
                    {125.0f, 500.0f, 4000.0f, 20000.0f});
        for (float f : {20.0f, 125.0f, 700.0f, 4000.0f, 19000.0f}) {
            EXPECT_NEAR(db_of(response(s, f)), level, 1e-4) << f;
        }
    }
}

TEST(ShapingResponse, GalileoIgnoresItsFifthLevelFourthCornerAndSlopes) {
    const project::Shaping a =
        shaping(project::ShapingModel::Galileo, {3.0f, -2.0f, 1.0f, -6.0f, 0.0f},
                {150.0f, 900.0f, 5000.0f, 20000.0f}, {6, 6, 6, 6});
    project::Shaping b = a;
    b.gain_db[4] = 12.0f;
    b.hz[3] = 300.0f;
    b.slope_db = {48, 3, 24, 12};
    for (float f : tf::log_grid())
        ASSERT_EQ(response(a, f), response(b, f)) << f;
    // The ends take the first and the last used level.
    EXPECT_NEAR(db_of(response(a, 1.0f)), 3.0, 0.05);
    EXPECT_NEAR(db_of(response(a, 1e6f)), -6.0, 0.05);
}

TEST(ShapingResponse, GalileoSkipsAnInvalidCornerWithItsLevel) {
    const project::Shaping a =
        shaping(project::ShapingModel::Galileo, {3.0f, -2.0f, 1.0f, -6.0f, 0.0f},
                {150.0f, 0.0f, 5000.0f, 20000.0f});
    project::Shaping b = a;
    b.gain_db[1] = 12.0f;  // belongs to the skipped corner
    for (float f : {40.0f, 400.0f, 4000.0f})
        EXPECT_EQ(response(a, f), response(b, f));
}

TEST(ShapingResponse, CallistoStepsReachTheLevelRatio) {
    // One corner at a time: below it the curve sits at gain[0], far above at gain[i+1]/gain[i]
    // further on.
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        std::array<float, 4> hz{0.0f, 0.0f, 0.0f, 0.0f};
        hz[i] = 1000.0f;
        std::array<float, 5> gains{-3.0f, -3.0f, -3.0f, -3.0f, -3.0f};
        for (std::size_t k = i + 1; k < 5; ++k)
            gains[k] = 9.0f;
        const project::Shaping s = shaping(project::ShapingModel::Callisto, gains, hz);
        EXPECT_NEAR(db_of(response(s, 10.0f)), -3.0, 0.05);
        EXPECT_NEAR(db_of(response(s, 100000.0f)), 9.0, 0.05);
    }
    // Four steps in a row land on every level in turn.
    const project::Shaping s =
        shaping(project::ShapingModel::Callisto, {0.0f, 6.0f, -6.0f, 3.0f, -3.0f},
                {40.0f, 400.0f, 4000.0f, 40000.0f});
    EXPECT_NEAR(db_of(response(s, 2.0f)), 0.0, 0.1);
    EXPECT_NEAR(db_of(response(s, 130.0f)), 6.0, 0.05);
    EXPECT_NEAR(db_of(response(s, 1300.0f)), -6.0, 0.05);
    EXPECT_NEAR(db_of(response(s, 13000.0f)), 3.0, 0.05);
    EXPECT_NEAR(db_of(response(s, 2e6f)), -3.0, 0.1);
}

TEST(ShapingResponse, CallistoSlopesMapToOrdersOneToFour) {
    auto with_slope = [](std::uint8_t slope) {
        return shaping(project::ShapingModel::Callisto, {0.0f, 6.0f, 6.0f, 6.0f, 6.0f},
                       {500.0f, 0.0f, 0.0f, 0.0f}, {slope, 6, 6, 6});
    };
    for (float f : {200.0f, 500.0f, 1200.0f}) {
        EXPECT_EQ(response(with_slope(3), f), response(with_slope(6), f));
        EXPECT_EQ(response(with_slope(48), f), response(with_slope(24), f));
        EXPECT_NE(response(with_slope(12), f), response(with_slope(6), f));
    }
}

TEST(ShapingResponse, OffOrNonPositiveFrequencyIsNeutral) {
    project::Shaping s = shaping(project::ShapingModel::Callisto, {5.0f, 1.0f, 2.0f, 3.0f, 4.0f},
                                 {100.0f, 200.0f, 400.0f, 800.0f});
    EXPECT_EQ(response(s, 0.0f), std::complex<float>(1.0f, 0.0f));
    s.on = false;
    EXPECT_EQ(response(s, 300.0f), std::complex<float>(1.0f, 0.0f));
}

project::Band peak(float hz, float gain) {
    return project::Band{hz, gain, 2.0f, true, project::BandKind::Peak};
}

TEST(SourceResponse, NewStripIsFlat) {
    const project::Source s = project::Source::named("Main");
    for (float f : tf::log_grid())
        ASSERT_EQ(response(s, "Row 1", f), std::complex<float>(1.0f, 0.0f));
}

TEST(SourceResponse, BandsAndZonesMultiply) {
    project::Source s = project::Source::named("Main");
    s.bands = {peak(1000.0f, 3.0f)};
    project::Zone z;
    z.position = "Row 7";
    z.bands = {peak(1000.0f, 2.0f)};
    z.air.on = true;
    z.air.band = peak(1000.0f, 1.0f);
    s.zones = {z, z};
    project::Zone other = z;
    other.position = "Row 8";
    s.zones.push_back(other);

    struct Case {
        const char* what;
        std::string zone;
        bool peq;
        bool zone_peq;
        double expect_db;
    };
    const Case cases[] = {
        {"no zone name applies no zone", "", true, true, 3.0},
        {"two zones of the position both apply", "Row 7", true, true, 3.0 + 2 * (2.0 + 1.0)},
        {"strip peq off leaves its bands out", "Row 7", false, true, 2 * (2.0 + 1.0)},
        {"zone peq off keeps only the air band", "Row 7", true, false, 3.0 + 2 * 1.0},
        {"an unknown position applies none", "Row 9", true, true, 3.0},
        {"byte comparison", "row 7", true, true, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        project::Source t = s;
        t.peq = c.peq;
        for (project::Zone& zz : t.zones)
            zz.peq = c.zone_peq;
        EXPECT_NEAR(db_of(response(t, c.zone, 1000.0f)), c.expect_db, 0.01);
    }
}

TEST(SourceResponse, LeavesOutGainDelayPolarityAndFilters) {
    project::Source s = project::Source::named("Main");
    s.gain_db = 10.0f;
    s.delay_ms = 3.0f;
    s.invert = true;
    s.hp = filter(project::FilterKind::Butterworth, 48, 1000.0f);
    s.lp = filter(project::FilterKind::Butterworth, 48, 100.0f);
    EXPECT_EQ(response(s, "", 500.0f), std::complex<float>(1.0f, 0.0f));
}

TEST(SourceResponse, CurveEqualsTheSingleFrequencyFormExactly) {
    project::Source s = project::Source::named("Main");
    s.shaping = shaping(project::ShapingModel::Callisto, {3.0f, -1.0f, 2.0f, -4.0f, 0.5f},
                        {90.0f, 0.0f, 2500.0f, 9000.0f}, {12, 6, 24, 255});
    s.bands = {peak(100.0f, 3.0f),
               project::Band{500.0f, kNaN, 1.0f, true, project::BandKind::LowShelf},
               project::Band{0.0f, 3.0f, 1.0f, true, project::BandKind::Peak},
               project::Band{8000.0f, -6.0f, 0.7f, true, project::BandKind::HighShelf}};
    s.bands[0].on = false;
    project::Zone z;
    z.position = "Row 2";
    z.bands = {peak(3000.0f, -2.0f)};
    z.air.on = true;
    z.air.band = peak(12000.0f, 4.0f);
    s.zones = {z, z};
    std::vector<float> freqs(tf::log_grid().begin(), tf::log_grid().end());
    freqs.push_back(0.0f);
    freqs.push_back(-3.0f);
    for (project::ShapingModel model :
         {project::ShapingModel::Callisto, project::ShapingModel::Galileo}) {
        s.shaping.model = model;
        for (const char* zone : {"", "Row 2"}) {
            std::vector<std::complex<float>> curve(freqs.size());
            response_curve(s, zone, freqs, curve);
            for (std::size_t i = 0; i < freqs.size(); ++i)
                ASSERT_EQ(curve[i], response(s, zone, freqs[i])) << freqs[i];
        }
    }
}

TEST(ChainFor, FoldsTheZoneIntoOneBandList) {
    project::Source s = project::Source::named("Main");
    s.bands = {peak(100.0f, 1.0f), peak(1000.0f, 2.0f)};
    s.shaping.on = true;
    project::Zone z;
    z.position = "Balcony";
    project::Band off_band = peak(3000.0f, 4.0f);
    off_band.on = false;
    z.bands = {peak(2000.0f, 3.0f), off_band};
    z.air.on = true;
    z.air.band = peak(8000.0f, 5.0f);
    project::Zone second = z;
    second.bands = {peak(500.0f, -1.0f)};
    s.zones = {z, second};
    s.routes.push_back(project::Route{});

    struct Case {
        const char* what;
        project::Parts parts;
        bool strip_peq;
        std::vector<float> band_hz;
        bool shaping_on;
        bool eq_out;
    };
    const Case cases[] = {
        {"everything",
         project::Parts{true, true, true},
         true,
         {100.0f, 1000.0f, 2000.0f, 8000.0f},
         true,
         true},
        {"no shared eq: its bands and shaping go",
         project::Parts{false, true, true},
         true,
         {2000.0f, 8000.0f},
         false,
         true},
        {"strip peq off drops its bands",
         project::Parts{true, true, true},
         false,
         {2000.0f, 8000.0f},
         true,
         true},
        {"no zone eq",
         project::Parts{true, false, true},
         true,
         {100.0f, 1000.0f, 8000.0f},
         true,
         true},
        {"no air", project::Parts{true, true, false}, true, {100.0f, 1000.0f, 2000.0f}, true, true},
        {"nothing", project::Parts{false, false, false}, true, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        project::Source t = s;
        t.peq = c.strip_peq;
        project::Parts in = c.parts;
        in.hp = true;
        in.delay = true;
        const auto [chain, parts] = chain_for(t, "Balcony", in);
        EXPECT_EQ(chain.name, "Main / Balcony");
        EXPECT_TRUE(chain.zones.empty());
        EXPECT_TRUE(chain.routes.empty());
        EXPECT_TRUE(chain.peq);
        EXPECT_EQ(chain.shaping.on, c.shaping_on);
        std::vector<float> hz;
        for (const project::Band& b : chain.bands)
            hz.push_back(b.hz);
        EXPECT_EQ(hz, c.band_hz);
        EXPECT_EQ(parts.eq, c.eq_out);
        EXPECT_EQ(parts.zone_eq, in.zone_eq);
        EXPECT_TRUE(parts.hp && parts.delay && !parts.lp && !parts.polarity);
    }
}

TEST(ChainFor, WithoutAMatchingZoneReturnsTheStripWithoutZonesAndRoutes) {
    project::Source s = project::Source::named("Main");
    project::Zone z;
    z.position = "Balcony";
    s.zones = {z};
    s.routes.push_back(project::Route{});
    const project::Parts parts{false, true, false, true, false, true, false};
    for (const char* zone : {"", "Stalls", "balcony"}) {
        SCOPED_TRACE(zone);
        const auto [chain, out] = strip::chain_for(s, zone, parts);
        project::Source expect = s;
        expect.zones.clear();
        expect.routes.clear();
        EXPECT_EQ(chain, expect);
        EXPECT_EQ(out, parts);
    }
}

}  // namespace
}  // namespace kv::strip
