// Reading message lines: the line feed, the end of the stream and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proto/command.hpp"
#include "proto/line.hpp"
#include "proto/tests/scripted_stream.hpp"

namespace kv::proto {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using testing::Mode;
using testing::Read;
using testing::read_lines;
using testing::Reader;
using testing::ScriptedStream;

class LineReading : public ::testing::TestWithParam<Mode> {};

TEST_P(LineReading, LinesEndAtTheLineFeedOrTheEndOfTheStream) {
    const std::string long_line = std::string(20000, 'x') + "\n";
    struct Case {
        std::string what;
        std::string data;
        std::size_t chunk;
        std::vector<Read> expected;
    };
    const error_code none;
    const std::vector<Case> cases = {
        {"two lines",
         "Start\nStop\n",
         8192,
         {{6, "Start\n", none}, {5, "Stop\n", none}, {0, "", none}}},
        {"a byte at a time",
         "Start\nStop\n",
         1,
         {{6, "Start\n", none}, {5, "Stop\n", none}, {0, "", none}}},
        {"unterminated last line",
         "Start\nStop",
         8192,
         {{6, "Start\n", none}, {4, "Stop", none}, {0, "", none}}},
        {"nothing at all", "", 8192, {{0, "", none}}},
        {"empty lines",
         "\n\nx",
         3,
         {{1, "\n", none}, {1, "\n", none}, {1, "x", none}, {0, "", none}}},
        {"carriage return kept", "Stop\r\n", 8192, {{6, "Stop\r\n", none}, {0, "", none}}},
        {"line longer than the reader's buffer",
         long_line + "Stop\n",
         5000,
         {{20001, long_line, none}, {5, "Stop\n", none}, {0, "", none}}},
        {"bytes are not checked", "\xFF\xFE\n", 8192, {{3, "\xFF\xFE\n", none}, {0, "", none}}},
    };
    for (const Case& c : cases) {
        asio::io_context io;
        ScriptedStream stream(io, c.data, c.chunk);
        EXPECT_EQ(read_lines(GetParam(), stream, kReaderBufferBytes, io), c.expected) << c.what;
    }
}

TEST_P(LineReading, AStreamErrorIsPassedOnWithTheBytesSoFar) {
    asio::io_context io;
    ScriptedStream stream(io, "Start\nSta", 4, asio::error::connection_reset);
    const std::vector<Read> expected = {{6, "Start\n", {}},
                                        {3, "Sta", asio::error::connection_reset}};
    EXPECT_EQ(read_lines(GetParam(), stream, kReaderBufferBytes, io), expected);
}

TEST_P(LineReading, ALineWithItsCarriageReturnDecodesLikeOneWithout) {
    asio::io_context io;
    ScriptedStream stream(io, "Stop\r\nStop\n", 8192);
    const auto lines = read_lines(GetParam(), stream, kReaderBufferBytes, io);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Command::from_line(lines[0].line).value(), Command(cmd::Stop{}));
    EXPECT_EQ(Command::from_line(lines[1].line).value(), Command(cmd::Stop{}));
}

INSTANTIATE_TEST_SUITE_P(BlockingAndAwaited, LineReading,
                         ::testing::Values(Mode::blocking, Mode::awaited), [](const auto& info) {
                             return info.param == Mode::blocking ? std::string("Blocking")
                                                                 : std::string("Awaited");
                         });

TEST(LineReadingAsync, CompletesThroughTheExecutorEvenWhenTheLineIsBuffered) {
    asio::io_context io;
    ScriptedStream stream(io, "Start\nStop\n", 8192);
    Reader reader(stream, kReaderBufferBytes);
    std::vector<std::string> lines;
    bool initiating = false;
    std::string line;
    std::function<void(error_code, std::size_t)> next = [&](error_code ec, std::size_t n) {
        EXPECT_FALSE(initiating) << "completion handler ran inside the initiating call";
        if (ec || n == 0) return;
        lines.push_back(line);
        line.clear();
        initiating = true;
        read_line_limited(reader, line, next);  // the second line is already in the buffer
        initiating = false;
    };
    initiating = true;
    read_line_limited(reader, line, next);
    initiating = false;
    io.run();
    EXPECT_EQ(lines, (std::vector<std::string>{"Start\n", "Stop\n"}));
}

TEST(LineReadingAsync, OverAConnectedSocket) {
    asio::io_context io;
    asio::local::stream_protocol::socket engine(io), client(io);
    asio::local::connect_pair(engine, client);
    std::vector<Read> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::buffered_read_stream<asio::local::stream_protocol::socket&> reader(
                engine, kReaderBufferBytes);
            for (;;) {
                std::string line;
                auto [ec, n] =
                    co_await read_line_limited(reader, line, asio::as_tuple(asio::use_awaitable));
                got.push_back({n, line, ec});
                if (ec || n == 0) co_return;
            }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await asio::async_write(client, asio::buffer(std::string_view("Start\nSto")),
                                       asio::use_awaitable);
            co_await asio::post(io, asio::use_awaitable);
            co_await asio::async_write(client, asio::buffer(std::string_view("p\nFindDelay")),
                                       asio::use_awaitable);
            client.shutdown(asio::socket_base::shutdown_send);
        },
        asio::detached);
    io.run();
    const std::vector<Read> expected = {
        {6, "Start\n", {}}, {5, "Stop\n", {}}, {9, "FindDelay", {}}, {0, "", {}}};
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace kv::proto
