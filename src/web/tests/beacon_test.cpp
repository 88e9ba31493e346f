#include "web/beacon.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/testing/scratch.hpp"

namespace kv::web {
namespace {

namespace ip = boost::asio::ip;

TEST(Beacon, AnnouncementBytes) {
    struct Case {
        std::string name;
        std::string datagram;
    } cases[] = {
        {"STUDIO", R"({"name":"STUDIO","port":27431,"version":"9"})"},
        {"say \"hi\"", R"({"name":"say \"hi\"","port":27431,"version":"9"})"},
        {"back\\slash/solidus", R"({"name":"back\\slash/solidus","port":27431,"version":"9"})"},
        {"tab\there", R"({"name":"tab\there","port":27431,"version":"9"})"},
        {"\b\f\n\r", R"({"name":"\b\f\n\r","port":27431,"version":"9"})"},
        {std::string("\x1f\x01\x7f", 3),
         "{\"name\":\"\\u001f\\u0001\x7f\",\"port\":27431,\"version\":\"9\"}"},
        {"Klangwerk Süd", "{\"name\":\"Klangwerk Süd\",\"port\":27431,\"version\":\"9\"}"},
    };
    for (const auto& c : cases) {
        const std::string d = announcement(c.name);
        EXPECT_EQ(d, c.datagram) << c.name;
        EXPECT_EQ(nlohmann::json::parse(d)["name"], c.name) << "a JSON reader reads the name back";
    }
    EXPECT_EQ(announcement("sixsix").size(), 44u);
}

TEST(Beacon, MachineName) {
    {
        test::ScopedEnv env("COMPUTERNAME", "FOH-Rack");
        EXPECT_EQ(machine_name(), "FOH-Rack");
    }
    {
        test::ScopedEnv env("COMPUTERNAME", " spaced  ");
        EXPECT_EQ(machine_name(), " spaced  ") << "taken unchanged";
    }
    {
        test::ScopedEnv env("COMPUTERNAME", "");
        EXPECT_EQ(machine_name(), "unknown");
    }
    {
        test::ScopedEnv env("COMPUTERNAME", std::string("bad\xff"));
        EXPECT_EQ(machine_name(), "unknown");
    }
    {
        test::ScopedEnv env("COMPUTERNAME", std::nullopt);
        char host[256] = {};
        ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
        EXPECT_EQ(machine_name(), std::string(host));
    }
}

TEST(Beacon, Destinations) {
    auto v4 = [](const char* a) { return ip::make_address_v4(a); };
    auto entry = [&](const char* a, std::optional<const char*> broadcast) {
        InterfaceAddress e{"eth0", ip::make_address(a), std::nullopt, std::nullopt};
        if (broadcast) e.broadcast = v4(*broadcast);
        return e;
    };
    const std::vector<InterfaceAddress> listing{
        entry("127.0.0.1", "127.255.255.255"),
        entry("192.168.1.20", "192.168.1.255"),
        entry("::1", std::nullopt),
        entry("10.0.0.7", std::nullopt),
        entry("192.168.1.21", "192.168.1.255"),
        entry("172.16.0.4", "172.16.255.255"),
    };
    EXPECT_EQ(beacon_destinations(listing),
              (std::vector<ip::address_v4>{v4("255.255.255.255"), v4("192.168.1.255"),
                                           v4("192.168.1.255"), v4("172.16.255.255")}));
    const Result<std::vector<InterfaceAddress>> failed = Err(std::string("no listing"));
    EXPECT_EQ(beacon_destinations(failed), std::vector<ip::address_v4>{v4("255.255.255.255")});
}

}  // namespace
}  // namespace kv::web
