// Command lines: the written form, what the reader accepts and what it refuses.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "proto/command.hpp"
#include "proto/tests/fixtures.hpp"

namespace kv::proto {
namespace {

using testing::command_error;

Command decode(std::string_view line) {
    auto r = Command::from_line(line);
    EXPECT_TRUE(r.ok()) << line << "\n  -> " << (r ? "" : r.error());
    return r ? *r : Command{};
}

std::string encode(const Command& c) {
    auto r = c.to_line();
    EXPECT_TRUE(r.ok());
    return r ? *r : std::string();
}

TEST(CommandLine, WritesEachKindOfVariantInItsCompactForm) {
    struct Case {
        Command command;
        std::string line;
    };
    const std::vector<Case> cases = {
        {cmd::Start{}, "Start\n"},
        {cmd::Shutdown{}, "Shutdown\n"},
        {cmd::SetDelay{5.0f}, "SetDelay(5.0)\n"},
        {cmd::SetDelay{0.0001f}, "SetDelay(0.0001)\n"},
        {cmd::SetDelay{1e11f}, "SetDelay(100000000000.0)\n"},
        {cmd::SetDelay{-std::numeric_limits<float>::infinity()}, "SetDelay(-inf)\n"},
        {cmd::Open{"Main PA"}, "Open(\"Main PA\")\n"},
        {cmd::Open{"a\nb\rc\td\"e\\f'g"}, "Open(\"a\\nb\\rc\\td\\\"e\\\\f\\'g\")\n"},
        {cmd::Rename{"A", "B"}, "Rename(from:\"A\",to:\"B\")\n"},
        {cmd::Store{"Main L", ""}, "Store(source:\"Main L\",name:\"\")\n"},
        {cmd::AddMicCal{"ecm.txt", "20 0.5\n", false},
         "AddMicCal(name:\"ecm.txt\",text:\"20 0.5\\n\",spl:false)\n"},
        {cmd::AddMicCal{"ecm.txt", "", true}, "AddMicCal(name:\"ecm.txt\",text:\"\",spl:true)\n"},
        {cmd::Import{"Show", "H4sIAAAA+/8="}, "Import(name:\"Show\",data:\"H4sIAAAA+/8=\")\n"},
        {cmd::Edit{edit::AddSource{"Sub"}}, "Edit(AddSource(\"Sub\"))\n"},
    };
    // Each written line also reads back to its command: escapes, whole floats, infinities.
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.command), c.line);
        EXPECT_EQ(decode(c.line), c.command) << c.line;
    }

    // A record inside a variant keeps its own parentheses; the settings start with `host`.
    EXPECT_TRUE(encode(cmd::SetSettings{}).starts_with("SetSettings((host:\"\",device:\"\","));
    EXPECT_TRUE(encode(cmd::SetSettings{}).ends_with(",bass_db:6.0))\n"));
}

TEST(CommandLine, EveryVariantReadsBackEqual) {
    settings::EngineSettings settings;
    settings.view = settings::View::Spl;
    settings.device = "alsa:hw:0";
    settings.out_channels = {0, 3};
    settings.delay_ms = 12.5f;
    const std::vector<Command> all = {
        cmd::SetSettings{settings},
        cmd::Start{},
        cmd::Stop{},
        cmd::FindDelay{},
        cmd::CancelFind{},
        cmd::AcceptFind{},
        cmd::SetDelay{2.5f},
        cmd::ClearAccumulated{},
        cmd::ResetMeter{},
        cmd::Snap{},
        cmd::Store{"Main L", "Main L FOH"},
        cmd::Discard{},
        cmd::Edit{edit::Trace{7, trace_set::Flipped{true}}},
        cmd::New{},
        cmd::Open{"Recovered/Show 2"},
        cmd::Save{},
        cmd::SaveAs{"Show \"B\""},
        cmd::Rename{"Show", "Show ✓"},
        cmd::Delete{"Old"},
        cmd::Import{"Show", "SGVsbG8="},
        cmd::Export{"Show"},
        cmd::AddMicCal{"cal", "20\t1.0\r\n", true},
        cmd::RemoveMicCal{"cal"},
        cmd::Shutdown{},
        cmd::SplLog{1718049600000, 1718136000000, SplResolution::QuarterHour, true},
    };
    ASSERT_EQ(testing::variants_in(all), testing::all_variants<Command>());
    for (const Command& c : all) {
        const std::string line = encode(c);
        ASSERT_TRUE(line.ends_with('\n'));
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(testing::outside_strings(line).find(' '), std::string::npos) << line;
        EXPECT_EQ(decode(line), c) << line;
    }
}

