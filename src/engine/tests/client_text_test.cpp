// What a client sent, as it reaches the log: one line, valid UTF-8, at most 200 characters; and
// the state line a new client gets.
#include <gtest/gtest.h>

#include <string>

#include "engine/detail/connection.hpp"
#include "engine/testing/traces.hpp"
#include "proto/line.hpp"
#include "proto/to_ui.hpp"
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

// A new client's state line is the same line however its room was counted.
TEST(StateLine, IsTheLineToLineWritesWhateverTheCount) {
    proto::State state;
    state.project.sources = {"Main"};
    for (std::uint32_t id = 1; id <= 120; ++id) {
        project::Trace t = captured_trace(2, 2048, id);
        t.id = id;
        t.source = "Main";
        state.project.traces.push_back(std::move(t));
    }
    const std::string expected = proto::ToUi(state).to_line().value();
    ASSERT_GT(expected.size(), proto::kLargeLineBytes);
    for (const std::size_t counted :
         {std::size_t{0}, expected.size() - 1, expected.size() / 2, expected.size() * 2}) {
        SCOPED_TRACE(counted);
        EXPECT_EQ(detail::state_line(state, counted).value(), expected);
    }
}

}  // namespace
}  // namespace kv::engine::test
