// The strip edits and the EQ tab's handlers: what each control does to the strip that reaches the
// engine, with the numbers as controls hand them over.
#include "ui/panels/strip_edits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ui/panels/tests/fixtures.hpp"

namespace kv::ui::panels {
namespace {

using project::Band;
using project::BandKind;
using project::QConv;
using project::ShapingModel;
using project::Source;
// Both reach handlers as a control's number, so the tests can check that neither ends up in a
// strip.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The second argument is returned for NaN alone. Other numbers lose their fraction towards zero
// and are then held to the target type's range: 2.9 gives 2, and -2.9 gives 0 because the type is
// unsigned.
TEST(WholeNumber, SaturatesAndTakesTheFallbackForNaN) {
    EXPECT_EQ(whole_number<std::size_t>(2.9, 7), 2u);
    EXPECT_EQ(whole_number<std::size_t>(-2.9, 7), 0u);
    EXPECT_EQ(whole_number<std::size_t>(kNaN, 7), 7u);
    EXPECT_EQ(whole_number<std::size_t>(-kInf, 7), 0u);
    // A plain cast of a double this far outside the type's range is undefined behaviour in C++, so
    // the value has to be held to the range before the conversion.
    EXPECT_EQ(whole_number<std::size_t>(1e300, 7), std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(whole_number<std::int8_t>(300.0f, 1), 127);
    EXPECT_EQ(whole_number<std::int8_t>(-300.0f, 1), -128);
    // -5 and not -6: the fraction is cut off, not rounded down.
    EXPECT_EQ(whole_number<std::int8_t>(-5.5f, 1), -5);
}

// The whole text has to match. Spaces, a second sign, a unit or a decimal point give no value
// rather than the digits read so far, so "24 dB/oct" is not 24.
TEST(SmallCount, DigitsAfterAnOptionalPlusUpTo255) {
    // An empty pair of braces means no value is expected. Leading zeros don't count towards the
    // limit, so "0000024" is 24, while "256" is already one too many.
    const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> cases = {
        {"24", 24},  {"+12", 12}, {"0", 0},          {"255", 255},        {"0000024", 24},
        {"256", {}}, {"", {}},    {"+", {}},         {" 24", {}},         {"2 4", {}},
        {"-6", {}},  {"++6", {}}, {"24 dB/oct", {}}, {"99999999999", {}}, {"6.0", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_small_count(text), expected) << '"' << text << '"';
}

TEST(DefaultSpread, SpreadsOverTheRangeAsTheDefaultStripDoes) {
    // Checks the fields that are the same for each band and hands back the frequencies, which are
    // all that differs across a spread.
    auto hz = [](std::size_t n) {
        std::vector<float> out;
        for (const Band& b : default_spread(n)) {
            EXPECT_EQ(b.gain_db, 0.0f);
            EXPECT_EQ(b.q, 2.0f);
            EXPECT_FALSE(b.on);
            EXPECT_EQ(b.kind, BandKind::Peak);
            out.push_back(b.hz);
        }
        return out;
    };
    const auto three = hz(3);
    ASSERT_EQ(three.size(), 3u);
    // The frequencies sit in the middle of n equal steps on a logarithmic scale from 40 Hz to 16
    // kHz, a ratio of 400: band i is at 40 * 400^((i + 0.5) / n). For n = 3 that is 40 * 400^(1/6)
    // = 108.58, then 40 * 20 = 800, then 40 * 400^(5/6) = 5894.45.
    EXPECT_NEAR(three[0], 108.58f, 0.01f);
    EXPECT_EQ(three[1], 800.0f);
    EXPECT_NEAR(three[2], 5894.45f, 0.01f);
    const auto eight = hz(8);
    // These two are the bands that a strip of six gains when it grows to eight, and the handler
    // test below uses the same numbers: 40 * 400^(6.5/8) = 5202.8 and 40 * 400^(7.5/8) = 11002.5.
    EXPECT_NEAR(eight[6], 5202.8f, 0.05f);
    EXPECT_NEAR(eight[7], 11002.5f, 0.05f);
    // Six bands are what a new strip has.
    EXPECT_EQ(default_spread(6), Source::named("x").bands);
    EXPECT_TRUE(default_spread(0).empty());
}

// A band stores its Q in one form, the one the RBJ row shows unchanged. The other conventions only
// change the number on show, so the two functions have to undo each other.
TEST(QConventions, ShownAndTypedValues) {
    struct Case {
        QConv conv;
        float q;
        float shown;
    };
    const Case cases[] = {
        {QConv::Rbj, 2.0f, 2.0f},
        {QConv::Wing, 2.0f, 2.5f},
        {QConv::Galileo, 2.0f, 0.5f},
        // One octave wide.
        {QConv::AllenHeath, 1.4142135f, 1.0f / 3.0f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(q_shown(c.q, c.conv), c.shown, 1e-5f) << static_cast<int>(c.conv);
        // The way back has a wider tolerance, since the shown number is itself rounded to a float
        // before it is converted.
        EXPECT_NEAR(q_from_shown(c.shown, c.conv), c.q, 1e-4f) << static_cast<int>(c.conv);
    }
}

// The tests press handlers through on_ui() and read what went to the engine with sent(). The
// indices they use refer to the strip that SetUp() builds: band 0 is the one that is on, zone 0 is
// FOH and zone 1 is Row 12.
class EqHandlers : public test::LinkedPanels {
  protected:
    // Main: six default bands with the first one set, two zones; Sub as new.
    void SetUp() override {
        Source main = Source::named("Main");
        // Differs from the default band in frequency, gain, Q and on state, so a reset that misses
        // one of them shows up. The other five bands stay at their defaults, and a reset leaves
        // them equal.
        main.bands[0] = Band{70.0f, -3.0f, 4.0f, true, BandKind::Peak};
        project::Zone foh;
        foh.position = "FOH";
        foh.bands = {Band{250.0f, 2.0f, 1.0f, true, BandKind::Peak}};
        project::Zone row;
        row.position = "Row 12";
        row.bands = {Band{3000.0f, -2.0f, 1.0f, true, BandKind::Peak}};
        // The order matters, because handlers and expectations address zones by their place in
        // this list.
        main.zones = {foh, row};
        main.routes = {project::Route{"", {}, project::WingDest{"CH 1"}},
                       project::Route{"FOH", {}, project::WingDest{"BUS 2"}}};
        // The strip goes into the world before start(), so that the panels come up with it already
        // in place.
        world.state.project.design.sources[0] = main;
        start();
    }
    // Returns a copy, so a test can change its expected strip without touching the project it came
    // from.
    Source main() const { return world.state.project.design.sources[0]; }
};

// Each handler of the EQ tab on the selected strip Main: the strip the engine gets, or nothing.
TEST_F(EqHandlers, EveryControlSendsItsEdit) {
    struct Case {
        std::string what;
        std::function<void(const StripContext&)> press;
        // Applied to Main as it was; none: nothing is sent.
        std::optional<std::function<void(Source&)>> expect;
    };
    // Index 6 of the eight-band spread, at 40 * 400^(6.5/8) Hz.
    const Band off_spread_8_6{5202.8f, 0.0f, 2.0f, false, BandKind::Peak};
    // A value that lands on what the strip already has is no edit, and nothing is sent. That is
    // why the reflections slider at 1.7 and the zone's Air at 400 expect nothing: both are held to
    // a limit that Main is already at.
    const std::vector<Case> cases = {
        {"Fit reset: bands spread again, shaping nominal", [](auto& c) { eq_tab::reset_all(c); },
         [](Source& s) {
             // The first of six default bands, 40 * 400^(0.5/6) = 65.90 Hz. Only band 0 needs to
             // be written here because the others are still as the spread made them.
             s.bands[0] = Band{65.90196f, 0.0f, 2.0f, false, BandKind::Peak};
             s.shaping.gain_db = {0, 0, 0, 0, 0};
         }},
        {"Reflections toggle", [](auto& c) { eq_tab::toggle_reflections(c); },
         [](Source& s) { s.reflect_shown = false; }},
        {"Reflections slider held to 0..1", [](auto& c) { eq_tab::set_reflections(c, 1.7); },
         std::nullopt},
        {"Reflections slider", [](auto& c) { eq_tab::set_reflections(c, 0.25); },
         [](Source& s) { s.reflect_trust = 0.25f; }},
        {"EQ toggle", [](auto& c) { eq_tab::toggle_eq(c); }, [](Source& s) { s.peq = false; }},
        {"EQ reset", [](auto& c) { eq_tab::reset_eq(c); },
         [](Source& s) {
             // Same bands as after the full reset, but the shaping gains are not part of this
             // edit.
             s.bands[0] = Band{65.90196f, 0.0f, 2.0f, false, BandKind::Peak};
         }},
        {"Bands 8 keeps the six and adds the 8-band spread's last two",
         [](auto& c) { eq_tab::set_bands(c, 8.0); },
         [&](Source& s) {
             // New bands go at the end and the old ones don't move, so the list is no longer in
             // order of frequency: the sixth band is near 9.7 kHz and the seventh comes in at 5.2
             // kHz.
             s.bands.push_back(off_spread_8_6);
             s.bands.push_back(Band{11002.5f, 0.0f, 2.0f, false, BandKind::Peak});
         }},
        {"Bands 2.9 is 2", [](auto& c) { eq_tab::set_bands(c, 2.9); },
         [](Source& s) { s.bands.resize(2); }},
        {"Bands NaN is 1", [](auto& c) { eq_tab::set_bands(c, kNaN); },
         [](Source& s) { s.bands.resize(1); }},
        {"Bands -inf is 1", [](auto& c) { eq_tab::set_bands(c, -kInf); },
         [](Source& s) { s.bands.resize(1); }},
        {"Bands 1e30 is 16", [](auto& c) { eq_tab::set_bands(c, 1e30); },
         [](Source& s) {
             // Builds the 16-band spread and lays Main's six over its start, so only bands 6 to 15
             // keep the spread's values.
             std::vector<Band> spread = default_spread(16);
             std::copy(s.bands.begin(), s.bands.end(), spread.begin());
             s.bands = spread;
         }},
        {"Bands 6 changes nothing", [](auto& c) { eq_tab::set_bands(c, 6.0); }, std::nullopt},
        {"Q as Wing", [](auto& c) { eq_tab::choose_q_as(c, "Q (Wing)"); },
         [](Source& s) { s.q_as = QConv::Wing; }},
        {"Q as A&H", [](auto& c) { eq_tab::choose_q_as(c, "Width (A&H)"); },
         [](Source& s) { s.q_as = QConv::AllenHeath; }},
        {"Q as an unknown text", [](auto& c) { eq_tab::choose_q_as(c, "Q"); }, std::nullopt},
        {"Shelves", [](auto& c) { eq_tab::toggle_fit_shelves(c); },
         [](Source& s) { s.shelves = false; }},
        {"band on/off", [](auto& c) { eq_tab::toggle_band(c, 1); },
         [](Source& s) { s.bands[1].on = true; }},
        {"band past the list", [](auto& c) { eq_tab::toggle_band(c, 6); }, std::nullopt},
        {"band LS takes the shelf Q", [](auto& c) { eq_tab::choose_band_kind(c, 0, "LS"); },
         [](Source& s) {
             // Changing the type also replaces the Q: the 4.0 that suited the peak gives way to
             // 1/sqrt(2). Frequency, gain and on state stay.
             s.bands[0].kind = BandKind::LowShelf;
             s.bands[0].q = 0.70710677f;
         }},
        {"band HS", [](auto& c) { eq_tab::choose_band_kind(c, 0, "HS"); },
         [](Source& s) {
             s.bands[0].kind = BandKind::HighShelf;
             s.bands[0].q = 0.70710677f;
         }},
        {"band type unknown", [](auto& c) { eq_tab::choose_band_kind(c, 0, "BP"); }, std::nullopt},
        {"band Hz held to 20 kHz", [](auto& c) { eq_tab::set_band_hz(c, 0, 1e9); },
         [](Source& s) { s.bands[0].hz = 20000.0f; }},
        {"band Hz NaN keeps the band", [](auto& c) { eq_tab::set_band_hz(c, 0, kNaN); },
         std::nullopt},
        {"band dB held to -15", [](auto& c) { eq_tab::set_band_gain(c, 0, -40.0); },
         [](Source& s) { s.bands[0].gain_db = -15.0f; }},
        {"band Q as Wing 2.5", [](auto& c) { eq_tab::set_band_q(c, 0, QConv::Wing, 2.5); },
         [](Source& s) { s.bands[0].q = 2.0f; }},
        {"band Q as Galileo 0.5", [](auto& c) { eq_tab::set_band_q(c, 0, QConv::Galileo, 0.5); },
         [](Source& s) { s.bands[0].q = 2.0f; }},
        {"band Q as Galileo 0 is held to 20",
         [](auto& c) { eq_tab::set_band_q(c, 0, QConv::Galileo, 0.0); },
         [](Source& s) { s.bands[0].q = 20.0f; }},
        {"band Q as A&H -1 is held to 20",
         [](auto& c) { eq_tab::set_band_q(c, 0, QConv::AllenHeath, -1.0); },
         [](Source& s) { s.bands[0].q = 20.0f; }},
        {"band Q as RBJ 0.01 is held to 0.3",
         [](auto& c) { eq_tab::set_band_q(c, 0, QConv::Rbj, 0.01); },
         [](Source& s) { s.bands[0].q = 0.3f; }},
        {"Shaping toggle", [](auto& c) { eq_tab::toggle_shaping_card(c); },
         [](Source& s) { s.shaping.on = true; }},
        {"Shaping model Callisto: nominal knees and slopes",
         [](auto& c) { eq_tab::choose_shaping_model(c, "Callisto"); },
         [](Source& s) {
             // The gains and the on state are missing from this expectation on purpose: changing
             // the model must leave them as they were.
             s.shaping.model = ShapingModel::Callisto;
             s.shaping.hz = {62.0f, 250.0f, 1000.0f, 4000.0f};
             s.shaping.slope_db = {12, 12, 12, 12};
         }},
        {"Shaping model unknown", [](auto& c) { eq_tab::choose_shaping_model(c, "Io"); },
         std::nullopt},
        {"Shaping gain held to +12", [](auto& c) { eq_tab::set_shaping_gain(c, 2, 30.0); },
         [](Source& s) { s.shaping.gain_db[2] = 12.0f; }},
        {"Shaping knee kept a third of an octave above the one below",
         [](auto& c) { eq_tab::set_shaping_knee(c, 1, 10.0); },
         [](Source& s) { s.shaping.hz[1] = 125.0f * 1.259921f; }},
        {"Shaping slope", [](auto& c) { eq_tab::choose_shaping_slope(c, 3, "+24"); },
         [](Source& s) { s.shaping.slope_db[3] = 24; }},
        {"Shaping slope not a count", [](auto& c) { eq_tab::choose_shaping_slope(c, 3, "-6"); },
         std::nullopt},
        {"Split Hz held to 40", [](auto& c) { eq_tab::set_split(c, 5.0); },
         [](Source& s) { s.split_hz = 40.0f; }},
        {"zone position", [](auto& c) { eq_tab::choose_zone_position(c, 1, "Balcony"); },
         [](Source& s) { s.zones[1].position = "Balcony"; }},
        {"zone removed", [](auto& c) { eq_tab::remove_zone(c, 0); },
         [](Source& s) { s.zones.erase(s.zones.begin()); }},
        {"zone past the list", [](auto& c) { eq_tab::remove_zone(c, 2); }, std::nullopt},
        {"zone air", [](auto& c) { eq_tab::toggle_zone_air(c, 0); },
         [](Source& s) { s.zones[0].air.on = true; }},
        {"zone Air % held to 100", [](auto& c) { eq_tab::set_zone_air(c, 0, 400.0); },
         std::nullopt},
        {"zone Air %", [](auto& c) { eq_tab::set_zone_air(c, 0, 40.0); },
         [](Source& s) { s.zones[0].air.strength_pct = 40.0f; }},
        {"zone throw held to 1000 m", [](auto& c) { eq_tab::set_zone_throw(c, 1, 5000.0); },
         [](Source& s) { s.zones[1].air.distance_m = 1000.0f; }},
        {"zone throw measured", [](auto& c) { eq_tab::measured_zone_throw(c, 1); }, std::nullopt},
        {"route forgotten", [](auto& c) { eq_tab::forget_route(c, 0); },
         [](Source& s) { s.routes.erase(s.routes.begin()); }},
        {"wheel 100 on Q 4", [](auto& c) { eq_tab::wheel_handle(c, 0, 100.0); },
         [](Source& s) { s.bands[0].q = 4.0f * std::pow(1.02f, -25.0f); }},
        {"wheel on an off band turns it on", [](auto& c) { eq_tab::wheel_handle(c, 1, -1e6); },
         [](Source& s) {
             // Each wheel step multiplies the Q by a power of 1.02 whose exponent is the delta
             // divided by -4. A delta of 100 takes Q 4 to 4 * 1.02^-25, about 2.44, while -1e6
             // would go far beyond the range and stops at 20.
             s.bands[1].on = true;
             s.bands[1].q = 20.0f;
         }},
        {"band drag held to its ranges",
         [](auto& c) { eq_tab::drag_handle(c, 2, 5.0, 40.0, false); },
         [](Source& s) {
             // Dragging a band that is off turns it on, as the wheel does. The 5 Hz and 40 dB
             // asked for end at 20 Hz and +12 dB.
             s.bands[2].on = true;
             s.bands[2].hz = 20.0f;
             s.bands[2].gain_db = 12.0f;
         }},
        {"band drag past the list", [](auto& c) { eq_tab::drag_handle(c, 9, 500, -3, false); },
         std::nullopt},
    };
    // Taken once, ahead of the loop. Each case builds its expectation from this copy and puts the
    // design back to it afterwards.
    const Source before = main();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        on_ui([&] { c.press(ctx()); });
        // Hands over the strips sent since the last call and starts afresh, so this is the result
        // of one press.
        auto out = sent();
        if (!c.expect) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        // The expectation is the whole strip with the case's change applied, so a handler that
        // also alters some other field fails.
        Source expected = before;
        (*c.expect)(expected);
        // Stops the test unless there is exactly one strip, since the lines below index out[0].
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bands.size(), expected.bands.size());
        // A wrong number of bands is reported above without ending the test, so the loop runs to
        // the shorter length and can't read past either list.
        for (std::size_t i = 0; i < std::min(out[0].bands.size(), expected.bands.size()); ++i) {
            EXPECT_NEAR(out[0].bands[i].hz, expected.bands[i].hz, 0.05f) << "band " << i;
            EXPECT_NEAR(out[0].bands[i].q, expected.bands[i].q, 1e-6f) << "band " << i;
            // Frequency and Q come out of float arithmetic and have been compared with a
            // tolerance. Copying the expected values in keeps a rounding difference from failing
            // the exact comparison of the whole strip below.
            out[0].bands[i].hz = expected.bands[i].hz;
            out[0].bands[i].q = expected.bands[i].q;
        }
        // The second knee is treated the same way for the case that holds it above the first: 125
        // * 2^(1/3) is about 157.49 Hz.
        EXPECT_NEAR(out[0].shaping.hz[1], expected.shaping.hz[1], 0.01f);
        out[0].shaping.hz[1] = expected.shaping.hz[1];
        EXPECT_EQ(out[0], expected);
        // Back to Main as it was for the next case.
        on_ui([&] { update_design(ctx().design, lnk(), [&](auto& d) { d[0] = before; }); });
        // Throws away the strip that the restore itself sent. Left in place, it would be counted
        // as the next case's edit.
        sent();
    }
}

// Growing adds at the end and shrinking cuts from the end, so going from 6 to 8 and back gives the
// original bands, including the edited first one.
TEST_F(EqHandlers, BandCountsKeepTheFirstBands) {
    on_ui([&] { eq_tab::set_bands(ctx(), 8.0); });
    on_ui([&] { eq_tab::set_bands(ctx(), 6.0); });
    const auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bands.size(), 8u);
    EXPECT_EQ(out[1].bands, main().bands);
}

// With the zone Row 12 chosen, band edits land in the zone and the rest in the strip.
TEST_F(EqHandlers, ZoneModeRouting) {
    struct Case {
        std::string what;
        std::function<void(const StripContext&)> press;
        // Not optional as in the test above, because every case here sends a strip.
        std::function<void(Source&)> expect;
    };
    const std::vector<Case> cases = {
        {"EQ reset spreads the zone's one band", [](auto& c) { eq_tab::reset_eq(c); },
         [](Source& s) {
             // With a single band the spread is just the middle of the range, 40 * 400^(1/2) = 800
             // Hz.
             s.zones[1].bands = {Band{800.0f, 0.0f, 2.0f, false, BandKind::Peak}};
         }},
        {"Bands 3 keeps the zone's band", [](auto& c) { eq_tab::set_bands(c, 3.0); },
         [](Source& s) {
             // The zone's own band at 3000 Hz stays as number 0. Numbers 1 and 2 of the three-band
             // spread follow it, at 800 and about 5894 Hz.
             s.zones[1].bands.push_back(Band{800.0f, 0.0f, 2.0f, false, BandKind::Peak});
             s.zones[1].bands.push_back(default_band(2, 3));
         }},
        {"EQ toggle", [](auto& c) { eq_tab::toggle_eq(c); },
         [](Source& s) { s.zones[1].peq = false; }},
        {"band dB", [](auto& c) { eq_tab::set_band_gain(c, 0, 6.0); },
         [](Source& s) { s.zones[1].bands[0].gain_db = 6.0f; }},
        {"Q as is the strip's", [](auto& c) { eq_tab::choose_q_as(c, "B/W (Galileo)"); },
         [](Source& s) { s.q_as = QConv::Galileo; }},
        {"Shelves are the strip's", [](auto& c) { eq_tab::toggle_fit_shelves(c); },
         [](Source& s) { s.shelves = false; }},
        {"Shaping is the strip's", [](auto& c) { eq_tab::set_shaping_gain(c, 0, -2.0); },
         [](Source& s) { s.shaping.gain_db[0] = -2.0f; }},
        {"the plot's band handle", [](auto& c) { eq_tab::drag_handle(c, 0, 2500.0, 1.0, false); },
         [](Source& s) {
             // Handle 0 is the zone's first band here. The strip's band 0 at 70 Hz must not move.
             s.zones[1].bands[0].hz = 2500.0f;
             s.zones[1].bands[0].gain_db = 1.0f;
         }},
        {"zone edits by row are whole", [](auto& c) { eq_tab::toggle_zone_air(c, 1); },
         [](Source& s) { s.zones[1].air.on = true; }},
    };
    const Source before = main();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Chosen again for each case, so that no case relies on the one before it to leave the
        // choice in place.
        ctx().zone_selection.set(std::size_t{1});
        on_ui([&] { c.press(ctx()); });
        Source expected = before;
        c.expect(expected);
        const auto out = sent();
        ASSERT_EQ(out.size(), 1u);
        // Compares exactly, without the tolerances of the test above.
        EXPECT_EQ(out[0], expected);
        on_ui([&] { update_design(ctx().design, lnk(), [&](auto& d) { d[0] = before; }); });
        sent();
    }
}

TEST_F(EqHandlers, RemovingAZoneClearsTheChoice) {
    // The choice is an index. Once zone 0 is gone, Row 12 moves from 1 to 0 and index 1 points
    // past the list, so keeping it would aim band edits at a zone that isn't there.
    ctx().zone_selection.set(std::size_t{1});
    on_ui([&] { eq_tab::remove_zone(ctx(), 0); });
    EXPECT_EQ(ctx().zone_selection.peek(), std::nullopt);
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].zones.size(), 1u);
    EXPECT_EQ(out[0].zones[0].position, "Row 12");
}

