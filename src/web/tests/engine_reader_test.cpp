#include "web/engine_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace kv::web {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A loopback connection whose far end writes `bytes` (in pieces of `piece`), then closes.
struct Feed {
    asio::io_context io;
    tcp::socket near{io};
    std::thread writer;

    Feed(std::string bytes, std::size_t piece) {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        near.connect(acceptor.local_endpoint());
        auto far = std::make_shared<tcp::socket>(acceptor.accept());
        writer = std::thread([far, bytes = std::move(bytes), piece] {
            for (std::size_t at = 0; at < bytes.size(); at += piece) {
                asio::write(*far,
                            asio::buffer(bytes.data() + at, std::min(piece, bytes.size() - at)));
                std::this_thread::yield();
            }
            far->shutdown(tcp::socket::shutdown_send);
        });
    }
    ~Feed() { writer.join(); }

    // Every line until the end (the last one may lack its line feed), or the error's text.
    std::vector<std::string> lines(std::size_t max_line = proto::kMaxLineBytes) {
        EngineReader reader(near, max_line);
        auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            while (true) {
                auto [ec, line] = co_await reader.read_line();
                if (ec) {
                    out.push_back("error: " + ec.message());
                    co_return out;
                }
                if (line.empty()) co_return out;
                out.emplace_back(text_of(line));
                // A dropped line's buffer may be handed back at any time.
                reader.recycle(std::move(line));
            }
        };
        auto result = asio::co_spawn(io, run(), asio::use_future);
        io.run();
        return result.get();
    }
};

TEST(EngineReader, LinesAsTheyWereWritten) {
    const std::string big(200'000, 'b');
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t piece;
        std::vector<std::string> lines;
    } cases[] = {
        {"two lines", "a\nbc\n", 100, {"a\n", "bc\n"}},
        {"byte by byte", "a\nbc\n", 1, {"a\n", "bc\n"}},
        {"carriage return kept", "a\r\n", 100, {"a\r\n"}},
        {"empty line", "\n\nx\n", 100, {"\n", "\n", "x\n"}},
        {"unterminated last", "a\nrest", 100, {"a\n", "rest"}},
        {"nothing", "", 100, {}},
        {"long between short", "s\n" + big + "\nt\n", 7000, {"s\n", big + "\n", "t\n"}},
        {"long lines back to back", big + "\n" + big + "\n", 65536, {big + "\n", big + "\n"}},
    };
    for (auto& c : cases) {
        Feed feed(c.bytes, c.piece);
        EXPECT_EQ(feed.lines(), c.lines) << c.name;
    }
}

TEST(EngineReader, LimitOnTheLength) {
    {
        Feed feed("12345\n123456\n", 100);  // the limit counts the line feed
        EXPECT_EQ(feed.lines(6),
                  (std::vector<std::string>{"12345\n", "error: a line over 64 MiB"}));
    }
    {
        Feed feed(std::string(300'000, 'x') + "\n", 65536);
        EXPECT_EQ(feed.lines(100'000), std::vector<std::string>{"error: a line over 64 MiB"});
    }
}

TEST(EngineReader, Utf8) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii, longer than eight bytes", true},
        {"eight by"
         "\xc3\xa9",
         true},
        {"12345678"
         "\xff"
         "12345678",
         false},
        {"\xe2\x82", false},                             // cut short
        {std::string(64, 'a') + "\xed\xa0\x80", false},  // a surrogate
        {std::string(13, 'a') + "\xf0\x9f\x8e\xb5", true},
        // across and behind the 64-byte steps of the ASCII run
        {std::string(128, 'a'), true},
        {std::string(63, 'a') + "\xc3\xa9" + std::string(70, 'b'), true},
        {std::string(100, 'a') + "\x80" + std::string(100, 'a'), false},
        {std::string(127, 'a') + "\xff", false},
        {std::string(192, 'a') + "\xe2\x82", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(valid_utf8(text), valid) << text;
}

}  // namespace
}  // namespace kv::web
