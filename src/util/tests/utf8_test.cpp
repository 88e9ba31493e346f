#include "util/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace {

namespace u8 = kv::utf8;

struct ValidateCase {
    std::string bytes;
    bool ok;
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;
};

TEST(Utf8, ValidateFindsTheMaximalInvalidSubpart) {
    const ValidateCase cases[] = {
        {"", true, 0, std::nullopt},
        {"plain ascii", true, 0, std::nullopt},
        {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", true, 0, std::nullopt},  // é € 𝄞
        {"\xED\x9F\xBF", true, 0, std::nullopt},      // U+D7FF, below the surrogates
        {"\xEE\x80\x80", true, 0, std::nullopt},      // U+E000, above them
        {"\xEF\xBF\xBF", true, 0, std::nullopt},      // U+FFFF
        {"\xF4\x8F\xBF\xBF", true, 0, std::nullopt},  // U+10FFFF
        // Bytes that never start a sequence.
        {"\x80", false, 0, 1},
        {"ab\xC0\xAF", false, 2, 1},
        {"\xC1\xBF", false, 0, 1},
        {"\xF5\x80\x80\x80", false, 0, 1},
        {"\xFF", false, 0, 1},
        // Overlong forms, surrogates and values above U+10FFFF fail at the second byte.
        {"\xE0\x80\x80", false, 0, 1},
        {"\xF0\x80\x80\x80", false, 0, 1},
        {"\xED\xA0\x80", false, 0, 1},
        {"\xF4\x90\x80\x80", false, 0, 1},
        {"\xE0\x80", false, 0, 1},  // bad before the end: invalid, not incomplete
        // A sequence cut short by a non-continuation byte.
        {"\xC3\x41", false, 0, 1},
        {"\xE2\x82\x41", false, 0, 2},
        {"\xF0\x9F\x98\x41", false, 0, 3},
        {"\xC3\xA9\x80", false, 2, 1},
        // The input ends inside a sequence.
        {"a\xC3", false, 1, std::nullopt},
        {"\xE0", false, 0, std::nullopt},
        {"\xE2\x82", false, 0, std::nullopt},
        {"xyz\xF0\x9F\x98", false, 3, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const auto e = u8::validate(c.bytes);
        EXPECT_EQ(u8::valid(c.bytes), c.ok);
        ASSERT_EQ(!e, c.ok);
        if (e) {
            EXPECT_EQ(e->valid_up_to, c.valid_up_to);
            EXPECT_EQ(e->error_len, c.error_len);
        }
    }
}

TEST(Utf8, ErrorMessages) {
    EXPECT_EQ(u8::validate("ab\xC0\xAF")->message(),
              "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(u8::validate("\xF0\x9F\x98\x41")->message(),
              "invalid utf-8 sequence of 3 bytes from index 0");
    EXPECT_EQ(u8::validate("a\xC3")->message(), "incomplete utf-8 byte sequence from index 1");
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"h\xC3\xA9", "h\xC3\xA9"},
        {"a\x80\x62", "a" + fffd + "b"},
        {"\xE2\x82\x41", fffd + "A"},
        {"\xF0\x80\x80", fffd + fffd + fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"ab\xF0\x9F\x98", "ab" + fffd},
        // The Unicode standard's worked example of maximal subparts.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u8::lossy(c.in), c.out) << testing::PrintToString(c.in);
    }
}

// ICU's U8_NEXT follows the same maximal-subpart practice and shares no code with ours.
std::string lossy_by_icu(const std::string& s) {
    std::string out;
    int32_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        u8::append(out, c < 0 ? 0xFFFD : static_cast<char32_t>(c));
    }
    return out;
}

TEST(Utf8, RandomBytesAgreeWithIcu) {
    const unsigned char interesting[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                         0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                         0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    std::mt19937 rng(3);
    for (int iter = 0; iter < 100000; ++iter) {
        std::string s(rng() % 9, '\0');
        for (auto& ch : s)
            ch = static_cast<char>(interesting[rng() % sizeof interesting]);
        const std::string expected = lossy_by_icu(s);
        ASSERT_EQ(u8::lossy(s), expected) << testing::PrintToString(s);
        ASSERT_EQ(u8::valid(s), expected == s) << testing::PrintToString(s);
    }
}

TEST(Utf8, AppendAndNextRoundTripEveryScalarValue) {
    std::string s;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c == 0xD800) c = 0xE000;
        s.clear();
        u8::append(s, c);
        const std::size_t want = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        ASSERT_EQ(s.size(), want) << std::hex << static_cast<std::uint32_t>(c);
        ASSERT_TRUE(u8::valid(s)) << std::hex << static_cast<std::uint32_t>(c);
        std::size_t i = 0;
        ASSERT_EQ(u8::next(s, i), c);
        ASSERT_EQ(i, s.size());
    }
}

TEST(Utf8, AppendAndNextNeverProduceOrReadPastBadSequences) {
    std::string s;
    u8::append(s, 0xD800);
    u8::append(s, 0x110000);
    EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");

    const std::string bad = "\xE2\x82\x41\xF0";
    std::size_t i = 0;
    EXPECT_EQ(u8::next(bad, i), U'\uFFFD');
    EXPECT_EQ(i, 2u);
    EXPECT_EQ(u8::next(bad, i), U'A');
    EXPECT_EQ(u8::next(bad, i), U'\uFFFD');
    EXPECT_EQ(i, bad.size());
}

TEST(Utf8, CountAndTruncateByScalarValues) {
    const std::string text = "h\xC3\xA9llo \xF0\x9D\x84\x9E!";  // "héllo 𝄞!"
    EXPECT_EQ(u8::count(""), 0u);
    EXPECT_EQ(u8::count(text), 8u);
    EXPECT_EQ(u8::count("e\xCC\x81"), 2u);  // e + combining acute: two scalar values

    struct Case {
        std::size_t n;
        std::string prefix;
    };
    const Case cases[] = {
        {0, ""},   {1, "h"},    {2, "h\xC3\xA9"}, {7, "h\xC3\xA9llo \xF0\x9D\x84\x9E"},
        {8, text}, {100, text},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u8::truncate(text, c.n), c.prefix) << c.n;
    }
    EXPECT_EQ(u8::truncate("", 3), "");
}

TEST(Utf8, TrimTestsWholeScalarValuesAtTheEnds) {
    // Dots, and the three-byte "…" (E2 80 A6); "€" (E2 82 AC) shares its first byte only.
    const auto dot = [](char32_t c) { return c == U'.' || c == U'\u2026'; };
    struct Case {
        std::string in, both, end;
    };
    const Case cases[] = {
        {"", "", ""},
        {"...", "", ""},
        {"..a.b..", "a.b", "..a.b"},
        {"\xE2\x80\xA6"
         "a\xE2\x80\xA6",
         "a",
         "\xE2\x80\xA6"
         "a"},
        {"a\xE2\x82\xAC", "a\xE2\x82\xAC", "a\xE2\x82\xAC"},
        {"\xE2\x82\xAC.\xE2\x80\xA6", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {".\xF0\x9D\x84\x9E.", "\xF0\x9D\x84\x9E", ".\xF0\x9D\x84\x9E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(u8::trim_if(c.in, dot), c.both);
        EXPECT_EQ(u8::trim_end_if(c.in, dot), c.end);
    }
    const std::string_view s = "..kept..";
    EXPECT_EQ(u8::trim_if(s, dot).data(), s.data() + 2);  // a view into the input
}

}  // namespace
