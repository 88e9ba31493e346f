// Texts put into page scripts: JSON literals that never throw, numbers without "-NaN".
#include "shared-ui/script_text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kv::shared_ui {
namespace {

// Each text is checked twice: against the exact literal, which pins the escaping, and by parsing
// that literal again, which shows that nothing was lost on the way.
TEST(ScriptTextTest, JsonLiteralsReadBackAndStaySafeInsideAScript) {
    struct Case {
        std::string in;
        std::string literal;
        std::string reads_back;
    };
    const Case cases[] = {
        {"plain", R"("plain")", "plain"},
        {R"(say "hi" \ )", R"("say \"hi\" \\ ")", R"(say "hi" \ )"},
        {"two\nlines", R"("two\nlines")", "two\nlines"},
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         R"("a\u2028b\u2029")",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9"},
        // Invalid UTF-8: a lone continuation byte and a cut sequence become U+FFFD.
        {"x\x80y\xE2\x82", "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\"", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
        {"\xE2\x82\xAC 5", "\"\xE2\x82\xAC 5\"", "\xE2\x82\xAC 5"},
    };
    for (const auto& c : cases) {
        const std::string literal = json_literal(c.in);
        EXPECT_EQ(literal, c.literal) << c.in;
        EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), c.reads_back) << c.in;
    }
}

TEST(ScriptTextTest, NumbersPrintShortestAndEveryNanAsNan) {
    // quiet_NaN with its sign bit set by copysign is the value that could print as "-NaN", so each
    // of the three functions gets one.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(number_text(120), "120");
    EXPECT_EQ(number_text(87.5), "87.5");
    EXPECT_EQ(number_text(0.1), "0.1");
    EXPECT_EQ(number_text(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(number_text(nan), "NaN");
    EXPECT_EQ(number_text(std::copysign(nan, -1.0)), "NaN");
    EXPECT_EQ(number_text_f32(70.0f), "70");
    EXPECT_EQ(number_text_f32(std::copysign(std::numeric_limits<float>::quiet_NaN(), -1.0f)),
              "NaN");
    // fixed_text keeps the zeros that number_text drops: 25 gives "25.0", and 200 / 3 = 66.666...
    // rounds to "66.7".
    EXPECT_EQ(fixed_text(25.0, 1), "25.0");
    EXPECT_EQ(fixed_text(std::copysign(nan, -1.0), 1), "NaN");
    EXPECT_EQ(fixed_text(200.0 / 3.0, 1), "66.7");
}

}  // namespace
}  // namespace kv::shared_ui
