#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ron/ron.hpp"
#include "ron/testing/records.hpp"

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
        {"C:\\Work\\A", R"("C:\\Work\\A")"},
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
    EXPECT_EQ(compact(Defaults{}), "(ratio:0.0,colour:Some(Green),count:2,label:\"none\")");
    Defaults off;
    off.colour.reset();
    off.ratio = 4;
    EXPECT_EQ(compact(off), "(ratio:4.0,colour:None,count:2,label:\"none\")");

    Point a{1.5f, -6.0f};
    EXPECT_EQ(compact(a), "(x:1.5,y:-6.0)");
    EXPECT_EQ(compact(Tree{}), "(children:[])");
    EXPECT_EQ(compact(kv::Unit{}), "()");
}

TEST(RonWriter, FieldsWrittenOnlyWhenSet) {
    Folder f;
    f.owner = "Owner 1";
    const std::string plain = compact(f);
    EXPECT_EQ(plain,
              "(owner:\"Owner 1\",tags:[],defaults:(ratio:0.0,colour:Some(Green),count:2,"
              "label:\"none\"),drawings:[])");
    f.note = "Shelf A";
    f.pinned = true;
    EXPECT_EQ(compact(f), plain.substr(0, plain.size() - 1) + ",note:\"Shelf A\",pinned:true)");

    Drawing d;
    d.scale = 3;
    d.path = {{1.0f, -0.5f}};
    d.cache = {1, 2, 3};  // never written
    const std::string text = compact(d);
    EXPECT_EQ(text,
              "(title:\"\",layer:\"\",scale:3,path:[(1.0,-0.5)],weights:[],marks:[],samples:[],"
              "shown:true)");
    d.locked = true;
    EXPECT_EQ(compact(d), text.substr(0, text.size() - 1) + ",locked:true)");
}

TEST(RonWriter, ListsMapsTuplesAndOptions) {
    Table t;
    t.key = "k:1";
    t.cells = {{48000, 2}, {96000, 2}};
    t.width = 2;
    t.index = {{96000, 2}, {48000, 2}};
    t.exact = 0.1;
    t.corners = {-40.0f, -42.5f, 0.0f};
    t.widths = {std::int8_t{-128}, std::int32_t{-2147483647 - 1}, std::int64_t{7}};
    EXPECT_EQ(compact(t),
              "(key:\"k:1\",cells:[(48000,2),(96000,2)],width:2,index:{48000:2,96000:2},"
              "exact:0.1,corners:(-40.0,-42.5,0.0),widths:(-128,-2147483648,7))");
    EXPECT_EQ(compact(std::optional<float>{}), "None");
    EXPECT_EQ(compact(std::optional<std::optional<int>>{std::optional<int>{}}), "Some(None)");
    EXPECT_EQ(compact(std::vector<std::string>{}), "[]");
    EXPECT_EQ(compact(std::map<std::uint32_t, std::uint16_t>{}), "{}");
}

TEST(RonWriter, EnumsAndVariants) {
    // Aliases are read-only: the variant's own name is written.
    EXPECT_EQ(compact(Colour::Green), "Green");
    EXPECT_EQ(compact(Shape::Circle), "Circle");

    Release release{9, 1700000000, 4242};
    Report failed{"Box 1", kv::Err{std::string("not found")}};
    Report done{"Box 1", std::string("H4sI")};
    const struct {
        Action action;
        const char* text;
    } cases[] = {
        {Open{}, "Open"},
        {Close{}, "Close"},
        {Wait{2.0f}, "Wait(2.0)"},
        {Wait{0.0001f}, "Wait(0.0001)"},
        {Rename{"A", "B"}, "Rename(from:\"A\",to:\"B\")"},
        {Shift{1, -2}, "Shift(1,-2)"},
        {Defaults{}, "Configure((ratio:0.0,colour:Some(Green),count:2,label:\"none\"))"},
        {release, "Release((major:9,build:1700000000,minor:4242))"},
        {ChangeOf{Add{"Sub"}}, "Change(Add(\"Sub\"))"},
        {ChangeOf{ItemEdit{7, Shown{true}}}, "Change(Item(id:7,set:Shown(true)))"},
        {ChangeOf{Remove{7}}, "Change(Remove(7))"},
        {failed, "Report(name:\"Box 1\",data:Err(\"not found\"))"},
        {done, "Report(name:\"Box 1\",data:Ok(\"H4sI\"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compact(c.action), c.text);
    }
}

TEST(RonWriter, ValueOutsideItsEnumIsAWriteError) {
    auto r = to_string(static_cast<Colour>(7));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No variant of `Colour` has the value 7");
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
    EXPECT_TRUE(append(out, Point{1, 2}).ok());
    EXPECT_EQ(out, "kept(x:1.0,y:2.0)");
}

Prefs sample_prefs() {
    Prefs p;
    p.host = "192.168.1.2";
    p.flags.italic = false;
    p.hidden = {"Front \"A\"", "C:\\x"};
    p.index = {{48000, 2}, {96000, 4}};
    p.range = {1.5f, -2.0f};
    p.extra = Flags{false, true, false};
    return p;
}

TEST(RonPrettyWriter, PreferencesLayout) {
    const std::string expected =
        "(\r\n"
        "    host: \"192.168.1.2\",\r\n"
        "    dark: true,\r\n"
        "    size: Small,\r\n"
        "    level: 3,\r\n"
        "    flags: (\r\n"
        "        bold: true,\r\n"
        "        italic: false,\r\n"
        "        underline: true,\r\n"
        "    ),\r\n"
        "    recent: [],\r\n"
        "    top: -20.0,\r\n"
        "    last: None,\r\n"
        "    index: {\r\n"
        "        48000: 2,\r\n"
        "        96000: 4,\r\n"
        "    },\r\n"
        "    hidden: [\r\n"
        "        \"Front \\\"A\\\"\",\r\n"
        "        \"C:\\\\x\",\r\n"
        "    ],\r\n"
        "    range: (1.5, -2.0),\r\n"
        "    extra: Some((\r\n"
        "        bold: false,\r\n"
        "        italic: true,\r\n"
        "        underline: false,\r\n"
        "    )),\r\n"
        ")";
    EXPECT_EQ(pretty(sample_prefs()), expected);

    Prefs p = sample_prefs();
    p.last = "D:\\Work\\notes.txt";
    EXPECT_NE(pretty(p).find("\r\n    last: Some(\"D:\\\\Work\\\\notes.txt\"),\r\n"),
              std::string::npos);
}

TEST(RonPrettyWriter, VariantsAndEmptyValues) {
    const std::vector<Action> actions{Open{}, Rename{"a", "b"}, Shift{1, -2}, Wait{5}};
    EXPECT_EQ(pretty(actions),
              "[\r\n"
              "    Open,\r\n"
              "    Rename(\r\n"
              "        from: \"a\",\r\n"
              "        to: \"b\",\r\n"
              "    ),\r\n"
              "    Shift(1, -2),\r\n"
              "    Wait(5.0),\r\n"
              "]");
    EXPECT_EQ(pretty(Tree{}), "(\r\n    children: [],\r\n)");
    EXPECT_EQ(pretty(std::vector<int>{}), "[]");
    EXPECT_EQ(pretty(kv::Unit{}), "()");
}

TEST(RonPrettyWriter, ReadsBackToTheSameRecord) {
    const Prefs p = sample_prefs();
    auto back = from_str<Prefs>(pretty(p));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace kv::ron::fixtures
