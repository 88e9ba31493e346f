#pragma once
// The build's identity towards the update service and the service's address. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/manifest.hpp"

namespace kv::update {

struct UpdateProduct {
    std::string name;                 // in messages: "Karvelt"
    std::string id;                   // names the download folders: "karvelt"
    std::string server_variable;      // the environment variable that overrides the address
    std::string version_display;      // the build's version text
    std::uint64_t version_epoch = 0;  // the build time; releases are ordered by this alone
    Platform platform = Platform::KarveltLinux;
};

// This program: its version text is the build's minute in UTC, and its epoch that minute.
const UpdateProduct& this_product();

// Seconds since 1970-01-01 UTC of a version text "YYYY.MM.DD-HHMM"; none for any other text.
std::optional<std::uint64_t> version_epoch_of(std::string_view version_text);

// The product's environment variable exactly as set (not trimmed; empty stays empty) when it is
// set and valid UTF-8, else the built-in address, an HTTPS URL without a trailing slash.
std::string update_server_url(const UpdateProduct& product);

}  // namespace kv::update
