// Reading message lines at the 64 MiB limit: a few lines of that size each, hence label slow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/line.hpp"
#include "proto/tests/scripted_stream.hpp"
#include "util/utf8.hpp"

namespace kv::proto {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using testing::Mode;
using testing::Read;
using testing::read_lines;
using testing::read_one;
using testing::Reader;
using testing::ScriptedStream;

class LineLimit : public ::testing::TestWithParam<Mode> {};

TEST_P(LineLimit, LongestLineIsReadWholeAndOneByteMoreFails) {
    struct Case {
        std::string what;
        std::size_t text;  // bytes before the line feed
        Read first;
    };
    const error_code too_long = LineError::too_long;
    const std::vector<Case> cases = {
        {"limit - 1", kMaxLineText - 1, {kMaxLineText, {}, {}}},
        {"limit", kMaxLineText, {kMaxLineBytes, {}, {}}},
        {"limit + 1", kMaxLineText + 1, {kMaxLineBytes, {}, too_long}},
    };
    for (const Case& c : cases) {
        asio::io_context io;
        ScriptedStream stream(io, c.text, 'a', "\nStop\n", 65536);
        Reader reader(stream, kReaderBufferBytes);
        const Read r = read_one(GetParam(), reader, io);
        EXPECT_EQ(r.n, c.first.n) << c.what;
        EXPECT_EQ(r.ec, c.first.ec) << c.what;
        EXPECT_EQ(r.line.size(), r.n) << c.what;
        EXPECT_EQ(r.line.back() == '\n', !r.ec) << c.what;
        // The next read starts where this one stopped: after a failure the rest of the long
        // line (its line feed) is still to come.
        EXPECT_EQ(read_one(GetParam(), reader, io).line, r.ec ? "\n" : "Stop\n") << c.what;
    }
    EXPECT_EQ(error_code(LineError::too_long).message(), "a line over 64 MiB");
    EXPECT_EQ(error_code(LineError::too_long), boost::system::errc::bad_message);
}

TEST_P(LineLimit, ALineCutInsideACharacterAtTheLimitReportsItsLength) {
    // The 67,108,865th byte is the first of a three-byte character.
    asio::io_context io;
    ScriptedStream stream(io, kMaxLineText, 'a', "\xE2\x82\xAC\n", 8192);
    const auto lines = read_lines(GetParam(), stream, kReaderBufferBytes, io, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].ec, error_code(LineError::too_long));
    EXPECT_EQ(lines[0].n, kMaxLineBytes);
    EXPECT_FALSE(utf8::valid(lines[0].line));  // what a check of the encoding would have seen
}

TEST_P(LineLimit, ABufferAlreadyFullLeavesNoAllowance) {
    asio::io_context io;
    ScriptedStream stream(io, "Stop\n", 8192);
    Reader reader(stream, kReaderBufferBytes);
    const Read r = read_one(GetParam(), reader, io, std::string(kMaxLineBytes, 'a'));
    EXPECT_EQ(r.ec, error_code(LineError::too_long));
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(stream.consumed(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BlockingAndAwaited, LineLimit,
                         ::testing::Values(Mode::blocking, Mode::awaited), [](const auto& info) {
                             return info.param == Mode::blocking ? std::string("Blocking")
                                                                 : std::string("Awaited");
                         });

}  // namespace
}  // namespace kv::proto
