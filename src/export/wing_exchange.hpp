#pragma once
// One exchange with a WING console: the command text goes out as one OSC message over UDP and
// the first datagram back from the console's address within the wait is its reply. Each
// exchange has a socket of its own, so a late answer never reaches the next one.
//
// `wing_exchange` blocks the calling thread for up to the wait, plus up to the lookup limit for
// a host name: run it on a worker, never on the window thread. A lookup that outlives its limit
// finishes on a detached thread of its own and its answer is dropped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/result.hpp"

namespace kv::exports {

// Host name -> its addresses in the order the resolver gives them, or the resolver's error text.
using Resolver = std::function<Result<std::vector<boost::asio::ip::address>>(
    const std::string& host, std::uint16_t port)>;

// The system's resolver (getaddrinfo); its errors are the system's texts ("Name or service not
// known").
Result<std::vector<boost::asio::ip::address>> system_resolve(const std::string& host,
                                                             std::uint16_t port);

struct ExchangeOptions {
    std::uint16_t port = 2223;
    std::chrono::milliseconds wait{1000};  // from the send to the last moment a reply counts
    std::size_t buffer_bytes = 2048;       // a longer reply is an error, never a cut text
    std::chrono::milliseconds lookup_limit{5000};
    Resolver resolve;  // empty: system_resolve
};

// The console's reply text (see osc_reply_text), or what went wrong: "{address}: {error}" when
// the lookup or the send fails ("{address}: no address" when the lookup finds none, "{address}:
// Temporary failure in name resolution" when it takes longer than its limit), "no reply from
// {address}" when nothing comes back from the console in time, else the socket's error text.
// An IPv4 or IPv6 literal is used as it is; anything else is looked up and its first address
// used.
Result<std::string> wing_exchange(std::string_view address, std::string_view text,
                                  const ExchangeOptions& options = {});

}  // namespace kv::exports
