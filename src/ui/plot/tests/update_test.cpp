// The batch text of the plot page's updates.
#include "ui/plot/update.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kv::ui::plot {
namespace {

TEST(EncodeUpdates, ArrayOfStringTriplesInBatchOrder) {
    EXPECT_EQ(encode_updates({}), "[]");
    const std::vector<PlotUpdate> batch{
        {"tf-mag", "d", "M0 512L4 509h2"},
        {"tf-plot", "data-pts", ""},
        {"tf-fill-0", "style", "--fill: 0.75"},
    };
    EXPECT_EQ(encode_updates(batch),
              R"([["tf-mag","d","M0 512L4 509h2"],["tf-plot","data-pts",""],)"
              R"(["tf-fill-0","style","--fill: 0.75"]])");
}

TEST(EncodeUpdates, EscapesWhatJsonStringsCannotHold) {
    const std::string all_controls = [] {
        std::string s;
        for (char c = 0; c < 0x20; ++c)
            s.push_back(c);
        return s;
    }();
    const std::vector<PlotUpdate> batch{
        {R"(a"b\c)", "d", "line\nbreak\ttab\r\b\f"},
        {"ctl", "data-x", all_controls},
        {"tf-µ·…", "style", "\x7f/"},
    };
    const std::string text = encode_updates(batch);
    EXPECT_TRUE(text.starts_with(R"([["a\"b\\c","d","line\nbreak\ttab\r\b\f"],)")) << text;
    EXPECT_NE(text.find(R"(\u0000\u0001)"), std::string::npos);
    EXPECT_NE(text.find(R"(\u001f")"), std::string::npos);
    // Read back strictly, every text comes out as it went in.
    const auto json = nlohmann::json::parse(text);
    ASSERT_EQ(json.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(json[i].size(), 3u);
        EXPECT_EQ(json[i][0].get<std::string>(), batch[i].id);
        EXPECT_EQ(json[i][1].get<std::string>(), std::string(batch[i].attr));
        EXPECT_EQ(json[i][2].get<std::string>(), batch[i].value);
    }
}

TEST(EncodeUpdates, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a\xff"
         "b",
         "a\uFFFD"
         "b"},
        {"cut \xe2\x82", "cut \uFFFD"},
        {"\xc0\xaf\"", "\uFFFD\uFFFD\""},        // an overlong '/' then a quote
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"ok \xe2\x82\xac", "ok \xe2\x82\xac"},  // the euro sign stays
    };
    for (const Case& c : cases) {
        const std::vector<PlotUpdate> batch{{c.in, "d", c.in}};
        std::string text;
        ASSERT_NO_THROW(text = encode_updates(batch));
        const auto json = nlohmann::json::parse(text);
        EXPECT_EQ(json[0][0].get<std::string>(), c.out);
        EXPECT_EQ(json[0][2].get<std::string>(), c.out);
    }
}

TEST(EncodeUpdates, EscapesAtAnyPlaceInTextsOfAnyLength) {
    // Long texts are checked a block at a time with the last block overlapping: a special byte
    // is found in the first, a middle and the last place of every length around the blocks.
    struct Special {
        std::string in;
        std::string out;
    };
    const Special specials[] = {{"\"", "\""},     {"\\", "\\"},       {"\n", "\n"},
                                {"\x1f", "\x1f"}, {"\x80", "\uFFFD"}, {"\xc3\xa9", "\xc3\xa9"}};
    for (std::size_t len : {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129, 200}) {
        for (std::size_t at : {std::size_t{0}, len / 2, len - 1}) {
            for (const Special& sp : specials) {
                std::string in(len, '5');
                std::string out = in;
                in.replace(at, 1, sp.in);
                out.replace(at, 1, sp.out);
                const std::vector<PlotUpdate> batch{{"x", "d", in}};
                const auto json = nlohmann::json::parse(encode_updates(batch));
                ASSERT_EQ(json[0][2].get<std::string>(), out) << "length " << len << " at " << at;
            }
        }
    }
}

}  // namespace
}  // namespace kv::ui::plot
