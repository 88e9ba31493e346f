#include "web/server.hpp"

#include <gtest/gtest.h>

namespace kv::web {
namespace {

namespace http = boost::beast::http;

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
