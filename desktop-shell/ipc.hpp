#pragma once
// The page's IPC messages: one JSON text each, {"method", "params"} or ["method", params].
// Pure functions.
#include <optional>
#include <string>
#include <string_view>

#include "desktop-shell/events.hpp"
#include "util/result.hpp"

namespace kv::shell {

// The message, or why the text is not one: not JSON, something after the value but white space,
// a missing member, a key given twice anywhere in it ("duplicate field `k`"), a "method" that is
// not a string.
kv::Result<IpcMessage> parse_ipc_message(std::string_view text);

enum class IpcMethodKind : std::uint8_t { UserEvent, Query, BrowserOpen, Initialize, Other };
// Compared byte for byte, letter case included.
IpcMethodKind classify_ipc_method(std::string_view method);

}  // namespace kv::shell
