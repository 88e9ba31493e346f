#pragma once
// The update check: asks the service for the latest release of this product and platform,
// proves the answer was signed with the release key, and says what the window shows for it.
//
// Threads: `check_for_update` blocks on the network (up to the time limits of `HttpOptions`);
// run it off the interface thread. The rest is pure.
#include <string>
#include <variant>

#include "update/http.hpp"
#include "update/manifest.hpp"
#include "update/product.hpp"
#include "update/verify.hpp"

namespace kv::update {

// The failure texts of the checks on a release, shared by the check and the install.
inline constexpr std::string_view kNoReleaseKey = "no release public key baked into this build";
inline constexpr std::string_view kNotNewer = "update is not newer than this version";
inline constexpr std::string_view kOtherPlatform = "update is for a different product or platform";
inline constexpr std::string_view kManifestSignatureFailed =
    "update manifest signature verification failed";
// What a user reads for `kNoReleaseKey`, which stays the log's text.
inline constexpr std::string_view kNoReleaseKeyNotice =
    "This build cannot check for updates: it was built without a release key.";
inline constexpr std::string_view kSizeMismatch = "update size mismatch";
inline constexpr std::string_view kChecksumMismatch = "update checksum mismatch";
inline constexpr std::string_view kSignatureFailed = "update signature verification failed";
inline constexpr std::string_view kNoFileName = "update has no usable file name";

// The most a manifest answer may hold.
inline constexpr std::size_t kManifestCap = 1 << 20;

struct UpToDate {
    bool operator==(const UpToDate&) const = default;
};
struct NewerRelease {
    UpdateInfo info;
    bool operator==(const NewerRelease&) const = default;
};
struct CheckFailed {
    std::string error;
    bool operator==(const CheckFailed&) const = default;
};
using UpdateAnswer = std::variant<UpToDate, NewerRelease, CheckFailed>;

// "{server}/api/update/latest?platform={id}".
std::string latest_url(const UpdateProduct& product);

// The manifest must carry a manifest signature that verifies with `key` over its signed text,
// and name this product's platform. Only then do its epoch and file mean anything.
Status<> check_signed_manifest(const UpdateInfo& info, const UpdateProduct& product,
                               const PublicKey& key);

// Fetches and reads the manifest, checks its signature and platform, and compares its epoch
// with the build's: newer only when greater. No request is made without a release key.
UpdateAnswer check_for_update(const UpdateProduct& product, const HttpOptions& http = {});

// What the window does with an answer.
struct OfferUpdate {  // the update dialog for this release
    UpdateInfo info;
    bool operator==(const OfferUpdate&) const = default;
};
struct ShowNotice {  // a notice; `text` is markdown
    std::string title;
    std::string text;
    bool after_other_dialogs = false;  // wait until no dialog is open, then show
    bool operator==(const ShowNotice&) const = default;
};
struct LogInfo {  // an info-level line in the window's log; nothing shown
    std::string line;
    bool operator==(const LogInfo&) const = default;
};
struct ShowNothing {
    bool operator==(const ShowNothing&) const = default;
};
using CheckReport = std::variant<OfferUpdate, ShowNotice, LogInfo, ShowNothing>;

// The answer of an interactive check (the menu) or of the automatic one after the window opens.
CheckReport check_report(const UpdateProduct& product, bool interactive, UpdateAnswer answer);

}  // namespace kv::update
