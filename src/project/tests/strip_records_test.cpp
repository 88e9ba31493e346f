#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/testing/strip_defaults.hpp"
#include "project/tests/ron_fixture.hpp"
#include "project/text_form.hpp"

namespace kv::project {
namespace {

using testing::message;
using testing::read_error;
using testing::read_message;
using testing::read_ok;
using testing::write;

// The smallest complete strip; the tests add to it.
constexpr const char* kFilter = "(on:false,kind:Butterworth,slope_db:12,hz:80.0)";
std::string minimal_source(std::string extra = "") {
    return std::string("(name:\"A\",gain_db:0.0,delay_ms:0.0,invert:false,hp:") + kFilter +
           ",lp:" + kFilter + extra + ")";
}

Source every_field_set() {
    Source s = Source::named("Main \"L\"");
    s.gain_db = -3.5f;
    s.delay_ms = 12.25f;
    s.invert = true;
    s.hp = {true, FilterKind::Butterworth, 0, 35.0f};
    s.lp = {true, FilterKind::GalileoElliptic, 255, 18000.0f};
    s.shaping = {true,
                 ShapingModel::Callisto,
                 {1.0f, -2.0f, 3.0f, -4.0f, 5.0f},
                 {62.0f, 250.0f, 1000.0f, 4000.0f},
                 {0, 12, 24, 255}};
    s.bands.push_back({100.0f, -6.0f, 0.5f, true, BandKind::LowShelf});
    s.bands.push_back({12000.0f, 2.0f, 0.7f, false, BandKind::HighShelf});
    s.q_as = QConv::AllenHeath;
    s.shelves = false;
    s.peq = false;
    Zone near{"Front row", {}, false, {}};
    Zone far{"Balcony",
             {{4000.0f, 1.5f, 3.0f, true, BandKind::Peak}},
             true,
             {true, 50.0f, 42.5f, {9000.0f, 3.0f, 0.9f, true, BandKind::HighShelf}}};
    s.zones = {near, far};
    s.split_hz = 800.0f;
    s.routes.push_back({"", {true, false, false, true, true, false, true}, WingDest{"Main 1"}});
    s.routes.push_back(
        {"Balcony", {false, true, true, false, false, true, false}, WingDest{"Bus 3"}});
    s.reflect_trust = 0.25f;
    s.reflect_shown = false;
    return s;
}

TEST(StripRecords, RoundTripsFieldForField) {
    Source empty_lists = Source::named("Empty");
    empty_lists.bands.clear();
    const std::vector<Source> cases{every_field_set(), Source::named("New"), empty_lists, Source{}};
    for (const Source& s : cases) {
        const std::string text = write(s);
        EXPECT_EQ(read_ok<Source>(text), s) << text;
    }
    for (const Parts& p : {Parts{false, false, false, false, false, false, false},
                           Parts{true, true, true, true, true, true, true}}) {
        EXPECT_EQ(read_ok<Parts>(write(p)), p);
    }
}

TEST(StripRecords, WrittenFormIsCompactWithEveryFieldInOrder) {
    EXPECT_EQ(write(Band{1000.0f, -2.5f, 0.7f, false, BandKind::HighShelf}),
              "(hz:1000.0,gain_db:-2.5,q:0.7,on:false,kind:HighShelf)");
    EXPECT_EQ(write(Filter{true, FilterKind::GalileoLp, 255, 120.0f}),
              "(on:true,kind:GalileoLp,slope_db:255,hz:120.0)");
    EXPECT_EQ(write(Parts{true, false, true, false, true, false, true}),
              "(eq:true,zone_eq:false,air:true,hp:false,lp:true,delay:false,polarity:true)");
    Source s = Source::named("A");
    s.bands.clear();
    s.zones.push_back({"P", {}, true, {}});
    s.routes.push_back({"P", Parts{}, WingDest{"Bus \"1\""}});
    EXPECT_EQ(write(s),
              "(name:\"A\",gain_db:0.0,delay_ms:0.0,invert:false,"
              "hp:(on:false,kind:LinkwitzRiley,slope_db:24,hz:100.0),"
              "lp:(on:false,kind:LinkwitzRiley,slope_db:24,hz:100.0),"
              "shaping:(on:false,model:Galileo,gain_db:(0.0,0.0,0.0,0.0,0.0),"
              "hz:(125.0,500.0,4000.0,20000.0),slope_db:(6,6,6,6)),"
              "bands:[],q_as:Rbj,shelves:true,peq:true,"
              "zones:[(position:\"P\",bands:[],peq:true,air:(on:false,strength_pct:100.0,"
              "distance_m:None,band:(hz:8000.0,gain_db:0.0,q:0.7,on:false,kind:Peak)))],"
              "split_hz:1000.0,"
              "routes:[(zone:\"P\",parts:(eq:false,zone_eq:true,air:true,hp:false,lp:false,"
              "delay:false,polarity:false),dest:Wing(\"Bus \\\"1\\\"\"))],"
              "reflect_trust:1.0,reflect_shown:true)");
    Air air;
    air.distance_m = 12.5f;
    EXPECT_EQ(write(air).substr(0, 50), "(on:false,strength_pct:100.0,distance_m:Some(12.5)");
}

TEST(StripRecords, MissingFieldsTakeDefaultsOrAreRefused) {
    const Band band = read_ok<Band>("(hz:100.0,gain_db:1.0,q:2.0)");
    EXPECT_TRUE(band.on);
    EXPECT_EQ(band.kind, BandKind::Peak);
    const Parts parts = read_ok<Parts>("(eq:false,hp:false,lp:true,delay:false,polarity:false)");
    EXPECT_TRUE(parts.zone_eq);
    EXPECT_TRUE(parts.air);
    EXPECT_TRUE(parts.lp);

    struct Case {
        const char* text;
        std::string error;
    };
    const std::vector<Case> bands{
        {"(hz:1.0,gain_db:0.0)", "Unexpected missing field named `q` in `Band`"},
        {"(gain_db:0.0)", "Unexpected missing field named `hz` in `Band`"},
        {"(hz:1.0,gain_db:0.0,q:1.0,hz:2.0)", "Unexpected duplicate field named `hz` in `Band`"},
    };
    for (const Case& c : bands)
        EXPECT_EQ(read_message<Band>(c.text), c.error) << c.text;
    const std::vector<Case> filters{
        {"(kind:Butterworth,slope_db:6,hz:1.0)", "Unexpected missing field named `on` in `Filter`"},
        {"(on:true,slope_db:6,hz:1.0)", "Unexpected missing field named `kind` in `Filter`"},
        {"(on:true,kind:Butterworth,hz:1.0)",
         "Unexpected missing field named `slope_db` in `Filter`"},
        {"(on:true,kind:Butterworth,slope_db:6)",
         "Unexpected missing field named `hz` in `Filter`"},
        {"()", "Unexpected missing field named `on` in `Filter`"},
    };
    for (const Case& c : filters)
        EXPECT_EQ(read_message<Filter>(c.text), c.error) << c.text;
    EXPECT_EQ(read_message<Parts>("(eq:true,hp:true,lp:true,delay:true)"),
              "Unexpected missing field named `polarity` in `Parts`");
}

TEST(StripRecords, EnumNamesAndAliases) {
    const Filter galileo = read_ok<Filter>("(on:true,kind:Galileo,slope_db:6,hz:1.0)");
    EXPECT_EQ(galileo.kind, FilterKind::GalileoHp);
    EXPECT_EQ(write(galileo), "(on:true,kind:GalileoHp,slope_db:6,hz:1.0)");

    struct Case {
        std::string error;
        std::string expected;
    };
    const std::vector<Case> cases{
        {read_message<Band>("(hz:1.0,gain_db:0.0,q:1.0,kind:Shelf)"),
         "Unexpected variant named `Shelf` in enum `BandKind`, expected one of `Peak`, "
         "`LowShelf`, or `HighShelf` instead"},
        {read_message<Band>("(hz:1.0,gain_db:0.0,q:1.0,kind:peak)"),
         "Unexpected variant named `peak` in enum `BandKind`, expected one of `Peak`, "
         "`LowShelf`, or `HighShelf` instead"},
        {read_message<Filter>("(on:true,kind:Linkwitz,slope_db:6,hz:1.0)"),
         "Unexpected variant named `Linkwitz` in enum `FilterKind`, expected one of "
         "`Butterworth`, `LinkwitzRiley`, `Galileo`, `GalileoHp`, `GalileoLp`, or "
         "`GalileoElliptic` instead"},
        {read_message<Source>(minimal_source(",q_as:Bandwidth")),
         "Unexpected variant named `Bandwidth` in enum `QConv`, expected one of `Rbj`, `Wing`, "
         "`AllenHeath`, or `Galileo` instead"},
        {read_message<Source>(minimal_source(",shaping:(on:true,model:Orion,gain_db:[],hz:[])")),
         "Unexpected variant named `Orion` in enum `ShapingModel`, expected either `Galileo` or "
         "`Callisto` instead"},
        {read_message<kv::project::Setup>("(target:Some(Loud))"),
         "Unexpected variant named `Loud` in enum `Curve`, expected one of `Flat`, `LivePa`, or "
         "`LivePaB` instead"},
        {read_message<Route>("(zone:\"\",parts:(eq:true,hp:true,lp:true,delay:true,polarity:true),"
                             "dest:Console(\"Bus 1\"))"),
         "Unexpected variant named `Console` in enum `Dest`, expected `Wing` instead"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error, c.expected);
}

TEST(StripRecords, ValuesOfTheWrongKindAreRefused) {
    const std::vector<std::string> texts{
        "(on:true,kind:Butterworth,slope_db:256,hz:1.0)",
        "(on:true,kind:Butterworth,slope_db:-1,hz:1.0)",
        "(on:true,kind:Butterworth,slope_db:1.5,hz:1.0)",
        "(on:1,kind:Butterworth,slope_db:6,hz:1.0)",
        "(on:true,kind:Butterworth,slope_db:6,hz:\"100\")",
    };
    for (const std::string& t : texts)
        EXPECT_NE(read_error<Filter>(t), "(read)") << t;
    EXPECT_EQ(read_ok<Filter>("(on:true,kind:Butterworth,slope_db:255,hz:1.0)").slope_db, 255);
}

TEST(StripRecords, RecordNamesBeforeTheParenthesis) {
    EXPECT_EQ(read_ok<Band>("Band(hz:1.0,gain_db:0.0,q:1.0)").hz, 1.0f);
    EXPECT_TRUE(read_ok<Filter>("Filter(on:true,kind:Butterworth,slope_db:6,hz:1.0)").on);
    EXPECT_TRUE(read_ok<Parts>("Parts(eq:true,hp:true,lp:true,delay:true,polarity:true)").eq);
    EXPECT_EQ(read_ok<Source>("Source" + minimal_source()).name, "A");
    EXPECT_EQ(read_message<Band>("Bands(hz:1.0,gain_db:0.0,q:1.0)"),
              "Expected struct `Band` but found `Bands`");
    EXPECT_EQ(read_message<Source>("Strip" + minimal_source()),
              "Expected struct `Source` but found `Strip`");
}

TEST(StripRecords, UnknownFieldsAreSkippedWithTheirValues) {
    const std::string nested = "extra:(a:[1,2,(b:\"x\")],c:Some([]))";
    EXPECT_EQ(read_ok<Band>("(" + nested + ",hz:1.0,gain_db:0.0,q:1.0)").hz, 1.0f);
    EXPECT_TRUE(read_ok<Filter>("(on:true," + nested + ",kind:Butterworth,slope_db:6,hz:1.0)").on);
    EXPECT_TRUE(
        read_ok<Parts>("(eq:true,hp:true,lp:true,delay:true,polarity:true," + nested + ")").eq);
    const Source s = read_ok<Source>(minimal_source(
        "," + nested + ",shaping:(on:true," + nested +
        ",gain_db:[],hz:[]),zones:[(position:\"P\"," + nested + ",bands:[],air:(" + nested +
        ",on:true,strength_pct:5.0,band:(hz:1.0,gain_db:0.0,q:1.0)))]," + "routes:[(" + nested +
        ",zone:\"\",parts:(eq:true,hp:true,lp:true,delay:true,polarity:true),dest:Wing(\"M\"))]"));
    EXPECT_TRUE(s.shaping.on);
    ASSERT_EQ(s.zones.size(), 1u);
    EXPECT_EQ(s.zones[0].air.strength_pct, 5.0f);
    ASSERT_EQ(s.routes.size(), 1u);
    EXPECT_EQ(s.routes[0].dest, Dest{WingDest{"M"}});
}

TEST(SourceRecord, MinimalTextReadsWithTheDefaults) {
    const Source s = read_ok<Source>(minimal_source());
    EXPECT_EQ(s.name, "A");
    EXPECT_TRUE(s.bands.empty());
    test::expect_default_strip_tail(s);
}

TEST(SourceRecord, RequiredFieldsInTableOrder) {
    const std::string f = kFilter;
    struct Case {
        std::string text;
        std::string field;
    };
    const std::vector<Case> cases{
        {"(gain_db:0.0,delay_ms:0.0,invert:false,lp:" + f + ")", "name"},
        {"(name:\"A\",delay_ms:0.0,invert:false,hp:" + f + ",lp:" + f + ")", "gain_db"},
        {"(name:\"A\",gain_db:0.0,invert:false,hp:" + f + ",lp:" + f + ")", "delay_ms"},
        {"(name:\"A\",gain_db:0.0,delay_ms:0.0,hp:" + f + ",lp:" + f + ")", "invert"},
        {"(name:\"A\",gain_db:0.0,delay_ms:0.0,invert:false,lp:" + f + ")", "hp"},
        {"(name:\"A\",gain_db:0.0,delay_ms:0.0,invert:false,hp:" + f + ")", "lp"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_message<Source>(c.text),
                  "Unexpected missing field named `" + c.field + "` in `Source`")
            << c.text;
    }
    EXPECT_EQ(read_message<Source>(minimal_source(",peq:true,peq:false")),
              "Unexpected duplicate field named `peq` in `Source`");
}

TEST(SourceRecord, ShapingReadsShortAndLongSequences) {
    struct Case {
        const char* shaping;
        Shaping expected;
    };
    const std::vector<Case> cases{
        {"(on:true,hz:[100.0],gain_db:[])",
         {true,
          ShapingModel::Galileo,
          {0, 0, 0, 0, 0},
          {100.0f, 500.0f, 4000.0f, 20000.0f},
          {6, 6, 6, 6}}},
        {"(on:false,model:Callisto,gain_db:[1,2,3,4,5,6,7],hz:[])",
         {false,
          ShapingModel::Callisto,
          {1, 2, 3, 4, 5},
          {62.0f, 250.0f, 1000.0f, 4000.0f},
          {12, 12, 12, 12}}},
        {"ShapingFile(on:true,model:Callisto,gain_db:(1.5),hz:(70.0,300.0),slope_db:(18,24,6,6,48)"
         ")",
         {true,
          ShapingModel::Callisto,
          {1.5f, 0, 0, 0, 0},
          {70.0f, 300.0f, 1000.0f, 4000.0f},
          {18, 24, 6, 6}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_ok<Source>(minimal_source(std::string(",shaping:") + c.shaping)).shaping,
                  c.expected)
            << c.shaping;
    }
}

TEST(SourceRecord, ShapingRefusals) {
    struct Case {
        const char* shaping;
        std::string error;
    };
    const std::vector<Case> cases{
        {"(gain_db:[],hz:[])", "Unexpected missing field named `on` in `ShapingFile`"},
        {"(on:true,hz:[])", "Unexpected missing field named `gain_db` in `ShapingFile`"},
        {"(on:true,gain_db:[])", "Unexpected missing field named `hz` in `ShapingFile`"},
        {"()", "Unexpected missing field named `on` in `ShapingFile`"},
        {"(on:true,on:true,gain_db:[],hz:[])",
         "Unexpected duplicate field named `on` in `ShapingFile`"},
        {"Shaping(on:true,gain_db:[],hz:[])", "Expected struct `ShapingFile` but found `Shaping`"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_message<Source>(minimal_source(std::string(",shaping:") + c.shaping)),
                  c.error)
            << c.shaping;
    }
    for (const char* wrong : {"(on:true,gain_db:3.0,hz:[])", "(on:true,gain_db:\"3\",hz:[])",
                              "(on:true,gain_db:true,hz:[])", "(on:true,gain_db:Some([]),hz:[])",
                              "(on:true,gain_db:[],hz:[],slope_db:[300])"}) {
        EXPECT_NE(read_error<Source>(minimal_source(std::string(",shaping:") + wrong)), "(read)")
            << wrong;
    }
}

TEST(SourceRecord, ZonesAirAndRoutes) {
    const Zone bare = read_ok<Zone>("(position:\"P\",bands:[])");
    EXPECT_TRUE(bare.peq);
    EXPECT_EQ(bare.air, Air{});
    EXPECT_FALSE(bare.air.on);
    EXPECT_EQ(bare.air.strength_pct, 100.0f);
    EXPECT_FALSE(bare.air.distance_m.has_value());
    EXPECT_EQ(bare.air.band, (Band{8000.0f, 0.0f, 0.7f, false, BandKind::Peak}));
    EXPECT_EQ(read_message<Zone>("(position:\"P\")"),
              "Unexpected missing field named `bands` in `Zone`");
    EXPECT_EQ(read_message<Zone>("(bands:[])"),
              "Unexpected missing field named `position` in `Zone`");

    // An air band read without `on` is on, even though the default air's band is off.
    const Air air = read_ok<Air>("(on:true,strength_pct:80.0,band:(hz:9000.0,gain_db:2.0,q:1.0))");
    EXPECT_FALSE(air.distance_m.has_value());
    EXPECT_TRUE(air.band.on);
    const Zone zone = read_ok<Zone>(
        "(position:\"P\",bands:[],air:(on:true,strength_pct:80.0,band:(hz:9000.0,gain_db:2.0,q:1.0)"
        "))");
    EXPECT_TRUE(zone.air.band.on);
    EXPECT_EQ(
        read_ok<Air>(
            "(on:true,strength_pct:1.0,distance_m:Some(30.0),band:(hz:1.0,gain_db:0.0,q:1.0))")
            .distance_m,
        std::optional<float>(30.0f));
    EXPECT_EQ(read_message<Air>("(on:true,strength_pct:80.0)"),
              "Unexpected missing field named `band` in `Air`");
    EXPECT_EQ(read_message<Air>("(strength_pct:80.0)"),
              "Unexpected missing field named `on` in `Air`");

    const std::string parts = "parts:(eq:true,hp:true,lp:true,delay:true,polarity:true)";
    EXPECT_EQ(read_ok<Route>("Route(zone:\"\"," + parts + ",dest:Wing(\"Bus 1\"))").dest,
              Dest{WingDest{"Bus 1"}});
    EXPECT_EQ(read_message<Route>("(zone:\"\"," + parts + ")"),
              "Unexpected missing field named `dest` in `Route`");
    EXPECT_EQ(read_message<Route>("(dest:Wing(\"x\"))"),
              "Unexpected missing field named `zone` in `Route`");
}

}  // namespace
}  // namespace kv::project
