// A strip as a Compass listing: whole listings of each shaping model written by hand from the
// listing's tables, then the filter, band and note rules one table at a time.
#include "export/compass_strip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "export/compass.hpp"
#include "export/tests/bytes.hpp"

namespace kv::exports {
namespace {

using project::Band;
using project::BandKind;
using project::Filter;
using project::FilterKind;
using project::Parts;
using project::ShapingModel;
using project::Source;
using test::H;

constexpr std::string_view kRoot = "galileo.outputSection.outputChannel_1.equalization";
constexpr Parts kAll{true, true, true, true, true, true, true};

// "$R" stands for the root path in the goldens below.
std::string expand(std::string_view golden) {
    std::string out;
    for (std::size_t i = 0; i < golden.size(); ++i) {
        if (golden.compare(i, 2, "$R") == 0) {
            out += kRoot;
            ++i;
        } else {
            out.push_back(golden[i]);
        }
    }
    return out;
}

Band peak(float hz, float gain, float q, bool on = true) {
    return Band{hz, gain, q, on, BandKind::Peak};
}

// The value text of the first line with this path, or "<missing>".
std::string value_of(const std::string& listing, std::string_view path) {
    const std::string key = "\n" + std::string(kRoot) + std::string(path) + " = ";
    const std::size_t at = listing.find(key);
    if (at == std::string::npos) return "<missing>";
    const std::size_t from = at + key.size();
    return listing.substr(from, listing.find('\n', from) - from);
}

std::string inflated_stream(const std::string& file) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(file[i]); };
    const std::size_t desc = (at(182) << 24) | (at(183) << 16) | (at(184) << 8) | at(185);
    std::string out(1 << 20, '\0');
    uLongf size = out.size();
    const std::string_view z = std::string_view(file).substr(186 + desc + 5);
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                   reinterpret_cast<const Bytef*>(z.data()), z.size()) != Z_OK)
        return "";
    out.resize(size);
    return out;
}

std::uint32_t node_count(const std::string& stream) {
    std::uint32_t n = 0;
    for (int i = 25; i < 29; ++i)
        n = (n << 8) | static_cast<unsigned char>(stream[i]);
    return n;
}

Source galileo_strip() {
    Source s = Source::named("Mains");
    s.bands = {peak(250.0f, -3.0f, 2.0f), peak(1000.0f, 5.0f, 2.0f, false),
               Band{80.0f, 4.0f, 0.7f, true, BandKind::LowShelf}, peak(4000.0f, 2.5f, 4.0f)};
    s.shaping = {true,
                 ShapingModel::Galileo,
                 {1.0f, -2.0f, 0.5f, 3.0f, 9.0f},
                 {125.0f, 500.0f, 4000.0f, 20000.0f},
                 {6, 6, 6, 6}};
    s.hp = Filter{true, FilterKind::GalileoHp, 12, 90.0f};
    s.lp = Filter{true, FilterKind::GalileoLp, 12, 18000.0f};
    s.gain_db = 4.0f;  // gain, delay and polarity stay out of the file
    s.delay_ms = 3.0f;
    s.invert = true;
    return s;
}

constexpr std::string_view kGalileoListing = R"(Galileo Nickname: Karvelt
Output Channel Name: Mains

