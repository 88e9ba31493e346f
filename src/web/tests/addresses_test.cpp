#include "web/addresses.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace kv::web {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

InterfaceAddress at(const char* address) {
    return {"eth0", ip::make_address(address), std::nullopt, std::nullopt};
}

TEST(Addresses, PeerRanges) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.200.1.9", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.15.255.255", false},
        {"172.32.0.1", false},
        {"192.168.0.1", true},
        {"192.169.0.1", false},
        {"169.254.1.1", true},
        {"169.253.1.1", false},
        {"203.0.113.7", false},
        {"8.8.8.8", false},
        {"0.0.0.0", false},
        {"100.63.255.255", false},
        {"100.64.0.0", true},
        {"100.127.255.255", true},
        {"100.128.0.0", false},
        {"::1", true},
        {"fe80::1", true},
        {"fc00::1", true},
        {"fdff:1234::1", true},
        {"fbff::1", false},
        {"fe00::1", false},
        {"2001:db8::1", false},
        {"::", false},
        {"::ffff:10.0.0.1", true},
        {"::ffff:100.100.0.1", true},
        {"::ffff:8.8.8.8", false},
    };
    for (const auto& [address, allowed] : cases)
        EXPECT_EQ(peer_allowed(ip::make_address(address)), allowed) << address;
}

TEST(Addresses, LanUrls) {
    EXPECT_EQ(lan_urls_from({at("127.0.0.1"), at("169.254.3.4"), at("::1")}),
              std::vector<std::string>{});
    EXPECT_EQ(lan_urls_from({at("192.168.1.20"), at("10.0.0.7"), at("192.168.1.20"), at("fd00::1"),
                             at("127.0.0.2")}),
              (std::vector<std::string>{"http://10.0.0.7:27431", "http://192.168.1.20:27431"}));
    EXPECT_EQ(lan_urls_from({at("10.0.0.10"), at("10.0.0.9")}),
              (std::vector<std::string>{"http://10.0.0.9:27431", "http://10.0.0.10:27431"}))
        << "by number, not by text";
    EXPECT_EQ(lan_urls_from({at("203.0.113.7"), at("100.100.7.8"), at("8.8.8.8"), at("100.128.0.1"),
                             at("172.20.0.5")}),
              (std::vector<std::string>{"http://100.100.7.8:27431", "http://172.20.0.5:27431"}))
        << "only addresses whose peers are admitted";
}

TEST(Addresses, ListingHasNoLinkLocalAndLoopbackHasNoBroadcast) {
    auto listing = list_interfaces();
    ASSERT_TRUE(listing) << listing.error();
    bool loopback = false;
    for (const auto& e : *listing) {
        if (e.address.is_v4()) {
            EXPECT_FALSE(e.address.to_v4().to_bytes()[0] == 169 &&
                         e.address.to_v4().to_bytes()[1] == 254);
        } else {
            EXPECT_FALSE(e.address.to_v6().is_link_local());
        }
        if (e.address == ip::make_address("127.0.0.1")) {
            loopback = true;
            EXPECT_FALSE(e.broadcast);
        }
    }
    EXPECT_TRUE(loopback);
}

// A one-connection server on a free port of 127.0.0.1 that reads the request and answers with
// `answer`, then closes, or keeps the connection open when `close` is false.
class OneAnswer {
  public:
    OneAnswer(std::string answer, bool close = true, std::chrono::milliseconds delay = 0ms) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, answer = std::move(answer), close, delay] {
            const int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) return;
            char buffer[4096];
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            request_ = request;
            std::this_thread::sleep_for(delay);
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (close) {
                ::close(c);
            } else {
                while (::recv(c, buffer, sizeof buffer, 0) > 0) {
                }
                ::close(c);
            }
        });
    }
    ~OneAnswer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    ip::tcp::endpoint endpoint() const { return {ip::address_v4::loopback(), port_}; }
    std::string request() {
        thread_.join();
        return request_;
    }

  private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string request_;
};

