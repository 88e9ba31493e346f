#pragma once
// The network beacon: once a second one small JSON datagram by UDP broadcast to port 27432 with
// the machine's name, the remote's HTTP port and the protocol number, so that devices on the
// network find the remote without an address typed in. It only sends, shares nothing and logs
// nothing.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/result.hpp"
#include "web/addresses.hpp"
#include "web/options.hpp"

namespace kv::web {

// COMPUTERNAME when it is set, valid UTF-8 and not empty; when it is unset, the host name;
// otherwise "unknown". Reads the environment: blocking work.
std::string machine_name();

// {"name":"…","port":27431,"version":"9"} with the name escaped as JSON, no white space.
std::string announcement(std::string_view name, std::uint16_t port = kWebPort);

// 255.255.255.255 first, then the broadcast address of every IPv4 entry that is not loopback
// and has one, in the listing's order, duplicates kept; only the first when the listing failed.
std::vector<boost::asio::ip::address_v4> beacon_destinations(
    const Result<std::vector<InterfaceAddress>>& listing);

// Runs until the runtime ends: a tick at once, then one every `period`, missed ticks caught up.
boost::asio::awaitable<void> announce_web(
    boost::asio::thread_pool::executor_type blocking, std::uint16_t to_port = kBeaconPort,
    std::chrono::milliseconds period = std::chrono::seconds(1), std::uint16_t web_port = kWebPort);

}  // namespace kv::web
