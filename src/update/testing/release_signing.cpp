/*
 * Signs test releases with an Ed25519 key pair derived from a constant seed, so the public half
 * and the signatures are the same in each run. A `ReleaseSpec` goes through `signed_manifest` to
 * become a manifest with two signatures, one over the file and one over the manifest text, and
 * `manifest_json` then writes it as a server's answer.
 */
#include "update/testing/release_signing.hpp"

#include <array>

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "util/base64.hpp"

namespace kv::update::test {

namespace {

// The secret half of the test build's release key: the seed byte i is 0x4b ^ i.
struct KeyPair {
    PublicKey pk;
    // libsodium's secret key form: the 32-byte seed followed by the 32-byte public key.
    std::array<std::uint8_t, 64> sk;
};

const KeyPair& test_keys() {
    static const KeyPair keys = [] {
        KeyPair k;
        std::array<std::uint8_t, 32> seed;
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<std::uint8_t>(0x4b ^ i);
        // `sodium_init` returns 1 when the library is already initialised, so only a negative
        // result is a failure.
        if (sodium_init() < 0) std::abort();
        crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
        return k;
    }();
    return keys;
}

}  // namespace

PublicKey test_public_key() {
    return test_keys().pk;
}

std::string sign_with_test_key(std::string_view bytes) {
    Signature sig;
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), test_keys().sk.data());
    return base64::encode(sig);
}

UpdateInfo signed_manifest(const ReleaseSpec& spec) {
    UpdateInfo info;
    info.version_epoch = spec.version_epoch;
    info.version_display = spec.version_display;
    info.filename = spec.filename;
    info.size = spec.bytes.size();
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(spec.bytes.data()),
                       spec.bytes.size());
    info.sha256 = hex_string(digest);
    info.signature = sign_with_test_key(spec.bytes);
    info.platform = spec.platform;
    // Has to come after the fields that the signed text covers; changing one of them later
    // invalidates this signature. `signature` and `notes` are not part of that text.
    if (auto text = signed_manifest_text(info)) info.manifest_signature = sign_with_test_key(*text);
    return info;
}

std::string manifest_json(const UpdateInfo& info) {
    nlohmann::ordered_json j;
    j["version_epoch"] = info.version_epoch;
    j["version_display"] = info.version_display;
    j["filename"] = info.filename;
    j["size"] = info.size;
    j["sha256"] = info.sha256;
    j["signature"] = info.signature;
    // Empty notes are left out, so a reader meets a missing key here and not an empty string.
    if (!info.notes.empty()) j["notes"] = info.notes;
    if (info.platform) j["platform"] = platform_id(*info.platform);
    if (info.manifest_signature) j["manifest_signature"] = *info.manifest_signature;
    return j.dump();
}

}  // namespace kv::update::test
