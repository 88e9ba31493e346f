#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "ron/ron.hpp"
#include "ron/tests/records.hpp"

namespace kv::ron::fixtures {
// A field whose own reader refuses values through the reader and by throwing.
struct OddOnly {
    int v = 0;
};
}  // namespace kv::ron::fixtures

template <>
struct kv::ron::Codec<kv::ron::fixtures::OddOnly> : kv::ron::Record<kv::ron::fixtures::OddOnly> {
    static constexpr std::string_view name = "OddOnly";
    static inline const auto fields = std::tuple{
        field("v", &fixtures::OddOnly::v).read_with([](Reader& r, int& v) {
            v = r.read_int<int>();
            if (v == 4) r.fail("four is refused");
            if (v % 2 == 0) throw std::runtime_error("even number");
        }),
    };
};

namespace kv::ron::fixtures {
namespace {

// The text read as T and written back compactly, or "error: " and the reader's error.
template <class T>
std::string reread(std::string_view text, const Options& options = {}) {
    auto r = from_str<T>(text, options);
    if (!r.ok()) return "error: " + r.error();
    auto w = to_string(*r);
    return w.ok() ? *w : "write error: " + w.error();
}

struct Row {
    std::string text;
    std::string expected;  // the compact text written back, or "error: ..."
};

template <class T>
void check(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(reread<T>(row.text), row.expected);
    }
}

const std::string setup_text =
    "(cycles:0.0,coherence_threshold:0.7,average_secs:3.0,target:Some(LivePa),bass_db:6.0)";

std::string session(std::string_view position, std::string_view setup = setup_text,
                    std::string_view sources = "") {
    return "(sources:[" + std::string(sources) + "],traces:[],position:\"" + std::string(position) +
           "\",setup:" + std::string(setup) + ")";
}

TEST(RonReader, AcceptsEveryFormOfARecord) {
    check<Session>({
        {"()", session("")},
        {"Session()", session("")},
        {"Session ()", session("")},
        {" // note\n/* outer /* inner */ still */ Session(position:\"P\",) // end", session("P")},
        {"\r\n(position:\"A\")\r\n", session("A")},
        {"(position:\"A\")\n// only a comment after the record\n", session("A")},
        {"(\xC2\x85position\xE2\x80\xA8:\t\"P\"\x0B\x0C)", session("P")},
        {"(sources:[\"a\",\"b\",],)", session("", setup_text, R"("a","b")")},
        {"(position:\"P\",sources:[\"a\"])", session("P", setup_text, R"("a")")},
        // Missing fields take the record's defaults; fields equal to them are not written.
        {"(setup:(cycles:4))",
         session("",
                 "(cycles:4.0,coherence_threshold:0.7,average_secs:3.0,target:Some(LivePa),"
                 "bass_db:6.0)")},
        {"(name:\"\",dirty:false)", session("")},
        {"(name:\"Hall A\",dirty:true)",
         session("").substr(0, session("").size() - 1) + ",name:\"Hall A\",dirty:true)"},
        // Options and aliases.
        {"(setup:(target:None))",
         session("",
                 "(cycles:0.0,coherence_threshold:0.7,average_secs:3.0,target:None,"
                 "bass_db:6.0)")},
        {"(setup:Setup(target:Some(LivePaB)))", session("")},
        {"(setup:(target:Some(Flat,),),)",
         session("",
                 "(cycles:0.0,coherence_threshold:0.7,average_secs:3.0,target:Some(Flat),"
                 "bass_db:6.0)")},
        // Unknown fields of every shape are dropped.
        {"(extra:(a:[1,2],b:\"x\"),position:\"P\")", session("P")},
        {"(x:{1:'a',\"k\":b\"by\\x01\",'\\'':b'\\xff'},y:r#\"raw "
         "\"q\"\"#,z:Some(Name(a:1,b:(2,3))),"
         "w:[-inf,+NaN,0x1F,0o17,0b1_01,1_000u16,.5e-3f32,1.,-2e+5],v:'\\u{301}',u:br##\"x\"#\"##,"
         "t:(),s:Unit,r:r#type,q:None,p:[[[]]],position:\"P\")",
         session("P")},
        {"(position:\"P\",position2:\"Q\",position2:\"R\")", session("P")},
    });
}

TEST(RonReader, RecordWithoutFields) {
    EXPECT_EQ(to_string(NoFields{}).value(), "()");
    EXPECT_EQ(to_pretty(NoFields{}).value(), "()");
    check<NoFields>({
        {"()", "()"},
        {"NoFields ( /* empty */ )", "()"},
        {"(x:[1],y:NoFields())", "()"},
        {"(,)", "error: 1:2: Expected identifier"},
        {"NoField()", "error: 1:1-1:8: Expected struct `NoFields` but found `NoField`"},
    });
}

TEST(RonReader, AcceptsEveryStringForm) {
    const struct {
        const char* text;
        std::string value;
    } cases[] = {
        {R"("a\"b\'c\\d\n\r\t\0e")", std::string("a\"b'c\\d\n\r\t\0e", 12)},
        {R"("\u{301}\u{1F600}\u{e9}")", "\u0301\U0001F600\u00e9"},
        {R"("\u00e9\ud83d\ude00")", "\u00e9\U0001F600"},
        {R"("\x41\x7f\b\f")", "A\x7f\b\f"},
        {"\"two\nlines\"", "two\nlines"},
        {R"(r"C:\raw\")", "C:\\raw\\"},
        {R"(r#"say "hi""#)", "say \"hi\""},
        {R"(r##"a"#b"##)", "a\"#b"},
        {"\"\u00e9t\u00e9 \u65e5\u672c\"", "\u00e9t\u00e9 \u65e5\u672c"},
        {R"("")", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = from_str<std::string>(c.text);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.value);
    }
}

