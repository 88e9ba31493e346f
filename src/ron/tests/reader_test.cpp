/*
 * Tests RON reading by comparing results and error messages exactly. In most tests a table of rows
 * goes through `check`, which calls `reread` to parse each text as a type, write the value back
 * compactly and compare that string, or the error with its position, with the row. One expected
 * string therefore pins reader and writer together: field order, defaults, aliases and number
 * formatting all show in it. Where the written form would hide something, such as the sign of a
 * zero or a field that is read but not written, a test calls `from_str` itself and inspects the
 * C++ value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ron/ron.hpp"
#include "ron/testing/records.hpp"

namespace kv::ron::fixtures {
// A field whose own reader refuses values through the reader and by throwing.
struct OddOnly {
    int v = 0;
};
}  // namespace kv::ron::fixtures

// The specialization has to sit outside `kv::ron::fixtures`, because a template may only be
// specialized in a namespace that encloses it, so the namespace is closed above and reopened
// below. It must also come before the first use of `OddOnly` with the reader, or the primary
// template would be instantiated instead.
template <>
struct kv::ron::Codec<kv::ron::fixtures::OddOnly> : kv::ron::Record<kv::ron::fixtures::OddOnly> {
    static constexpr std::string_view name = "OddOnly";
    // Only the reading side of `v` is replaced. Writing still goes through the member pointer,
    // which is how `(v:3)` comes back unchanged in the test of this type.
    static inline const auto fields = std::tuple{
        field("v", &fixtures::OddOnly::v).read_with([](Reader& r, int& v) {
            // The number is consumed before it is judged, so both refusals below are reported just
            // after it: for `(v:4)` the 4 stands in column 4 and the error names column 5.
            v = r.read_int<int>();
            // This check must stay ahead of the parity check: 4 is even too, and the test expects
            // this message for it, not "even number".
            if (v == 4) r.fail("four is refused");
            // A plain standard exception, not one of the reader's own. The test expects it to come
            // out of `from_str` as an ordinary error with a position.
            if (v % 2 == 0) throw std::runtime_error("even number");
        }),
    };
};

namespace kv::ron::fixtures {
namespace {

// The text read as T and written back compactly, or "error: " and the reader's error.
template <class T>
std::string reread(std::string_view text, const Options& options = {}) {
    // `options` reaches the reader only. The writer below gets none, so an extension that loosens
    // the input leaves the written form as it is.
    auto r = from_str<T>(text, options);
    // Turning a failure into text lets accepted and refused inputs share one table and one
    // comparison.
    if (!r.ok()) return "error: " + r.error();
    // Writing can fail as well. Its separate prefix keeps such a failure from matching a row that
    // expects a reader error.
    auto w = to_string(*r);
    return w.ok() ? *w : "write error: " + w.error();
}

struct Row {
    std::string text;
    // Compared character by character, so changing the wording of a message, the order of fields
    // or the way a float is printed means changing these rows too.
    std::string expected;  // the compact text written back, or "error: ..."
};

// `T` can't be deduced from the rows, so callers name it, as in `check<Folder>({...})`.
template <class T>
void check(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        // All rows fail at the same source line, so the trace is what tells which text was being
        // read.
        SCOPED_TRACE(row.text);
        // A non-fatal expectation, so one bad row doesn't hide the results of the rows after it.
        EXPECT_EQ(reread<T>(row.text), row.expected);
    }
}

// The compact form of an untouched `defaults` record. Unlike `note` and `pinned`, its fields are
// written even when they hold their default values, so it appears in nearly every expected
// `Folder`.
const std::string defaults_text = "(ratio:0.0,colour:Some(Green),count:2,label:\"none\")";

// Builds the expected compact `Folder`. Nothing is escaped or quoted for the caller beyond the
// quotes around `owner`: `tags` is pasted between the brackets as it is, so strings in it must
// bring their own quotes, as in `R"("a","b")"`.
std::string folder(std::string_view owner, std::string_view defaults = defaults_text,
                   std::string_view tags = "") {
    return "(owner:\"" + std::string(owner) + "\",tags:[" + std::string(tags) +
           "],defaults:" + std::string(defaults) + ",drawings:[])";
}

TEST(RonReader, AcceptsEveryFormOfARecord) {
    // The row with raw bytes uses U+0085, U+2028, tab, vertical tab and form feed as whitespace
    // between tokens. `Verdant` reads as the same value as `Green` and is written as `Green`. The
    // row that sets `note` and `pinned` drops the last character of `folder("")`, its closing
    // parenthesis, to append the two fields. Unknown fields still have to be well formed, since
    // the reader must find where each ends; a repeated unknown name, like `owner2`, is not a
    // duplicate error.
    check<Folder>({
        {"()", folder("")},
        {"Folder()", folder("")},
        {"Folder ()", folder("")},
        {" // note\n/* outer /* inner */ still */ Folder(owner:\"P\",) // end", folder("P")},
        {"\r\n(owner:\"A\")\r\n", folder("A")},
        {"(owner:\"A\")\n// only a comment after the record\n", folder("A")},
        {"(\xC2\x85owner\xE2\x80\xA8:\t\"P\"\x0B\x0C)", folder("P")},
        {"(tags:[\"a\",\"b\",],)", folder("", defaults_text, R"("a","b")")},
        {"(owner:\"P\",tags:[\"a\"])", folder("P", defaults_text, R"("a")")},
        // Missing fields take the record's defaults; fields equal to them are not written.
        {"(defaults:(ratio:4))",
         folder("", "(ratio:4.0,colour:Some(Green),count:2,label:\"none\")")},
        {"(note:\"\",pinned:false)", folder("")},
        {"(note:\"Shelf A\",pinned:true)",
         folder("").substr(0, folder("").size() - 1) + ",note:\"Shelf A\",pinned:true)"},
        // Options and aliases.
        {"(defaults:(colour:None))", folder("", "(ratio:0.0,colour:None,count:2,label:\"none\")")},
        {"(defaults:Defaults(colour:Some(Verdant)))", folder("")},
        {"(defaults:(colour:Some(Red,),),)",
         folder("", "(ratio:0.0,colour:Some(Red),count:2,label:\"none\")")},
        // Unknown fields of every shape are dropped.
        {"(extra:(a:[1,2],b:\"x\"),owner:\"P\")", folder("P")},
        {"(x:{1:'a',\"k\":b\"by\\x01\",'\\'':b'\\xff'},y:r#\"raw "
         "\"q\"\"#,z:Some(Name(a:1,b:(2,3))),"
         "w:[-inf,+NaN,0x1F,0o17,0b1_01,1_000u16,.5e-3f32,1.,-2e+5],v:'\\u{301}',u:br##\"x\"#\"##,"
         "t:(),s:Unit,r:r#type,q:None,p:[[[]]],owner:\"P\")",
         folder("P")},
        {"(owner:\"P\",owner2:\"Q\",owner2:\"R\")", folder("P")},
    });
}

