#include "web/handshake.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include "util/utf8.hpp"

namespace kv::web {
namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::optional<HandshakeRefusal> check_handshake(const HandshakeHead& head) {
    if (head.method != "GET") return HandshakeRefusal{405, "Request method must be `GET`"};
    if (!head.connection || !utf8::valid(*head.connection) ||
        ascii_lower(*head.connection).find("upgrade") == std::string::npos)
        return HandshakeRefusal{400, "Connection header did not include 'upgrade'"};
    if (!head.upgrade || ascii_lower(*head.upgrade) != "websocket")
        return HandshakeRefusal{400, "`Upgrade` header did not include 'websocket'"};
    if (!head.key) return HandshakeRefusal{400, "`Sec-WebSocket-Key` header missing"};
    if (!head.ws_version || *head.ws_version != "13")
        return HandshakeRefusal{400, "`Sec-WebSocket-Version` header did not include '13'"};
    if (head.version != 11)
        return HandshakeRefusal{
            426, "WebSocket request couldn't be upgraded since no upgrade state was present"};
    return std::nullopt;
}

std::string websocket_accept(std::string_view key) {
    namespace bd = boost::beast::detail;
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    bd::sha1_context ctx;
    bd::init(ctx);
    bd::update(ctx, key.data(), key.size());
    bd::update(ctx, kGuid.data(), kGuid.size());
    char digest[bd::sha1_context::digest_size];
    bd::finish(ctx, digest);
    std::string out(bd::base64::encoded_size(sizeof digest), '\0');
    out.resize(bd::base64::encode(out.data(), digest, sizeof digest));
    return out;
}

std::string switching_protocols(std::string_view key) {
    return "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Accept: " +
           websocket_accept(key) + "\r\n\r\n";
}

std::string close_frame(std::uint16_t code, std::string_view reason) {
    if (reason.size() > 123) reason = reason.substr(0, 123);
    std::string frame;
    frame.push_back('\x88');  // FIN and opcode Close
    frame.push_back(static_cast<char>(2 + reason.size()));
    frame.push_back(static_cast<char>(code >> 8));
    frame.push_back(static_cast<char>(code & 0xff));
    frame.append(reason);
    return frame;
}

}  // namespace kv::web
