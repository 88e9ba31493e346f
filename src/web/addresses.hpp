#pragma once
// The machine's network addresses and the status probe of the local remote: the listing of
// interface addresses (which the beacon uses too), the addresses a tablet's browser would open,
// one minimal HTTP request, and the probe the tray and the window show on their remote lines.
// All blocking and without shared state: any thread; on an async runtime, its blocking pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/result.hpp"
#include "web/options.hpp"

namespace kv::web {

// One unicast address of one adapter; link-local addresses are never listed.
struct InterfaceAddress {
    std::string adapter;
    boost::asio::ip::address address;
    std::optional<boost::asio::ip::address> netmask;
    // IPv4 only: every host bit set under the on-link prefix (none for /31, /32 or no prefix).
    std::optional<boost::asio::ip::address_v4> broadcast;
    bool operator==(const InterfaceAddress&) const = default;
};

// The addresses of adapters that are up, in the system's order. Blocks.
Result<std::vector<InterfaceAddress>> list_interfaces();

// The only peers the remote talks to: loopback, the private ranges (with carrier-grade NAT's
// 100.64.0.0/10, which overlay VPNs hand out, and IPv6 unique-local fc00::/7) and link-local. An
// IPv4 address mapped into IPv6 counts as itself.
bool peer_allowed(const boost::asio::ip::address& peer);

// "http://{address}:{port}" for each IPv4 address that is neither loopback nor link-local and
// whose peers the remote admits (a tablet reaching a public address would be refused),
// ascending, each once.
std::vector<std::string> lan_urls_from(const std::vector<InterfaceAddress>& listing,
                                       std::uint16_t port = kWebPort);
// The same over this machine's listing; empty when the listing fails. Blocks.
std::vector<std::string> lan_urls();

struct ProbeLimits {
    std::chrono::milliseconds connect{300};
    std::chrono::milliseconds read{700};    // for each read
    std::chrono::milliseconds whole{2000};  // for the whole probe
    std::size_t max_answer = 64 * 1024;
};

// "GET {path} HTTP/1.0" with only a Host header; the body of an answer with status 200, read
// until the peer closes, or nothing (no connection, a silent or endless peer, another status).
std::optional<std::string> http_probe(const boost::asio::ip::tcp::endpoint& address,
                                      std::string_view path, const ProbeLimits& limits = {});

// The LAN URLs when the remote at `address` answers "/version" with this protocol's number and
// serves a page at "/"; else empty. `urls` gives the list (lan_urls by default).
std::vector<std::string> probe_remote_urls_at(
    const boost::asio::ip::tcp::endpoint& address,
    const std::function<std::vector<std::string>()>& urls = lan_urls);
// The same for the local remote, 127.0.0.1:27431.
std::vector<std::string> probe_remote_urls();

}  // namespace kv::web