TEST(RonReader, RecordWithoutFields) {
    // With no fields to put on lines of their own, the pretty form equals the compact one.
    EXPECT_EQ(to_string(Empty{}).value(), "()");
    EXPECT_EQ(to_pretty(Empty{}).value(), "()");
    // A lone comma is refused although a trailing comma after a field is fine: after the opening
    // parenthesis the reader wants a field name or the closing parenthesis. The name error spans
    // columns 1 to 5 for the four letters of `Empt`, so the end column is exclusive.
    check<Empty>({
        {"()", "()"},
        {"Empty ( /* empty */ )", "()"},
        {"(x:[1],y:Empty())", "()"},
        {"(,)", "error: 1:2: Expected identifier"},
        {"Empt()", "error: 1:1-1:5: Expected struct `Empty` but found `Empt`"},
    });
}

TEST(RonReader, AcceptsEveryStringForm) {
    const struct {
        const char* text;
        // A `std::string` and not a C string, because the first case holds a NUL character. Its
        // length of 12 is given explicitly, as the constructor would otherwise stop at that NUL
        // and lose the final `e`.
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
        // Fatal, because the next line dereferences the result, which holds no value after a
        // failure.
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.value);
    }
}

TEST(RonReader, RefusesBadStrings) {
    // Each kind of error has its own anchor: a bad escape is reported at its backslash, invalid
    // UTF-8 at the offending byte, and an unterminated string at its opening, not at the end of
    // the text where the problem is noticed. `\x` stops at 0x7F here, and a high surrogate without
    // its partner is refused like a number above U+10FFFF.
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
    // Positions are 1-based `line:column`, and a range has an exclusive end. A missing token is
    // reported where the next one starts: in `(owner:"P" tags:[])` the comma is missed at `t`,
    // column 12. In `(owner:"é" x)` the `x` is also at column 12, since `é` counts once though it
    // takes two bytes. An empty text gives the error about the opening parenthesis, while a text
    // that stops inside a record gives "Unexpected end of RON".
    check<Folder>({
        {"", "error: 1:1: Expected opening `(` for struct `Folder`"},
        {"  \n  ", "error: 2:3: Expected opening `(` for struct `Folder`"},
        {"Folders()", "error: 1:1-1:8: Expected struct `Folder` but found `Folders`"},
        {"(tags:[],tags:[])",
         "error: 1:10-1:14: Unexpected duplicate field named `tags` in `Folder`"},
        {"(owner:\"P\")(owner:\"Q\")", "error: 1:12: Non-whitespace trailing characters"},
        {"(owner:\"P\")\n x", "error: 2:2: Non-whitespace trailing characters"},
        {"(defaults:(colour:Green))", "error: 1:19: Expected option"},
        {"(defaults:(colour:Some(Gren)))",
         "error: 1:24-1:28: Unexpected variant named `Gren` in enum `Colour`, expected one of "
         "`Red`, `Green`, or `Verdant` instead"},
        {"(defaults:(colour:Some(green)))",
         "error: 1:24-1:29: Unexpected variant named `green` in enum `Colour`, expected one of "
         "`Red`, `Green`, or `Verdant` instead"},
        {"(defaults:(colour:None()))", "error: 1:23: Expected comma"},
        {"(defaults:5)", "error: 1:11: Expected opening `(` for struct `Defaults`"},
        {"(defaults:Def())", "error: 1:11-1:14: Expected struct `Defaults` but found `Def`"},
        {"(owner \"P\")", "error: 1:8: Expected colon"},
        {"(owner:\"P\" tags:[])", "error: 1:12: Expected comma"},
        {"(\"owner\":\"P\")", "error: 1:2: Expected identifier"},
        {"(owner:\"P\"", "error: 1:11: Unexpected end of RON"},
        {"(owner:\"P", "error: 1:8: Expected end of string"},
        {"(owner:\"P\") /* open", "error: 1:13: Unclosed block comment"},
        {"(tags:[\"a\" \"b\"])", "error: 1:12: Expected comma"},
        {"(tags:[", "error: 1:8: Unexpected end of RON"},
        {"(tags:\"a\")", "error: 1:7: Expected opening `[`"},
        {"(owner:5)", "error: 1:8: Expected string"},
        {"(pinned:1)", "error: 1:9: Expected boolean"},
        {"(pinned:True)", "error: 1:9: Expected boolean"},
        {"(defaults:(ratio:\"x\"))", "error: 1:18: Expected float"},
        {"(owner:\"\\q\")", "error: 1:9: Invalid escape sequence: unknown escape character"},
        {"(extra:@)", "error: 1:8: Unexpected char @"},
        {"(extra:{1 2})", "error: 1:11: Expected colon"},
        {"(extra:'ab')", "error: 1:8: Expected end of char"},
        // Columns count characters, not bytes; lines count line feeds.
        {"(owner:\"\u00e9\" x)", "error: 1:12: Expected comma"},
        {"(\n  owner:\"\u00e9\",\n  pinned: 5)", "error: 3:11: Expected boolean"},
        {"(owner:\"a\xff"
         "b\")",
         "error: 1:10: Invalid UTF-8"},
        // Extension attributes.
        {"#![enable(implicit_sum)] ()", "error: 1:11-1:23: No RON extension named `implicit_sum`"},
        {"#[enable(implicit_some)] ()", "error: 1:2: Expected an `#![enable(...)]` attribute"},
        {"#![enable(implicit_some)", "error: 1:25: Unexpected end of RON"},
        {"#![enable(explicit_struct_names)] ()",
         "error: 1:35: Expected the explicit struct name `Folder`"},
    });
}

