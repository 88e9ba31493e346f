#include "web/beacon.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/records.hpp"
#include "util/utf8.hpp"

namespace kv::web {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

asio::awaitable<std::string> name_job() {
    co_return machine_name();
}

asio::awaitable<std::optional<std::vector<InterfaceAddress>>> listing_job() {
    auto listed = list_interfaces();
    if (!listed) co_return std::nullopt;
    co_return std::move(listed.value());
}

}  // namespace

std::string machine_name() {
    if (const char* value = std::getenv("COMPUTERNAME")) {
        const std::string_view name(value);
        return !name.empty() && utf8::valid(name) ? std::string(name) : "unknown";
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && utf8::valid(host))
        return host;
    return "unknown";
}

std::string announcement(std::string_view name, std::uint16_t port) {
    std::string out = "{\"name\":";
    utf8::append_json_string(out, name);
    out += fmt::format(",\"port\":{},\"version\":\"{}\"}}", port, proto::kProtocolVersion);
    return out;
}

std::vector<asio::ip::address_v4> beacon_destinations(
    const Result<std::vector<InterfaceAddress>>& listing) {
    std::vector<asio::ip::address_v4> out{asio::ip::address_v4::broadcast()};
    if (!listing) return out;
    for (const auto& entry : *listing) {
        if (!entry.address.is_v4() || !entry.broadcast) continue;
        if (entry.address.to_v4().to_bytes()[0] == 127) continue;
        out.push_back(*entry.broadcast);
    }
    return out;
}

asio::awaitable<void> announce_web(asio::thread_pool::executor_type blocking, std::uint16_t to_port,
                                   std::chrono::milliseconds period, std::uint16_t web_port) {
    const auto executor = co_await asio::this_coro::executor;
    std::string name = "unknown";
    try {
        name = co_await asio::co_spawn(blocking, name_job(), asio::use_awaitable);
    } catch (...) {
    }
    const std::string datagram = announcement(name, web_port);

    asio::steady_timer tick(executor);
    auto next = std::chrono::steady_clock::now();
    std::optional<udp::socket> socket;
    while (true) {
        tick.expires_at(next);
        co_await tick.async_wait(kUse);
        next += period;  // late ticks follow one another until caught up

        if (!socket) {
            udp::socket fresh(executor);
            boost::system::error_code ec;
            fresh.open(udp::v4(), ec);
            if (!ec) fresh.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
            if (!ec) fresh.set_option(asio::socket_base::broadcast(true), ec);
            if (ec) continue;
            socket.emplace(std::move(fresh));
        }
        // A failed listing, or a failed job, leaves the limited broadcast alone.
        Result<std::vector<InterfaceAddress>> listing = Err(std::string("no listing"));
        try {
            auto found = co_await asio::co_spawn(blocking, listing_job(), asio::use_awaitable);
            if (found) listing = std::move(*found);
        } catch (...) {
        }
        for (const auto& to : beacon_destinations(listing)) {
            co_await socket->async_send_to(asio::buffer(datagram), udp::endpoint(to, to_port),
                                           kUse);
        }
    }
}

}  // namespace kv::web