TEST(RonReader, RefusesBadStrings) {
    check<std::string>({
        {R"("\x80")", "error: 1:2: Invalid escape sequence: \\x above 0x7F in a string"},
        {R"("\u{110000}")", "error: 1:2: Invalid escape sequence: not a Unicode scalar value"},
        {R"("\u{d800}")", "error: 1:2: Invalid escape sequence: not a Unicode scalar value"},
        {R"("\ud800x")", "error: 1:2: Invalid escape sequence: not a Unicode scalar value"},
        {R"("\u{}")", "error: 1:2: Invalid escape sequence: expected 1 to 6 hexadecimal digits"},
        {R"("\u{1234567}")",
         "error: 1:2: Invalid escape sequence: expected 1 to 6 hexadecimal digits"},
        {R"("\u12")", "error: 1:2: Invalid escape sequence: expected a hexadecimal digit"},
        {R"("\q")", "error: 1:2: Invalid escape sequence: unknown escape character"},
        {"\"ab\xff\"", "error: 1:4: Invalid UTF-8"},
        {R"(r#"abc")", "error: 1:1: Expected end of string"},
        {"\"abc", "error: 1:1: Expected end of string"},
        {"abc", "error: 1:1: Expected string"},
        {"", "error: 1:1: Unexpected end of RON"},
    });
}

TEST(RonReader, RefusesBrokenRecordsWithPositions) {
    check<Session>({
        {"", "error: 1:1: Expected opening `(` for struct `Session`"},
        {"  \n  ", "error: 2:3: Expected opening `(` for struct `Session`"},
        {"Sessions()", "error: 1:1-1:9: Expected struct `Session` but found `Sessions`"},
        {"(sources:[],sources:[])",
         "error: 1:13-1:20: Unexpected duplicate field named `sources` in `Session`"},
        {"(position:\"P\")(position:\"Q\")", "error: 1:15: Non-whitespace trailing characters"},
        {"(position:\"P\")\n x", "error: 2:2: Non-whitespace trailing characters"},
        {"(setup:(target:LivePa))", "error: 1:16: Expected option"},
        {"(setup:(target:Some(Live)))",
         "error: 1:21-1:25: Unexpected variant named `Live` in enum `Curve`, expected one of "
         "`Flat`, `LivePa`, or `LivePaB` instead"},
        {"(setup:(target:Some(livepa)))",
         "error: 1:21-1:27: Unexpected variant named `livepa` in enum `Curve`, expected one of "
         "`Flat`, `LivePa`, or `LivePaB` instead"},
        {"(setup:(target:None()))", "error: 1:20: Expected comma"},
        {"(setup:5)", "error: 1:8: Expected opening `(` for struct `Setup`"},
        {"(setup:Set())", "error: 1:8-1:11: Expected struct `Setup` but found `Set`"},
        {"(position \"P\")", "error: 1:11: Expected colon"},
        {"(position:\"P\" setup:())", "error: 1:15: Expected comma"},
        {"(\"position\":\"P\")", "error: 1:2: Expected identifier"},
        {"(position:\"P\"", "error: 1:14: Unexpected end of RON"},
        {"(position:\"P", "error: 1:11: Expected end of string"},
        {"(position:\"P\") /* open", "error: 1:16: Unclosed block comment"},
        {"(sources:[\"a\" \"b\"])", "error: 1:15: Expected comma"},
        {"(sources:[", "error: 1:11: Unexpected end of RON"},
        {"(sources:\"a\")", "error: 1:10: Expected opening `[`"},
        {"(position:5)", "error: 1:11: Expected string"},
        {"(dirty:1)", "error: 1:8: Expected boolean"},
        {"(dirty:True)", "error: 1:8: Expected boolean"},
        {"(setup:(cycles:\"x\"))", "error: 1:16: Expected float"},
        {"(position:\"\\q\")", "error: 1:12: Invalid escape sequence: unknown escape character"},
        {"(extra:@)", "error: 1:8: Unexpected char @"},
        {"(extra:{1 2})", "error: 1:11: Expected colon"},
        {"(extra:'ab')", "error: 1:8: Expected end of char"},
        // Columns count characters, not bytes; lines count line feeds.
        {"(position:\"\u00e9\" x)", "error: 1:15: Expected comma"},
        {"(\n  position:\"\u00e9\",\n  dirty: 5)", "error: 3:10: Expected boolean"},
        {"(position:\"a\xff"
         "b\")",
         "error: 1:13: Invalid UTF-8"},
        // Extension attributes.
        {"#![enable(implicit_sum)] ()", "error: 1:11-1:23: No RON extension named `implicit_sum`"},
        {"#[enable(implicit_some)] ()", "error: 1:2: Expected an `#![enable(...)]` attribute"},
        {"#![enable(implicit_some)", "error: 1:25: Unexpected end of RON"},
        {"#![enable(explicit_struct_names)] ()",
         "error: 1:35: Expected the explicit struct name `Session`"},
    });
}

