#include "web/server.hpp"

#include <gtest/gtest.h>

namespace kv::web {
namespace {

namespace ip = boost::asio::ip;

TEST(Server, PeerRanges) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},   {"127.200.1.9", true},    {"10.1.2.3", true},
        {"172.16.0.1", true},  {"172.31.255.255", true}, {"172.15.255.255", false},
        {"172.32.0.1", false}, {"192.168.0.1", true},    {"192.169.0.1", false},
        {"169.254.1.1", true}, {"169.253.1.1", false},   {"203.0.113.7", false},
        {"8.8.8.8", false},    {"100.64.0.1", false},    {"0.0.0.0", false},
        {"::1", false},        {"fe80::1", false},       {"::ffff:10.0.0.1", false},
    };
    for (const auto& [address, allowed] : cases)
        EXPECT_EQ(peer_allowed(ip::make_address(address)), allowed) << address;
}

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
