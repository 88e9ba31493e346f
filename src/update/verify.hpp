#pragma once
// The proofs a release carries: the release key, SHA-256 digests as text, and Ed25519
// signatures over the signed manifest text and over the installer's bytes. The installer is
// checked as it streams past (SHA-256 and the signature's SHA-512 in one pass), so no copy of it
// is ever held. Pure computation on libsodium; any thread, one `ReleaseCheck` per thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include "update/manifest.hpp"

namespace kv::update {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Lower-case hexadecimal, two digits per byte, no separators.
std::string hex_string(std::span<const std::uint8_t> bytes);

// A key text: standard padded base64 (surrounding white space trimmed) of 32 bytes that form a
// valid Ed25519 point of the prime-order group. None otherwise.
std::optional<PublicKey> decode_public_key(std::string_view text);

// The release key built into this program; none when the build has none.
std::optional<PublicKey> release_public_key();

// Standard padded base64 of exactly 64 bytes; none otherwise.
std::optional<Signature> decode_signature(std::string_view text);

// True when the manifest carries a platform and a manifest signature that verifies over its
// signed text with `key`.
bool manifest_signature_valid(const UpdateInfo& info, const PublicKey& key);

// SHA-256 of the bytes and the Ed25519 check of `signature` over them, fed piece by piece.
// Accepts exactly what libsodium's crypto_sign_verify_detached accepts for a key of the
// prime-order group: a canonical S, and R equal to the encoding of [S]B - [k]A.
class ReleaseCheck {
  public:
    // Without a signature (a text that did not decode) only the digest is computed and the
    // signature never verifies.
    ReleaseCheck(const PublicKey& key, const std::optional<Signature>& signature);

    void update(std::span<const std::uint8_t> bytes);

    struct Outcome {
        std::string sha256_hex;  // 64 lower-case digits
        bool signature_valid = false;
    };
    // Once, after the last byte.
    Outcome finish();

  private:
    PublicKey key_;
    std::optional<Signature> signature_;
    crypto_hash_sha256_state sha256_;
    crypto_hash_sha512_state sha512_;
};

}  // namespace kv::update
