// The console exchange over real UDP sockets on loopback. The console stand-in decodes what
// arrives with liblo (an OSC implementation that is not ours) and answers from its own port;
// IPv6 consoles are plain sockets, since Debian's liblo has no IPv6. Every case runs in a network
// namespace of its own, so the console's fixed port is free.
#include "export/wing_exchange.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "export/osc.hpp"
#include "export/wing_send.hpp"

extern char** environ;

namespace kv::exports {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr Ms kWait{300};

ExchangeOptions options_for(std::uint16_t port) {
    ExchangeOptions o;
    o.port = port;
    o.wait = kWait;
    return o;
}

// An OSC reply with one string argument, encoded by liblo.
std::string osc_reply(const char* text) {
    lo_message m = lo_message_new();
    lo_message_add_string(m, text);
    std::size_t size = 0;
    void* data = lo_message_serialise(m, "/", nullptr, &size);
    std::string out(static_cast<const char*>(data), size);
    std::free(data);
    lo_message_free(m);
    return out;
}

struct Reply {
    Ms after;
    std::string bytes;
    bool other_port = false;  // from a second socket of the same host
};

struct Received {
    std::string path;
    std::string types;
    std::string text;
};

// A console on 127.0.0.1 whose answers to each message a script decides.
class LoConsole {
  public:
    using Script = std::function<std::vector<Reply>(const std::string& text)>;

    explicit LoConsole(Script script, const char* port = nullptr) : script_(std::move(script)) {
        server_ = lo_server_new_with_proto(port, LO_UDP, nullptr);
        if (!server_) throw std::runtime_error("liblo server did not start");
        lo_server_add_method(server_, nullptr, nullptr, &LoConsole::on_message, this);
        other_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        thread_ = std::thread([this] { loop(); });
    }
    ~LoConsole() {
        stop_ = true;
        thread_.join();
        ::close(other_);
        lo_server_free(server_);
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(lo_server_get_port(server_)); }
    std::vector<Received> received() {
        std::lock_guard lock(mu_);
        return received_;
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(mu_);
        return sent_;
    }

  private:
    struct Due {
        Clock::time_point at;
        sockaddr_in to;
        Reply reply;
    };

    static int on_message(const char* path, const char* types, lo_arg** argv, int argc,
                          lo_message msg, void* self_) {
        auto* self = static_cast<LoConsole*>(self_);
        Received r{path, types, ""};
        if (argc == 1 && types[0] == 's') r.text = &argv[0]->s;
        lo_address from = lo_message_get_source(msg);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(lo_address_get_port(from))));
        ::inet_pton(AF_INET, lo_address_get_hostname(from), &to.sin_addr);
        const auto now = Clock::now();
        std::lock_guard lock(self->mu_);
        self->received_.push_back(r);
        for (Reply& reply : self->script_(r.text))
            self->due_.push_back({now + reply.after, to, std::move(reply)});
        return 0;
    }

    void loop() {
        while (!stop_) {
            lo_server_recv_noblock(server_, 2);
            std::lock_guard lock(mu_);
            for (auto it = due_.begin(); it != due_.end();) {
                if (Clock::now() < it->at) {
                    ++it;
                    continue;
                }
                const int fd = it->reply.other_port ? other_ : lo_server_get_socket_fd(server_);
                ::sendto(fd, it->reply.bytes.data(), it->reply.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
                sent_.push_back(it->reply.bytes);
                it = due_.erase(it);
            }
        }
    }

    Script script_;
    lo_server server_ = nullptr;
    int other_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Received> received_;
    std::vector<std::string> sent_;
    std::vector<Due> due_;
    std::thread thread_;
};

// "reply: …" or "error: …", so that one comparison shows both sides.
std::string shown(const Result<std::string>& r) {
    return r ? "reply: " + *r : "error: " + r.error();
}

std::vector<Reply> answer(const std::string& bytes, Ms after = 0ms) {
    return {{after, bytes}};
}

TEST(WingExchange, RepliesFromTheConsole) {
    struct Case {
        const char* what;
        LoConsole::Script script;
        Result<std::string> expected;
    };
    const std::string stray = osc_reply("STRAY");
    const Case cases[] = {
        {"an OSC answer", [](auto&) { return answer(osc_reply("OK")); }, std::string("OK")},
        {"an error word", [](auto&) { return answer(osc_reply("ERR unknown node")); },
         std::string("ERR unknown node")},
        {"silence", [](auto&) { return std::vector<Reply>{}; }, Err("no reply from 127.0.0.1")},
        {"slow, inside the wait", [](auto&) { return answer(osc_reply("OK"), 150ms); },
         std::string("OK")},
        {"a stray first, then the answer",
         [&](auto&) {
             return std::vector<Reply>{{0ms, stray, true}, {50ms, osc_reply("OK")}};
         },
         std::string("OK")},
        {"an answer from another port",
         [&](auto&) {
             return std::vector<Reply>{{0ms, stray, true}};
         },
         Err("no reply from 127.0.0.1")},
        {"only NULs", [](auto&) { return answer(std::string(8, '\0')); }, std::string()},
        {"as long as the buffer", [](auto&) { return answer(std::string(2048, 'a')); },
         std::string(2048, 'a')},
        {"longer than the buffer", [](auto&) { return answer(std::string(3000, 'a')); },
         Err("Message too long")},
    };
    const std::string plan = "/bus.1.eq.on=1,mdl=STD,mix=100,tilt=0,/bus.1.in.set.inv=0";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoConsole console(c.script);
        const auto got = wing_exchange("127.0.0.1", plan, options_for(console.port()));
        EXPECT_EQ(shown(got), shown(c.expected));
        const auto received = console.received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].path, "/");
        EXPECT_EQ(received[0].types, "s");
        EXPECT_EQ(received[0].text, plan);
    }
}

