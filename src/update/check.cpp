/*
 * Asks the server for the latest release of this platform and turns the outcome into what the
 * window should show. check_for_update stops at the first failing step and returns its error as
 * CheckFailed; check_report then maps the answer and the way the check was started to a report,
 * without doing any output itself.
 */
#include "update/check.hpp"

#include <fmt/format.h>

namespace kv::update {

std::string latest_url(const UpdateProduct& product) {
    return fmt::format("{}/api/update/latest?platform={}", update_server_url(product),
                       platform_id(product.platform));
}

Status<> check_signed_manifest(const UpdateInfo& info, const UpdateProduct& product,
                               const PublicKey& key) {
    // The signature comes first, so the platform is compared only in a manifest that the key
    // vouches for.
    if (!manifest_signature_valid(info, key)) return Err(std::string(kManifestSignatureFailed));
    if (info.platform != product.platform) return Err(std::string(kOtherPlatform));
    return ok();
}

UpdateAnswer check_for_update(const UpdateProduct& product, const HttpOptions& http) {
    auto key = release_public_key();
    // Without a key no answer could be verified, so no request is sent.
    if (!key) return CheckFailed{std::string(kNoReleaseKey)};
    auto body = http_get_text(latest_url(product), http, kManifestCap);
    if (!body) return CheckFailed{std::move(body.error())};
    auto info = read_update_info(*body);
    if (!info) return CheckFailed{std::move(info.error())};
    if (auto signed_ok = check_signed_manifest(*info, product, *key); !signed_ok) {
        return CheckFailed{std::move(signed_ok.error())};
    }
    // An equal epoch counts as up to date: for a product at 100, a manifest with 100 or 99 gives
    // UpToDate and 101 gives NewerRelease.
    if (info->version_epoch <= product.version_epoch) return UpToDate{};
    return NewerRelease{std::move(*info)};
}

CheckReport check_report(const UpdateProduct& product, bool interactive, UpdateAnswer answer) {
    if (auto* newer = std::get_if<NewerRelease>(&answer)) {
        if (interactive) return OfferUpdate{std::move(newer->info)};
        return ShowNotice{"Update available",
                          fmt::format("{} {} is available. Install it from Help › Check for "
                                      "Updates.",
                                      product.name, newer->info.version_display),
                          true};
    }
    if (std::holds_alternative<UpToDate>(answer)) {
        if (!interactive) return ShowNothing{};
        return ShowNotice{
            "Up to date",
            fmt::format("{} {} is the latest version.", product.name, product.version_display),
            false};
    }
    // The other two answers have returned above, so this get finds its alternative.
    const auto& error = std::get<CheckFailed>(answer).error;
    if (!interactive) return LogInfo{fmt::format("update check failed: {}", error)};
    if (error == kNoReleaseKey)
        return ShowNotice{"Update", std::string(kNoReleaseKeyNotice), false};
    return ShowNotice{"Update", fmt::format("Update check failed: {}", error), false};
}

}  // namespace kv::update
