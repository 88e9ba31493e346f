#include "web/handshake.hpp"

#include <gtest/gtest.h>

namespace kv::web {
namespace {

TEST(Handshake, ChecksInOrderWithTheirAnswers) {
    const HandshakeHead good{"GET", 11, "Upgrade", "websocket", "dGhlIHNhbXBsZSBub25jZQ==", "13"};
    struct Case {
        const char* name;
        HandshakeHead head;
        std::optional<unsigned> status;
        std::string_view body;
    };
    auto with = [&](auto change) {
        HandshakeHead h = good;
        change(h);
        return h;
    };
    const Case cases[] = {
        {"valid", good, std::nullopt, ""},
        {"HEAD", with([](auto& h) { h.method = "HEAD"; }), 405, "Request method must be `GET`"},
        {"plain GET", with([](auto& h) {
             h.connection.reset();
             h.upgrade.reset();
             h.key.reset();
             h.ws_version.reset();
         }),
         400, "Connection header did not include 'upgrade'"},
        {"keep-alive, Upgrade", with([](auto& h) { h.connection = "keep-alive, Upgrade"; }),
         std::nullopt, ""},
        {"upgrade inside a word", with([](auto& h) { h.connection = "noupgrades"; }), std::nullopt,
         ""},
        {"connection not UTF-8", with([](auto& h) { h.connection = "upgrade\xff"; }), 400,
         "Connection header did not include 'upgrade'"},
        {"WebSocket mixed case", with([](auto& h) { h.upgrade = "WebSocket"; }), std::nullopt, ""},
        {"two protocols", with([](auto& h) { h.upgrade = "websocket, h2c"; }), 400,
         "`Upgrade` header did not include 'websocket'"},
        {"no upgrade", with([](auto& h) { h.upgrade.reset(); }), 400,
         "`Upgrade` header did not include 'websocket'"},
        {"no key and version 8", with([](auto& h) {
             h.key.reset();
             h.ws_version = "8";
         }),
         400, "`Sec-WebSocket-Key` header missing"},
        {"odd key", with([](auto& h) { h.key = "x"; }), std::nullopt, ""},
        {"version 8", with([](auto& h) { h.ws_version = "8"; }), 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"no version", with([](auto& h) { h.ws_version.reset(); }), 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"HTTP/1.0", with([](auto& h) { h.version = 10; }), 426,
         "WebSocket request couldn't be upgraded since no upgrade state was present"},
        {"POST before anything", with([](auto& h) {
             h.method = "POST";
             h.version = 10;
             h.connection.reset();
         }),
         405, "Request method must be `GET`"},
    };
    for (const auto& c : cases) {
        const auto refusal = check_handshake(c.head);
        ASSERT_EQ(refusal.has_value(), c.status.has_value()) << c.name;
        if (!refusal) continue;
        EXPECT_EQ(refusal->status, *c.status) << c.name;
        EXPECT_EQ(refusal->body, c.body) << c.name;
    }
}

TEST(Handshake, AcceptValueOfTheProtocolsExample) {
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Keys of any length get a value, as none is examined.
    EXPECT_EQ(websocket_accept(std::string(100, 'k')).size(), 28u);
}

TEST(Handshake, RefusalBytes) {
    const std::string frame = close_frame(kTooManyRemotesCode, kTooManyRemotesText);
    EXPECT_EQ(frame, std::string("\x88\x12\x03\xf5Too many remotes", 20));
    const std::string head = switching_protocols("dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(head,
              "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

}  // namespace
}  // namespace kv::web
