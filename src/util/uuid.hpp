#pragma once
// Version-4 UUIDs (RFC 4122) as text.
#include <cstdint>
#include <span>
#include <string>

namespace kv::uuid {

// A random UUID from the system's cryptographic source, in its 36-character lower-case
// hyphenated form, e.g. "3f0c2a9e-5b1d-4e7a-9c2f-0d8e6b4a1f37".
std::string v4();

// The same text for 16 given bytes, with the version nibble set to 4 and the variant bits to 10.
std::string v4_from_bytes(std::span<const std::uint8_t, 16> bytes);

}  // namespace kv::uuid
