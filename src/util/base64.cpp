#include "util/base64.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>

namespace kv::base64 {
namespace {

std::string encode_with(const std::uint8_t* p, std::size_t n, int variant) {
    std::string out(sodium_base64_encoded_len(n, variant), '\0');  // counts the terminator
    sodium_bin2base64(out.data(), out.size(), p, n, variant);
    out.pop_back();
    return out;
}

// Sextet value of each byte, -1 where the byte is not in the alphabet.
using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(char c62, char c63) {
    Table t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<std::int8_t>(i);
        t['a' + i] = static_cast<std::int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        t['0' + i] = static_cast<std::int8_t>(52 + i);
    t[static_cast<unsigned char>(c62)] = 62;
    t[static_cast<unsigned char>(c63)] = 63;
    return t;
}

constexpr Table kStandard = make_table('+', '/');
constexpr Table kUrl = make_table('-', '_');

std::string describe(unsigned char c) {
    if (c >= 0x21 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
    return fmt::format("0x{:02x}", c);
}

Result<std::vector<std::uint8_t>> decode_with(std::string_view text, const Table& table) {
    const std::size_t n = text.size();
    std::size_t pad = 0;
    while (pad < n && text[n - 1 - pad] == '=')
        ++pad;
    const std::size_t data = n - pad;
    for (std::size_t i = 0; i < data; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') return Err(fmt::format("invalid base64 padding at index {}", i));
        if (table[c] < 0) {
            return Err(fmt::format("invalid base64 character {} at index {}", describe(c), i));
        }
    }
    if (n % 4 != 0) {
        return Err(fmt::format("invalid base64 length {}: not a multiple of 4", n));
    }
    if (pad > 2) return Err(fmt::format("invalid base64 padding at index {}", n - pad));

    std::vector<std::uint8_t> out;
    out.reserve(n / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // One padding character leaves 2 unused bits, two leave 4: a canonical text has them zero.
    if (acc != 0) {
        return Err(fmt::format("non-canonical base64: unused bits set in the character at index {}",
                               data - 1));
    }
    return out;
}

const std::uint8_t* bytes_of(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    return encode_with(bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
}
std::string encode(std::string_view bytes) {
    return encode_with(bytes_of(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
}
std::string encode_url(std::span<const std::uint8_t> bytes) {
    return encode_with(bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE);
}
std::string encode_url(std::string_view bytes) {
    return encode_with(bytes_of(bytes), bytes.size(), sodium_base64_VARIANT_URLSAFE);
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
    return decode_with(text, kStandard);
}
Result<std::vector<std::uint8_t>> decode_url(std::string_view text) {
    return decode_with(text, kUrl);
}

}  // namespace kv::base64