TEST(CommandLine, FloatsReadBackBitForBitWithoutExponent) {
    std::mt19937 rng(9);
    std::uniform_int_distribution<std::uint32_t> bits;
    for (int i = 0; i < 20000; ++i) {
        const float v = std::bit_cast<float>(bits(rng));
        if (!std::isfinite(v)) continue;
        const std::string line = encode(cmd::SetDelay{v});
        EXPECT_EQ(line.find_first_of("eE", std::strlen("SetDelay(")), std::string::npos) << line;
        const auto back = std::get<cmd::SetDelay>(decode(line)).ms;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << line;
    }
    // Not-a-number keeps its sign.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(encode(cmd::SetDelay{nan}), "SetDelay(NaN)\n");
    EXPECT_EQ(encode(cmd::SetDelay{-nan}), "SetDelay(-NaN)\n");
    const float back = std::get<cmd::SetDelay>(decode("SetDelay(-NaN)")).ms;
    EXPECT_TRUE(std::isnan(back) && std::signbit(back));
}

TEST(CommandLine, ReaderAcceptsTheWholeGrammar) {
    settings::EngineSettings spl;
    spl.view = settings::View::Spl;
    spl.out_channels = {};  // a missing list reads empty, as the settings reader decides
    struct Case {
        std::string line;
        Command expected;
    };
    const std::vector<Case> cases = {
        {"Start", cmd::Start{}},
        {"Start\n", cmd::Start{}},
        {"Start  \r\n", cmd::Start{}},
        {"  Start // the measurement\n", cmd::Start{}},
        {"/* a */Stop/* b */", cmd::Stop{}},
        {"Store(name:\"b\",source:\"a\")", cmd::Store{"a", "b"}},
        {"Store(source:\"a\",name:\"b\",x:[1,2])", cmd::Store{"a", "b"}},
        {"Store(source:\"a\",extra:Some((x:{1:[2]})),name:\"b\")", cmd::Store{"a", "b"}},
        {"Rename(from:\"a\",to:\"b\",)", cmd::Rename{"a", "b"}},
        {"Rename( from : \"a\" , to : \"b\" )", cmd::Rename{"a", "b"}},
        {"SetDelay(5)", cmd::SetDelay{5.0f}},
        {"SetDelay(5.0)", cmd::SetDelay{5.0f}},
        {"SetDelay(5e0)", cmd::SetDelay{5.0f}},
        {"SetDelay(5.0,)", cmd::SetDelay{5.0f}},
        {"SetDelay(1000.0)", cmd::SetDelay{1000.0f}},  // the engine clamps, not the reader
        {"Open(r#\"C:\\a \"b\"\"#)", cmd::Open{"C:\\a \"b\""}},
        {"Open(\"\\u{1F3B5} \\x41\")", cmd::Open{"\xF0\x9F\x8E\xB5 A"}},
        {"Edit(DeleteTrace(0x10))", cmd::Edit{edit::DeleteTrace{16}}},
        {"Edit(DeleteTrace(1_000))", cmd::Edit{edit::DeleteTrace{1000}}},
        {"Edit(Trace(set:Used(true),id:5))", cmd::Edit{edit::Trace{5, trace_set::Used{true}}}},
        {"SetSettings((view:Spl))", cmd::SetSettings{spl}},
        {"SetSettings(EngineSettings(view:Spl,unknown:[1]))", cmd::SetSettings{spl}},
        // An extension that the line switches on itself.
        {"#![enable(unwrap_variant_newtypes)] SetSettings(view:Spl)", cmd::SetSettings{spl}},
        {"#![enable(implicit_some)]\nStop", cmd::Stop{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.line), c.expected) << c.line;
}

TEST(CommandLine, ReaderRefusesWithPositionedErrors) {
    const std::string all_names =
        "expected one of `SetSettings`, `Start`, `Stop`, `FindDelay`, `CancelFind`, "
        "`AcceptFind`, `SetDelay`, `ClearAccumulated`, `ResetMeter`, `Snap`, `Store`, "
        "`Discard`, `Edit`, `New`, `Open`, `Save`, `SaveAs`, `Rename`, `Delete`, `Import`, "
        "`Export`, `AddMicCal`, `RemoveMicCal`, `Shutdown`, or `SplLog` instead";
    struct Case {
        std::string line;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "1:1: Unexpected end of RON"},
        {"   \n", "2:1: Unexpected end of RON"},
        {"Start()", "1:6: Non-whitespace trailing characters"},
        {"Start Stop", "1:7: Non-whitespace trailing characters"},
        {"Start\nx", "2:1: Non-whitespace trailing characters"},
        {"start", "1:1-1:6: Unexpected variant named `start` in enum `Command`, " + all_names},
        {"Store(source:\"a\")", "1:17: Unexpected missing field named `name` in `Store`"},
        {"Store(source:\"a\",source:\"b\",name:\"c\")",
         "1:18-1:24: Unexpected duplicate field named `source` in `Store`"},
        {"Store(\"a\",\"b\")", "1:7: Expected identifier"},
        {"Open", "1:5: Unexpected end of RON"},
        {"Open \"a\"", "1:6: Expected opening `(`"},
        {"Open(\"a\",\"b\")", "1:10: Expected closing `)`"},
        {"Open(\"a)", "1:6: Expected end of string"},
        {"SetDelay(\"5\")", "1:10: Expected float"},
        {"AddMicCal(name:\"a\",text:\"b\",spl:1)", "1:33: Expected boolean"},
        {"Edit(AddSource(\"a\"))trailing", "1:21: Non-whitespace trailing characters"},
        {"Edit(DeleteTrace(4294967296))", "1:18-1:28: Integer is out of bounds"},
        {"Edit(DeleteTrace(-1))", "1:18-1:20: Integer is out of bounds"},
        {"#![enable(no_such)] Start", "1:11-1:18: No RON extension named `no_such`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(command_error(c.line), c.error) << c.line;
}

TEST(CommandLine, NestingBeyondTheLimitFails) {
    // An unknown field's value is skipped, but not past 128 levels: the 128th bracket is the
    // 129th level, counting the variant's own parenthesis.
    auto nested = [](int depth) {
        return "Store(source:\"a\",name:\"b\",x:" + std::string(depth, '[') +
               std::string(depth, ']') + ")";
    };
    EXPECT_EQ(command_error(nested(127)), "(decoded)");
    EXPECT_EQ(command_error(nested(128)), "1:156: Exceeded recursion limit of 128 nested levels");
}

// A line's lists may take in memory what the line takes in text: a line of short numbers that
// each take eight bytes would take four times its size, and was read.
TEST(CommandLine, ListsTakingMoreMemoryThanTheirTextAreRefused) {
    constexpr std::size_t kLineBytes = std::size_t{4} << 20;
    // `item` repeated in `head` and `tail` to about kLineBytes.
    auto line = [](std::string head, std::string_view item, std::string_view tail) {
        while (head.size() + item.size() + tail.size() < kLineBytes)
            head += item;
        head.pop_back();  // the last item's comma
        return head + std::string(tail);
    };
    const std::string band = "(hz:1000.0,gain_db:-3.5,q:1.41,on:true,kind:Peak),";
    std::string strip = encode(cmd::Edit{edit::Source{project::Source::named("Big")}});
    const auto bands = strip.find("bands:[") + 7;
    strip.erase(bands, strip.find(']', bands) - bands);
    struct Case {
        const char* what;
        std::string line;
        bool refused;
    };
    const Case cases[] = {
        {"one-digit channels", line("SetSettings((out_channels:[", "0,", "]))"), true},
        {"nine-digit channels", line("SetSettings((out_channels:[", "100000000,", "]))"), false},
        {"a strip of full bands", line(strip.substr(0, bands), band, strip.substr(bands)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.line.size(), kLineBytes - 100);
        const std::string error = command_error(c.line);
        if (c.refused) {
            EXPECT_TRUE(
                error.ends_with(": The values need more memory than the text's size allows"))
                << error;
        } else {
            EXPECT_EQ(error, "(decoded)");
        }
    }
}

}  // namespace
}  // namespace kv::proto
