#pragma once
// The release manifest that the update server answers with, its strict JSON reader, and the
// compact text of the manifest that the release key signs. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kv::update {

// The update service's closed set of platform identifiers, in the service's order. This build
// sends and expects `KarveltLinux`; the others name other products and systems.
enum class Platform : std::uint8_t {
    Macos,
    Windows,
    PluginMacos,
    PluginWindows,
    KarveltMacos,
    KarveltWindows,
    LentomirMacos,
    LentomirWindows,
    KarveltLinux,
};

// "macos", "windows", "plugin-macos", …, "karvelt-linux".
std::string_view platform_id(Platform platform);
std::optional<Platform> platform_from_id(std::string_view id);

struct UpdateInfo {
    std::uint64_t version_epoch = 0;  // orders releases
    std::string version_display;
    std::string filename;  // as the server names it; may hold folders
    std::uint64_t size = 0;
    std::string sha256;     // 64 lower-case hexadecimal digits for a good release
    std::string signature;  // base64 of the Ed25519 signature of the file
    std::string notes;      // markdown
    std::optional<Platform> platform;
    std::optional<std::string> manifest_signature;  // base64 of the Ed25519 signature of
                                                    // signed_manifest_text
    bool operator==(const UpdateInfo&) const = default;
};

// Reads one manifest: a JSON object (keys in any order, unknown keys skipped whatever they hold,
// a key given twice refused) or the same nine values as an array in field order, of which the
// last three may be left off. Errors name the field, the identifier or the length at fault.
Result<UpdateInfo> read_update_info(std::string_view json);

// The exact bytes the release key signs: a compact JSON object of platform, version_epoch,
// version_display, filename, size and sha256, in that order. None without a platform, which a
// signed manifest must carry.
std::optional<std::string> signed_manifest_text(const UpdateInfo& info);

}  // namespace kv::update