TEST(RonReader, NestingDeeperThan128LevelsFails) {
    // The record is level 1; the 128th bracket would be level 129.
    const std::string deep = "(extra:" + std::string(100000, '[');
    EXPECT_EQ(reread<Session>(deep), "error: 1:135: Exceeded recursion limit of 128 nested levels");
    EXPECT_EQ(reread<Session>("(extra:" + std::string(100000, '(')),
              "error: 1:135: Exceeded recursion limit of 128 nested levels");
    EXPECT_EQ(reread<Session>("(extra:" + std::string(100000, '{')),
              "error: 1:135: Exceeded recursion limit of 128 nested levels");
    std::string somes;
    for (int i = 0; i < 100000; ++i)
        somes += "Some(";
    EXPECT_EQ(reread<Session>("(extra:" + somes),
              "error: 1:647: Exceeded recursion limit of 128 nested levels");
    // 127 levels inside the record still read.
    const std::string ok = "(extra:" + std::string(127, '[') + std::string(127, ']') + ")";
    EXPECT_EQ(reread<Session>(ok), session(""));

    // Typed values: a tree is two levels (record and list) per generation.
    std::string ok_tree;
    for (int i = 0; i < 63; ++i)
        ok_tree += "(children:[";
    ok_tree += "(children:[])";
    for (int i = 0; i < 63; ++i)
        ok_tree += "])";
    EXPECT_TRUE(from_str<Tree>(ok_tree).ok());
    std::string too_deep;
    for (int i = 0; i < 65; ++i)
        too_deep += "(children:[";
    EXPECT_EQ(reread<Tree>(too_deep), "error: 1:" + std::to_string(64 * 11 + 1) +
                                          ": Exceeded recursion limit of 128 nested levels");
    Options shallow;
    shallow.recursion_limit = 4;
    EXPECT_EQ(reread<Session>("(extra:[[[[1]]]])", shallow),
              "error: 1:11: Exceeded recursion limit of 4 nested levels");
}

