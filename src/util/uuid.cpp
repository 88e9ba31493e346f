#include "util/uuid.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kv::uuid {

std::string v4_from_bytes(std::span<const std::uint8_t, 16> bytes) {
    std::array<std::uint8_t, 16> b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

std::string v4() {
    // Thread-safe and idempotent; without a random source nothing here can work.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium could not be initialised");
    std::array<std::uint8_t, 16> b;
    randombytes_buf(b.data(), b.size());
    return v4_from_bytes(b);
}

}  // namespace kv::uuid
