#include "export/wing_exchange.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "export/osc.hpp"

namespace kv::exports {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using Addresses = std::vector<asio::ip::address>;

// The lookup on a thread of its own, waited for at most `limit`: with no name server answering,
// getaddrinfo can take tens of seconds, and nothing should wait that long for it.
Result<Addresses> lookup(const std::string& host, const ExchangeOptions& options) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Result<Addresses>> result;
    };
    auto shared = std::make_shared<Shared>();
    Resolver resolve = options.resolve ? options.resolve : Resolver(system_resolve);
    try {
        std::thread([shared, resolve = std::move(resolve), host, port = options.port] {
            pthread_setname_np(pthread_self(), "wing-lookup");
            std::optional<Result<Addresses>> r;
            try {
                r.emplace(resolve(host, port));
            } catch (const std::exception& e) {
                r.emplace(Err(std::string(e.what())));
            }
            std::lock_guard lock(shared->mu);
            shared->result = std::move(r);
            shared->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return Err(e.code().message());
    }
    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_for(lock, options.lookup_limit,
                             [&] { return shared->result.has_value(); }))
        return Err(std::string(gai_strerror(EAI_AGAIN)));
    return std::move(*shared->result);
}

// Family, address and port, and for IPv6 the scope as well. Flow labels are left out: a console
// may set its own, and the kernel reports them only on request.
bool same_peer(const udp::endpoint& a, const udp::endpoint& b) {
    const sockaddr* sa = a.data();
    const sockaddr* sb = b.data();
    if (sa->sa_family != sb->sa_family) return false;
    if (sa->sa_family == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* y = reinterpret_cast<const sockaddr_in*>(sb);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(sb);
        return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

}  // namespace

Result<Addresses> system_resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc == EAI_SYSTEM) return Err(std::system_category().message(errno));
    if (rc != 0) return Err(std::string(gai_strerror(rc)));
    Addresses out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sin->sin_addr, b.size());
            out.emplace_back(asio::ip::address_v4(b));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, b.size());
            out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
        }
    }
    freeaddrinfo(list);
    return out;
}

Result<std::string> wing_exchange(std::string_view address, std::string_view text,
                                  const ExchangeOptions& options) {
    const std::string addr(address);
    error_code ec;
    udp::endpoint console;
    const asio::ip::address literal = asio::ip::make_address(addr, ec);
    if (!ec) {
        console = udp::endpoint(literal, options.port);
    } else {
        auto found = lookup(addr, options);
        if (!found) return Err(addr + ": " + found.error());
        if (found->empty()) return Err(addr + ": no address");
        console = udp::endpoint(found->front(), options.port);
    }

    // Bound to the unspecified address of the console's own family: an IPv4 socket cannot
    // reach an IPv6 console.
    asio::io_context io;
    udp::socket socket(io);
    if (socket.open(console.protocol(), ec)) return Err(ec.message());
    if (socket.bind(udp::endpoint(console.protocol(), 0), ec)) return Err(ec.message());

    const std::string message = osc_string_message(text);
    socket.send_to(asio::buffer(message), console, 0, ec);
    if (ec) return Err(addr + ": " + ec.message());

    std::string buffer(options.buffer_bytes, '\0');
    std::optional<Result<std::string>> result;
    asio::steady_timer deadline(io);
    deadline.expires_after(options.wait);
    auto finish = [&](Result<std::string> r) {
        result.emplace(std::move(r));
        deadline.cancel();
        socket.cancel(ec);
    };

    udp::endpoint sender;
    std::function<void()> receive = [&] {
        // MSG_TRUNC: Linux cuts a long datagram to the buffer without a word; with it the
        // datagram's whole length comes back, so an oversized reply is an error, not a cut text.
        socket.async_receive_from(
            asio::buffer(buffer), sender, MSG_TRUNC, [&](const error_code& e, std::size_t n) {
                if (result || e == asio::error::operation_aborted) return;
                if (e == asio::error::connection_refused || e == asio::error::connection_reset) {
                    finish(Err("no reply from " + addr));
                } else if (e) {
                    finish(Err(e.message()));
                } else if (!same_peer(sender, console)) {
                    receive();  // someone else; the deadline stays where it is
                } else if (n > buffer.size()) {
                    finish(Err(std::system_category().message(EMSGSIZE)));
                } else {
                    finish(osc_reply_text(std::string_view(buffer.data(), n)));
                }
            });
    };
    receive();
    deadline.async_wait([&](const error_code& e) {
        if (e || result) return;
        finish(Err("no reply from " + addr));
    });
    io.run();
    if (!result) return Err("no reply from " + addr);
    return std::move(*result);
}

}  // namespace kv::exports