TEST(RonReader, TraceFieldsPairsAndRanges) {
    const std::string tail =
        ",n:0,gate:0.0,h:[],confidence:[],arrivals:[],layers:[],visible:true,id:0)";
    check<Trace>({
        {"(fs:48000,h:[],confidence:[])",
         "(name:\"\",source:\"\",position:\"Position 1\",fs:48000" + tail},
        {"Trace(confidence:[],h:[],fs:48000,visible:true,extra:[1,(a:2)])",
         "(name:\"\",source:\"\",position:\"Position 1\",fs:48000" + tail},
        {"(fs:44100,h:[(1,-0.5),(2e0,+3,)],confidence:[0.5],arrivals:[Arrival(ms:1.5,db:-6),"
         "(db:0,ms:0)],layers:[Layer(n:1024,scale:0.5,ir:[-32768,32767,0])],flipped:true,id:7)",
         "(name:\"\",source:\"\",position:\"Position 1\",fs:44100,n:0,gate:0.0,"
         "h:[(1.0,-0.5),(2.0,3.0)],confidence:[0.5],arrivals:[(ms:1.5,db:-6.0),(ms:0.0,db:0.0)],"
         "layers:[(n:1024,scale:0.5,ir:[-32768,32767,0])],visible:true,id:7,flipped:true)"},
        {"(fs:48000,h:[(1.0)],confidence:[])",
         "error: 1:18: Expected a tuple of size 2 but found one element instead"},
        {"(fs:48000,h:[()],confidence:[])",
         "error: 1:15: Expected a tuple of size 2 but found zero elements instead"},
        {"(fs:48000,h:[(1.0,-0.5,3.0)],confidence:[])", "error: 1:24: Expected closing `)`"},
        {"(fs:48000,h:[[1.0,-0.5]],confidence:[])", "error: 1:14: Expected opening `(`"},
        {"(h:[],confidence:[])", "error: 1:20: Unexpected missing field named `fs` in `Trace`"},
        {"(fs:48000,confidence:[])", "error: 1:24: Unexpected missing field named `h` in `Trace`"},
        {"(fs:48000,h:[])", "error: 1:15: Unexpected missing field named `confidence` in `Trace`"},
        {"(confidence:[])", "error: 1:15: Unexpected missing field named `fs` in `Trace`"},
        {"(fs:-1,h:[],confidence:[])", "error: 1:5-1:7: Integer is out of bounds"},
        {"(fs:4294967296,h:[],confidence:[])", "error: 1:5-1:15: Integer is out of bounds"},
        {"(fs:1.5,h:[],confidence:[])", "error: 1:5-1:8: Expected integer"},
        {"(fs:48000,h:[],confidence:[],layers:[(n:1,scale:1,ir:[40000])])",
         "error: 1:55-1:60: Integer is out of bounds"},
        {"(fs:48000,h:[],confidence:[],layers:[(n:1,scale:1,ir:[-40000])])",
         "error: 1:55-1:61: Integer is out of bounds"},
        {"(fs:48000,h:[],confidence:[],layers:[(n:1,ir:[])])",
         "error: 1:48: Unexpected missing field named `scale` in `Layer`"},
        {"(fs:48000,h:[],confidence:[],layers:[Trace(n:1)])",
         "error: 1:38-1:43: Expected struct `Layer` but found `Trace`"},
        {"(fs:48000,h:[],confidence:[],arrivals:[(ms:1)])",
         "error: 1:45: Unexpected missing field named `db` in `Arrival`"},
        {"(fs:48000,fs:48000,h:[],confidence:[])",
         "error: 1:11-1:13: Unexpected duplicate field named `fs` in `Trace`"},
        {"(fs:48000,h:[],confidence:[],flipped:true,flipped:false)",
         "error: 1:43-1:50: Unexpected duplicate field named `flipped` in `Trace`"},
    });
}

