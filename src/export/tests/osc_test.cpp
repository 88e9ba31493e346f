// The console's message bytes and the reading of its replies.
#include "export/osc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kv::exports {
namespace {

using namespace std::string_literals;

TEST(OscMessage, AddressTagTextAndPadding) {
    const std::string head = "/\0\0\0,s\0\0"s;
    struct Case {
        std::string text;
        std::string tail;  // after the 8-byte head
    };
    const Case cases[] = {
        {"", "\0\0\0\0"s},         {"a", "a\0\0\0"s},         {"ab", "ab\0\0"s},
        {"abc", "abc\0"s},         {"abcd", "abcd\0\0\0\0"s}, {"abcde", "abcde\0\0\0"s},
        {"abcdef", "abcdef\0\0"s}, {"abcdefg", "abcdefg\0"s}, {"abcdefgh", "abcdefgh\0\0\0\0"s},
    };
    for (const Case& c : cases) {
        const std::string m = osc_string_message(c.text);
        EXPECT_EQ(m, head + c.tail) << "'" << c.text << "'";
        EXPECT_EQ(m.size() % 4, 0u);
    }
    EXPECT_EQ(osc_string_message("abc").size(), 12u);
    EXPECT_EQ(osc_string_message("abcd").size(), 16u);
}

TEST(OscReply, LastNonEmptyPieceAsText) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"/\0\0\0,s\0\0OK\0\0"s, "OK"},
        {"/\0\0\0,s\0\0OK"s, "OK"},
        {"\0\0\0\0\0\0\0\0"s, ""},
        {"", ""},
        {"plain words"s, "plain words"},
        {"/ch.1\0\0\0,s\0\0ERR unknown\0"s, "ERR unknown"},
        {"/\0\0\0,s\0\0\xFF\xFEok\0\0"s, "\uFFFD\uFFFDok"},
        {"/\0\0\0,s\0\0caf\xC3\0"s, "caf\uFFFD"},  // a sequence cut by the NUL
    };
    for (const Case& c : cases)
        EXPECT_EQ(osc_reply_text(c.bytes), c.text);
}

}  // namespace
}  // namespace kv::exports
