#pragma once
// Every number of the web remote in one record: ports, addresses, limits and durations. The
// defaults are the remote's own values; tests bind free ports and shorten durations.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace kv::web {

inline constexpr std::uint16_t kWebPort = 27431;
inline constexpr std::uint16_t kEnginePort = 27430;
inline constexpr std::uint16_t kBeaconPort = 27432;

struct BucketSize {
    double capacity = 0.0;
    double rate = 0.0;  // per second
};

struct WebOptions {
    using ms = std::chrono::milliseconds;

    // Start-up
    boost::asio::ip::tcp::endpoint listen{boost::asio::ip::address_v4::any(), kWebPort};
    int bind_retry_limit = 10;  // failed binds before the next failure is final
    ms bind_retry_pause{300};

    // Engine connection of each browser
    boost::asio::ip::tcp::endpoint engine{boost::asio::ip::address_v4::loopback(), kEnginePort};

    // HTTP connections
    std::size_t max_connections = 64;  // open connections, upgraded ones included
    std::size_t max_per_peer = 16;     // of them from one peer address
    ms head_first_line{2'000};         // for a request's first line
    ms head_limit{5'000};              // for a whole request head
    ms keep_alive_idle{30'000};        // between requests, and for writing an answer
    ms refusal_linger{1'000};          // reading and dropping after a refusal's answer
    std::size_t max_lingering = 256;   // refusals lingering at once; more are closed at once
    // Of them from one peer address. When all are taken, a refusal for an address that holds
    // fewer than another takes the place of that address's oldest, so that one address never
    // keeps the others' refusals unanswered.
    std::size_t max_lingering_per_peer = 32;
    // Requests cut as too slow (a head or a body over its time), from one address within
    // `slow_head_memory`, after which that address is refused for `slow_peer_wait`.
    std::size_t slow_heads_to_wait = 8;
    ms slow_head_memory{30'000};
    ms slow_peer_wait{30'000};
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_dropped_body = 64 * 1024;

    // Admission and the relays
    std::size_t remotes = 8;
    std::size_t file_reads = 16;
    BucketSize connect_rate{16, 5};
    BucketSize command_pace{100, 20};
    BucketSize import_pace{1, 0.5};
    BucketSize start_pace{4, 4};
    double command_rate = 1000.0;
    double command_burst = 2000.0;
    ms ping_period{3'000};
    ms stats_period{10'000};
    ms silence_limit{15'000};
    ms send_limit{15'000};  // each send to a browser and each write to the engine
    ms pace_ping_slice{3'000};

    // Beacon
    std::uint16_t beacon_port = kBeaconPort;
    ms beacon_period{1'000};
};

}  // namespace kv::web