TEST(RonReader, NestingDeeperThan128LevelsFails) {
    // The record is level 1; the 128th bracket would be level 129.
    const std::string deep = "(extra:" + std::string(100000, '[');
    // The text before the brackets is 7 characters, so the 128th bracket stands in column 7 + 128
    // = 135. The error must come at that point, long before the reader has gone down 100000
    // levels.
    EXPECT_EQ(reread<Folder>(deep), "error: 1:135: Exceeded recursion limit of 128 nested levels");
    EXPECT_EQ(reread<Folder>("(extra:" + std::string(100000, '(')),
              "error: 1:135: Exceeded recursion limit of 128 nested levels");
    EXPECT_EQ(reread<Folder>("(extra:" + std::string(100000, '{')),
              "error: 1:135: Exceeded recursion limit of 128 nested levels");
    // Each `Some(` is 5 characters and counts as a level at its parenthesis: the 128th one is at
    // column 7 + 128 * 5 = 647.
    std::string somes;
    for (int i = 0; i < 100000; ++i)
        somes += "Some(";
    EXPECT_EQ(reread<Folder>("(extra:" + somes),
              "error: 1:647: Exceeded recursion limit of 128 nested levels");
    // 127 levels inside the record still read.
    const std::string ok = "(extra:" + std::string(127, '[') + std::string(127, ']') + ")";
    // The nested lists are an unknown field and get dropped, so skipped values count towards the
    // limit just as kept ones do. One record and 127 lists make exactly 128.
    EXPECT_EQ(reread<Folder>(ok), folder(""));

    // Typed values: a tree is two levels (record and list) per generation.
    std::string ok_tree;
    // 63 outer generations and the innermost one below make 64, at two levels each exactly 128.
    for (int i = 0; i < 63; ++i)
        ok_tree += "(children:[";
    ok_tree += "(children:[])";
    for (int i = 0; i < 63; ++i)
        ok_tree += "])";
    // Only success is checked, as the written form of the tree would add nothing about depth.
    EXPECT_TRUE(from_str<Tree>(ok_tree).ok());
    std::string too_deep;
    for (int i = 0; i < 65; ++i)
        too_deep += "(children:[";
    // `(children:[` is 11 characters, so 64 generations fill 704 columns and use up all 128
    // levels. The parenthesis of the 65th generation, in column 705, is refused.
    EXPECT_EQ(reread<Tree>(too_deep), "error: 1:" + std::to_string(64 * 11 + 1) +
                                          ": Exceeded recursion limit of 128 nested levels");
    Options shallow;
    // The record takes level 1 and the first three brackets levels 2 to 4. The fourth bracket, in
    // column 11, would be level 5.
    shallow.recursion_limit = 4;
    EXPECT_EQ(reread<Folder>("(extra:[[[[1]]]])", shallow),
              "error: 1:11: Exceeded recursion limit of 4 nested levels");
}

