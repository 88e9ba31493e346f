#include "update/verify.hpp"

#include "update/detail/release_key.hpp"
#include "util/base64.hpp"

namespace kv::update {

namespace {

void init_sodium() {
    // Idempotent and thread-safe; fails only without a random source, which nothing here needs.
    [[maybe_unused]] static const int once = sodium_init();
}

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

bool scalar_is_canonical(const std::uint8_t* s) {
    for (int i = 31; i >= 0; --i) {
        if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
    }
    return false;  // equal to L
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    auto first = text.find_first_not_of(kSpace);
    if (first == text.npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string hex_string(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::optional<PublicKey> decode_public_key(std::string_view text) {
    init_sodium();
    auto bytes = base64::decode(trim(text));
    if (!bytes || bytes->size() != 32) return std::nullopt;
    if (crypto_core_ed25519_is_valid_point(bytes->data()) != 1) return std::nullopt;
    PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::optional<PublicKey> release_public_key() {
    return decode_public_key(detail::release_public_key_text());
}

std::optional<Signature> decode_signature(std::string_view text) {
    auto bytes = base64::decode(text);
    if (!bytes || bytes->size() != 64) return std::nullopt;
    Signature sig{};
    std::copy(bytes->begin(), bytes->end(), sig.begin());
    return sig;
}

bool manifest_signature_valid(const UpdateInfo& info, const PublicKey& key) {
    init_sodium();
    if (!info.manifest_signature) return false;
    auto sig = decode_signature(*info.manifest_signature);
    auto text = signed_manifest_text(info);
    if (!sig || !text) return false;
    return crypto_sign_verify_detached(sig->data(),
                                       reinterpret_cast<const unsigned char*>(text->data()),
                                       text->size(), key.data()) == 0;
}

ReleaseCheck::ReleaseCheck(const PublicKey& key, const std::optional<Signature>& signature)
    : key_(key), signature_(signature) {
    init_sodium();
    crypto_hash_sha256_init(&sha256_);
    crypto_hash_sha512_init(&sha512_);
    if (signature_) {
        // The signature's challenge hashes R, the key and then the message.
        crypto_hash_sha512_update(&sha512_, signature_->data(), 32);
        crypto_hash_sha512_update(&sha512_, key_.data(), key_.size());
    }
}

void ReleaseCheck::update(std::span<const std::uint8_t> bytes) {
    crypto_hash_sha256_update(&sha256_, bytes.data(), bytes.size());
    if (signature_) crypto_hash_sha512_update(&sha512_, bytes.data(), bytes.size());
}

ReleaseCheck::Outcome ReleaseCheck::finish() {
    Outcome out;
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256_final(&sha256_, digest.data());
    out.sha256_hex = hex_string(digest);
    if (!signature_) return out;

    std::array<std::uint8_t, crypto_hash_sha512_BYTES> wide;
    crypto_hash_sha512_final(&sha512_, wide.data());
    const std::uint8_t* r = signature_->data();
    const std::uint8_t* s = r + 32;
    // A valid R is [S]B - [k]A for a key of the prime-order group, so it is a point of that
    // group and never the identity: the check refuses what libsodium's small-order test refuses.
    if (!scalar_is_canonical(s) || crypto_core_ed25519_is_valid_point(r) != 1) return out;
    std::array<std::uint8_t, 32> k, sb, ka, expected_r;
    crypto_core_ed25519_scalar_reduce(k.data(), wide.data());
    // Both products fail only on a zero scalar or the identity, which no valid signature has.
    if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return out;
    if (crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), key_.data()) != 0) return out;
    if (crypto_core_ed25519_sub(expected_r.data(), sb.data(), ka.data()) != 0) return out;
    out.signature_valid = crypto_verify_32(expected_r.data(), r) == 0;
    return out;
}

}  // namespace kv::update