TEST(WingExchange, LateAnswerNeverReachesTheNextExchange) {
    // A longer wait, so that each step has room on a busy machine: the first exchange ends at
    // 600 ms, its answer comes at 750 ms while the second waits, the second's at about 1050 ms.
    LoConsole console([](const std::string& text) {
        return text == "first" ? answer(osc_reply("LATE"), 750ms)
                               : answer(osc_reply("SECOND"), 450ms);
    });
    auto options = options_for(console.port());
    options.wait = 600ms;
    EXPECT_EQ(wing_exchange("127.0.0.1", "first", options).error(), "no reply from 127.0.0.1");
    const auto second = wing_exchange("127.0.0.1", "second", options);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, "SECOND");
    EXPECT_EQ(console.sent(), (std::vector<std::string>{osc_reply("LATE"), osc_reply("SECOND")}));
}

TEST(WingExchange, StraysDoNotMoveTheDeadline) {
    LoConsole console([](auto&) {
        std::vector<Reply> strays;
        for (Ms t = 0ms; t < 1000ms; t += 20ms)
            strays.push_back({t, osc_reply("STRAY"), true});
        return strays;
    });
    const auto start = Clock::now();
    const auto got = wing_exchange("127.0.0.1", "x", options_for(console.port()));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no reply from 127.0.0.1");
    EXPECT_GE(took, kWait);
    EXPECT_LT(took, kWait + 400ms);  // a wait restarted by each stray would last past 1 s
    EXPECT_GE(console.sent().size(), 10u);
}