TEST(RonReader, RequiredFieldsPairsAndRanges) {
    // What follows `scale` when nothing else is set. `shown` is written even at its default of
    // true, while `locked` appears only when it is true.
    const std::string tail = ",path:[],weights:[],marks:[],samples:[],shown:true)";
    // `scale`, `path` and `weights` have no default. A missing field is reported at the record's
    // closing parenthesis, and when several are missing the first in the record's order is named:
    // `(weights:[])` lacks both `scale` and `path` and reports `scale`. A tuple that is too short
    // fails at its closing parenthesis, but one that is too long fails where the extra value
    // starts, since the comma before it could have been a trailing one.
    check<Drawing>({
        {"(scale:3,path:[],weights:[])", "(title:\"\",layer:\"Layer 1\",scale:3" + tail},
        {"Drawing(weights:[],path:[],scale:3,shown:true,extra:[1,(a:2)])",
         "(title:\"\",layer:\"Layer 1\",scale:3" + tail},
        {"(scale:5,path:[(1,-0.5),(2e0,+3,)],weights:[0.5],marks:[Point(x:1.5,y:-6),(y:0,x:0)],"
         "samples:[Sample(id:1024,values:[-32768,32767,0],gain:0.5)],locked:true,title:\"t\")",
         "(title:\"t\",layer:\"Layer 1\",scale:5,path:[(1.0,-0.5),(2.0,3.0)],weights:[0.5],"
         "marks:[(x:1.5,y:-6.0),(x:0.0,y:0.0)],samples:[(id:1024,values:[-32768,32767,0],gain:0.5)]"
         ","
         "shown:true,locked:true)"},
        {"(scale:3,path:[(1.0)],weights:[])",
         "error: 1:20: Expected a tuple of size 2 but found one element instead"},
        {"(scale:3,path:[()],weights:[])",
         "error: 1:17: Expected a tuple of size 2 but found zero elements instead"},
        {"(scale:3,path:[(1.0,-0.5,3.0)],weights:[])", "error: 1:26: Expected closing `)`"},
        {"(scale:3,path:[[1.0,-0.5]],weights:[])", "error: 1:16: Expected opening `(`"},
        {"(path:[],weights:[])",
         "error: 1:20: Unexpected missing field named `scale` in `Drawing`"},
        {"(scale:3,weights:[])", "error: 1:20: Unexpected missing field named `path` in `Drawing`"},
        {"(scale:3,path:[])", "error: 1:17: Unexpected missing field named `weights` in `Drawing`"},
        {"(weights:[])", "error: 1:12: Unexpected missing field named `scale` in `Drawing`"},
        {"(scale:-1,path:[],weights:[])", "error: 1:8-1:10: Integer is out of bounds"},
        {"(scale:4294967296,path:[],weights:[])", "error: 1:8-1:18: Integer is out of bounds"},
        {"(scale:1.5,path:[],weights:[])", "error: 1:8-1:11: Expected integer"},
        {"(scale:3,path:[],weights:[],samples:[(id:1,values:[40000],gain:1)])",
         "error: 1:52-1:57: Integer is out of bounds"},
        {"(scale:3,path:[],weights:[],samples:[(id:1,values:[-40000],gain:1)])",
         "error: 1:52-1:58: Integer is out of bounds"},
        {"(scale:3,path:[],weights:[],samples:[(id:1,values:[])])",
         "error: 1:53: Unexpected missing field named `gain` in `Sample`"},
        {"(scale:3,path:[],weights:[],samples:[Drawing(id:1)])",
         "error: 1:38-1:45: Expected struct `Sample` but found `Drawing`"},
        {"(scale:3,path:[],weights:[],marks:[(x:1)])",
         "error: 1:40: Unexpected missing field named `y` in `Point`"},
        {"(scale:3,scale:3,path:[],weights:[])",
         "error: 1:10-1:15: Unexpected duplicate field named `scale` in `Drawing`"},
        {"(scale:3,path:[],weights:[],locked:true,locked:false)",
         "error: 1:41-1:47: Unexpected duplicate field named `locked` in `Drawing`"},
    });
}

TEST(RonReader, OwnFieldReaderAndEnumAliases) {
    // Used in the input and in the expected output alike, so it must stay in the writer's compact
    // form. Its 39 characters also enter the columns below: after the 10 of `(name:"M",` and the 7
    // of `,stamp:`, the stamp's name starts at 57. Changing this text moves those positions.
    const std::string pen = "pen:(shape:Square,width:24,filled:true)";
    // `rgb` must be present when a stamp is given, but it may be empty. A list in brackets or
    // parentheses is laid over the mode's values: `[0.25]` gives (0.25,1.0,1.0), and five numbers
    // are cut to three. An empty `size` gives (8,8) for `Plain` and (16,16) for `Fancy`. `Ring` is
    // accepted and written back as `Circle`; the error for an unknown shape lists both names.
    check<Card>({
        {"(name:\"Main\"," + pen + ")",
         "(name:\"Main\"," + pen +
             ",stamp:(mode:Plain,rgb:(1.0,1.0,1.0),size:(8,8),on:false),weight:None)"},
        // A shorter list keeps the mode's other values; a longer one is cut.
        {"(name:\"M\"," + pen + ",stamp:(on:true,rgb:[0.25],size:[]),weight:Some(12.5))",
         "(name:\"M\"," + pen +
             ",stamp:(mode:Plain,rgb:(0.25,1.0,1.0),size:(8,8),on:true),weight:Some(12.5))"},
        {"(name:\"M\"," + pen + ",stamp:StampFile(on:true,mode:Fancy,size:(),rgb:(1,2,3,4,5)))",
         "(name:\"M\"," + pen +
             ",stamp:(mode:Fancy,rgb:(1.0,2.0,3.0),size:(16,16),on:true),weight:None)"},
        {"(name:\"M\",pen:(shape:Ring,width:0,filled:true))",
         "(name:\"M\",pen:(shape:Circle,width:0,filled:true),stamp:(mode:Plain,"
         "rgb:(1.0,1.0,1.0),size:(8,8),on:false),weight:None)"},
        {"(name:\"M\"," + pen + ",stamp:Stamp(on:true,rgb:[]))",
         "error: 1:57-1:62: Expected struct `StampFile` but found `Stamp`"},
        {"(name:\"M\"," + pen + ",stamp:(on:true,rgb:5))", "error: 1:70: Expected opening `[`"},
        {"(name:\"M\"," + pen + ",stamp:(on:true))",
         "error: 1:65: Unexpected missing field named `rgb` in `StampFile`"},
        {"(name:\"M\"," + pen + ",stamp:(on:true,rgb:[],size:[256]))",
         "error: 1:79-1:82: Integer is out of bounds"},
        {"(name:\"M\",pen:(shape:Oval,width:0,filled:true))",
         "error: 1:22-1:26: Unexpected variant named `Oval` in enum `Shape`, expected one of "
         "`Square`, `Ring`, `Circle`, or `Triangle` instead"},
        {"(name:\"M\",pen:(shape:Square,width:1.5,filled:true))",
         "error: 1:35-1:38: Expected integer"},
        {"(" + pen + ")", "error: 1:41: Unexpected missing field named `name` in `Card`"},
        {"(name:\"M\")", "error: 1:10: Unexpected missing field named `pen` in `Card`"},
        {"(name:\"M\",pen:())", "error: 1:16: Unexpected missing field named `shape` in `Pen`"},
    });
}

