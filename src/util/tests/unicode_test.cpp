#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace {

namespace uc = kv::unicode;

TEST(Unicode, WhiteSpaceIsExactlyThePropertysCodePoints) {
    // Unicode's PropList lists these 25 White_Space code points.
    const std::set<char32_t> expected = {
        0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
    };
    std::set<char32_t> found;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (uc::is_white_space(c)) found.insert(c);
    }
    EXPECT_EQ(found, expected);
}

TEST(Unicode, TrimRemovesWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"  a b  ", "a b"},
        {"\t\n x\r\n", "x"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},       // no-break space, ideographic space
        {"\xE2\x80\xA8x\xC2\x85", "x"},       // line separator, next line
        {"\xE1\x9A\x80", ""},                 // ogham space mark
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},   // zero width space is not White_Space
        {"\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},  // nor is the byte order mark
        {" \xC3\xA9 ", "\xC3\xA9"},
        {" \xF0\x9D\x84\x9E\xE2\x80\x83", "\xF0\x9D\x84\x9E"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uc::trim(c.in), c.out) << testing::PrintToString(c.in);
    }
    const std::string_view s = "  kept  ";
    EXPECT_EQ(uc::trim(s).data(), s.data() + 2);  // a view into the input, not a copy
}

TEST(Unicode, ToLowerIsTheFullMappingWithFinalSigma) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"Main PA Left", "main pa left"},
        {"H\xC3\x89LLO", "h\xC3\xA9llo"},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ -> σα
        {"\xCE\xA3", "\xCF\x83"},                                                  // Σ -> σ
        {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},                                // ΑΣ. -> ας.
        {"\xC4\xB0", "i\xCC\x87"},     // İ -> i + combining dot above
        {"\xE1\xBA\x9E", "\xC3\x9F"},  // capital sharp s -> ß
        {"\xE2\x84\xAA", "k"},         // Kelvin sign
        {"Stra\xC3\x9F\x65", "stra\xC3\x9F\x65"},
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uc::to_lower(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST(Unicode, NeedsEscapeForUnprintableAndGraphemeExtend) {
    struct Case {
        char32_t c;
        bool escape;
    };
    const Case cases[] = {
        {U'a', false},    {U' ', false},    {U'~', false},
        {0x00E9, false},   // é
        {0x20AC, false},   // €
        {0x4E2D, false},   // CJK ideograph
        {0x1F600, false},  // emoji
        {0x0903, false},   // a spacing mark that is not Grapheme_Extend
        {0x00, true},      // Cc
        {U'\n', true},    {0x7F, true},     {0x9F, true},
        {0x00A0, true},                                      // Zs other than the space
        {0x3000, true},   {0x2028, true},                    // Zl
        {0x2029, true},                                      // Zp
        {0x00AD, true},                                      // Cf
        {0x200B, true},   {0xFEFF, true},   {0xD800, true},  // Cs
        {0xE000, true},                                      // Co
        {0xF0000, true},  {0x0378, true},                    // Cn
        {0xFFFF, true},   {0x10FFFF, true}, {0x0301, true},  // Mn, Grapheme_Extend
        {0xFE0F, true},   {0x09BE, true},  // a spacing mark that is Grapheme_Extend
        {0x200D, true},                    // zero width joiner: Cf and Grapheme_Extend
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uc::needs_escape(c.c), c.escape) << std::hex << static_cast<std::uint32_t>(c.c);
    }
}

}  // namespace