TEST(RonReader, OwnFieldReaderAndEnumAliases) {
    const std::string hp = "hp:(on:true,kind:Butterworth,slope_db:24,hz:80)";
    const std::string hp_text = "hp:(on:true,kind:Butterworth,slope_db:24,hz:80.0)";
    check<Source>({
        {"(name:\"Main\"," + hp + ")",
         "(name:\"Main\"," + hp_text +
             ",shaping:(on:false,model:Galileo,gain_db:(0.0,0.0,0.0,0.0,0.0),"
             "hz:(125.0,500.0,4000.0,20000.0),slope_db:(6,6,6,6)),distance_m:None)"},
        // A shorter list keeps the model's other values; a longer one is cut.
        {"(name:\"M\"," + hp + ",shaping:(on:true,hz:[100.0],gain_db:[]),distance_m:Some(12.5))",
         "(name:\"M\"," + hp_text +
             ",shaping:(on:true,model:Galileo,gain_db:(0.0,0.0,0.0,0.0,0.0),"
             "hz:(100.0,500.0,4000.0,20000.0),slope_db:(6,6,6,6)),distance_m:Some(12.5))"},
        {"(name:\"M\"," + hp +
             ",shaping:ShapingFile(on:true,model:Callisto,hz:(),gain_db:(1,2,3,4,5,6,7)))",
         "(name:\"M\"," + hp_text +
             ",shaping:(on:true,model:Callisto,gain_db:(1.0,2.0,3.0,4.0,5.0),"
             "hz:(62.0,250.0,1000.0,4000.0),slope_db:(12,12,12,12)),distance_m:None)"},
        {"(name:\"M\",hp:(on:true,kind:Galileo,slope_db:0,hz:80))",
         "(name:\"M\",hp:(on:true,kind:GalileoHp,slope_db:0,hz:80.0),shaping:(on:false,"
         "model:Galileo,gain_db:(0.0,0.0,0.0,0.0,0.0),hz:(125.0,500.0,4000.0,20000.0),"
         "slope_db:(6,6,6,6)),distance_m:None)"},
        {"(name:\"M\"," + hp + ",shaping:Shaping(on:true,hz:[],gain_db:[]))",
         "error: 1:67-1:74: Expected struct `ShapingFile` but found `Shaping`"},
        {"(name:\"M\"," + hp + ",shaping:(on:true,hz:[],gain_db:5))",
         "error: 1:90: Expected opening `[`"},
        {"(name:\"M\"," + hp + ",shaping:(on:true,gain_db:[]))",
         "error: 1:86: Unexpected missing field named `hz` in `ShapingFile`"},
        {"(name:\"M\"," + hp + ",shaping:(on:true,hz:[],gain_db:[],slope_db:[256]))",
         "error: 1:103-1:106: Integer is out of bounds"},
        {"(name:\"M\",hp:(on:true,kind:Shelf,slope_db:0,hz:80))",
         "error: 1:28-1:33: Unexpected variant named `Shelf` in enum `FilterKind`, expected one "
         "of `Butterworth`, `LinkwitzRiley`, `Galileo`, `GalileoHp`, `GalileoLp`, or "
         "`GalileoElliptic` instead"},
        {"(name:\"M\",hp:(on:true,kind:Butterworth,slope_db:1.5,hz:80))",
         "error: 1:49-1:52: Expected integer"},
        {"(hp:(on:true,kind:Butterworth,slope_db:6,hz:80))",
         "error: 1:48: Unexpected missing field named `name` in `Source`"},
        {"(name:\"M\")", "error: 1:10: Unexpected missing field named `hp` in `Source`"},
        {"(name:\"M\",hp:())", "error: 1:15: Unexpected missing field named `on` in `Filter`"},
    });
}

TEST(RonReader, MapsTuplesAndIntegerWidths) {
    const std::string head = "(id:\"d\",channels:2,by_rate:[]";
    const std::string tail = ",spl_db:(0.0,0.0,0.0),signed_values:(0,0,0),precise:0.0)";
    check<Device>({
        {head + ",rates:{96000:2,48000:4,48000:6,})", head + ",rates:{48000:6,96000:2}" + tail},
        {head + ",spl_db:(-40.0,-41,0,),signed_values:(-128,-2147483648,-9223372036854775808))",
         head + ",rates:{},spl_db:(-40.0,-41.0,0.0),"
                "signed_values:(-128,-2147483648,-9223372036854775808),precise:0.0)"},
        {head + ",precise:0.1)", head + ",rates:{},spl_db:(0.0,0.0,0.0),signed_values:(0,0,0),"
                                        "precise:0.1)"},
        {head + ",spl_db:(-40.0,-42.5))",
         "error: 1:50: Expected an array of length 3 but found 2 elements instead"},
        {"(id:\"d\",channels:2,by_rate:[(48000)])",
         "error: 1:35: Expected a tuple of size 2 but found one element instead"},
        {"(id:\"d\",channels:2,by_rate:[(48000,2,2)])", "error: 1:38: Expected closing `)`"},
        {"(id:\"d\",channels:70000,by_rate:[])", "error: 1:18-1:23: Integer is out of bounds"},
        {"(id:\"d\",channels:2,by_rate:[(4294967296,2)])",
         "error: 1:30-1:40: Integer is out of bounds"},
        {head + ",rates:{48000 2})", "error: 1:44: Expected colon"},
        {head + ",signed_values:(128,0,0))", "error: 1:46-1:49: Integer is out of bounds"},
        {head + ",spl_db:[1,2,3])", "error: 1:38: Expected opening `(`"},
    });
}