TEST(RonReader, MapsTuplesAndIntegerWidths) {
    // Left open so that rows can append fields. It is 25 characters long, so an appended
    // `,index:{` puts the first key at column 34; the expected columns depend on this length.
    const std::string head = "(key:\"d\",cells:[],width:2";
    // Starts after `index`, so it fits only rows that leave the later fields alone. The others
    // spell out the rest.
    const std::string tail = ",exact:0.0,corners:(0.0,0.0,0.0),widths:(0,0,0))";
    // Map entries come back sorted by key, and for a repeated key the last value wins: 48000 is
    // given as 4 and then 6, and 6 is kept. The three `widths` have different ranges, shown by the
    // lowest value each accepts, so 128 is refused in the first place. `corners` needs exactly
    // three numbers in parentheses, unlike the lenient lists of the stamp.
    check<Table>({
        {head + ",index:{96000:2,48000:4,48000:6,})", head + ",index:{48000:6,96000:2}" + tail},
        {head + ",corners:(-40.0,-41,0,),widths:(-128,-2147483648,-9223372036854775808))",
         head + ",index:{},exact:0.0,corners:(-40.0,-41.0,0.0),"
                "widths:(-128,-2147483648,-9223372036854775808))"},
        {head + ",exact:0.1)", head + ",index:{},exact:0.1,corners:(0.0,0.0,0.0),widths:(0,0,0))"},
        {head + ",corners:(-40.0,-42.5))",
         "error: 1:47: Expected an array of length 3 but found 2 elements instead"},
        {"(key:\"d\",cells:[(48000)],width:2)",
         "error: 1:23: Expected a tuple of size 2 but found one element instead"},
        {"(key:\"d\",cells:[(48000,2,2)],width:2)", "error: 1:26: Expected closing `)`"},
        {"(key:\"d\",cells:[],width:70000)", "error: 1:25-1:30: Integer is out of bounds"},
        {"(key:\"d\",cells:[(4294967296,2)],width:2)",
         "error: 1:18-1:28: Integer is out of bounds"},
        {head + ",index:{48000 2})", "error: 1:40: Expected colon"},
        {head + ",widths:(128,0,0))", "error: 1:35-1:38: Integer is out of bounds"},
        {head + ",corners:[1,2,3])", "error: 1:35: Expected opening `(`"},
    });
}

TEST(RonReader, IntegerForms) {
    // A type suffix is a second limit and needn't match the target: `5i64` reads as 5, `200i8`
    // fails because 200 doesn't fit the suffix although it fits the target, and `300u16` fails the
    // other way round. Underscores may follow a digit, even at the end, but can't lead or come
    // right after `0x`. The sign must touch the number, and `-0` is allowed for an unsigned type.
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
    // The range applies to the signed result and not to the digits: 0x8000 is 32768, too large on
    // its own but valid after a minus.
    check<std::int16_t>({
        {"-32768", "-32768"},
        {"32767", "32767"},
        {"-0x8000", "-32768"},
        {"32768", "error: 1:1-1:6: Integer is out of bounds"},
        {"-32769", "error: 1:1-1:7: Integer is out of bounds"},
    });
    // 2^64 is the first value that must be refused; unchecked arithmetic would wrap it to 0. The
    // row padded with zeros has 19 digits but a small value, so digit count alone must not decide
    // what is out of bounds.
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
    // 9223372036854775808 is 2^63 and is valid only with a minus. A reader that parsed the digits
    // into a signed 64-bit value before applying the sign would lose the lowest number.
    check<std::int64_t>({
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "error: 1:1-1:20: Integer is out of bounds"},
        {"-9223372036854775809", "error: 1:1-1:21: Integer is out of bounds"},
    });
    // One past the maximum must be an error and not a conversion: 4294967296 cut to 32 bits would
    // silently become 0. The two blocks below pin the same edge for their widths.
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

// The bit pattern lets the float test tell -0.0 from 0.0, which compare equal with `==`. Copying
// with `memcpy` avoids reading a float through an integer pointer, which is undefined.
std::uint32_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