// Galileo's curve has four gains and three knees that move, Callisto's five and four.
TEST(ShapingHandles, GalileoAndCallistoIndices) {
    struct Case {
        ShapingModel model;
        std::size_t k;
        // At -1 the handle sets nothing of that sort. A row that leaves both at -1 is one past the
        // model's last handle and must change nothing.
        int gain = -1;  // the gain it sets, or
        int knee = -1;  // the knee, or neither
    };
    const Case cases[] = {
        {ShapingModel::Galileo, 0, 0},      {ShapingModel::Galileo, 3, 3},
        {ShapingModel::Galileo, 4, -1, 0},  {ShapingModel::Galileo, 6, -1, 2},
        {ShapingModel::Galileo, 7},         {ShapingModel::Callisto, 4, 4},
        {ShapingModel::Callisto, 5, -1, 0}, {ShapingModel::Callisto, 8, -1, 3},
        {ShapingModel::Callisto, 9},
    };
    // Each lies well inside the gap that the neighbouring knees leave, so the third-of-an-octave
    // rule doesn't alter it. For Callisto's first knee, 100 Hz is below 250 / 1.26, or about 198
    // Hz.
    const float knee_hz[] = {100.0f, 400.0f, 2000.0f, 8000.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.model) << " handle " << c.k);
        Source s = Source::named("Main");
        set_shaping_model(s, c.model);
        // Copied after the model is set, because that step replaces knees and slopes and would
        // otherwise look like the drag's work.
        const Source before = s;
        const float hz = c.knee >= 0 ? knee_hz[c.knee] : 700.0f;
        // The call always carries both a gain and a frequency. The handle decides which of them
        // counts, and the comparison of the whole strip shows that the other is ignored.
        drag_handle_edit(s, c.k, -4.0f, hz, true);
        Source expected = before;
        if (c.gain >= 0) expected.shaping.gain_db[c.gain] = -4.0f;
        if (c.knee >= 0) expected.shaping.hz[c.knee] = hz;
        // Shaping comes on only when the handle exists, so a drag past the last one leaves even
        // the switch alone.
        if (c.gain >= 0 || c.knee >= 0) expected.shaping.on = true;
        EXPECT_EQ(s, expected);
    }
}

