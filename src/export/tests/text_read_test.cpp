// The readers behind console targets and Compass values.
#include "export/text_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kv::exports {
namespace {

TEST(ReadU32, TakesOnePlusAndDigitsOnly) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> value;
    };
    const Case cases[] = {
        {"0", 0u},
        {"7", 7u},
        {"+3", 3u},
        {"007", 7u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"1.5", std::nullopt},
        {" 1", std::nullopt},
        {"1a", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // an Arabic-Indic three: digits are ASCII only
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_u32(c.text), c.value) << "'" << c.text << "'";
}

TEST(ReadF64, NearestDoubleOrNothing) {
    struct Case {
        std::string text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"0.1", 0.1},
        {"+2.5", 2.5},
        {"-3.5", -3.5},
        {"100000000000", 1e11},
        {"1e3", 1000.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e-400", 0.0},  // below the smallest double: zero, as the decimal text is finite
        {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000001",
         0.0},
        {"1e400", std::nullopt},
        {"1000000e303", std::nullopt},
        {"inf", std::nullopt},
        {"-inf", std::nullopt},
        {"infinity", std::nullopt},
        {"nan", std::nullopt},
        {"NaN", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"1e", std::nullopt},
        {"0x10", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = read_f64(c.text);
        ASSERT_EQ(got.has_value(), c.value.has_value()) << "'" << c.text << "'";
        if (got) {
            EXPECT_EQ(*got, *c.value) << "'" << c.text << "'";
        }
    }
    // The sign of an underflow survives.
    const auto tiny = read_f64("-1e-400");
    ASSERT_TRUE(tiny);
    EXPECT_TRUE(*tiny == 0.0 && std::signbit(*tiny));
}

TEST(Words, SplitAtWhiteSpaceOnly) {
    using V = std::vector<std::string_view>;
    struct Case {
        std::string text;
        V words;
    };
    const Case cases[] = {
        {"bus 1", {"bus", "1"}},
        {"  ch\t\t3  extra ", {"ch", "3", "extra"}},
        {"main\u30002", {"main", "2"}},  // ideographic space
        {"mtx\u00A04", {"mtx", "4"}},    // no-break space
        {"bus\u2028"
         "1\u0085",
         {"bus", "1"}},                  // line separator, next line
        {"bus\u200B1", {"bus\u200B1"}},  // zero-width space is not white space
        {"a\xFF b", {"a\xFF", "b"}},     // a bad byte belongs to its word
        {"", {}},
        {" \n ", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(words(c.text), c.words) << "'" << c.text << "'";
}

}  // namespace
}  // namespace kv::exports