TEST(RonReader, FloatForms) {
    const float inf = std::numeric_limits<float>::infinity();
    // The values are rounded once, after the whole number is known. The long fraction with `e10`
    // is below the range of float before its exponent is applied, yet must give 1e-42. Beyond the
    // range a number becomes infinity or zero and is no error, and it keeps its sign: `-1e-50` is
    // -0.0.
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
        // Requires the very float the compiler makes from the literal; a neighbouring value would
        // fail.
        EXPECT_EQ(bits(*r), bits(c.value));
    }
    // Kept apart from the table because a NaN has many bit patterns. Only its being NaN and its
    // sign are fixed.
    for (const char* nan : {"NaN", "+NaN", "-NaN"}) {
        SCOPED_TRACE(nan);
        auto r = from_str<float>(nan);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(std::isnan(*r));
        // The sign is taken from the text itself: true for `-NaN`, false for the other two.
        EXPECT_EQ(std::signbit(*r), nan[0] == '-');
    }
    auto d = from_str<double>("0.1");
    ASSERT_TRUE(d.ok());
    // Shows that a double isn't read through float: 0.1f widened to double is about 0.1000000015
    // and would not compare equal.
    EXPECT_EQ(*d, 0.1);
    // Hexadecimal and integer suffixes, which the integer reader takes, are refused for floats. In
    // `1.5.5` the number ends before the second point, so the error is about trailing text at
    // column 4.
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

TEST(RonReader, ActionsAndVariants) {
    // A variant name is looked up only in the enum expected at that place, so `Shift` is unknown
    // inside `Change` though `Action` has it. A variant holding a record needs two pairs of
    // parentheses; with one, in `Release(major:9,...)`, the word `major` is taken for the record's
    // name and refused. Named fields may come in any order and are written in the declared one.
    // `Begin` reads as `Open`, and a raw string is written as an ordinary one.
    check<Action>({
        {"Open", "Open"},
        {" Open \r\n", "Open"},
        {"Open // why\n", "Open"},
        {"Begin", "Open"},
        {"Wait(5)", "Wait(5.0)"},
        {"Wait(5e0)", "Wait(5.0)"},
        {"Wait( 5.0 , )", "Wait(5.0)"},
        {"Rename(to:\"b\",from:\"a\",)", "Rename(from:\"a\",to:\"b\")"},
        {"Rename(from:\"a\",to:\"b\",x:[1,2])", "Rename(from:\"a\",to:\"b\")"},
        {"Shift(0x10,-0b11)", "Shift(16,-3)"},
        {"Release((major:9,build:0,minor:4))", "Release((major:9,build:0,minor:4))"},
        {"Release(Release(major:9,build:0,minor:4))", "Release((major:9,build:0,minor:4))"},
        {"Change(Item(set:Shown(true),id:5))", "Change(Item(id:5,set:Shown(true)))"},
        {"Change(Span((1,2)))", "Change(Span((1.0,2.0)))"},
        {"Report(name:\"a\",data:Err(\"not found\"))",
         "Report(name:\"a\",data:Err(\"not found\"))"},
        {"Report(data:Ok(r\"QUJD\"),name:\"a\")", "Report(name:\"a\",data:Ok(\"QUJD\"))"},
        {"", "error: 1:1: Unexpected end of RON"},
        {"  \n ", "error: 2:2: Unexpected end of RON"},
        {"Open()", "error: 1:5: Non-whitespace trailing characters"},
        {"Open Close", "error: 1:6: Non-whitespace trailing characters"},
        {"open",
         "error: 1:1-1:5: Unexpected variant named `open` in enum `Action`, expected one of "
         "`Open`, `Begin`, `Close`, `Wait`, `Rename`, `Shift`, `Configure`, `Release`, `Change`, "
         "or `Report` instead"},
        {"Wait", "error: 1:5: Unexpected end of RON"},
        {"Wait 5", "error: 1:6: Expected opening `(`"},
        {"Wait(5 6)", "error: 1:8: Expected closing `)`"},
        {"Rename(from:\"a\")", "error: 1:16: Unexpected missing field named `to` in `Rename`"},
        {"Rename(from:\"a\",from:\"b\",to:\"c\")",
         "error: 1:17-1:21: Unexpected duplicate field named `from` in `Rename`"},
        {"Rename(\"a\",\"b\")", "error: 1:8: Expected identifier"},
        {"Shift(1)",
         "error: 1:8: Expected tuple variant Action::Shift with 2 elements but found one element "
         "instead"},
        {"Shift(1,2,3)", "error: 1:11: Expected closing `)`"},
        {"Shift(1,40000)", "error: 1:9-1:14: Integer is out of bounds"},
        {"Change(Shift(\"A\"))",
         "error: 1:8-1:13: Unexpected variant named `Shift` in enum `Change`, expected one of "
         "`Add`, `Item`, `Remove`, or `Span` instead"},
        {"Change(Item(id:5))", "error: 1:17: Unexpected missing field named `set` in `Item`"},
        {"Change(Item(id:5,set:Hidden(true)))",
         "error: 1:22-1:28: Unexpected variant named `Hidden` in enum `Property`, expected "
         "either `Label` or `Shown` instead"},
        {"Change(Remove(4294967296))", "error: 1:15-1:25: Integer is out of bounds"},
        {"Report(name:\"a\",data:Maybe(\"x\"))",
         "error: 1:22-1:27: Unexpected variant named `Maybe` in enum `Result`, expected either "
         "`Ok` or `Err` instead"},
        {"Report(name:\"a\",data:\"x\")", "error: 1:22: Expected identifier"},
        {"Release((major:9,minor:4))",
         "error: 1:25: Unexpected missing field named `build` in `Release`"},
        {"Release(major:9,build:0,minor:4)",
         "error: 1:9-1:14: Expected struct `Release` but found `major`"},
        {"Release(Rel(major:9,build:0,minor:4))",
         "error: 1:9-1:12: Expected struct `Release` but found `Rel`"},
    });
}