TEST(RonReader, IntegerForms) {
    check<std::uint8_t>({
        {"255", "255"},
        {"0xff", "255"},
        {"0xFF", "255"},
        {"0o377", "255"},
        {"0b1111_1111", "255"},
        {"1_0_", "10"},
        {"+5", "5"},
        {"-0", "0"},
        {"5u8", "5"},
        {"5i64", "5"},
        {"256", "error: 1:1-1:4: Integer is out of bounds"},
        {"-1", "error: 1:1-1:3: Integer is out of bounds"},
        {"300u16", "error: 1:1-1:7: Integer is out of bounds"},
        {"200i8", "error: 1:1-1:6: Integer is out of bounds"},
        {"5u7", "error: 1:1-1:4: Expected integer"},
        {"5.0", "error: 1:1-1:4: Expected integer"},
        {"1e3", "error: 1:1-1:4: Expected integer"},
        {"5f32", "error: 1:1-1:5: Expected integer"},
        {"0x", "error: 1:1-1:3: Expected integer"},
        {"0x_1", "error: 1:1-1:3: Expected integer"},
        {"0b12", "error: 1:1-1:5: Expected integer"},
        {"12ab", "error: 1:1-1:5: Expected integer"},
        {"_1", "error: 1:1: Expected integer"},
        {"- 1", "error: 1:1: Expected integer"},
        {"true", "error: 1:1: Expected integer"},
        {"", "error: 1:1: Unexpected end of RON"},
    });
    check<std::int16_t>({
        {"-32768", "-32768"},
        {"32767", "32767"},
        {"-0x8000", "-32768"},
        {"32768", "error: 1:1-1:6: Integer is out of bounds"},
        {"-32769", "error: 1:1-1:7: Integer is out of bounds"},
    });
    check<std::uint64_t>({
        {"18446744073709551615", "18446744073709551615"},
        // Either side of the longest plain decimal the quick path takes.
        {"999999999999999999", "999999999999999999"},
        {"1000000000000000000", "1000000000000000000"},
        {"0000000000000000012", "12"},
        {"7 // comment", "7"},
        {"0xffff_ffff_ffff_ffff", "18446744073709551615"},
        {"18446744073709551616", "error: 1:1-1:21: Integer is out of bounds"},
        {"99999999999999999999999", "error: 1:1-1:24: Integer is out of bounds"},
    });
    check<std::int64_t>({
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "error: 1:1-1:20: Integer is out of bounds"},
        {"-9223372036854775809", "error: 1:1-1:21: Integer is out of bounds"},
    });
    check<std::uint32_t>({
        {"4294967295", "4294967295"},
        {"4294967296", "error: 1:1-1:11: Integer is out of bounds"},
    });
    check<std::int32_t>({
        {"-2147483648", "-2147483648"},
        {"2147483648", "error: 1:1-1:11: Integer is out of bounds"},
    });
    check<std::uint16_t>({
        {"65535", "65535"},
        {"65536", "error: 1:1-1:6: Integer is out of bounds"},
    });
}

std::uint32_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

TEST(RonReader, FloatForms) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* text;
        float value;
    } cases[] = {
        {"5", 5.0f},
        {"-5", -5.0f},
        {"+5.5", 5.5f},
        {"5e0", 5.0f},
        {"1e3", 1000.0f},
        {"1E-3", 0.001f},
        {"1.e2", 100.0f},
        {"1.", 1.0f},
        {".5", 0.5f},
        {"-.5", -0.5f},
        {"1_000.5", 1000.5f},
        {"1e+1_0", 1e10f},
        {"1.5f32", 1.5f},
        {"2f64", 2.0f},
        {"0.7", 0.7f},
        {"0.1", 0.1f},
        {"-0", -0.0f},
        {"-0.0", -0.0f},
        {"3.4028235e38", std::numeric_limits<float>::max()},
        {"1.401298464324817e-45", std::numeric_limits<float>::denorm_min()},
        {"0.000000000000000000000000000000000000000000001",
         std::numeric_limits<float>::denorm_min()},
        {"1e39", inf},
        {"-1e39", -inf},
        {"1e-50", 0.0f},
        {"-1e-50", -0.0f},
        {"0.0000000000000000000000000000000000000000000000000001e10", 1e-42f},
        {"inf", inf},
        {"+inf", inf},
        {"-inf", -inf},
        {"inff32", inf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = from_str<float>(c.text);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(bits(*r), bits(c.value));
    }
    for (const char* nan : {"NaN", "+NaN", "-NaN"}) {
        SCOPED_TRACE(nan);
        auto r = from_str<float>(nan);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(std::isnan(*r));
        EXPECT_EQ(std::signbit(*r), nan[0] == '-');
    }
    auto d = from_str<double>("0.1");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, 0.1);
    check<float>({
        {"0x10", "error: 1:1-1:5: Expected float"},
        {"5u8", "error: 1:1-1:4: Expected float"},
        {"infinity", "error: 1:1-1:9: Expected float"},
        {"nan", "error: 1:1: Expected float"},
        {"1e", "error: 1:1-1:3: Expected float"},
        {".", "error: 1:1-1:2: Expected float"},
        {"-", "error: 1:1-1:2: Expected float"},
        {"1.5.5", "error: 1:4: Non-whitespace trailing characters"},
        {"\"1\"", "error: 1:1: Expected float"},
    });
}