TEST(Addresses, ProbeAnswers) {
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::string> body;
    } cases[] = {
        {"200", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n9", "9"},
        {"body kept whole", "HTTP/1.1 200 OK\r\n\r\n 9\n", " 9\n"},
        {"204", "HTTP/1.0 204 No Content\r\n\r\n", std::nullopt},
        {"301", "HTTP/1.0 301 Moved\r\nLocation: /\r\n\r\n", std::nullopt},
        {"one word", "HTTP/1.0\r\n\r\nbody", std::nullopt},
        {"no blank line", "HTTP/1.0 200 OK\r\n", std::nullopt},
        {"not UTF-8",
         "HTTP/1.0 200 OK\r\n\r\na\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"too long", "HTTP/1.0 200 OK\r\n\r\n" + std::string(70 * 1024, 'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        OneAnswer server(c.answer);
        EXPECT_EQ(http_probe(server.endpoint(), "/version"), c.body) << c.name;
    }
}

TEST(Addresses, ProbeRequestIsMinimal) {
    OneAnswer server("HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_TRUE(http_probe(server.endpoint(), "/version"));
    EXPECT_EQ(server.request(), "GET /version HTTP/1.0\r\nHost: 127.0.0.1:" +
                                    std::to_string(server.endpoint().port()) + "\r\n\r\n");
}

TEST(Addresses, ProbeGivesUpOnSilence) {
    // The answer is complete, but the connection stays open: no end, no answer.
    OneAnswer server("HTTP/1.0 200 OK\r\n\r\n9", false);
    ProbeLimits quick;
    quick.read = 100ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(http_probe(server.endpoint(), "/version", quick));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(Addresses, ProbeWithNothingListening) {
    ip::tcp::endpoint nowhere;
    {
        OneAnswer server("x");
        nowhere = server.endpoint();
    }
    EXPECT_FALSE(http_probe(nowhere, "/version"));
}

TEST(Addresses, ProbeRemoteUrls) {
    auto urls = [] { return std::vector<std::string>{"http://10.0.0.7:27431"}; };
    struct Case {
        const char* name;
        std::string version;
        std::optional<std::string> page;  // none: nothing more is served
        bool listed;
    } cases[] = {
        {"up", "HTTP/1.0 200 OK\r\n\r\n9\n", "HTTP/1.0 200 OK\r\n\r\n<html>", true},
        {"09", "HTTP/1.0 200 OK\r\n\r\n09", "HTTP/1.0 200 OK\r\n\r\n", false},
        {"9.0", "HTTP/1.0 200 OK\r\n\r\n9.0", "HTTP/1.0 200 OK\r\n\r\n", false},
        {"other version", "HTTP/1.0 200 OK\r\n\r\n8", "HTTP/1.0 200 OK\r\n\r\n", false},
        {"no page", "HTTP/1.0 200 OK\r\n\r\n9",
         "HTTP/1.0 404 Not Found\r\n\r\nThis build has no web remote", false},
    };
    for (const auto& c : cases) {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::listen(listener, 4);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        std::vector<std::string> answers{c.version};
        if (c.page) answers.push_back(*c.page);
        std::thread server([&] {
            for (const auto& answer : answers) {
                const int conn = ::accept(listener, nullptr, nullptr);
                if (conn < 0) return;
                char buffer[4096];
                ::recv(conn, buffer, sizeof buffer, 0);
                ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(conn);
            }
        });
        const ip::tcp::endpoint endpoint(ip::address_v4::loopback(), ntohs(a.sin_port));
        const auto got = probe_remote_urls_at(endpoint, urls);
        ::shutdown(listener, SHUT_RDWR);
        server.join();
        ::close(listener);
        EXPECT_EQ(!got.empty(), c.listed) << c.name;
        if (c.listed) {
            EXPECT_EQ(got, urls());
        }
    }
}

}  // namespace
}  // namespace kv::web