TEST_F(EqHandlers, FromPositionsAddsAZoneWhereTheSourceHasAUsedTrace) {
    auto trace = [](std::string source, std::string position, bool used) {
        project::Trace t;
        t.source = std::move(source);
        t.position = std::move(position);
        t.used = used;
        return t;
    };
    // One trace for each way to be passed over: another source, a position that already has a
    // zone, and a position without a used trace. Balcony appears twice, used and then unused, and
    // must give one zone.
    const std::vector<project::Trace> traces = {
        trace("Sub", "Stage", true), trace("Main", "Balcony", true),
        trace("Main", "FOH", true),  trace("Main", "Stage", false),
        trace("Main", "Side", true), trace("Main", "Balcony", false),
    };
    on_ui([&] { eq_tab::zones_from_positions(ctx(), traces); });
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    std::vector<std::string> zones;
    for (const auto& z : out[0].zones)
        zones.push_back(z.position);
    // The zones already there keep their places, and the new ones follow in the order of the
    // traces. Both arrive in a single send.
    EXPECT_EQ(zones, (std::vector<std::string>{"FOH", "Row 12", "Balcony", "Side"}));
    const project::Zone& added = out[0].zones[2];
    // A new zone starts with three bands from the default spread, all off, so adding it doesn't
    // change the sound by its bands.
    EXPECT_EQ(added.bands, default_spread(3));
    EXPECT_TRUE(added.peq);
    EXPECT_FALSE(added.air.on);
    EXPECT_EQ(added.air.strength_pct, 100.0f);
    EXPECT_EQ(added.air.distance_m, std::nullopt);
    EXPECT_EQ(added.air.band, (Band{8000.0f, 0.0f, 0.7f, false, BandKind::Peak}));
}