TEST(RonReader, CommandsAndVariants) {
    check<Command>({
        {"Start", "Start"},
        {" Start \r\n", "Start"},
        {"Start // why\n", "Start"},
        {"Begin", "Start"},
        {"SetDelay(5)", "SetDelay(5.0)"},
        {"SetDelay(5e0)", "SetDelay(5.0)"},
        {"SetDelay( 5.0 , )", "SetDelay(5.0)"},
        {"Rename(to:\"b\",from:\"a\",)", "Rename(from:\"a\",to:\"b\")"},
        {"Rename(from:\"a\",to:\"b\",x:[1,2])", "Rename(from:\"a\",to:\"b\")"},
        {"Move(0x10,-0b11)", "Move(16,-3)"},
        {"Hello((version:9,exe_mtime:0,pid:4))", "Hello((version:9,exe_mtime:0,pid:4))"},
        {"Hello(Hello(version:9,exe_mtime:0,pid:4))", "Hello((version:9,exe_mtime:0,pid:4))"},
        {"Edit(Trace(set:Visible(true),id:5))", "Edit(Trace(id:5,set:Visible(true)))"},
        {"Edit(Range((1,2)))", "Edit(Range((1.0,2.0)))"},
        {"Exported(name:\"a\",data:Err(\"no config folder\"))",
         "Exported(name:\"a\",data:Err(\"no config folder\"))"},
        {"Exported(data:Ok(r\"QUJD\"),name:\"a\")", "Exported(name:\"a\",data:Ok(\"QUJD\"))"},
        {"", "error: 1:1: Unexpected end of RON"},
        {"  \n ", "error: 2:2: Unexpected end of RON"},
        {"Start()", "error: 1:6: Non-whitespace trailing characters"},
        {"Start Stop", "error: 1:7: Non-whitespace trailing characters"},
        {"start",
         "error: 1:1-1:6: Unexpected variant named `start` in enum `Command`, expected one of "
         "`Start`, `Begin`, `Stop`, `SetDelay`, `Rename`, `Move`, `SetSetup`, `Hello`, `Edit`, "
         "or `Exported` instead"},
        {"SetDelay", "error: 1:9: Unexpected end of RON"},
        {"SetDelay 5", "error: 1:10: Expected opening `(`"},
        {"SetDelay(5 6)", "error: 1:12: Expected closing `)`"},
        {"Rename(from:\"a\")", "error: 1:16: Unexpected missing field named `to` in `Rename`"},
        {"Rename(from:\"a\",from:\"b\",to:\"c\")",
         "error: 1:17-1:21: Unexpected duplicate field named `from` in `Rename`"},
        {"Rename(\"a\",\"b\")", "error: 1:8: Expected identifier"},
        {"Move(1)",
         "error: 1:7: Expected tuple variant Command::Move with 2 elements but found one element "
         "instead"},
        {"Move(1,2,3)", "error: 1:10: Expected closing `)`"},
        {"Move(1,40000)", "error: 1:8-1:13: Integer is out of bounds"},
        {"Edit(Move(\"A\"))",
         "error: 1:6-1:10: Unexpected variant named `Move` in enum `Edit`, expected one of "
         "`AddSource`, `Trace`, `DeleteTrace`, or `Range` instead"},
        {"Edit(Trace(id:5))", "error: 1:16: Unexpected missing field named `set` in `Trace`"},
        {"Edit(Trace(id:5,set:Hidden(true)))",
         "error: 1:21-1:27: Unexpected variant named `Hidden` in enum `TraceSet`, expected "
         "either `Name` or `Visible` instead"},
        {"Edit(DeleteTrace(4294967296))", "error: 1:18-1:28: Integer is out of bounds"},
        {"Exported(name:\"a\",data:Maybe(\"x\"))",
         "error: 1:24-1:29: Unexpected variant named `Maybe` in enum `Result`, expected either "
         "`Ok` or `Err` instead"},
        {"Exported(name:\"a\",data:\"x\")", "error: 1:24: Expected identifier"},
        {"Hello((version:9,pid:4))",
         "error: 1:23: Unexpected missing field named `exe_mtime` in `Hello`"},
        {"Hello(version:9,exe_mtime:0,pid:4)",
         "error: 1:7-1:14: Expected struct `Hello` but found `version`"},
        {"Hello(Hi(version:9,exe_mtime:0,pid:4))",
         "error: 1:7-1:9: Expected struct `Hello` but found `Hi`"},
    });
}

