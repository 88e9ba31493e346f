#pragma once
// The page's IPC messages: one JSON text each, {"method", "params"} or ["method", params].
// Pure functions.
#include <optional>
#include <string>
#include <string_view>

#include "desktop-shell/events.hpp"

namespace kv::shell {

// The message, or none when the text is not one: not JSON, something after the value but
// white space, a missing or doubled member, a "method" that is not a string.
std::optional<IpcMessage> parse_ipc_message(std::string_view text);

enum class IpcMethodKind : std::uint8_t { UserEvent, Query, BrowserOpen, Initialize, Other };
// Compared byte for byte, letter case included.
IpcMethodKind classify_ipc_method(std::string_view method);

}  // namespace kv::shell
