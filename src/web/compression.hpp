#pragma once
// The response compression of the web remote's page routes: which requests accept gzip, which
// answers are worth compressing, and the gzip coder. Pure functions; any thread.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv::web {

// Smallest body worth compressing.
inline constexpr std::size_t kMinCompressedBody = 32;

// True when the request's Accept-Encoding values (every such header, in order) give gzip the
// highest weight: "gzip" or "x-gzip" in any case; "identity" competes and loses a tie; every
// other name, "*" included, entries of weight 0 and entries with a malformed weight are ignored.
bool accepts_gzip(std::span<const std::string_view> accept_encoding);

// True when an answer may be compressed: no Content-Encoding or Content-Range of its own, a body
// of at least kMinCompressedBody bytes (or of unknown length), and a type not excluded (gRPC,
// event streams, images other than SVG).
bool compressible(std::string_view content_type, std::optional<std::size_t> body_length,
                  bool has_encoding_or_range);

// The body as a gzip member at the given level (0..9).
std::string gzip(std::string_view body, int level = 6);

}  // namespace kv::web