TEST(RonReader, Extensions) {
    const std::string pen = "pen:(shape:Square,width:24,filled:true)";
    // implicit_some: a bare value stands for Some.
    auto with = from_str<Card>("#![enable(implicit_some)](name:\"a\"," + pen + ",weight:5)");
    // Fatal, since the optional inside the result is read next.
    ASSERT_TRUE(with.ok()) << with.error();
    EXPECT_EQ(with->weight, std::optional<float>(5.0f));
    // The same text without the attribute: the bare 5 in column 58 is refused, so the extension
    // lasts only for the text that enables it.
    EXPECT_EQ(reread<Card>("(name:\"a\"," + pen + ",weight:5)"), "error: 1:58: Expected option");
    Options implicit;
    // An extension can also be turned on from the options, with no attribute in the text.
    implicit.implicit_some = true;
    auto by_option = from_str<Card>("(name:\"a\"," + pen + ",weight:None)", implicit);
    ASSERT_TRUE(by_option.ok()) << by_option.error();
    // With the extension on, a bare `None` must still mean empty and not be tried as a float.
    EXPECT_FALSE(by_option->weight.has_value());
    // The value is read bare but written with `Some(...)`, so the output can be read without the
    // extension.
    EXPECT_EQ(reread<Defaults>("#![enable(implicit_some)]\n(colour:Red)"),
              "(ratio:0.0,colour:Some(Red),count:2,label:\"none\")");

    // unwrap_newtypes: a newtype record may stand bare.
    check<Length>({
        {"(5)", "(5.0)"},
        {"Length(5,)", "(5.0)"},
        {"#![enable(unwrap_newtypes)] 5", "(5.0)"},
        {"#![enable(unwrap_newtypes)] (5)", "(5.0)"},
        {"#![enable(unwrap_newtypes)] Length(5)", "(5.0)"},
        {"5", "error: 1:1: Expected opening `(` for struct `Length`"},
    });

    // unwrap_variant_newtypes: a variant's record or tuple without its own parentheses; the
    // usual form still reads.
    const char* uvn = "#![enable(unwrap_variant_newtypes)] ";
    // Empty parentheses after `Configure` stand for a record whose fields all take their defaults.
    // The last row shows that one attribute may list several extensions, with a trailing comma,
    // and that attributes may follow one another.
    check<Action>({
        {std::string(uvn) + "Release(major:9,build:0,minor:4)",
         "Release((major:9,build:0,minor:4))"},
        {std::string(uvn) + "Release((major:9,build:0,minor:4))",
         "Release((major:9,build:0,minor:4))"},
        {std::string(uvn) + "Configure()",
         "Configure((ratio:0.0,colour:Some(Green),count:2,label:\"none\"))"},
        {std::string(uvn) + "Change(Span(1,2))", "Change(Span((1.0,2.0)))"},
        {std::string(uvn) + "Change(Span((1,2)))", "Change(Span((1.0,2.0)))"},
        {std::string(uvn) + "Release(major:9,minor:4)",
         "error: 1:60: Unexpected missing field named `build` in `Release`"},
        {"#![enable(unwrap_variant_newtypes, implicit_some,)] #![enable(unwrap_newtypes)]"
         "Change(Span(1,2))",
         "Change(Span((1.0,2.0)))"},
    });
}

TEST(RonReader, ReadOnlyFieldsAndOwnFieldWriters) {
    // `box` is accepted but not written, so it vanishes from the output, yet giving it twice is
    // still a duplicate error. `weights` may be read from brackets or parentheses and is written
    // with parentheses.
    check<Shelf>({
        // The record's default has one box; a text without the field reads none.
        {"()", "(boxes:[],weights:(),full:[])"},
        {"(box:3)", "(boxes:[],weights:(),full:[])"},
        {"(boxes:[5,6],weights:[1,2.5],full:[true,false])",
         "(boxes:[5,6],weights:(1.0,2.5),full:[true,false])"},
        {"(weights:(1,),box:3,box:4)",
         "error: 1:21-1:24: Unexpected duplicate field named `box` in `Shelf`"},
    });
    // The written form can't show what became of `box`, so the value is checked in the struct.
    auto legacy = from_str<Shelf>("(box:3)");
    ASSERT_TRUE(legacy.ok());
    EXPECT_EQ(legacy->legacy_box, 3u);
    // The old field doesn't fill the new list; each is stored as read.
    EXPECT_TRUE(legacy->boxes.empty());
    // The box in a default `Shelf` proves that the empty list above comes from reading and not
    // from the type's default.
    EXPECT_EQ(to_string(Shelf{}).value(), "(boxes:[0],weights:(),full:[])");
}

