#pragma once
// Links that leave the application: which ones the shell hands to the user's browser, and the
// opener that does it (xdg-open, started directly with the link as its only argument).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kv::shell {

// The scheme of an address (the text before its first ":"), when it is a well-formed one.
std::optional<std::string_view> address_scheme(std::string_view address);

// http, https and mailto, the scheme compared without letter case. Nothing else reaches the
// browser: not file:, javascript:, data: or the shell's own scheme.
bool browser_link_allowed(std::string_view address);

using BrowserOpener = std::function<kv::Status<>(const std::string& address)>;

// Starts xdg-open with the address as its argument vector (never through a shell) and reaps it
// on a thread of its own. Fails when the program cannot be started.
kv::Status<> open_with_xdg_open(const std::string& address);

}  // namespace kv::shell
