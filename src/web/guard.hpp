#pragma once
// The guard in front of everything the web remote answers: the Host header must name an IP
// address or a local-network name, and a browser page's Origin must name the host addressed.
// This stops pages of other sites (cross-origin requests) and names that resolve to this
// machine by rebinding from reaching the remote. Pure functions; any thread.
#include <optional>
#include <string_view>

namespace kv::web {

// True when the request may go on; false means 403 with an empty body. Only the first Host and
// the first Origin header count; an absent header is nullopt.
bool check_host_and_origin(std::optional<std::string_view> host,
                           std::optional<std::string_view> origin);

// Four decimal numbers 0..255 joined by "."; a number of two or three digits has no leading 0.
bool is_dotted_ipv4(std::string_view text);
// An IPv6 address in its standard text form ("::" and an IPv4 tail allowed, no zone).
bool is_ipv6_text(std::string_view text);

}  // namespace kv::web
