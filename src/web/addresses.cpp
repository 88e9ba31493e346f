#include "web/addresses.hpp"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "proto/records.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace kv::web {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::steady_clock;

std::optional<ip::address> to_address(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return ip::address_v4(ntohl(in->sin_addr.s_addr));
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, 16);
        return ip::address_v6(bytes, in6->sin6_scope_id);
    }
    return std::nullopt;
}

bool link_local(const ip::address& a) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return b[0] == 169 && b[1] == 254;
    }
    return a.to_v6().is_link_local();
}

bool allowed_v4(const ip::address_v4& a) {
    const auto b = a.to_bytes();
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 100 && (b[1] & 0xc0) == 64);
}

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

int millis_left(steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// The words of a text split at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < text.size()) {
        std::size_t next = i;
        const bool blank = unicode::is_white_space(utf8::next(text, next));
        if (blank && in_word) out.push_back(text.substr(start, i - start));
        if (!blank && !in_word) start = i;
        in_word = !blank;
        i = next;
    }
    if (in_word) out.push_back(text.substr(start));
    return out;
}

}  // namespace

Result<std::vector<InterfaceAddress>> list_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Err(std::string(std::strerror(errno)));
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if ((i->ifa_flags & IFF_UP) == 0) continue;
        const auto address = to_address(i->ifa_addr);
        if (!address || link_local(*address)) continue;
        InterfaceAddress entry{i->ifa_name ? i->ifa_name : "", *address, to_address(i->ifa_netmask),
                               std::nullopt};
        if (address->is_v4() && entry.netmask && entry.netmask->is_v4() &&
            (i->ifa_flags & IFF_BROADCAST) != 0) {
            const std::uint32_t mask = entry.netmask->to_v4().to_uint();
            if (std::popcount(mask) <= 30)
                entry.broadcast = ip::address_v4(address->to_v4().to_uint() | ~mask);
        }
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

bool peer_allowed(const ip::address& peer) {
    if (peer.is_v4()) return allowed_v4(peer.to_v4());
    const ip::address_v6 v6 = peer.to_v6();
    if (v6.is_v4_mapped()) return allowed_v4(ip::make_address_v4(ip::v4_mapped, v6));
    return v6.is_loopback() || v6.is_link_local() || (v6.to_bytes()[0] & 0xfe) == 0xfc;
}

std::vector<std::string> lan_urls_from(const std::vector<InterfaceAddress>& listing,
                                       std::uint16_t port) {
    std::vector<std::uint32_t> kept;
    for (const auto& entry : listing) {
        if (!entry.address.is_v4() || !peer_allowed(entry.address)) continue;
        const auto b = entry.address.to_v4().to_bytes();
        if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
        kept.push_back(entry.address.to_v4().to_uint());
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    std::vector<std::string> urls;
    for (std::uint32_t a : kept)
        urls.push_back(fmt::format("http://{}:{}", ip::address_v4(a).to_string(), port));
    return urls;
}

std::vector<std::string> lan_urls() {
    auto listing = list_interfaces();
    if (!listing) return {};
    return lan_urls_from(*listing);
}

std::optional<std::string> http_probe(const ip::tcp::endpoint& address, std::string_view path,
                                      const ProbeLimits& limits) {
    const auto deadline = steady_clock::now() + limits.whole;
    Socket s;
    s.fd = ::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return std::nullopt;
    if (::connect(s.fd, address.data(), static_cast<socklen_t>(address.size())) != 0) {
        if (errno != EINPROGRESS) return std::nullopt;
        pollfd p{s.fd, POLLOUT, 0};
        const int wait = std::min(millis_left(deadline), static_cast<int>(limits.connect.count()));
        if (::poll(&p, 1, wait) != 1) return std::nullopt;
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            return std::nullopt;
    }

    const std::string host =
        address.address().is_v6()
            ? fmt::format("[{}]:{}", address.address().to_string(), address.port())
            : fmt::format("{}:{}", address.address().to_string(), address.port());
    const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\n\r\n", path, host);
    std::size_t sent = 0;
    while (sent < request.size()) {
        pollfd p{s.fd, POLLOUT, 0};
        if (::poll(&p, 1, millis_left(deadline)) != 1) return std::nullopt;
        const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        sent += static_cast<std::size_t>(n);
    }

    std::string answer;
    char chunk[4096];
    while (true) {
        const int wait = std::min(millis_left(deadline), static_cast<int>(limits.read.count()));
        pollfd p{s.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) return std::nullopt;  // silent for a read's time, or out of time in all
        const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
        if (answer.size() > limits.max_answer) return std::nullopt;
    }

    const std::string text = utf8::lossy(answer);
    const auto blank = text.find("\r\n\r\n");
    if (blank == std::string::npos) return std::nullopt;
    const auto head = words(std::string_view(text).substr(0, blank));
    if (head.size() < 2 || head[1] != "200") return std::nullopt;
    return text.substr(blank + 4);
}

std::vector<std::string> probe_remote_urls_at(
    const ip::tcp::endpoint& address, const std::function<std::vector<std::string>()>& urls) {
    const auto version = http_probe(address, "/version");
    if (!version) return {};
    if (unicode::trim(*version) != std::to_string(proto::kProtocolVersion)) return {};
    if (!http_probe(address, "/")) return {};
    return urls();
}

std::vector<std::string> probe_remote_urls() {
    return probe_remote_urls_at(ip::tcp::endpoint(ip::address_v4::loopback(), kWebPort));
}

}  // namespace kv::web
