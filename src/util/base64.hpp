#pragma once
// Base64 of RFC 4648 with "=" padding: the standard alphabet ("+", "/") and the URL-safe one
// ("-", "_"). Decoding is strict: only the alphabet, the padding exactly as the length needs it,
// and unused bits zero, so every byte string has exactly one accepted text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kv::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
std::string encode_url(std::span<const std::uint8_t> bytes);
std::string encode_url(std::string_view bytes);

// Errors name the first fault and its index, e.g. "invalid base64 character '-' at index 2".
Result<std::vector<std::uint8_t>> decode(std::string_view text);
Result<std::vector<std::uint8_t>> decode_url(std::string_view text);

}  // namespace kv::base64