TEST(RonReader, Extensions) {
    const std::string hp = "hp:(on:true,kind:Butterworth,slope_db:24,hz:80)";
    // implicit_some: a bare value stands for Some.
    auto with = from_str<Source>("#![enable(implicit_some)](name:\"a\"," + hp + ",distance_m:5)");
    ASSERT_TRUE(with.ok()) << with.error();
    EXPECT_EQ(with->distance_m, std::optional<float>(5.0f));
    EXPECT_EQ(reread<Source>("(name:\"a\"," + hp + ",distance_m:5)"),
              "error: 1:70: Expected option");
    Options implicit;
    implicit.implicit_some = true;
    auto by_option = from_str<Source>("(name:\"a\"," + hp + ",distance_m:None)", implicit);
    ASSERT_TRUE(by_option.ok()) << by_option.error();
    EXPECT_FALSE(by_option->distance_m.has_value());
    EXPECT_EQ(reread<SetupRecord>("#![enable(implicit_some)]\n(target:Flat)"),
              "(cycles:0.0,coherence_threshold:0.7,average_secs:3.0,target:Some(Flat),"
              "bass_db:6.0)");

    // unwrap_newtypes: a newtype record may stand bare.
    check<Meters>({
        {"(5)", "(5.0)"},
        {"Meters(5,)", "(5.0)"},
        {"#![enable(unwrap_newtypes)] 5", "(5.0)"},
        {"#![enable(unwrap_newtypes)] (5)", "(5.0)"},
        {"#![enable(unwrap_newtypes)] Meters(5)", "(5.0)"},
        {"5", "error: 1:1: Expected opening `(` for struct `Meters`"},
    });

    // unwrap_variant_newtypes: a variant's record or tuple without its own parentheses; the
    // usual form still reads.
    const char* uvn = "#![enable(unwrap_variant_newtypes)] ";
    check<Command>({
        {std::string(uvn) + "Hello(version:9,exe_mtime:0,pid:4)",
         "Hello((version:9,exe_mtime:0,pid:4))"},
        {std::string(uvn) + "Hello((version:9,exe_mtime:0,pid:4))",
         "Hello((version:9,exe_mtime:0,pid:4))"},
        {std::string(uvn) + "SetSetup()",
         "SetSetup((cycles:0.0,coherence_threshold:0.7,average_secs:3.0,target:Some(LivePa),"
         "bass_db:6.0))"},
        {std::string(uvn) + "Edit(Range(1,2))", "Edit(Range((1.0,2.0)))"},
        {std::string(uvn) + "Edit(Range((1,2)))", "Edit(Range((1.0,2.0)))"},
        {std::string(uvn) + "Hello(version:9,pid:4)",
         "error: 1:58: Unexpected missing field named `exe_mtime` in `Hello`"},
        {"#![enable(unwrap_variant_newtypes, implicit_some,)] #![enable(unwrap_newtypes)]"
         "Edit(Range(1,2))",
         "Edit(Range((1.0,2.0)))"},
    });
}

TEST(RonReader, ReadOnlyFieldsAndOwnFieldWriters) {
    check<Output>({
        // The record's default has one channel; a text without the field reads none.
        {"()", "(channels:[],gains:(),muted:[])"},
        {"(channel:3)", "(channels:[],gains:(),muted:[])"},
        {"(channels:[5,6],gains:[1,2.5],muted:[true,false])",
         "(channels:[5,6],gains:(1.0,2.5),muted:[true,false])"},
        {"(gains:(1,),channel:3,channel:4)",
         "error: 1:23-1:30: Unexpected duplicate field named `channel` in `Output`"},
    });
    auto legacy = from_str<Output>("(channel:3)");
    ASSERT_TRUE(legacy.ok());
    EXPECT_EQ(legacy->legacy_channel, 3u);
    EXPECT_TRUE(legacy->channels.empty());
    EXPECT_EQ(to_string(Output{}).value(), "(channels:[0],gains:(),muted:[])");
}

TEST(RonReader, FailuresOfOwnReadersComeBackAsText) {
    check<OddOnly>({
        {"(v:3)", "(v:3)"},
        {"(v:4)", "error: 1:5: four is refused"},
        {"(\n v:6)", "error: 2:5: even number"},
    });
}

}  // namespace
}  // namespace kv::ron::fixtures
