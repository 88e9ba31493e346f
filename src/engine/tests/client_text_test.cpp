// What a client sent, as it reaches the log: one line, valid UTF-8, at most 200 characters.
#include <gtest/gtest.h>

#include <string>

#include "engine/detail/connection.hpp"
#include "util/utf8.hpp"

namespace kv::engine::test {
namespace {

TEST(ClientTextForLog, StaysOneShortValidLine) {
    const std::string e_acute = "\xc3\xa9";
    struct Case {
        const char* what;
        std::string text;
        std::string expect;
    };
    const Case cases[] = {
        {"short text as it is", "SetDelay(x", "SetDelay(x"},
        {"a line break escaped", "a\nb\x1b[2J", "a\\nb\\u{1b}[2J"},
        {"bytes that are not UTF-8", "a\xff", "a\\xff"},
        {"exactly 200 kept whole", std::string(200, 'x'), std::string(200, 'x')},
        {"201 cut to 200 and marked", std::string(201, 'x'), std::string(200, 'x') + "…"},
        {"a character at the cut is not split", std::string(199, 'x') + e_acute + "yz",
         std::string(199, 'x') + e_acute + "…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = detail::client_text_for_log(c.text);
        EXPECT_EQ(out, c.expect);
        EXPECT_TRUE(utf8::valid(out));
    }
    // Escapes count toward the limit: a flood of control bytes is cut too.
    EXPECT_LE(utf8::count(detail::client_text_for_log(std::string(10000, '\x01'))), 201u);
}

}  // namespace
}  // namespace kv::engine::test
