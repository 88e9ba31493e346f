#pragma once
// The WebSocket opening handshake as the remote checks it, before anything is accepted: the
// checks in their order with their answers, the accept value, and the bytes of the refusal that
// a browser over the limit of remotes gets. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::web {

// What the checks read of a request; an absent header is nullopt (the first one counts).
struct HandshakeHead {
    std::string_view method;
    unsigned version = 11;  // HTTP/1.1 as 11
    std::optional<std::string_view> connection;
    std::optional<std::string_view> upgrade;
    std::optional<std::string_view> key;
    std::optional<std::string_view> ws_version;
};

struct HandshakeRefusal {
    unsigned status = 400;
    std::string_view body;  // plain text
};

// The first failing check: method GET (405), Connection holding "upgrade" (400), Upgrade being
// "websocket" (400), a key (400), version 13 (400), a connection that can be upgraded, that is
// HTTP/1.1 (426). Nothing when every check passes.
std::optional<HandshakeRefusal> check_handshake(const HandshakeHead& head);

// Sec-WebSocket-Accept for a client's key, whatever its length.
std::string websocket_accept(std::string_view key);

// The 101 answer's head, ending with the blank line.
std::string switching_protocols(std::string_view key);

// An unmasked Close frame as a server sends it; the reason is at most 123 bytes.
std::string close_frame(std::uint16_t code, std::string_view reason);

inline constexpr std::uint16_t kTooManyRemotesCode = 1013;
inline constexpr std::string_view kTooManyRemotesText = "Too many remotes";

}  // namespace kv::web
