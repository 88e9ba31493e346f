#include "web/guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kv::web {
namespace {

using std::nullopt;

struct Case {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool admitted;
};

TEST(Guard, HostAndOrigin) {
    const Case cases[] = {
        {"192.168.1.20:27431", nullopt, true},
        {"192.168.1.20:27431", "http://192.168.1.20:27431", true},
        {"192.168.1.20:27431", "http://192.168.1.20", false},  // the port counts
        {"[::1]:27431", nullopt, true},
        {"[fe80::1]", nullopt, true},
        {"localhost:27431", nullopt, true},
        {"STUDIO", nullopt, true},
        {"studio.local", nullopt, true},
        {"studio.local.", nullopt, true},
        {"Studio.Local:27431", nullopt, true},
        {"nas.lan", nullopt, true},
        {"box.home", nullopt, true},
        {"pc.home.arpa", nullopt, true},
        {"pc.internal", nullopt, true},
        {"a.b", nullopt, false},
        {"x.y.z", nullopt, false},
        {"1.2.3.4.x.y", nullopt, false},
        {"010.1.1.1", nullopt, false},
        {"studio.lan:abc", nullopt, false},
        {"", nullopt, false},
        {":27431", nullopt, false},
        {"evil.example:27431", nullopt, false},
        {"  Studio.LAN  ", nullopt, true},  // trimmed, lower-cased
        {"studio.localhost", nullopt, false},
        {"192.168.1.256", nullopt, false},
        {"[::ffff:10.0.0.1]:80", nullopt, true},
        {"[fe80::1%eth0]", nullopt, true},  // not an address, but a name without any "."
        // No Host: no judgement, but an Origin has nothing to compare with.
        {nullopt, nullopt, true},
        {nullopt, "http://127.0.0.1:27431", false},
        // Unreadable Host: no judgement by name, and an Origin is refused.
        {std::string("studio\x01"), nullopt, true},
        {std::string("studio\x01"), "http://studio\x01", false},
        {std::string("caf\xc3\xa9.example"), nullopt, true},
        {"127.0.0.1:27431", "null", false},
        {"127.0.0.1:27431", "HTTP://127.0.0.1:27431", true},
        {"Studio.Local:27431", "https://studio.local:27431", true},  // scheme not compared
        {"studio.local:27431", "http://studio.local:27431/", false},
        {"studio.local", std::string("http://studio.local\x7f"), false},
        {"127.0.0.1:8000", "http://127.0.0.1:27431", false},  // a page of another port
        {"127.0.0.1", "http://evil.example", false},
    };
    for (const auto& c : cases) {
        auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
            if (!s) return nullopt;
            return std::string_view(*s);
        };
        EXPECT_EQ(check_host_and_origin(view(c.host), view(c.origin)), c.admitted)
            << "Host " << c.host.value_or("(none)") << ", Origin " << c.origin.value_or("(none)");
    }
}

TEST(Guard, AddressForms) {
    const std::pair<const char*, bool> v4[] = {
        {"0.0.0.0", true},   {"255.255.255.255", true}, {"10.0.0.7", true}, {"01.2.3.4", false},
        {"1.2.3", false},    {"1.2.3.4.", false},       {"1..3.4", false},  {"256.1.1.1", false},
        {"1.2.3.4x", false}, {"1234.1.1.1", false},     {"", false},        {"a.b.c.d", false},
    };
    for (const auto& [text, ok] : v4)
        EXPECT_EQ(is_dotted_ipv4(text), ok) << text;
    const std::pair<const char*, bool> v6[] = {
        {"::1", true},  {"fe80::1", true}, {"::ffff:1.2.3.4", true}, {"1:2:3:4:5:6:7:8", true},
        {"1:2", false}, {":::1", false},   {"fe80::1%1", false},     {"g::1", false},
    };
    for (const auto& [text, ok] : v6)
        EXPECT_EQ(is_ipv6_text(text), ok) << text;
}

}  // namespace
}  // namespace kv::web