$R = 
$R.bypass = false
$R.parametric = 
$R.parametric.bypass = false
$R.parametric.band_1 = 
$R.parametric.band_1.bypass = false
$R.parametric.band_1.frequency = 250
$R.parametric.band_1.bandwidth = 0.5
$R.parametric.band_1.gain = -3
$R.parametric.band_2 = 
$R.parametric.band_2.bypass = false
$R.parametric.band_2.frequency = 4000
$R.parametric.band_2.bandwidth = 0.25
$R.parametric.band_2.gain = 2.5
$R.parametric.band_3 = 
$R.parametric.band_3.bypass = false
$R.parametric.band_3.frequency = 125
$R.parametric.band_3.bandwidth = 1
$R.parametric.band_3.gain = 0
$R.parametric.band_4 = 
$R.parametric.band_4.bypass = false
$R.parametric.band_4.frequency = 250
$R.parametric.band_4.bandwidth = 1
$R.parametric.band_4.gain = 0
$R.parametric.band_5 = 
$R.parametric.band_5.bypass = false
$R.parametric.band_5.frequency = 500
$R.parametric.band_5.bandwidth = 1
$R.parametric.band_5.gain = 0
$R.parametric.band_6 = 
$R.parametric.band_6.bypass = false
$R.parametric.band_6.frequency = 1000
$R.parametric.band_6.bandwidth = 1
$R.parametric.band_6.gain = 0
$R.parametric.band_7 = 
$R.parametric.band_7.bypass = false
$R.parametric.band_7.frequency = 2000
$R.parametric.band_7.bandwidth = 1
$R.parametric.band_7.gain = 0
$R.parametric.band_8 = 
$R.parametric.band_8.bypass = false
$R.parametric.band_8.frequency = 4000
$R.parametric.band_8.bandwidth = 1
$R.parametric.band_8.gain = 0
$R.parametric.band_9 = 
$R.parametric.band_9.bypass = false
$R.parametric.band_9.frequency = 8000
$R.parametric.band_9.bandwidth = 1
$R.parametric.band_9.gain = 0
$R.parametric.band_10 = 
$R.parametric.band_10.bypass = false
$R.parametric.band_10.frequency = 16000
$R.parametric.band_10.bandwidth = 1
$R.parametric.band_10.gain = 0
$R.truShaping = 
$R.truShaping.bypass = false
$R.truShaping.gain_1 = 1
$R.truShaping.frequency_1 = 125
$R.truShaping.gain_2 = -2
$R.truShaping.frequency_2 = 500
$R.truShaping.gain_3 = 0.5
$R.truShaping.frequency_3 = 4000
$R.truShaping.gain_4 = 3
$R.highLowPass = 
$R.highLowPass.bypass = false
$R.highLowPass.type = 1
$R.highLowPass.frequency = 90
)";

Source callisto_strip() {
    Source s = Source::named("Fill");
    s.peq = false;  // the parametric block is bypassed, its slots still written
    s.bands = {peak(2000.0f, 1.5f, 1.0f)};
    s.shaping = {false,
                 ShapingModel::Callisto,
                 {1.0f, 2.0f, 3.0f, 4.0f, 5.0f},
                 {62.0f, 250.0f, 1000.0f, 4000.0f},
                 {6, 12, 48, 24}};
    s.hp = Filter{true, FilterKind::LinkwitzRiley, 24, 100.0f};
    s.lp = Filter{true, FilterKind::Butterworth, 18, 12000.0f};
    return s;
}

constexpr std::string_view kCallistoListing = R"(Galileo Nickname: Karvelt
Output Channel Name: Fill

$R = 
$R.bypass = false
$R.parametric = 
$R.parametric.bypass = true
$R.parametric.band_1 = 
$R.parametric.band_1.bypass = false
$R.parametric.band_1.frequency = 2000
$R.parametric.band_1.bandwidth = 1
$R.parametric.band_1.gain = 1.5
$R.parametric.band_2 = 
$R.parametric.band_2.bypass = false
$R.parametric.band_2.frequency = 63
$R.parametric.band_2.bandwidth = 1
$R.parametric.band_2.gain = 0
$R.parametric.band_3 = 
$R.parametric.band_3.bypass = false
$R.parametric.band_3.frequency = 125
$R.parametric.band_3.bandwidth = 1
$R.parametric.band_3.gain = 0
$R.parametric.band_4 = 
$R.parametric.band_4.bypass = false
$R.parametric.band_4.frequency = 250
$R.parametric.band_4.bandwidth = 1
$R.parametric.band_4.gain = 0
$R.parametric.band_5 = 
$R.parametric.band_5.bypass = false
$R.parametric.band_5.frequency = 500
$R.parametric.band_5.bandwidth = 1
$R.parametric.band_5.gain = 0
$R.parametric.band_6 = 
$R.parametric.band_6.bypass = false
$R.parametric.band_6.frequency = 1000
$R.parametric.band_6.bandwidth = 1
$R.parametric.band_6.gain = 0
$R.parametric.band_7 = 
$R.parametric.band_7.bypass = false
$R.parametric.band_7.frequency = 2000
$R.parametric.band_7.bandwidth = 1
$R.parametric.band_7.gain = 0
$R.parametric.band_8 = 
$R.parametric.band_8.bypass = false
$R.parametric.band_8.frequency = 4000
$R.parametric.band_8.bandwidth = 1
$R.parametric.band_8.gain = 0
$R.parametric.band_9 = 
$R.parametric.band_9.bypass = false
$R.parametric.band_9.frequency = 8000
$R.parametric.band_9.bandwidth = 1
$R.parametric.band_9.gain = 0
$R.parametric.band_10 = 
$R.parametric.band_10.bypass = false
$R.parametric.band_10.frequency = 16000
$R.parametric.band_10.bandwidth = 1
$R.parametric.band_10.gain = 0
$R.arrayProcessorHighPassFilter = 
$R.arrayProcessorHighPassFilter.bypass = false
$R.arrayProcessorHighPassFilter.type = 7
$R.arrayProcessorHighPassFilter.frequency = 100
$R.arrayProcessorLowPassFilter = 
$R.arrayProcessorLowPassFilter.bypass = false
$R.arrayProcessorLowPassFilter.type = 3
$R.arrayProcessorLowPassFilter.frequency = 12000
$R.lorenteShaping = 
$R.lorenteShaping.bypass = true
$R.lorenteShaping.gain_1 = 1
$R.lorenteShaping.gainSelect_1 = false
$R.lorenteShaping.gain_2 = 2
$R.lorenteShaping.gainSelect_2 = false
$R.lorenteShaping.gain_3 = 3
$R.lorenteShaping.gainSelect_3 = false
$R.lorenteShaping.gain_4 = 4
$R.lorenteShaping.gainSelect_4 = false
$R.lorenteShaping.gain_5 = 5
$R.lorenteShaping.gainSelect_5 = false
$R.lorenteShaping.frequency_1 = 62
$R.lorenteShaping.GalileoLorenteShapingOrderNode = 1
$R.lorenteShaping.frequency_2 = 250
$R.lorenteShaping.GalileoLorenteShapingOrderNode = 2
$R.lorenteShaping.frequency_3 = 1000
$R.lorenteShaping.GalileoLorenteShapingOrderNode = 8
$R.lorenteShaping.frequency_4 = 4000
$R.lorenteShaping.GalileoLorenteShapingOrderNode = 4
)";