// A port nobody listens on: Linux tells an unconnected socket nothing, so this is silence.
TEST(WingExchange, NothingListening) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const auto got = wing_exchange("127.0.0.1", "x", options_for(ntohs(a.sin_port)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no reply from 127.0.0.1");
}

// A console of plain sockets on ::1 and 127.0.0.1, one port, answering with the family that
// reached it.
class PlainConsole {
  public:
    PlainConsole() {
        v6_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        if (::bind(v6_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0)
            throw std::runtime_error("no ::1 to bind");
        socklen_t len = sizeof a6;
        ::getsockname(v6_, reinterpret_cast<sockaddr*>(&a6), &len);
        port_ = ntohs(a6.sin6_port);
        v4_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = a6.sin6_port;
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(v4_, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0)
            throw std::runtime_error("port taken on 127.0.0.1");
        thread_ = std::thread([this] { loop(); });
    }
    ~PlainConsole() {
        stop_ = true;
        thread_.join();
        ::close(v4_);
        ::close(v6_);
    }
    std::uint16_t port() const { return port_; }

  private:
    void loop() {
        pollfd fds[2] = {{v4_, POLLIN, 0}, {v6_, POLLIN, 0}};
        while (!stop_) {
            if (::poll(fds, 2, 5) <= 0) continue;
            for (const pollfd& p : fds) {
                if (!(p.revents & POLLIN)) continue;
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                char buf[2048];
                ::recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                const std::string r = osc_string_message(p.fd == v6_ ? "v6" : "v4");
                ::sendto(p.fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }
    int v4_ = -1;
    int v6_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(WingExchange, Ipv6Consoles) {
    PlainConsole console;
    const auto literal = wing_exchange("::1", "x", options_for(console.port()));
    ASSERT_TRUE(literal) << literal.error();
    EXPECT_EQ(*literal, "v6");

    // A name is looked up and its first address used, whichever family that is.
    const auto first = system_resolve("localhost", console.port());
    ASSERT_TRUE(first && !first->empty());
    const auto named = wing_exchange("localhost", "x", options_for(console.port()));
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(*named, first->front().is_v6() ? "v6" : "v4");
}

TEST(WingExchange, LookupThroughTheResolver) {
    using Addresses = std::vector<boost::asio::ip::address>;
    PlainConsole console;
    const auto v6 = boost::asio::ip::make_address("::1");
    const auto v4 = boost::asio::ip::make_address("127.0.0.1");
    struct Case {
        const char* what;
        Resolver resolve;
        Ms limit;
        Result<std::string> expected;
    };
    const Case cases[] = {
        {"the first address",
         [&](auto&, auto) -> Result<Addresses> {
             return Addresses{v6, v4};
         },
         5000ms, std::string("v6")},
        {"the first address, other order",
         [&](auto&, auto) -> Result<Addresses> {
             return Addresses{v4, v6};
         },
         5000ms, std::string("v4")},
        {"a failing lookup",
         [](auto&, auto) -> Result<Addresses> { return Err("Name or service not known"); }, 5000ms,
         Err("wing.lan: Name or service not known")},
        {"no address", [](auto&, auto) -> Result<Addresses> { return Addresses{}; }, 5000ms,
         Err("wing.lan: no address")},
        {"a lookup past its limit",
         [&](auto&, auto) -> Result<Addresses> {
             std::this_thread::sleep_for(600ms);
             return Addresses{v4};
         },
         100ms, Err("wing.lan: Temporary failure in name resolution")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string asked;
        int asked_port = 0;
        auto options = options_for(console.port());
        options.lookup_limit = c.limit;
        options.resolve = [&, r = c.resolve](const std::string& host, std::uint16_t port) {
            asked = host;
            asked_port = port;
            return r(host, port);
        };
        const auto start = Clock::now();
        const auto got = wing_exchange("wing.lan", "x", options);
        EXPECT_EQ(shown(got), shown(c.expected));
        // The slow lookup is given up on at its limit, not waited for.
        EXPECT_LT(Clock::now() - start, 500ms);
        if (c.limit == 5000ms) {
            EXPECT_EQ(asked, "wing.lan");
            EXPECT_EQ(asked_port, console.port());
        }
    }

    // A literal never reaches the resolver.
    bool called = false;
    auto options = options_for(console.port());
    options.resolve = [&](auto&, auto) -> Result<Addresses> {
        called = true;
        return Addresses{};
    };
    const auto got = wing_exchange("127.0.0.1", "x", options);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "v4");
    EXPECT_FALSE(called);
}

// A resend through real exchanges: a console that answers channel commands and ignores the
// matrix, and a route whose plan is an error.
TEST(WingExchange, ResendSummary) {
    LoConsole console([](const std::string& text) {
        return text.starts_with("/ch.") ? answer(osc_reply("OK")) : std::vector<Reply>{};
    });
    const std::vector<RoutePlan> plans = {
        {"ch 1", WingPlan{"/ch.1.in.set.inv=1", {}}},
        {"bus 2", Err("nothing selected to send")},
        {"mtx 1", WingPlan{"/mtx.1.in.set.inv=0", {}}},
    };
    const auto options = options_for(console.port());
    const Exchange exchange = [&](std::string_view address, std::string_view text) {
        return wing_exchange(address, text, options);
    };
    EXPECT_EQ(send_route_plans("127.0.0.1", plans, exchange),
              "Wing ch 1: OK, bus 2: nothing selected to send, mtx 1: no reply from 127.0.0.1");
    const auto received = console.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].text, "/ch.1.in.set.inv=1");
    EXPECT_EQ(received[1].text, "/mtx.1.in.set.inv=0");
}

// oscdump, liblo's own command-line receiver, prints what arrived as path, types and string.
TEST(WingExchange, OscdumpReadsTheMessage) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string port = "27655";
    const char* argv[] = {"oscdump", "-L", port.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawnp(&pid, "oscdump", &actions, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    const std::string plan = "/ch.1.flt.lc=1,lcf=80.000,/ch.1.in.set.dly=2.50";
    auto options = options_for(27655);
    options.wait = 50ms;
    std::string line;
    // Sent again until oscdump has bound its port and printed a line.
    for (int attempt = 0; attempt < 40 && line.find('\n') == std::string::npos; ++attempt) {
        (void)wing_exchange("127.0.0.1", plan, options);
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 50) > 0) {
            char buf[512];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    // oscdump puts its receive time first.
    const std::size_t end = line.find('\n');
    ASSERT_NE(end, std::string::npos) << "oscdump printed nothing";
    const std::string first = line.substr(0, end);
    EXPECT_TRUE(first.ends_with(" / s \"" + plan + "\"")) << first;
}

// The console's own port and the full second, as the window uses them.
TEST(WingExchange, DefaultOptions) {
    {
        LoConsole console([](auto&) { return answer(osc_reply("OK")); }, "2223");
        ASSERT_EQ(console.port(), 2223);
        const auto got = wing_exchange("127.0.0.1", "/ch.1.in.set.inv=1");
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, "OK");
    }
    LoConsole silent([](auto&) { return std::vector<Reply>{}; }, "2223");
    const auto start = Clock::now();
    const auto got = wing_exchange("127.0.0.1", "/ch.1.in.set.inv=1");
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no reply from 127.0.0.1");
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(silent.received().size(), 1u);
}

}  // namespace
}  // namespace kv::exports