// Input quoted in a message is cut to 64 characters and escaped, so a huge or odd line gives a
// short one-line message; the positions still span the whole input.
TEST(RonReader, QuotedInputIsCutAndEscaped) {
    const std::string long_name(100000, 'a');
    // The ellipsis is added to the 64 characters and not counted among them.
    const std::string cut = std::string(64, 'a') + "\u2026";
    // Characters, not bytes, are counted: a cut never splits one.
    const std::string wide = std::string(63, 'a') + "\u00e9\u00e9";
    check<Folder>({
        {long_name + "()", "error: 1:1-1:100001: Expected struct `Folder` but found `" + cut + "`"},
        {"#![enable(" + long_name + ")] ()",
         "error: 1:11-1:100011: No RON extension named `" + cut + "`"},
        {"(defaults:(colour:Some(" + wide + ")))",
         "error: 1:24-1:89: Unexpected variant named `" + std::string(63, 'a') +
             "\u00e9\u2026` in enum `Colour`, expected one of `Red`, `Green`, or `Verdant` "
             "instead"},
        // Exactly 64 characters are shown whole.
        {std::string(64, 'b') + "()",
         "error: 1:1-1:65: Expected struct `Folder` but found `" + std::string(64, 'b') + "`"},
        {"(extra:\x01)", "error: 1:8: Unexpected char \\u{1}"},
        {"(extra:\u009b)", "error: 1:8: Unexpected char \\u{9b}"},
    });
    check<Action>({
        {long_name,
         "error: 1:1-1:100001: Unexpected variant named `" + cut +
             "` in enum `Action`, expected one of `Open`, `Begin`, `Close`, `Wait`, `Rename`, "
             "`Shift`, `Configure`, `Release`, `Change`, or `Report` instead"},
    });
}

TEST(RonReader, FailuresOfOwnReadersComeBackAsText) {
    // Both columns lie just past the refused number: column 5 for the 4 in column 4, and on the
    // second line likewise for the 6.
    check<OddOnly>({
        {"(v:3)", "(v:3)"},
        {"(v:4)", "error: 1:5: four is refused"},
        {"(\n v:6)", "error: 2:5: even number"},
    });
}

// The memory limit counts whole capacities, and a growing list's old block while it moves, so
// a text of many small values is refused before the memory is taken. A list of numbers is sized
// once from its text.
TEST(RonReader, MemoryLimitIsCheckedBeforeListsAndMapsTakeMemory) {
    // Sets only the memory limit; the other options keep their defaults.
    auto limited = [](std::size_t bytes) {
        Options o;
        o.memory_limit = bytes;
        return o;
    };
    auto error_at = [](int column) {
        return "error: 1:" + std::to_string(column) +
               ": The values need more memory than the text's size allows";
    };
    using Shorts = std::vector<std::int16_t>;
    using Names = std::vector<std::string>;
    using Counts = std::map<std::string, int>;
    // Sizes are taken with `sizeof` because they differ between standard libraries. Texts of one
    // character add nothing to the count in these cases: three strings fit in exactly three slots.
    constexpr std::size_t name = sizeof(std::string);
    EXPECT_EQ(reread<Shorts>("[1,2,3]", limited(6)), "[1,2,3]");
    // Three 16-bit numbers need 6 bytes. With 5 the first two fit and the third, in column 6, is
    // refused.
    EXPECT_EQ(reread<Shorts>("[1,2,3]", limited(5)), error_at(6));
    EXPECT_EQ(reread<Names>(R"(["a","b","c"])", limited(3 * name)), R"(["a","b","c"])");
    // One byte short of three slots fails at the third string, in column 10, and not at the end of
    // the list.
    EXPECT_EQ(reread<Names>(R"(["a","b","c"])", limited(3 * name - 1)), error_at(10));
    // Two slots, then three while the two still stand: five in all.
    EXPECT_EQ(reread<Names>(R"(["a","b","c"])", limited(5 * name)), R"(["a","b","c"])");
    // The amount the limit counts for one map entry: the key and value pair plus 32 bytes. It must
    // change together with the reader's own figure.
    const std::size_t entry = sizeof(Counts::value_type) + 32;
    EXPECT_EQ(reread<Counts>(R"({"a":1,"b":2})", limited(2 * entry)), R"({"a":1,"b":2})");
    // Reported at the second key, in column 8, so the entry is refused before its value is read.
    EXPECT_EQ(reread<Counts>(R"({"a":1,"b":2})", limited(2 * entry - 1)), error_at(8));
    // One limit for the whole text.
    EXPECT_EQ(reread<std::vector<Shorts>>("[[1,2],[3,4]]", limited(4 * sizeof(Shorts) + 8)),
              "[[1,2],[3,4]]");
    // The four numbers share a single allowance. Of the 7 bytes left for them the first list uses
    // 4, which leaves room for the 3 but not for the 4 in column 11; a count restarted for each
    // list would let this pass.
    EXPECT_EQ(reread<std::vector<Shorts>>("[[1,2],[3,4]]", limited(4 * sizeof(Shorts) + 7)),
              error_at(11));

    // Without a limit: a comment in a list of numbers (with a bracket in it) makes no count,
    // and commas with nothing between them are refused as before.
    EXPECT_EQ(reread<Shorts>("[1,/* ] , , */2]"), "[1,2]");
    // Column 4 is the second comma, where a number had to start.
    EXPECT_EQ(reread<Shorts>("[1,,,,,,,2]"), "error: 1:4: Expected integer");
}

}  // namespace
}  // namespace kv::ron::fixtures