TEST(CompassStrip, WholeListings) {
    struct Case {
        const char* what;
        Source strip;
        std::string_view golden;
        std::string notes;
        std::uint32_t nodes;
    };
    const Case cases[] = {
        {"Galileo model", galileo_strip(), kGalileoListing,
         ", 1 shelf band(s) skipped (peaks only there), low pass dropped (one crossover slot "
         "there)",
         67},
        {"Callisto model", callisto_strip(), kCallistoListing, "", 82},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CompassExport e = compass_export(c.strip, "", kAll);
        EXPECT_EQ(e.listing, expand(c.golden));
        EXPECT_EQ(e.notes, c.notes);
        const auto file = compass_settings_file(e.listing, e.description);
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(node_count(inflated_stream(*file)), c.nodes);
    }
}

// The crossover lines of each model for each filter, and the notes they bring.
TEST(CompassStrip, Filters) {
    const Filter off{};
    struct Case {
        const char* what;
        ShapingModel model;
        Filter hp;
        Filter lp;
        Parts parts;
        // bypass, type, frequency of highLowPass (Galileo) or of the high and low pass
        // (Callisto, the two joined by " | ")
        std::string lines;
        std::string notes;
    };
    const Parts no_hp{true, true, true, false, true, true, true};
    const std::vector<Case> cases = {
        {"Galileo hp",
         ShapingModel::Galileo,
         {true, FilterKind::GalileoHp, 24, 90.0f},
         {true, FilterKind::GalileoLp, 24, 16000.0f},
         kAll,
         "false 1 90",
         ", low pass dropped (one crossover slot there)"},
        {"elliptic hp",
         ShapingModel::Galileo,
         {true, FilterKind::GalileoElliptic, 24, 70.0f},
         off,
         kAll,
         "false 2 70",
         ""},
        {"lp alone",
         ShapingModel::Galileo,
         off,
         {true, FilterKind::GalileoLp, 24, 15000.0f},
         kAll,
         "false 0 15000",
         ""},
        {"Butterworth hp",
         ShapingModel::Galileo,
         {true, FilterKind::Butterworth, 24, 90.0f},
         off,
         kAll,
         "true 0 80",
         ", high pass left bypassed (no such shape there)"},
        {"Butterworth hp beside a Galileo lp",
         ShapingModel::Galileo,
         {true, FilterKind::Butterworth, 24, 90.0f},
         {true, FilterKind::GalileoLp, 24, 15000.0f},
         kAll,
         "false 0 15000",
         ", high pass left bypassed (no such shape there)"},
        {"LR lp",
         ShapingModel::Galileo,
         off,
         {true, FilterKind::LinkwitzRiley, 24, 9000.0f},
         kAll,
         "true 0 80",
         ", low pass left bypassed (no such shape there)"},
        {"hp not ticked",
         ShapingModel::Galileo,
         {true, FilterKind::GalileoHp, 24, 90.0f},
         off,
         no_hp,
         "true 0 80",
         ""},
        {"both off", ShapingModel::Galileo, off, off, kAll, "true 0 80", ""},
        {"Callisto LR 24",
         ShapingModel::Callisto,
         {true, FilterKind::LinkwitzRiley, 24, 100.0f},
         off,
         kAll,
         "false 7 100 | true 0 160",
         ""},
        {"Callisto LR 18",
         ShapingModel::Callisto,
         {true, FilterKind::LinkwitzRiley, 18, 100.0f},
         off,
         kAll,
         "true 0 40 | true 0 160",
         ", high pass left bypassed (no such shape there)"},
        {"Callisto Butterworth slopes",
         ShapingModel::Callisto,
         {true, FilterKind::Butterworth, 6, 50.0f},
         {true, FilterKind::Butterworth, 24, 9000.0f},
         kAll,
         "false 2 50 | false 4 9000",
         ""},
        {"Callisto LR 12 low pass",
         ShapingModel::Callisto,
         off,
         {true, FilterKind::LinkwitzRiley, 12, 8000.0f},
         kAll,
         "true 0 40 | false 5 8000",
         ""},
        {"Callisto processor shapes",
         ShapingModel::Callisto,
         {true, FilterKind::GalileoElliptic, 48, 60.0f},
         {true, FilterKind::GalileoLp, 12, 7000.0f},
         kAll,
         "false 1 60 | false 0 7000",
         ""},
        {"Callisto Galileo hp",
         ShapingModel::Callisto,
         {true, FilterKind::GalileoHp, 12, 45.0f},
         off,
         kAll,
         "false 0 45 | true 0 160",
         ""},
        {"Callisto shapes on the wrong side",
         ShapingModel::Callisto,
         {true, FilterKind::GalileoLp, 12, 45.0f},
         {true, FilterKind::GalileoHp, 12, 7000.0f},
         kAll,
         "true 0 40 | true 0 160",
         ", high pass left bypassed (no such shape there), low pass left bypassed (no such shape "
         "there)"},
        {"Callisto Butterworth 36",
         ShapingModel::Callisto,
         off,
         {true, FilterKind::Butterworth, 36, 7000.0f},
         kAll,
         "true 0 40 | true 0 160",
         ", low pass left bypassed (no such shape there)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Source s = Source::named("S");
        s.shaping.model = c.model;
        s.hp = c.hp;
        s.lp = c.lp;
        const CompassExport e = compass_export(s, "", c.parts);
        auto three = [&](std::string_view node) {
            const std::string n(node);
            return value_of(e.listing, n + ".bypass") + " " + value_of(e.listing, n + ".type") +
                   " " + value_of(e.listing, n + ".frequency");
        };
        const std::string got = c.model == ShapingModel::Galileo
                                    ? three(".highLowPass")
                                    : three(".arrayProcessorHighPassFilter") + " | " +
                                          three(".arrayProcessorLowPassFilter");
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(e.notes, c.notes);
    }
}

TEST(CompassStrip, Bandwidths) {
    struct Case {
        float q;
        std::string bandwidth;
    };
    const Case cases[] = {
        {0.25f, "2"}, {2.0f, "0.5"}, {20.0f, "0.1"}, {0.0f, "2"}, {1.0f, "1"}, {8.0f, "0.125"},
    };
    for (const Case& c : cases) {
        Source s = Source::named("S");
        s.bands = {peak(1000.0f, 1.0f, c.q)};
        EXPECT_EQ(value_of(compass_export(s, "", kAll).listing, ".parametric.band_1.bandwidth"),
                  c.bandwidth)
            << c.q;
    }
}

TEST(CompassStrip, FloatTexts) {
    struct Case {
        float gain;
        std::string text;
    };
    const Case cases[] = {
        {1000.0f, "1000"}, {0.5f, "0.5"}, {-3.5f, "-3.5"}, {-0.0f, "-0"}, {1e11f, "100000000000"},
    };
    for (const Case& c : cases) {
        Source s = Source::named("S");
        s.bands = {peak(1000.0f, c.gain, 2.0f)};
        EXPECT_EQ(value_of(compass_export(s, "", kAll).listing, ".parametric.band_1.gain"), c.text);
    }
    // The file holds the double nearest the text, 1e11, not the f32's own 99999997952.
    Source s = Source::named("S");
    s.bands = {peak(1000.0f, 1e11f, 2.0f)};
    const auto file = compass_file_for(s, "", kAll);
    ASSERT_TRUE(file) << file.error();
    const std::string stream = inflated_stream(file->bytes);
    EXPECT_NE(stream.find(H("00 42 37 48 76 E8 00 00 00")), std::string::npos);
    EXPECT_EQ(stream.find(H("00 42 37 48 76 E0 00 00 00")), std::string::npos);
}

TEST(CompassStrip, BandsAndNotes) {
    // Twelve peaks on and one low shelf: the first ten peaks in list order take the slots.
    Source many = Source::named("S");
    for (int k = 1; k <= 12; ++k) {
        many.bands.push_back(peak(100.0f * k, 1.0f, 2.0f));
        if (k == 3) many.bands.push_back(Band{60.0f, 3.0f, 0.7f, true, BandKind::LowShelf});
    }
    many.bands.push_back(peak(50.0f, 1.0f, 2.0f, false));
    const CompassExport e = compass_export(many, "", kAll);
    EXPECT_EQ(e.notes, ", first 10 of 12 bands, 1 shelf band(s) skipped (peaks only there)");
    EXPECT_EQ(value_of(e.listing, ".parametric.band_1.frequency"), "100");
    EXPECT_EQ(value_of(e.listing, ".parametric.band_4.frequency"), "400");
    EXPECT_EQ(value_of(e.listing, ".parametric.band_10.frequency"), "1000");

    // Without the EQ part: default slots, the shaping bypassed, no band notes.
    Source shaped = many;
    shaped.shaping.on = true;
    const Parts no_eq{false, false, false, true, true, true, true};
    const CompassExport flat = compass_export(shaped, "", no_eq);
    EXPECT_EQ(flat.notes, "");
    EXPECT_EQ(value_of(flat.listing, ".truShaping.bypass"), "true");
    const char* defaults[] = {"32",   "63",   "125",  "250",  "500",
                              "1000", "2000", "4000", "8000", "16000"};
    for (int n = 0; n < 10; ++n) {
        const std::string b = ".parametric.band_" + std::to_string(n + 1);
        EXPECT_EQ(value_of(flat.listing, b + ".frequency"), defaults[n]);
        EXPECT_EQ(value_of(flat.listing, b + ".gain"), "0");
        EXPECT_EQ(value_of(flat.listing, b + ".bandwidth"), "1");
    }
    // A new strip's bands are all off: the same default slots, no notes.
    const CompassExport fresh = compass_export(Source::named("S"), "", kAll);
    EXPECT_EQ(fresh.notes, "");
    EXPECT_EQ(value_of(fresh.listing, ".parametric.band_1.frequency"), "32");
    EXPECT_EQ(value_of(fresh.listing, ".parametric.bypass"), "false");
}

TEST(CompassStrip, ZoneNames) {
    Source s = Source::named("Mains");
    project::Zone zone;
    zone.position = "Row 12";
    zone.bands = {peak(3000.0f, 2.0f, 2.0f)};
    s.zones = {zone};
    s.peq = false;
    const CompassExport e = compass_export(s, "Row 12", kAll);
    EXPECT_EQ(e.channel_name, "Mains Row 12");
    EXPECT_EQ(e.description, "Galileo: Karvelt\nOutput Channel: Mains Row 12");
    EXPECT_TRUE(e.listing.starts_with(
        "Galileo Nickname: Karvelt\nOutput Channel Name: Mains / Row 12\n\n"));
    // The zone's band is in, the strip's own (none in use) are not.
    EXPECT_EQ(value_of(e.listing, ".parametric.band_1.frequency"), "3000");
    EXPECT_EQ(compass_file_name(e.channel_name), "Mains Row 12.galileoOutputEqualization");
    // A zone that the strip does not have leaves the strip as it is.
    EXPECT_EQ(compass_export(s, "Balcony", kAll).channel_name, "Mains");
}

TEST(CompassStrip, NamesCannotAddSettings) {
    Source plain = galileo_strip();
    Source hostile = plain;
    hostile.name = "Mains\n" + std::string(kRoot) + ".parametric.band_1.gain = 12\r\x01";
    const auto a = compass_file_for(plain, "", kAll);
    const auto b = compass_file_for(hostile, "", kAll);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(inflated_stream(b->bytes), inflated_stream(a->bytes));
    EXPECT_EQ(node_count(inflated_stream(b->bytes)), 67u);
    const CompassExport e = compass_export(hostile, "", kAll);
    EXPECT_TRUE(e.listing.starts_with("Galileo Nickname: Karvelt\nOutput Channel Name: Mains " +
                                      std::string(kRoot) + ".parametric.band_1.gain = 12  \n\n"));
    // The file name a dialog proposes stays one plain name.
    EXPECT_EQ(compass_file_name("A/B\tC\x7F"
                                "D"),
              "A_B_C_D.galileoOutputEqualization");
    EXPECT_EQ(compass_file_name("Row \xC2\x85"
                                "1"),
              "Row _1.galileoOutputEqualization");
}

}  // namespace
}  // namespace kv::exports
