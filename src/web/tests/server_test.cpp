#include "web/server.hpp"

#include <gtest/gtest.h>

namespace kv::web {
namespace {

namespace ip = boost::asio::ip;
namespace http = boost::beast::http;

TEST(Server, ConnectionLimits) {
    auto limits = std::make_shared<ConnectionLimits>(4, 2);
    const auto a = ip::make_address("127.0.0.2");
    const auto b = ip::make_address("127.0.0.3");
    const auto c = ip::make_address("127.0.0.4");
    auto a1 = limits->try_open(a);
    auto a2 = limits->try_open(a);
    EXPECT_TRUE(a1 && a2);
    EXPECT_FALSE(limits->try_open(a)) << "two per peer";
    auto b1 = limits->try_open(b);
    auto b2 = limits->try_open(b);
    EXPECT_TRUE(b1 && b2);
    EXPECT_FALSE(limits->try_open(c)) << "four in all";
    a1.reset();
    EXPECT_EQ(limits->open(), 3u);
    auto c1 = limits->try_open(c);
    EXPECT_TRUE(c1) << "a closed connection frees its place";
    EXPECT_TRUE(limits->try_open(a).has_value() == false) << "the total is full again";
}

// A handler that framed its answer itself announces the plain body's length; once compressed,
// that length would cut the answer short or leave the client waiting.
TEST(Server, CompressionDropsTheAnnouncedLength) {
    const std::string page(4000, 'a');
    for (const bool gzip_accepted : {true, false}) {
        Request request{http::verb::get, "/", 11};
        request.set(http::field::accept_encoding, gzip_accepted ? "gzip" : "identity");
        Response response{http::status::ok, 11};
        response.set(http::field::content_type, "text/html; charset=utf-8");
        response.body() = page;
        response.prepare_payload();
        compress_answer(request, response);
        if (gzip_accepted) {
            EXPECT_EQ(response[http::field::content_encoding], "gzip");
            EXPECT_LT(response.body().size(), page.size());
            EXPECT_EQ(response.count(http::field::content_length), 0u);
        } else {
            EXPECT_EQ(response.body(), page);
            EXPECT_EQ(response[http::field::content_length], "4000");
        }
    }
}

}  // namespace
}  // namespace kv::web
