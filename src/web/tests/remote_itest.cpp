// The web remote's server in this process with a stand-in engine, driven by real HTTP and
// WebSocket clients over loopback. Durations are shortened through the options.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/ip/address_v4.hpp>
#include <functional>
#include <thread>

#include "log/testing/log_capture.hpp"
#include "web/page_files.hpp"
#include "web/routes.hpp"
#include "web/testing/clients.hpp"
#include "web/testing/fake_engine.hpp"
#include "web/testing/test_remote.hpp"

namespace kv::web {
namespace {

using namespace std::chrono_literals;
using test::FakeEngine;
using test::http_request;
using test::HttpAnswer;
using test::request_text;
using test::TcpClient;
using test::TestRemote;
using test::WsClient;
using Kind = WsClient::Message::Kind;
namespace ip = boost::asio::ip;

const std::filesystem::path kPage = KV_TEST_PAGE;

std::string gunzip(const std::string& packed) {
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// True once a log line of the web target equals `text` (or begins with it, `prefix`).
bool logged(const ::kv::test::LogCapture& log, std::string_view text, bool prefix = false,
            std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& line : log.lines()) {
            if (prefix ? line.message.starts_with(text) : line.message == text) return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::size_t count_logged(const ::kv::test::LogCapture& log, std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : log.lines())
        n += line.message == text;
    return n;
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (holds()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return holds();
}

class Remote : public ::testing::Test {
  protected:
    WebOptions options() {
        WebOptions o = TestRemote::local_options(engine.port());
        return o;
    }
    void start(WebOptions o, std::optional<std::filesystem::path> page = kPage) {
        remote = std::make_unique<TestRemote>(std::move(o), std::move(page));
    }
    std::uint16_t port() const { return remote->port(); }
    // A browser that has received its greeting.
    std::unique_ptr<WsClient> browser(std::size_t engine_connection) {
        auto b = std::make_unique<WsClient>(port());
        EXPECT_TRUE(b->open()) << b->handshake_error();
        EXPECT_TRUE(engine.wait_connections(engine_connection + 1));
        const auto hello = b->read();
        EXPECT_EQ(hello.text, FakeEngine::hello_line());
        EXPECT_EQ(b->read().text, FakeEngine::state_line());
        return b;
    }

    ::kv::test::LogCapture log{"Karvelt::web"};
    FakeEngine engine;
    std::unique_ptr<TestRemote> remote;
};

TEST_F(Remote, Routes) {
    start(options());
    const std::string manifest(web_manifest().body);
    struct Case {
        const char* name;
        const char* method;
        std::string target;
        std::vector<std::string> headers;
        unsigned status;
        std::optional<std::string> body;  // nullopt: not compared
        std::optional<std::string> content_type;
        std::optional<std::string> encoding;
        std::optional<std::string> allow;
    };
    const Case cases[] = {
        {"version",
         "GET",
         "/version",
         {"Accept-Encoding: gzip"},
         200,
         "9",
         "text/plain; charset=utf-8",
         std::nullopt,
         std::nullopt},
        {"version with query",
         "GET",
         "/version?x=1",
         {},
         200,
         "9",
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"HEAD version",
         "HEAD",
         "/version",
         {},
         200,
         "",
         "text/plain; charset=utf-8",
         std::nullopt,
         std::nullopt},
        {"POST version", "POST", "/version", {}, 405, "", std::nullopt, std::nullopt, "GET,HEAD"},
        {"PUT ws", "PUT", "/ws", {}, 405, "", std::nullopt, std::nullopt, "GET,HEAD"},
        {"manifest",
         "GET",
         "/manifest.json",
         {},
         200,
         manifest,
         "application/manifest+json",
         std::nullopt,
         std::nullopt},
        {"manifest q=0",
         "GET",
         "/manifest.json",
         {"Accept-Encoding: gzip;q=0"},
         200,
         manifest,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"manifest br",
         "GET",
         "/manifest.json",
         {"Accept-Encoding: br"},
         200,
         manifest,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"icon",
         "GET",
         "/icon.png",
         {"Accept-Encoding: gzip"},
         200,
         std::string(web_icon().body),
         "image/png",
         std::nullopt,
         std::nullopt},
        {"trailing slash",
         "GET",
         "/version/",
         {},
         200,
         std::nullopt,
         "text/html; charset=utf-8",
         std::nullopt,
         std::nullopt},
        {"capitals",
         "GET",
         "/VERSION",
         {},
         200,
         std::nullopt,
         "text/html; charset=utf-8",
         std::nullopt,
         std::nullopt},
        {"index",
         "GET",
         "/",
         {},
         200,
         std::nullopt,
         "text/html; charset=utf-8",
         std::nullopt,
         std::nullopt},
        {"HEAD index",
         "HEAD",
         "/",
         {},
         200,
         "",
         "text/html; charset=utf-8",
         std::nullopt,
         std::nullopt},
        {"POST page",
         "POST",
         "/style.css",
         {},
         200,
         std::nullopt,
         "text/css",
         std::nullopt,
         std::nullopt},
        {"svg gzip",
         "GET",
         "/image.svg",
         {"Accept-Encoding: gzip"},
         200,
         std::nullopt,
         "image/svg+xml",
         "gzip",
         std::nullopt},
        {"png not",
         "GET",
         "/picture.png",
         {"Accept-Encoding: gzip"},
         200,
         std::nullopt,
         "image/png",
         std::nullopt,
         std::nullopt},
        {"refused host",
         "GET",
         "/version",
         {"Host: evil.example"},
         403,
         "",
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"refused before 405",
         "POST",
         "/version",
         {"Host: evil.example"},
         403,
         "",
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"refused origin",
         "GET",
         "/",
         {"Origin: http://evil.example"},
         403,
         "",
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"traversal",
         "GET",
         "/../etc/passwd",
         {},
         404,
         "",
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"plain ws",
         "GET",
         "/ws",
         {},
         400,
         "Connection header did not include 'upgrade'",
         "text/plain; charset=utf-8",
         std::nullopt,
         std::nullopt},
        {"HEAD ws",
         "HEAD",
         "/ws",
         {},
         405,
         "",
         "text/plain; charset=utf-8",
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const HttpAnswer a = http_request(port(), c.method, c.target, c.headers);
        EXPECT_EQ(a.status, c.status) << c.name;
        const std::string body = a.header("content-encoding") == "gzip" ? gunzip(a.body) : a.body;
        if (c.body) {
            EXPECT_EQ(body, *c.body) << c.name;
        }
        if (c.content_type) {
            EXPECT_EQ(a.header("content-type"), c.content_type) << c.name;
        }
        EXPECT_EQ(a.header("content-encoding"), c.encoding) << c.name;
        EXPECT_EQ(a.header("allow"), c.allow) << c.name;
        EXPECT_FALSE(a.header("server")) << c.name;
    }
    const HttpAnswer manifest_gzip =
        http_request(port(), "GET", "/manifest.json", {"Accept-Encoding: gzip"});
    EXPECT_EQ(manifest_gzip.header("content-encoding"), "gzip");
    EXPECT_EQ(gunzip(manifest_gzip.body), manifest);
    const HttpAnswer head = http_request(port(), "HEAD", "/version");
    EXPECT_EQ(head.header("content-length"), "1") << "a HEAD answer announces the GET length";
    const HttpAnswer asset = http_request(port(), "GET", "/assets/remote-kv~5f3a9c1e.js");
    EXPECT_EQ(asset.header("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(asset.header("content-type"), "application/javascript");
}

TEST_F(Remote, WithoutPageFolder) {
    start(options(), std::nullopt);
    EXPECT_EQ(http_request(port(), "GET", "/version", {}).body, "9");
    EXPECT_EQ(http_request(port(), "GET", "/icon.png", {}).status, 200u);
    const HttpAnswer root = http_request(port(), "GET", "/", {});
    EXPECT_EQ(root.status, 404u);
    EXPECT_EQ(root.body, kNoPageText);
}

TEST_F(Remote, ConnectionsKeepAliveAndHttp10Closes) {
    start(options());
    TcpClient c(port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.write(request_text("GET", "/version", port())));
        const HttpAnswer a = c.read_answer();
        EXPECT_EQ(a.body, "9");
        EXPECT_TRUE(a.keep_alive);
    }
    TcpClient old(port());
    ASSERT_TRUE(old.write(request_text("GET", "/version", port(), {}, "HTTP/1.0")));
    const auto all = old.read_to_end();
    ASSERT_TRUE(all) << "an HTTP/1.0 answer ends its connection";
    EXPECT_TRUE(all->starts_with("HTTP/1.0 200 OK\r\n"));
    EXPECT_TRUE(all->ends_with("\r\n\r\n9"));
}

TEST_F(Remote, HeadAndBodyLimits) {
    WebOptions o = options();
    start(o);
    {
        TcpClient c(port());
        ASSERT_TRUE(c.write(
            request_text("GET", "/version", port(), {"X-Filler: " + std::string(17 * 1024, 'f')})));
        EXPECT_EQ(c.read_answer().status, 431u);
    }
    {
        // A small body is read and dropped; the connection goes on.
        TcpClient c(port());
        ASSERT_TRUE(c.write(request_text("POST", "/", port(), {"Content-Length: 1000"}) +
                            std::string(1000, 'b')));
        EXPECT_EQ(c.read_answer().status, 200u);
        ASSERT_TRUE(c.write(request_text("GET", "/version", port())));
        EXPECT_EQ(c.read_answer().body, "9");
    }
    {
        // A larger one is answered, then the connection ends.
        TcpClient c(port());
        ASSERT_TRUE(c.write(request_text("POST", "/version", port(), {"Content-Length: 100000"}) +
                            "only the start"));
        const HttpAnswer a = c.read_answer();
        EXPECT_EQ(a.status, 405u);
        EXPECT_FALSE(a.keep_alive);
        EXPECT_TRUE(c.read_to_end()) << "closed";
    }
}

TEST_F(Remote, SlowHeadIsCutOff) {
    WebOptions o = options();
    o.head_limit = 300ms;
    start(o);
    TcpClient slow(port());
    ASSERT_TRUE(slow.write("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.closed_without_a_byte(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Meanwhile and after, others are served.
    EXPECT_EQ(http_request(port(), "GET", "/version", {}).body, "9");
}

// The first line has a shorter time of its own; a head whose first line came in time may take
// the rest of the head's time.
TEST_F(Remote, FirstLineHasItsOwnTime) {
    WebOptions o = options();
    o.head_first_line = 300ms;
    o.head_limit = 60s;
    start(o);
    TcpClient slow(port());
    ASSERT_TRUE(slow.write("GET /version HTT"));
    EXPECT_TRUE(slow.closed_without_a_byte(5s));

    TcpClient in_time(port());
    ASSERT_TRUE(in_time.write("GET /version HTTP/1.1\r\n"));
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(in_time.write("Host: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(in_time.read_answer().body, "9");
}

TEST_F(Remote, TooManyConnections) {
    WebOptions o = options();
    o.max_connections = 6;
    o.max_per_peer = 4;
    start(o);
    auto open = [&] { return remote->context().limits->open(); };
    std::vector<std::unique_ptr<TcpClient>> held;
    auto hold = [&](const char* from) {
        held.push_back(std::make_unique<TcpClient>(port(), ip::make_address_v4(from)));
    };
    for (int i = 0; i < 4; ++i)
        hold("127.0.0.2");
    ASSERT_TRUE(eventually([&] { return open() == 4; }));
    TcpClient fifth(port(), ip::make_address_v4("127.0.0.2"));
    const auto answer = fifth.read_to_end();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_TRUE(answer->ends_with("\r\n\r\nToo many connections"));
    held.pop_back();
    ASSERT_TRUE(eventually([&] { return open() == 3; }));
    for (int i = 0; i < 3; ++i)
        hold("127.0.0.3");
    ASSERT_TRUE(eventually([&] { return open() == 6; }));
    // Every place is held by two addresses alike, waiting for heads: neither takes one from the
    // other.
    TcpClient seventh(port(), ip::make_address_v4("127.0.0.3"));
    EXPECT_TRUE(seventh.read_to_end().value_or("").starts_with("HTTP/1.1 503"));
    // A new address takes the place of the oldest of them, which ends without a word.
    TcpClient newcomer(port(), ip::make_address_v4("127.0.0.4"));
    ASSERT_TRUE(newcomer.write(request_text("GET", "/version", port())));
    EXPECT_EQ(newcomer.read_answer().body, "9");
    EXPECT_TRUE(held.front()->closed_without_a_byte());
    for (std::size_t i = 1; i < held.size(); ++i)
        EXPECT_FALSE(held[i]->peer_closed()) << i;
    held.clear();
    EXPECT_TRUE(eventually([&] { return open() == 1; })) << "the newcomer's, kept alive";
    EXPECT_EQ(http_request(port(), "GET", "/version", {}).body, "9");
}

// A connection still reading its body, or only draining what follows its answer, gives its
// place to a newcomer from another address as one awaiting its head does.
TEST_F(Remote, ReadingABodyOrDrainingHoldsNoPlace) {
    struct Case {
        const char* what;
        int content_length;
        std::string body;
        bool answered;  // the connection was answered before it gave up its place
    };
    const Case cases[] = {
        {"a body a byte short", 100, "b", false},
        {"a body too large, drained", 100000, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WebOptions o = options();
        o.max_connections = 4;
        o.max_per_peer = 4;
        o.head_limit = 60s;
        o.refusal_linger = 60s;
        start(o);
        std::vector<std::unique_ptr<TcpClient>> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(std::make_unique<TcpClient>(port(), ip::make_address_v4("127.0.0.2")));
            ASSERT_TRUE(held.back()->write(
                request_text("POST", "/", port(),
                             {"Content-Length: " + std::to_string(c.content_length)}) +
                c.body));
            if (c.answered) {
                EXPECT_EQ(held.back()->read_answer().status, 200u);
            }
        }
        ASSERT_TRUE(eventually([&] { return remote->context().limits->waiting() == 4; }));
        // Every head is in and read.
        std::this_thread::sleep_for(100ms);
        TcpClient newcomer(port(), ip::make_address_v4("127.0.0.4"));
        ASSERT_TRUE(newcomer.write(request_text("GET", "/version", port())));
        EXPECT_EQ(newcomer.read_answer().body, "9");
        if (c.answered) {
            EXPECT_TRUE(held.front()->read_to_end(2s)) << "closed long before its linger ends";
        } else {
            EXPECT_TRUE(held.front()->closed_without_a_byte(2s));
        }
        // One place went: the three others and the newcomer's, kept alive, are held.
        EXPECT_EQ(remote->context().limits->open(), 4u);
        held.clear();
        remote.reset();
    }
}

// A body slower than a head may be counts as a slow head: the address is made to wait, and a
// request from it is answered 429 with the time left, as far as its head comes within the
// linger time. Other addresses are served all the while.
TEST_F(Remote, SlowBodiesMakeTheAddressWaitAndItIsToldHowLong) {
    WebOptions o = options();
    o.head_limit = 300ms;
    o.slow_heads_to_wait = 2;
    o.slow_peer_wait = 60s;
    o.refusal_linger = 300ms;
    start(o);
    const auto slow = ip::make_address_v4("127.0.0.5");
    for (int i = 0; i < 2; ++i) {
        TcpClient c(port(), slow);
        ASSERT_TRUE(
            c.write(request_text("POST", "/version", port(), {"Content-Length: 100"}) + "b"));
        EXPECT_TRUE(c.closed_without_a_byte(3s)) << i;
    }
    EXPECT_EQ(http_request(port(), "GET", "/version").body, "9");

    const std::string wait_text = "Too many slow requests from this address: try again in ";
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        TcpClient c(port(), slow);
        ASSERT_TRUE(c.write(request_text(method, "/version", port())));
        const bool head = std::string_view(method) == "HEAD";
        const HttpAnswer a = c.read_answer(head);
        EXPECT_EQ(a.status, 429u);
        EXPECT_FALSE(a.keep_alive);
        const auto retry = a.header("retry-after");
        ASSERT_TRUE(retry);
        const int seconds = std::stoi(*retry);
        EXPECT_GE(seconds, 55);
        EXPECT_LE(seconds, 60);
        if (head) {
            EXPECT_EQ(a.header("content-length"),
                      std::to_string(wait_text.size() + retry->size() + 2));
        } else {
            EXPECT_EQ(a.body, wait_text + *retry + " s");
        }
        EXPECT_TRUE(c.read_to_end(2s)) << "the connection ends";
    }
    // A head that does not come within the linger time gets nothing.
    TcpClient late(port(), slow);
    ASSERT_TRUE(late.write("GET /version HTTP/1.1\r\n"));
    EXPECT_TRUE(late.closed_without_a_byte(2s));
    EXPECT_EQ(http_request(port(), "GET", "/version").body, "9");
}

// Refusals are answered from a pool shared out by address. An address that keeps its refused
// connections open holds no more than its share; with every place taken, another address's
// refusal is still answered, with its text and Retry-After, in place of the oldest refusal of an
// address that holds more. Before, one address could hold the whole pool, and every other
// address's refused client was closed without a word.
TEST_F(Remote, AnotherAddressesRefusalIsAlwaysAnswered) {
    WebOptions o = options();
    o.head_limit = 300ms;
    o.slow_heads_to_wait = 2;
    o.slow_peer_wait = 60s;
    o.refusal_linger = 60s;
    o.max_lingering = 4;
    o.max_lingering_per_peer = 2;
    start(o);
    const auto hog = ip::make_address_v4("127.0.0.2");
    const auto other_hog = ip::make_address_v4("127.0.0.3");
    const auto user = ip::make_address_v4("127.0.0.5");
    for (const auto& address : {hog, other_hog, user}) {
        for (int i = 0; i < 2; ++i) {
            TcpClient c(port(), address);
            ASSERT_TRUE(
                c.write(request_text("POST", "/version", port(), {"Content-Length: 100"}) + "b"));
            ASSERT_TRUE(c.closed_without_a_byte(3s)) << address << " " << i;
        }
    }
    const auto pool = [&] { return remote->context().refusals->open(); };
    // Refused connections that send nothing, each waiting for its head.
    std::vector<std::unique_ptr<TcpClient>> hogs;
    for (int i = 0; i < 2; ++i) {
        hogs.push_back(std::make_unique<TcpClient>(port(), hog));
        ASSERT_TRUE(eventually([&] { return pool() == hogs.size(); }));
    }
    TcpClient over_share(port(), hog);
    EXPECT_TRUE(over_share.closed_without_a_byte(2s)) << "an address past its share";
    for (int i = 0; i < 2; ++i) {
        hogs.push_back(std::make_unique<TcpClient>(port(), other_hog));
        ASSERT_TRUE(eventually([&] { return pool() == hogs.size(); }));
    }

    const std::string wait_text = "Too many slow requests from this address: try again in ";
    TcpClient refused(port(), user);
    ASSERT_TRUE(refused.write(request_text("GET", "/version", port())));
    const HttpAnswer a = refused.read_answer();
    EXPECT_EQ(a.status, 429u);
    const auto retry = a.header("retry-after");
    ASSERT_TRUE(retry) << "no Retry-After";
    EXPECT_EQ(a.body, wait_text + *retry + " s");
    // The place came from the oldest refusal of the first address holding the most.
    EXPECT_TRUE(hogs.front()->closed_without_a_byte(2s));
    for (std::size_t i = 1; i < hogs.size(); ++i)
        EXPECT_FALSE(hogs[i]->peer_closed()) << i;
    EXPECT_EQ(http_request(port(), "GET", "/version").body, "9");
}

TEST_F(Remote, EngineLinesReachTheBrowserInOrder) {
    start(options());
    auto b = browser(0);
    for (int i = 0; i < 600; ++i)
        engine.send(0, "Delta(ack:0,delta:Notice(text:\"" + std::to_string(i) + "\"))");
    for (int i = 0; i < 600; ++i) {
        const auto m = b->read();
        ASSERT_EQ(m.kind, Kind::text);
        ASSERT_EQ(m.text, "Delta(ack:0,delta:Notice(text:\"" + std::to_string(i) + "\"))");
    }
    ASSERT_TRUE(b->write("Stop"));
    ASSERT_TRUE(b->write("SetDelay(ms:2.5)"));
    ASSERT_TRUE(engine.wait_commands(0, 2));
    EXPECT_EQ(engine.commands(0), (std::vector<std::string>{"Stop", "SetDelay(ms:2.5)"}));
    b->send_close();
    EXPECT_TRUE(logged(log, "web: a browser left")) << "at the Close frame, not at the drop";
    b->drop();
    EXPECT_TRUE(engine.wait_remote_end(0)) << "the engine connection is shut";
    EXPECT_TRUE(eventually([&] { return remote->state().remotes->available() == 8; }));
}

TEST_F(Remote, FramesAreCoalescedForASlowBrowser) {
    WebOptions o = options();
    o.stats_period = 300ms;
    start(o);
    auto b = browser(0);
    // 40 frames of 256 kB while the browser reads nothing: the relay is stuck in one send.
    for (int i = 0; i < 40; ++i)
        engine.send(0, FakeEngine::frames_line(256 * 1024, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(eventually([&] { return engine.unsent(0) == 0; }));
    std::this_thread::sleep_for(100ms);
    std::vector<std::string> got;
    while (true) {
        const auto m = b->read(500ms);
        if (m.kind != Kind::text) break;
        if (m.text != "ping") got.push_back(m.text);
    }
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.size(), 40u);
    EXPECT_EQ(got.back(), FakeEngine::frames_line(256 * 1024, static_cast<char>('a' + 39 % 26)))
        << "the newest frame is the last one delivered";
    // The statistics count the overwritten frames.
    EXPECT_TRUE(eventually([&] {
        for (const auto& line : log.lines()) {
            if (line.message.starts_with("web: browser 1:") &&
                line.message.find(" 0.0 replaced/s") == std::string::npos)
                return true;
        }
        return false;
    }));
}

TEST_F(Remote, EngineEndAfterTheQueuedLines) {
    start(options());
    auto b = browser(0);
    for (int i = 0; i < 10; ++i)
        engine.send(0, "Line" + std::to_string(i));
    engine.close_after_sending(0);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(b->read().text, "Line" + std::to_string(i));
    const auto end = b->read();
    EXPECT_EQ(end.kind, Kind::error) << "dropped without a close frame";
    EXPECT_TRUE(logged(log, "web: a browser closed: the engine went away"));
}

TEST_F(Remote, TooFarBehindTheEngine) {
    WebOptions o = options();
    start(o);
    auto b = browser(0);
    // 400 lines of 100 kB while the browser reads nothing: the socket buffers take a few MB,
    // the channel up to 256 lines, and so more than 16 MiB would wait.
    for (int i = 0; i < 400; ++i)
        engine.send(0, "Delta" + std::string(100 * 1000, static_cast<char>('a' + i % 26)));
    std::this_thread::sleep_for(1s);
    std::size_t received = 0;
    while (b->read(2s).kind == Kind::text)
        ++received;
    EXPECT_TRUE(logged(log, "web: a browser closed: too far behind the engine"));
    EXPECT_GT(received, 100u) << "the lines queued before the cut are delivered";
    EXPECT_LT(received, 400u);
}

TEST_F(Remote, BrowserThatStopsReading) {
    WebOptions o = options();
    o.send_limit = 300ms;
    start(o);
    auto b = browser(0);
    for (int i = 0; i < 30; ++i)
        engine.send(0, "Delta" + std::string(1000 * 1000, 'd'));
    EXPECT_TRUE(logged(log, "web: a browser closed: the browser stopped reading"));
}

TEST_F(Remote, SilentBrowser) {
    WebOptions o = options();
    o.ping_period = 50ms;
    o.silence_limit = 250ms;
    start(o);
    auto quiet = browser(0);  // reads nothing more, so answers no ping frame
    EXPECT_TRUE(logged(log, "web: a browser closed: the browser went silent", false, 3s));

    // One that reads answers the ping frames by itself and stays.
    auto awake = browser(1);
    const auto until = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < until)
        ASSERT_EQ(awake->read(1s).text, "ping");
    EXPECT_GT(awake->pings_seen(), 5u);
    EXPECT_EQ(count_logged(log, "web: a browser closed: the browser went silent"), 1u);
}

TEST_F(Remote, PacingWaitsWithPings) {
    WebOptions o = options();
    // One every 500 ms, pinged every 60 ms: a late second line shortens its wait, and three
    // pings still fit a loaded machine's wait.
    o.import_pace = {1, 2};
    o.pace_ping_slice = 60ms;
    o.ping_period = 10s;
    start(o);
    auto b = browser(0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(b->write("Import(name:\"a\",data:\"\")"));
    ASSERT_TRUE(b->write("Import(name:\"b\",data:\"\")"));
    int pings = 0;
    while (pings < 3) {
        const auto m = b->read(2s);
        ASSERT_EQ(m.kind, Kind::text);
        pings += m.text == "ping";
    }
    ASSERT_TRUE(engine.wait_commands(0, 2));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 490ms);
    EXPECT_EQ(engine.commands(0)[1], "Import(name:\"b\",data:\"\")");
}

TEST_F(Remote, LeavingImportersOweNothing) {
    WebOptions o = options();
    o.import_pace = {1, 5};  // one every 200 ms; twenty owed would be 4 s
    o.connect_rate = {100, 100};
    start(o);
    for (int i = 0; i < 20; ++i) {
        auto b = browser(i);
        ASSERT_TRUE(b->write("Import(name:\"x\",data:\"\")"));
        b->send_close();
        b->drop();
    }
    EXPECT_TRUE(eventually([&] { return count_logged(log, "web: a browser left") == 20; }));
    auto next = browser(20);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(next->write("Import(name:\"next\",data:\"\")"));
    ASSERT_TRUE(engine.wait_commands(20, 1, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 450ms);
}

TEST_F(Remote, BadInputClosesOnlyThatBrowser) {
    start(options());
    auto bystander = browser(0);
    struct Case {
        const char* name;
        std::function<bool(WsClient&)> send;
        const char* logged;
    } cases[] = {
        {"binary", [](WsClient& c) { return c.write_binary("\x01\x02"); },
         "web: a browser closed: a binary frame"},
        {"two lines", [](WsClient& c) { return c.write("Stop\nStart"); },
         "web: a browser closed: a frame of several lines"},
        {"shutdown", [](WsClient& c) { return c.write("Shutdown"); },
         "web: a browser closed: Shutdown isn't passed on"},
        {"control characters", [](WsClient& c) { return c.write("x\x1b[2J"); },
         "web: a browser closed: x\\u{1b}[2J isn't passed on"},
    };
    std::size_t connection = 1;
    for (const auto& c : cases) {
        auto b = browser(connection);
        ASSERT_TRUE(c.send(*b)) << c.name;
        EXPECT_TRUE(logged(log, c.logged)) << c.name;
        EXPECT_EQ(b->read().kind, Kind::error) << c.name << ": dropped, no close frame";
        EXPECT_TRUE(engine.commands(connection).empty()) << c.name;
        ++connection;
    }
    ASSERT_TRUE(bystander->write("Stop"));
    EXPECT_TRUE(engine.wait_commands(0, 1));
}

TEST_F(Remote, AdmissionLimits) {
    start(options());
    std::vector<std::unique_ptr<WsClient>> sessions;
    for (int i = 0; i < 8; ++i)
        sessions.push_back(browser(i));
    EXPECT_EQ(remote->state().remotes->available(), 0u);
    // The ninth and later: the switch, one Close frame 1013 "Too many remotes", and the end.
    const std::string upgrade =
        request_text("GET", "/ws", port(),
                     {"Connection: Upgrade", "Upgrade: websocket",
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"});
    for (int i = 0; i < 8; ++i) {
        TcpClient refused(port());
        ASSERT_TRUE(refused.write(upgrade));
        EXPECT_EQ(refused.read_to_end(),
                  "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: "
                  "websocket\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n" +
                      std::string("\x88\x12\x03\xf5Too many remotes", 20));
    }
    // Sixteen connects have emptied the bucket: the seventeenth is refused before upgrading.
    TcpClient seventeenth(port());
    ASSERT_TRUE(seventeenth.write(upgrade));
    const HttpAnswer busy = seventeenth.read_answer();
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(busy.body, "Too many connects");
    EXPECT_EQ(engine.connections(), 8u) << "refused browsers cost the engine nothing";

    // Sessions give their permits back; after the bucket refills a new browser is admitted.
    for (auto& b : sessions) {
        b->send_close();
        b->drop();
    }
    EXPECT_TRUE(eventually([&] { return count_logged(log, "web: a browser left") == 8; }));
    EXPECT_TRUE(eventually([&] { return remote->state().remotes->available() == 8u; }));
    std::this_thread::sleep_for(250ms);
    auto again = browser(8);
    EXPECT_TRUE(again->open());
}

TEST_F(Remote, UpgradeAnswer) {
    start(options());
    TcpClient c(port());
    ASSERT_TRUE(c.write(
        request_text("GET", "/ws", port(),
                     {"Connection: keep-alive, Upgrade", "Upgrade: WebSocket",
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13",
                      "Sec-WebSocket-Protocol: chat, superchat",
                      "Sec-WebSocket-Extensions: permessage-deflate"})));
    const HttpAnswer a = c.read_answer(true);
    EXPECT_EQ(a.status, 101u);
    EXPECT_EQ(a.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_FALSE(a.header("sec-websocket-protocol"));
    EXPECT_FALSE(a.header("sec-websocket-extensions"));
    EXPECT_FALSE(a.header("server")) << "no banner";
}

TEST_F(Remote, NoEngine) {
    WebOptions o = options();
    {
        FakeEngine gone;
        o.engine.port(gone.port());
    }
    start(o);
    WsClient b(port());
    ASSERT_TRUE(b.open());
    EXPECT_EQ(b.read().kind, Kind::error);
    EXPECT_TRUE(logged(log, "web: a browser closed: no engine: Connection refused"));
    EXPECT_TRUE(eventually([&] { return remote->state().remotes->available() == 8u; }));
}

TEST_F(Remote, StatisticsLine) {
    WebOptions o = options();
    o.stats_period = 200ms;
    start(o);
    auto b = browser(0);
    ASSERT_TRUE(b->write("pong 4 12 7"));
    ASSERT_TRUE(b->write("Stop"));
    ASSERT_TRUE(engine.wait_commands(0, 1));
    EXPECT_TRUE(logged(log,
                       "web: browser 1: 0 kB/s down, 0.0 frames/s sent, 0.0 replaced/s, 0.1 "
                       "lines/s up, worst ping 0 ms; page: worst pong 0 ms, passes 1.2/s, slowest "
                       "pass 4 ms, slowest parse 7 ms"));
    auto second = browser(1);
    EXPECT_TRUE(logged(log, "web: browser 2: ", true));
}

}  // namespace
}  // namespace kv::web
