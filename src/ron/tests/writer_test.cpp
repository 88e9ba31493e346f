#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ron/ron.hpp"
#include "ron/tests/records.hpp"

namespace kv::ron::fixtures {
namespace {

template <class T>
std::string compact(const T& v) {
    auto r = to_string(v);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::string();
}

template <class T>
std::string pretty(const T& v) {
    auto r = to_pretty(v);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::string();
}

float with_bits(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

TEST(RonWriter, FloatsAreShortestPlainDecimals) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {3.0f, "3.0"},
        {-2.0f, "-2.0"},
        {1000.0f, "1000.0"},
        {0.7f, "0.7"},
        {312.5f, "312.5"},
        {-20.0f, "-20.0"},
        {0.0001f, "0.0001"},
        {1e-7f, "0.0000001"},
        {1e11f, "100000000000.0"},
        {16777217.0f, "16777216.0"},
        {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000.0"},
        {std::numeric_limits<float>::denorm_min(),
         "0.000000000000000000000000000000000000000000001"},
        {inf, "inf"},
        {-inf, "-inf"},
        {nan, "NaN"},
        {std::copysign(nan, -1.0f), "-NaN"},
        {with_bits(0x7FC00001), "NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compact(c.value), c.text);
    }
    EXPECT_EQ(compact(0.1), "0.1");
    EXPECT_EQ(compact(1e21), "1000000000000000000000.0");
    EXPECT_EQ(compact(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(RonWriter, IntegersAreDecimalWithoutSeparatorsOrSuffixes) {
    EXPECT_EQ(compact(std::uint8_t{255}), "255");
    EXPECT_EQ(compact(std::int8_t{-128}), "-128");
    EXPECT_EQ(compact(std::int16_t{-32768}), "-32768");
    EXPECT_EQ(compact(std::uint32_t{4294967295u}), "4294967295");
    EXPECT_EQ(compact(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(compact(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(compact(true), "true");
    EXPECT_EQ(compact(false), "false");
}

TEST(RonWriter, StringEscapes) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain text", R"("plain text")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"it's", R"("it\'s")"},
        {"C:\\Shows\\A", R"("C:\\Shows\\A")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"e\u0301", R"("e\u{301}")"},               // combining acute
        {"n\u0303\u0308", R"("n\u{303}\u{308}")"},  // two combining marks
        {"\u00e9t\u00e9 \u00df \u65e5\u672c", "\"\u00e9t\u00e9 \u00df \u65e5\u672c\""},
        {"\U0001F600", "\"\U0001F600\""},               // printable outside the BMP
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},     // controls
        {"a\u00a0b", R"("a\u{a0}b")"},                  // a space other than U+0020
        {"zero\u200bwidth", R"("zero\u{200b}width")"},  // format character
        {"line\u2028sep", R"("line\u{2028}sep")"},
        {"\ue000", R"("\u{e000}")"},  // private use
        {"\u0378", R"("\u{378}")"},   // unassigned
        {"a\xff"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},  // invalid UTF-8 becomes U+FFFD
        {"say \"x\"\n\xff",
         "\"say \\\"x\\\"\\n\xEF\xBF\xBD\""},  // escapes before the invalid byte are kept once
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(compact(c.in), c.out);
    }
}

TEST(RonWriter, RecordsAreCompactWithoutNames) {
    EXPECT_EQ(compact(SetupRecord{}),
              "(cycles:0.0,coherence_threshold:0.7,average_secs:3.0,target:Some(LivePa),"
              "bass_db:6.0)");
    SetupRecord off;
    off.target.reset();
    off.cycles = 4;
    EXPECT_EQ(compact(off),
              "(cycles:4.0,coherence_threshold:0.7,average_secs:3.0,target:None,bass_db:6.0)");

    Arrival a{1.5f, -6.0f};
    EXPECT_EQ(compact(a), "(ms:1.5,db:-6.0)");
    EXPECT_EQ(compact(Tree{}), "(children:[])");
    EXPECT_EQ(compact(kv::Unit{}), "()");
}

TEST(RonWriter, FieldsWrittenOnlyWhenSet) {
    Session s;
    s.position = "Position 1";
    const std::string plain = compact(s);
    EXPECT_EQ(plain,
              "(sources:[],traces:[],position:\"Position 1\",setup:(cycles:0.0,"
              "coherence_threshold:0.7,average_secs:3.0,target:Some(LivePa),bass_db:6.0))");
    s.name = "Hall A";
    s.dirty = true;
    EXPECT_EQ(compact(s), plain.substr(0, plain.size() - 1) + ",name:\"Hall A\",dirty:true)");

    Trace t;
    t.fs = 48000;
    t.h = {{1.0f, -0.5f}};
    t.windowed = {1, 2, 3};  // never written
    const std::string text = compact(t);
    EXPECT_EQ(text,
              "(name:\"\",source:\"\",position:\"\",fs:48000,n:0,gate:0.0,h:[(1.0,-0.5)],"
              "confidence:[],arrivals:[],layers:[],visible:true,id:0)");
    t.flipped = true;
    EXPECT_EQ(compact(t), text.substr(0, text.size() - 1) + ",flipped:true)");
}

TEST(RonWriter, ListsMapsTuplesAndOptions) {
    Device d;
    d.id = "pulse:hw";
    d.channels = 2;
    d.by_rate = {{48000, 2}, {96000, 2}};
    d.rates = {{96000, 2}, {48000, 2}};
    d.spl_db = {-40.0f, -42.5f, 0.0f};
    d.signed_values = {std::int8_t{-128}, std::int32_t{-2147483647 - 1}, std::int64_t{7}};
    d.precise = 0.1;
    EXPECT_EQ(compact(d),
              "(id:\"pulse:hw\",channels:2,by_rate:[(48000,2),(96000,2)],rates:{48000:2,96000:2},"
              "spl_db:(-40.0,-42.5,0.0),signed_values:(-128,-2147483648,7),precise:0.1)");
    EXPECT_EQ(compact(std::optional<float>{}), "None");
    EXPECT_EQ(compact(std::optional<std::optional<int>>{std::optional<int>{}}), "Some(None)");
    EXPECT_EQ(compact(std::vector<std::string>{}), "[]");
    EXPECT_EQ(compact(std::map<std::uint32_t, std::uint16_t>{}), "{}");
}

TEST(RonWriter, EnumsAndVariants) {
    // Aliases are read-only: the variant's own name is written.
    EXPECT_EQ(compact(Curve::LivePa), "LivePa");
    EXPECT_EQ(compact(FilterKind::GalileoHp), "GalileoHp");

    Hello hello{9, 1700000000, 4242};
    Exported failed{"Main PA", kv::Err{std::string("no config folder")}};
    Exported done{"Main PA", std::string("H4sI")};
    const struct {
        Command command;
        const char* text;
    } cases[] = {
        {Start{}, "Start"},
        {Stop{}, "Stop"},
        {SetDelay{2.0f}, "SetDelay(2.0)"},
        {SetDelay{0.0001f}, "SetDelay(0.0001)"},
        {Rename{"A", "B"}, "Rename(from:\"A\",to:\"B\")"},
        {Move{1, -2}, "Move(1,-2)"},
        {SetupRecord{},
         "SetSetup((cycles:0.0,coherence_threshold:0.7,average_secs:3.0,"
         "target:Some(LivePa),bass_db:6.0))"},
        {hello, "Hello((version:9,exe_mtime:1700000000,pid:4242))"},
        {EditCommand{AddSource{"Sub"}}, "Edit(AddSource(\"Sub\"))"},
        {EditCommand{TraceEdit{7, Visible{true}}}, "Edit(Trace(id:7,set:Visible(true)))"},
        {EditCommand{DeleteTrace{7}}, "Edit(DeleteTrace(7))"},
        {failed, "Exported(name:\"Main PA\",data:Err(\"no config folder\"))"},
        {done, "Exported(name:\"Main PA\",data:Ok(\"H4sI\"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compact(c.command), c.text);
    }
}

TEST(RonWriter, ValueOutsideItsEnumIsAWriteError) {
    auto r = to_string(static_cast<Curve>(7));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No variant of `Curve` has the value 7");
}

Tree chain(int depth) {
    Tree t;
    Tree* at = &t;
    for (int i = 1; i < depth; ++i)
        at = &at->children.emplace_back();
    return t;
}

TEST(RonWriter, DepthLimitOf128Levels) {
    // Each tree is a record holding a list: two levels.
    EXPECT_TRUE(to_string(chain(64)).ok());
    auto deep = to_string(chain(65));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "Exceeded recursion limit of 128 nested levels");

    std::string out = "kept";
    EXPECT_FALSE(append(out, chain(65)).ok());
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(append(out, Arrival{1, 2}).ok());
    EXPECT_EQ(out, "kept(ms:1.0,db:2.0)");
}

WindowSettings sample_settings() {
    WindowSettings s;
    s.wing_ip = "192.168.1.2";
    s.wing_parts.zone_eq = false;
    s.folded = {"Front \"A\"", "C:\\x"};
    s.rates = {{48000, 2}, {96000, 4}};
    s.range = {1.5f, -2.0f};
    s.extra_parts = Parts{false, true, false};
    return s;
}

TEST(RonPrettyWriter, SettingsLayout) {
    const std::string expected =
        "(\r\n"
        "    dark_mode: true,\r\n"
        "    ui_size: Tiny,\r\n"
        "    wing_ip: \"192.168.1.2\",\r\n"
        "    wing_parts: (\r\n"
        "        eq: true,\r\n"
        "        zone_eq: false,\r\n"
        "        hp: true,\r\n"
        "    ),\r\n"
        "    spl_smoothing: 3,\r\n"
        "    spl_range_top_db: -20.0,\r\n"
        "    recent_projects: [],\r\n"
        "    last_project: None,\r\n"
        "    folded: [\r\n"
        "        \"Front \\\"A\\\"\",\r\n"
        "        \"C:\\\\x\",\r\n"
        "    ],\r\n"
        "    rates: {\r\n"
        "        48000: 2,\r\n"
        "        96000: 4,\r\n"
        "    },\r\n"
        "    range: (1.5, -2.0),\r\n"
        "    extra_parts: Some((\r\n"
        "        eq: false,\r\n"
        "        zone_eq: true,\r\n"
        "        hp: false,\r\n"
        "    )),\r\n"
        ")";
    EXPECT_EQ(pretty(sample_settings()), expected);

    WindowSettings s = sample_settings();
    s.last_project = "D:\\Shows\\Main.kvproject";
    EXPECT_NE(pretty(s).find("\r\n    last_project: Some(\"D:\\\\Shows\\\\Main.kvproject\"),\r\n"),
              std::string::npos);
}

TEST(RonPrettyWriter, VariantsAndEmptyValues) {
    const std::vector<Command> commands{Start{}, Rename{"a", "b"}, Move{1, -2}, SetDelay{5}};
    EXPECT_EQ(pretty(commands),
              "[\r\n"
              "    Start,\r\n"
              "    Rename(\r\n"
              "        from: \"a\",\r\n"
              "        to: \"b\",\r\n"
              "    ),\r\n"
              "    Move(1, -2),\r\n"
              "    SetDelay(5.0),\r\n"
              "]");
    EXPECT_EQ(pretty(Tree{}), "(\r\n    children: [],\r\n)");
    EXPECT_EQ(pretty(std::vector<int>{}), "[]");
    EXPECT_EQ(pretty(kv::Unit{}), "()");
}

TEST(RonPrettyWriter, ReadsBackToTheSameRecord) {
    const WindowSettings s = sample_settings();
    auto back = from_str<WindowSettings>(pretty(s));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace kv::ron::fixtures
