// Strip defaults and the limits every strip from outside is brought into.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "project/testing/strip_defaults.hpp"
#include "strip/design.hpp"

namespace kv::strip {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(NewStrip, Defaults) {
    const project::Source s = project::Source::named("Sub L");
    EXPECT_EQ(s.name, "Sub L");
    EXPECT_EQ(s.gain_db, 0.0f);
    EXPECT_EQ(s.delay_ms, 0.0f);
    EXPECT_FALSE(s.invert);
    for (const project::Filter& f : {s.hp, s.lp}) {
        EXPECT_EQ(f, (project::Filter{false, project::FilterKind::LinkwitzRiley, 24, 100.0f}));
    }
    test::expect_default_strip_tail(s);
    ASSERT_EQ(s.bands.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        const double expect = 40.0 * std::pow(400.0, (i + 0.5) / 6.0);
        EXPECT_NEAR(s.bands[i].hz, expect, expect * 1e-6) << i;
        EXPECT_FALSE(s.bands[i].on);
        EXPECT_EQ(s.bands[i].gain_db, 0.0f);
        EXPECT_EQ(s.bands[i].q, 2.0f);
        EXPECT_EQ(s.bands[i].kind, project::BandKind::Peak);
    }
}

TEST(SanitizeStrip, ScalarLimits) {
    struct Case {
        const char* what;
        float project::Source::*field;
        float in;
        float out;
    };
    const Case cases[] = {
        {"gain NaN", &project::Source::gain_db, kNaN, 0.0f},
        {"gain low", &project::Source::gain_db, -100.0f, -60.0f},
        {"gain high", &project::Source::gain_db, 90.0f, 60.0f},
        {"delay negative", &project::Source::delay_ms, -5.0f, 0.0f},
        {"delay high", &project::Source::delay_ms, 5000.0f, 1000.0f},
        {"delay infinite", &project::Source::delay_ms, kInf, 0.0f},
        {"split NaN", &project::Source::split_hz, kNaN, 1000.0f},
        {"split low", &project::Source::split_hz, 5.0f, 20.0f},
        {"split high", &project::Source::split_hz, 25000.0f, 20000.0f},
        {"trust infinite", &project::Source::reflect_trust, -kInf, 1.0f},
        {"trust high", &project::Source::reflect_trust, 1.5f, 1.0f},
        {"trust low", &project::Source::reflect_trust, -0.5f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        project::Source s = project::Source::named("x");
        s.*c.field = c.in;
        sanitize(s);
        EXPECT_EQ(s.*c.field, c.out);
    }
}

TEST(SanitizeStrip, FilterCornersOnlyTheirFrequency) {
    struct Case {
        float in;
        float out;
    };
    for (const Case c : {Case{kInf, 1000.0f}, Case{kNaN, 1000.0f}, Case{5.0f, 10.0f},
                         Case{30000.0f, 24000.0f}, Case{80.0f, 80.0f}}) {
        project::Source s = project::Source::named("x");
        s.hp = project::Filter{true, project::FilterKind::Butterworth, 255, c.in};
        s.lp = project::Filter{false, project::FilterKind::GalileoElliptic, 0, c.in};
        sanitize(s);
        EXPECT_EQ(s.hp, (project::Filter{true, project::FilterKind::Butterworth, 255, c.out}));
        EXPECT_EQ(s.lp, (project::Filter{false, project::FilterKind::GalileoElliptic, 0, c.out}));
    }
}

TEST(SanitizeStrip, NamesAreCutToOneHundredTwentyCharacters) {
    std::string two_byte;
    for (int i = 0; i < 121; ++i)
        two_byte += "\xC3\xA9";  // é
    project::Source s = project::Source::named(two_byte);
    project::Zone z;
    z.position = two_byte;
    s.zones = {z};
    s.routes = {project::Route{two_byte, {}, project::WingDest{two_byte}}};
    sanitize(s);
    EXPECT_EQ(s.name.size(), 240u);
    EXPECT_EQ(s.name, two_byte.substr(0, 240));
    EXPECT_EQ(s.zones[0].position, two_byte.substr(0, 240));
    EXPECT_EQ(s.routes[0].zone, two_byte.substr(0, 240));
    EXPECT_EQ(std::get<project::WingDest>(s.routes[0].dest).target, two_byte.substr(0, 240));

    const std::string fits = two_byte.substr(0, 240);  // 120 characters, 240 bytes
    project::Source t = project::Source::named(fits);
    sanitize(t);
    EXPECT_EQ(t.name, fits);
}

TEST(SanitizeStrip, Bands) {
    struct Case {
        const char* what;
        project::Band in;
        project::Band out;
    };
    const Case cases[] = {
        {"NaN frequency resets",
         {kNaN, 3.0f, 1.0f, true, project::BandKind::LowShelf},
         {1000.0f, 0.0f, 0.7f, false, project::BandKind::Peak}},
        {"infinite gain resets",
         {500.0f, kInf, 1.0f, true, project::BandKind::Peak},
         {1000.0f, 0.0f, 0.7f, false, project::BandKind::Peak}},
        {"NaN q resets",
         {500.0f, 1.0f, kNaN, true, project::BandKind::HighShelf},
         {1000.0f, 0.0f, 0.7f, false, project::BandKind::Peak}},
        {"clamped low",
         {10.0f, -20.0f, 0.1f, true, project::BandKind::HighShelf},
         {20.0f, -15.0f, 0.3f, true, project::BandKind::HighShelf}},
        {"clamped high",
         {10.0f, 20.0f, 50.0f, false, project::BandKind::Peak},
         {20.0f, 12.0f, 20.0f, false, project::BandKind::Peak}},
        {"frequency high",
         {30000.0f, 0.0f, 1.0f, true, project::BandKind::Peak},
         {20000.0f, 0.0f, 1.0f, true, project::BandKind::Peak}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        project::Source s = project::Source::named("x");
        s.bands = {c.in};
        project::Zone z;
        z.bands = {c.in};
        z.air.band = c.in;
        s.zones = {z};
        sanitize(s);
        EXPECT_EQ(s.bands[0], c.out);
        EXPECT_EQ(s.zones[0].bands[0], c.out);
        EXPECT_EQ(s.zones[0].air.band, c.out);
    }
}

TEST(SanitizeStrip, ListsAreCutTo64) {
    project::Source s = project::Source::named("x");
    s.bands.clear();
    for (int i = 0; i < 70; ++i)
        s.bands.push_back(project::Band{100.0f + i, 0.0f, 1.0f, true, project::BandKind::Peak});
    project::Zone z;
    z.bands = s.bands;
    s.zones.assign(70, z);
    for (int i = 0; i < 70; ++i)
        s.zones[i].position = std::to_string(i);
    s.routes.assign(70, project::Route{});
    s.routes[3].zone = std::string(500, 'r');
    sanitize(s);
    ASSERT_EQ(s.bands.size(), 64u);
    EXPECT_EQ(s.bands.back().hz, 163.0f);
    ASSERT_EQ(s.zones.size(), 64u);
    EXPECT_EQ(s.zones.back().position, "63");
    EXPECT_EQ(s.zones.back().bands.size(), 64u);
    EXPECT_EQ(s.routes.size(), 64u);
    EXPECT_EQ(s.routes[3].zone.size(), 120u) << "cut as every name of a strip";
}

TEST(SanitizeStrip, Air) {
    struct Case {
        const char* what;
        float strength;
        std::optional<float> distance;
        float strength_out;
        std::optional<float> distance_out;
    };
    const Case cases[] = {
        {"NaN distance becomes absent", 50.0f, kNaN, 50.0f, std::nullopt},
        {"far distance clamped", 50.0f, 2000.0f, 50.0f, 1000.0f},
        {"negative distance clamped", 50.0f, -1.0f, 50.0f, 0.0f},
        {"absent stays absent", 50.0f, std::nullopt, 50.0f, std::nullopt},
        {"NaN strength", kNaN, 10.0f, 100.0f, 10.0f},
        {"strength over", 150.0f, 10.0f, 100.0f, 10.0f},
        {"strength under", -3.0f, 10.0f, 0.0f, 10.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        project::Source s = project::Source::named("x");
        project::Zone z;
        z.air.strength_pct = c.strength;
        z.air.distance_m = c.distance;
        s.zones = {z};
        sanitize(s);
        EXPECT_EQ(s.zones[0].air.strength_pct, c.strength_out);
        EXPECT_EQ(s.zones[0].air.distance_m, c.distance_out);
    }
}

TEST(SanitizeStrip, ShapingWithANonFiniteValueIsReset) {
    for (int which = 0; which < 9; ++which) {
        SCOPED_TRACE(which);
        project::Source s = project::Source::named("x");
        s.shaping.on = true;
        s.shaping.model = project::ShapingModel::Callisto;
        s.shaping.gain_db = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
        s.shaping.slope_db = {12, 12, 12, 12};
        if (which < 5)
            s.shaping.gain_db[which] = kNaN;
        else
            s.shaping.hz[which - 5] = kInf;
        sanitize(s);
        EXPECT_EQ(s.shaping, project::Shaping{});
    }
}

TEST(SanitizeStrip, LeavesFlagsAndKindsAlone) {
    project::Source s = project::Source::named("x");
    s.invert = true;
    s.q_as = project::QConv::AllenHeath;
    s.shelves = false;
    s.peq = false;
    s.reflect_shown = false;
    s.hp = project::Filter{true, project::FilterKind::GalileoLp, 200, 500.0f};
    project::Zone z;
    z.peq = false;
    z.air.on = true;
    s.zones = {z};
    const project::Source before = s;
    sanitize(s);
    EXPECT_EQ(s, before);
}

TEST(SanitizeShaping, KneesAscendAThirdOfAnOctaveApart) {
    struct Case {
        const char* what;
        project::ShapingModel model;
        std::array<float, 4> in;
        std::array<float, 4> out;
    };
    const Case cases[] = {
        {"Callisto",
         project::ShapingModel::Callisto,
         {100.0f, 110.0f, 5000.0f, 30000.0f},
         {100.0f, 125.99210f, 5000.0f, 20000.0f}},
        {"Galileo crowded at the top",
         project::ShapingModel::Galileo,
         {16000.0f, 17000.0f, 20000.0f, 30000.0f},
         {12599.21f, 15874.01f, 20000.0f, 30000.0f}},
        {"Galileo below 20 Hz",
         project::ShapingModel::Galileo,
         {5.0f, 6.0f, 7.0f, 1.0f},
         {20.0f, 25.19842f, 31.748f, 1.0f}},
        {"Callisto descending",
         project::ShapingModel::Callisto,
         {8000.0f, 4000.0f, 2000.0f, 1000.0f},
         {8000.0f, 10079.37f, 12699.21f, 16000.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        project::Shaping s;
        s.model = c.model;
        s.hz = c.in;
        sanitize(s);
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(s.hz[k], c.out[k], c.out[k] * 2e-6) << k;
    }
}

TEST(SanitizeShaping, AKneeAtTheTopPushesTheOthersToTheirLimits) {
    // Each later knee's lower limit then meets its upper limit (up to rounding, where the lower
    // one is taken).
    project::Shaping s;
    s.model = project::ShapingModel::Callisto;
    s.hz = {30000.0f, 1.0f, 1.0f, 1.0f};
    sanitize(s);
    EXPECT_NEAR(s.hz[0], 10000.0f, 0.01f);
    EXPECT_NEAR(s.hz[1], 12599.21f, 0.05f);
    EXPECT_NEAR(s.hz[2], 15874.01f, 0.05f);
    EXPECT_NEAR(s.hz[3], 20000.0f, 0.05f);
}

TEST(SanitizeShaping, GainsClamped) {
    project::Shaping s;
    s.gain_db = {-20.0f, 20.0f, 0.0f, -15.0f, 12.0f};
    sanitize(s);
    EXPECT_EQ(s.gain_db, (std::array<float, 5>{-15.0f, 12.0f, 0.0f, -15.0f, 12.0f}));
}

TEST(SourceMut, AppendsOneNewStripOrReturnsTheExistingOne) {
    project::Design d;
    d.sources = {project::Source::named("A"), project::Source::named("B")};
    d.source_mut("B").gain_db = 4.0f;
    ASSERT_EQ(d.sources.size(), 2u);
    EXPECT_EQ(d.sources[1].gain_db, 4.0f);
    project::Source& c = d.source_mut("C");
    EXPECT_EQ(c, project::Source::named("C"));
    ASSERT_EQ(d.sources.size(), 3u);
    EXPECT_EQ(d.sources.back().name, "C");
    EXPECT_EQ(d.sources[0].name, "A");
}

TEST(SanitizeStrip, IsTheSanitiserTheProjectLoaderTakes) {
    // The loader takes a plain function pointer; the strip sanitiser must fit it.
    const project::SourceSanitizer s = &sanitize;
    project::Source strip = project::Source::named("x");
    strip.gain_db = 90.0f;
    s(strip);
    EXPECT_EQ(strip.gain_db, 60.0f);
}

TEST(StripByName, FindsTheFirstOrMakesANewOneWithoutChangingTheDesign) {
    project::Design d;
    project::Source a = project::Source::named("A");
    a.gain_db = 3.0f;
    project::Source a2 = project::Source::named("A");
    a2.gain_db = 5.0f;
    d.sources = {a, a2};
    const project::Design before = d;
    EXPECT_EQ(strip_by_name(d, "A").gain_db, 3.0f);
    EXPECT_EQ(strip_by_name(d, "B"), project::Source::named("B"));
    EXPECT_EQ(strip_by_name(d, "a"), project::Source::named("a"));
    EXPECT_EQ(d, before);
}

}  // namespace
}  // namespace kv::strip
