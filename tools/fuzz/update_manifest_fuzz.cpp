// Manifests from anywhere through the strict reader: it never crashes, refuses with a text, and
// every manifest it accepts with a platform gives a signed text that a JSON reader reads back as
// exactly the six values (the text the release key signs must escape every string correctly).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/fuzz/fuzz_checks.hpp"
#include "update/manifest.hpp"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto info = kv::update::read_update_info(text);
    if (!info) {
        require(!info.error().empty());
        return 0;
    }
    auto signed_text = kv::update::signed_manifest_text(*info);
    require(signed_text.has_value() == info->platform.has_value());
    if (!signed_text) return 0;
    const auto j = nlohmann::ordered_json::parse(*signed_text);
    require(j.size() == 6);
    auto it = j.begin();
    require(it.key() == "platform" &&
            it.value() == std::string(kv::update::platform_id(*info->platform)));
    ++it;
    require(it.key() == "version_epoch" && it.value() == info->version_epoch);
    ++it;
    require(it.key() == "version_display" && it.value() == info->version_display);
    ++it;
    require(it.key() == "filename" && it.value() == info->filename);
    ++it;
    require(it.key() == "size" && it.value() == info->size);
    ++it;
    require(it.key() == "sha256" && it.value() == info->sha256);
    // Compact, with the escapes a JSON writer makes.
    require(j.dump() == *signed_text);
    return 0;
}
