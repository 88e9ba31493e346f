#pragma once
// Releases signed with the tests' key: the key pair whose public half the test build carries,
// manifests signed as a release would be, and their JSON text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update/manifest.hpp"
#include "update/verify.hpp"

namespace kv::update::test {

PublicKey test_public_key();

// Base64 of the Ed25519 signature of `bytes` with the tests' secret key.
std::string sign_with_test_key(std::string_view bytes);

struct ReleaseSpec {
    std::uint64_t version_epoch = 0;
    std::string version_display;
    std::string filename;
    std::string bytes;  // the installer
    std::optional<Platform> platform = Platform::KarveltLinux;
};

// A manifest for `spec.bytes`: its size, SHA-256 and signature, and the manifest signature over
// the signed text (none without a platform).
UpdateInfo signed_manifest(const ReleaseSpec& spec);

// The manifest as the server sends it (object form; absent optional members left out).
std::string manifest_json(const UpdateInfo& info);

}  // namespace kv::update::test