TEST_F(EqHandlers, NothingWithoutASourceOrALink) {
    on_ui([&] { ctx().sources.set({}); });
    on_ui([&] { eq_tab::toggle_eq(ctx()); });
    on_ui([&] { eq_tab::set_split(ctx(), 400.0); });
    EXPECT_TRUE(sent().empty());
    // Puts the sources back, so that the missing link is the only thing left to stop the next
    // edit.
    on_ui([&] { ctx().sources.set({"Main", "Sub"}); });
    link::link_connected.store(false);
    on_ui([&] { eq_tab::toggle_eq(ctx()); });
    EXPECT_TRUE(sent().empty());
    // The refused edits have not changed the strip on the panel's side either.
    EXPECT_EQ(strip("Main"), main());
}

TEST_F(EqHandlers, LevelLockLocksTheLevelNowAndUnlocks) {
    std::optional<dravik::Signal<std::optional<state::LockedLevel>>> lock;
    std::optional<dravik::Signal<float>> level;
    // The signals are made inside on_ui(), which is why they are held in optionals that start
    // empty.
    on_ui([&] {
        lock.emplace(std::nullopt);
        level.emplace(-12.5f);
    });
    on_ui([&] { toggle_level_lock(*lock, *level); });
    // The lock stores the level read at the moment of the press, -12.5. The second press clears it
    // whatever the level is.
    EXPECT_EQ(lock->peek(), (state::LockedLevel{-12.5f, 0.0f}));
    on_ui([&] { toggle_level_lock(*lock, *level); });
    EXPECT_EQ(lock->peek(), std::nullopt);
}

}  // namespace
}  // namespace kv::ui::panels
