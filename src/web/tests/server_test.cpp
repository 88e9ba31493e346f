#include "web/server.hpp"

#include <gtest/gtest.h>

namespace kv::web {
namespace {

namespace ip = boost::asio::ip;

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

}  // namespace
}  // namespace kv::web
