// `karvelt --web` as a process; see process_fixture.hpp.
#include "web/tests/process_fixture.hpp"

#include <atomic>
#include <iostream>

namespace kv::web::process_test {
namespace {

// Runs the built program as a child process and judges it from outside, by its exit code, log
// text, HTTP answers, WebSocket frames and UDP datagrams. The tests share the fixture's scratch
// folder, fake engine and process handle; a typical one calls start() and then talks to the fixed
// port through TcpClient, WsClient or http_request. A browser session is tied to an engine
// connection by index, so the number given to browser() is the one later given to
// engine->commands() or wait_remote_end(). Tests that need other arguments or another executable
// path build their own Process. Several add addresses to the loopback interface, so they need the
// right to change the network setup.
TEST_F(WebProcess, ServesRelaysAndEndsWithItsStandardInput) {
    start();
    EXPECT_TRUE(logged("INFO Karvelt::web: web: serving \"" + kPage.string() + "\" on port 27431"));
    auto b = browser(0);
    ASSERT_TRUE(b->write("Stop"));
    // A successful write only means that the line left the client; the relay is asynchronous, so
    // the command list is read after the engine has counted one.
    ASSERT_TRUE(engine->wait_commands(0, 1));
    EXPECT_EQ(engine->commands(0), std::vector<std::string>{"Stop"});
    b->send_close();
    b->drop();
    // The last line before the end is on disk: the log is flushed at the end of standard input.
    // The session shuts the engine connection just before its log line.
    ASSERT_TRUE(engine->wait_remote_end(0, 20s));
    // Nothing visible from outside marks the log line itself, so a fixed pause covers the gap
    // between the shut connection and the line.
    std::this_thread::sleep_for(200ms);
    process->close_stdin();
    const Exit e = process->wait(20s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0);
    EXPECT_THAT(log_text(), HasSubstr("web: a browser left"));
}

TEST_F(WebProcess, ChildWithClosedInputEndsAtOnce) {
    // The last argument, false, starts the program without an open input, and with --child the end
    // of the input is the order to quit.
    Process p({"--web", "--child"}, {{"XDG_CONFIG_HOME", (scratch / "config").string()}},
              scratch / "out.txt", false);
    // The wait is longer than the 1 s allowed below, so a slow exit is reported with its real
    // duration instead of as a process that never ended.
    const Exit e = p.wait(3s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0);
    EXPECT_LT(e.took, 1s);
}

TEST_F(WebProcess, TerminationSignalFlushesAndEndsWithZero) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Each round starts with no old log; otherwise the "a browser left" line of an earlier
        // signal would satisfy the check for this one.
        fs::remove_all(scratch / "config");
        start();
        // The number of connections so far is the index the next one will get, so it has to be
        // read before the browser opens: with one session a round that is 0, then 1, then 2.
        const std::size_t connection = engine->connections();
        auto b = browser(connection);
        b->send_close();
        b->drop();
        // The session shuts the engine connection just before its log line; the line waits in
        // the log's buffer until the signal's flush.
        ASSERT_TRUE(engine->wait_remote_end(connection));
        std::this_thread::sleep_for(50ms);
        ::kill(process->pid(), sig);
        const Exit e = process->wait(20s);
        EXPECT_TRUE(e.exited);
        EXPECT_EQ(e.code, 0);
        EXPECT_THAT(log_text(), HasSubstr("web: a browser left"));
    }
}

TEST_F(WebProcess, PortHeldEndsWithThree) {
    // The port must be bound and listening before the program starts, so that its first attempt
    // already fails.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    Process p({"--web"}, {{"XDG_CONFIG_HOME", (scratch / "config").string()}, {"NO_COLOR", "1"}},
              scratch / "out.txt", false);
    const Exit e = p.wait(10s);
    ::close(holder);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 3);
    // Ten pauses make 3 s; the lower bound leaves 200 ms for timing slack and the upper one 2 s
    // for starting and ending the process.
    EXPECT_GT(e.took, 2800ms) << "ten pauses of 300 ms";
    EXPECT_LT(e.took, 5s);
    const std::string text = log_text();
    const std::regex warn(
        "WARN Karvelt::web: web: port 27431 unavailable \\(Address already in use\\), retrying");
    const std::regex error(
        "ERROR Karvelt::web: web: port 27431 unavailable \\(Address already in use\\)\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), warn), {}), 1) << text;
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), error), {}), 1) << text;
    // One warning and one error make two lines, so a warning repeated on later attempts, or any
    // other log output, fails here.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST_F(WebProcess, PageFolderSearchOrder) {
    // A copy of the program (a hard link: same file, own path) in a tree of its own.
    const fs::path tree = kScratchRoot / ("page-search-" + std::to_string(::getpid()));
    fs::remove_all(tree);
    fs::create_directories(tree / "app/bin");
    const fs::path exe = tree / "app/bin/karvelt";
    std::error_code ec;
    // A hard link can't cross file systems; the error_code overload reports that without throwing,
    // and the copy below takes over.
    fs::create_hard_link(kKarvelt, exe, ec);
    if (ec) fs::copy_file(kKarvelt, exe);
    // Both folders get the same page, so the body served can't tell which one was chosen. Only the
    // folder named in the log line does, and it must be the one beside the executable.
    for (const fs::path& folder : {tree / "app/Resources/web", tree / "app/bin/web"}) {
        fs::create_directories(folder);
        std::ofstream(folder / "index.html") << "<p>found</p>";
    }
    {
        // The inner scope destroys the process before its tree is removed.
        Process p(
            {"--web", "--child"},
            {{"XDG_CONFIG_HOME", (scratch / "config").string()}, {"KV_WEB_DIR", std::nullopt}},
            scratch / "out.txt", true, exe);
        ASSERT_TRUE(version_answers());
        EXPECT_EQ(http_request(kPort, "GET", "/").body, "<p>found</p>");
        EXPECT_TRUE(
            logged("web: serving \"" + (tree / "app/bin/web").string() + "\" on port 27431"));
    }
    fs::remove_all(tree);
}

TEST_F(WebProcess, TwoHundredSocketsAtOnce) {
    start();
    // Counted after start(), so the program's own standing descriptors belong to the baseline that
    // the end of the test compares with.
    const std::size_t before = descriptors();
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 200; ++i) {
        // 200 sockets over 20 source addresses give each address ten, the last number running from
        // 10 to 29.
        const auto from = ip::make_address_v4("127.0.1." + std::to_string(10 + i % 20));
        clients.push_back(std::make_unique<TcpClient>(kPort, from));
        ASSERT_TRUE(clients.back()->connected());
    }
    std::this_thread::sleep_for(500ms);
    // Each either holds a place, was answered busy, or gave its place to a later one from an
    // address that held fewer.
    int served = 0, busy = 0, gave_up = 0;
    for (auto& c : clients) {
        boost::system::error_code ec;
        // Looks for waiting bytes without taking them. This must come before the peer_closed()
        // test, because a busy answer is also followed by a close and would be counted as a place
        // given up. A client that holds a place has sent nothing yet, so it has no bytes waiting.
        if (c->socket().available(ec) > 0) {
            const auto all = c->read_to_end();
            ASSERT_TRUE(all);
            EXPECT_TRUE(all->starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
            EXPECT_TRUE(all->ends_with("Too many connections"));
            ++busy;
            continue;
        }
        if (c->peer_closed()) {
            ++gave_up;
            continue;
        }
        // The request goes out only now, which shows that a connection idle since its opening
        // still has its place.
        ASSERT_TRUE(c->write(request_text("GET", "/version", kPort)));
        EXPECT_EQ(c->read_answer().body, "9");
        ++served;
    }
    EXPECT_EQ(served, 64);
    // 200 sockets less the 64 served leave 136. How they divide between busy and given up depends
    // on timing, so only the sum is fixed.
    EXPECT_EQ(busy + gave_up, 136);
    clients.clear();
    // With the clients gone their places must be free again, so a new request is answered within
    // the second.
    EXPECT_TRUE(version_answers(1s));
    EXPECT_TRUE(descriptors_back_to(before));
}

TEST_F(WebProcess, ThousandKeepAliveRequests) {
    start();
    TcpClient c(kPort);
    int ok = 0;
    for (int i = 0; i < 1000; ++i) {
        // All requests use the one connection, 500 for each path; a close by the remote at any
        // point makes the write or the status count fail.
        ASSERT_TRUE(c.write(request_text("GET", i % 2 ? "/version" : "/manifest.json", kPort)));
        ok += c.read_answer().status == 200;
    }
    EXPECT_EQ(ok, 1000);
}

TEST_F(WebProcess, BurstOfTwentyUpgrades) {
    start();
    const std::string upgrade =
        request_text("GET", "/ws", kPort,
                     {"Connection: Upgrade", "Upgrade: websocket",
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"});
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 20; ++i) {
        // Twenty clients over five addresses, four from each.
        const auto from = ip::make_address_v4("127.0.2." + std::to_string(10 + i % 5));
        clients.push_back(std::make_unique<TcpClient>(kPort, from));
    }
    // The upgrades are written only after every client has been created, so they arrive close
    // together instead of being paced by the connecting.
    for (auto& c : clients)
        ASSERT_TRUE(c->write(upgrade));
    int sessions = 0, refused = 0, busy = 0;
    // A whole close frame: 0x88 is a final close frame, 0x12 a payload of 18 bytes, made of the
    // two-byte code 0x03f5 (1013) and the 16 letters of the text. With the two header bytes that
    // makes 20.
    const std::string close_1013("\x88\x12\x03\xf5Too many remotes", 20);
    for (auto& c : clients) {
        const HttpAnswer a = c->read_answer(true);
        if (a.status == 503) {
            EXPECT_EQ(a.body, "");  // read as a HEAD: the body is not taken
            ++busy;
            continue;
        }
        ASSERT_EQ(a.status, 101u);
        // A refused remote is upgraded first and then closed, so status 101 doesn't settle it.
        // Reading for 300 ms separates the two: a refusal ends with exactly the close frame, while
        // a live session stays open.
        const auto rest = c->read_to_end(300ms);
        if (rest && *rest == close_1013) {
            ++refused;
        } else {
            ++sessions;  // still open, the engine's greeting on its way
        }
    }
    EXPECT_EQ(sessions, 8);
    EXPECT_EQ(refused, 8);
    EXPECT_EQ(busy, 4);
    EXPECT_TRUE(engine->wait_connections(8));
    // The wait shows that eight connections arrive; the equality shows that the refused and busy
    // clients caused none at the engine.
    EXPECT_EQ(engine->connections(), 8u);
}

// Eight addresses each keep 16 connections that say too little too slowly, one piece a second;
// each connection the remote closes is opened again 250 ms later. Meanwhile a ninth address
// asks for "/version" every 250 ms on a fresh connection, and now and then a browser from it
// opens a session: every request is answered and every browser greeted within 1 s. The eight
// are soon made to wait, and a request from one of them is told so.
struct Siege {
    // Also used as the test's name suffix, so it may hold only letters, digits and underscores.
    const char* name;
    // The piece that connection `i` sends at its `n`th second (n = 0 on opening).
    std::string (*piece)(std::size_t i, std::size_t n);
};

std::string slow_head(std::size_t i, std::size_t n) {
    // Half send their first line and then a header line a second, half the first line a byte a
    // second.
    static constexpr std::string_view kLine = "GET /version HTTP/1.1\r\n";
    // The blank line that ends a head is never sent, so the request stays incomplete however long
    // the connection lives.
    if (i % 2 == 0) return n == 0 ? std::string(kLine) : "X-Slow: 1\r\n";
    // The line has 23 characters; the modulus of 21 leaves out the closing CR LF. At n = 20 the
    // last character goes out and at n = 21 it starts again with "G", so the first line never
    // ends.
    return std::string(1, kLine[n % (kLine.size() - 2)]);
}

std::string slow_body(std::size_t, std::size_t n) {
    // A quick head that announces a body, then the body a byte a second.
    return n == 0 ? request_text("POST", "/version", kPort, {"Content-Length: 60000"}) : "b";
}

// GoogleTest finds this through the parameter's namespace; without it a failure would print the
// struct as raw bytes.
void PrintTo(const Siege& siege, std::ostream* out) {
    *out << siege.name;
}

class WebSiege : public WebProcess, public ::testing::WithParamInterface<Siege> {};

TEST_P(WebSiege, EightAddressesKeepNoOneElseOut) {
    std::vector<ip::address_v4> attackers;
    for (int i = 1; i <= 8; ++i) {
        attackers.push_back(ip::make_address_v4("10.77.0." + std::to_string(i)));
        // Each address is added to the loopback interface so that a client can bind to it and the
        // remote sees separate peers.
        sh("ip addr add " + attackers.back().to_string() + "/32 dev lo");
    }
    const auto browser_address = ip::make_address_v4("10.77.0.9");
    sh("ip addr add 10.77.0.9/32 dev lo");
    start();

    // These two are shared by the eight threads and the test's own thread, hence atomic. The
    // lambda holds them by reference, so the threads must be joined before they go out of scope.
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    auto attack = [&](ip::address_v4 from) {
        struct Held {
            std::unique_ptr<TcpClient> client;
            Clock::time_point next_piece{};
            // The default is the clock's epoch, so "now >= h.reopen" holds on the first pass and
            // all 16 connections open at once.
            Clock::time_point reopen{};
            std::size_t pieces = 0;
        };
        std::vector<Held> held(16);
        while (!stop) {
            const auto now = Clock::now();
            for (std::size_t i = 0; i < held.size(); ++i) {
                Held& h = held[i];
                if (h.client && h.client->peer_closed()) {
                    h.client.reset();
                    h.reopen = now + 250ms;
                }
                if (!h.client && now >= h.reopen) {
                    h.client = std::make_unique<TcpClient>(kPort, from);
                    h.pieces = 0;
                    // Due immediately, so the first piece goes out in the same pass that opened
                    // the connection.
                    h.next_piece = now;
                    ++opened;
                }
                if (!h.client || now < h.next_piece) continue;
                // One thread serves all 16 connections in turn, so a blocked write may hold up the
                // others for 100 ms at most. The result is ignored: a closed peer is noticed by
                // peer_closed() on the next pass.
                h.client->write(GetParam().piece(i, h.pieces), 100ms);
                ++h.pieces;
                h.next_piece = now + 1s;
            }
            std::this_thread::sleep_for(20ms);
        }
    };
    std::vector<std::thread> threads;
    for (const auto& from : attackers)
        threads.emplace_back(attack, from);

    // For 8 s: a page request every 250 ms, a browser every 2 s.
    std::this_thread::sleep_for(300ms);
    int asked = 0, answered = 0, browsers = 0, greeted = 0;
    Clock::duration slowest{}, slowest_browser{};
    const auto attack_end = Clock::now() + 8s;
    while (Clock::now() < attack_end) {
        // Taken before the client is built, so the measured time includes connecting.
        auto sent = Clock::now();
        {
            TcpClient page(kPort, browser_address);
            ++asked;
            if (page.write(request_text("GET", "/version", kPort), 1s)) {
                const HttpAnswer a = page.read_answer(false, 1s);
                if (a.status == 200 && a.body == "9") ++answered;
            }
            slowest = std::max(slowest, Clock::now() - sent);
        }
        // True for the 1st, 9th, 17th and 25th request, and with 250 ms between requests that is
        // about every 2 s. The check for four browsers below therefore needs at least 25 rounds in
        // the 8 s.
        if (asked % 8 == 1) {
            sent = Clock::now();
            ++browsers;
            // The limits of 3 s are wider than the 1 s required below, so a late greeting shows up
            // as a measured time and not merely as a missing one.
            WsClient ws(kPort, {}, browser_address, 3s);
            if (ws.open() && ws.read(3s).text == FakeEngine::hello_line()) ++greeted;
            slowest_browser = std::max(slowest_browser, Clock::now() - sent);
            ws.send_close();
            ws.drop();
        }
        std::this_thread::sleep_for(250ms);
    }

    // The attackers' addresses now wait: a good request is told for how long, and not served.
    TcpClient late(kPort, attackers[0]);
    ASSERT_TRUE(late.write(request_text("GET", "/version", kPort)));
    const HttpAnswer refused = late.read_answer(false, 2s);
    stop = true;
    for (auto& t : threads)
        t.join();

    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::cout << GetParam().name << ": " << answered << " of " << asked << " answered, slowest "
              << seconds(slowest) << " s; " << greeted << " of " << browsers
              << " browsers greeted, slowest " << seconds(slowest_browser)
              << " s; attackers opened " << opened.load() << " connections\n";
    EXPECT_EQ(answered, asked);
    EXPECT_GT(asked, 20);
    EXPECT_EQ(greeted, browsers);
    EXPECT_GE(browsers, 4);
    EXPECT_LT(slowest_browser, 1s);
    EXPECT_EQ(refused.status, 429u);
    // The match keeps iterators into refused.body, so that string has to outlive its use below.
    // The one group is the number of seconds, and the Retry-After header must state the same
    // number.
    std::smatch wait;
    ASSERT_TRUE(std::regex_match(
        refused.body, wait,
        std::regex("Too many slow requests from this address: try again in ([0-9]+) s")))
        << refused.body;
    EXPECT_EQ(refused.header("retry-after"), wait[1].str());
}

// With the empty prefix the tests are listed as WebSiege without a leading part, and the lambda
// ends each name with the siege's own.
INSTANTIATE_TEST_SUITE_P(, WebSiege,
                         ::testing::Values(Siege{"SlowHeads", slow_head},
                                           Siege{"SlowBodies", slow_body}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebProcess, PeersInsideAndOutsideTheLocalRanges) {
    // An overlay VPN's address (carrier-grade NAT's range) is a local peer; a public one is not.
    sh("ip addr add 203.0.113.7/32 dev lo && ip addr add 100.100.0.7/32 dev lo");
    start();
    TcpClient overlay(kPort, ip::make_address_v4("100.100.0.7"));
    ASSERT_TRUE(overlay.connected());
    ASSERT_TRUE(overlay.write(request_text("GET", "/version", kPort)));
    EXPECT_EQ(overlay.read_answer().body, "9");

    TcpClient outsider(kPort, ip::make_address_v4("203.0.113.7"));
    // Even a refused peer connects, since the kernel completes the TCP handshake before the
    // program sees the address; the refusal shows as a close without a byte.
    ASSERT_TRUE(outsider.connected());
    // The result isn't checked, because the remote may already have closed the connection.
    outsider.write(request_text("GET", "/version", kPort));
    EXPECT_TRUE(outsider.closed_without_a_byte(2s));
    EXPECT_TRUE(version_answers(1s));
    EXPECT_THAT(log_text(), testing::Not(HasSubstr("203.0.113.7")));
}

TEST_F(WebProcess, PathsOutOfTheFolderAndBadHosts) {
    // The test page with a link to /etc in it.
    const fs::path page = scratch / "page";
    fs::copy(kPage, page, fs::copy_options::recursive);
    // This link leaves the folder without any dots in the request path, so checking the text of
    // the path alone wouldn't stop it.
    fs::create_symlink("/etc", page / "etc-link");
    start(page);
    for (const char* target : {"/../etc/host.conf", "/a/../../etc/host.conf", "/etc-link/host.conf",
                               "/..\\..\\etc\\host.conf", "/C:/etc/host.conf"}) {
        // Each target is written as raw request text on a fresh connection, so one refusal can't
        // influence the next.
        TcpClient c(kPort);
        ASSERT_TRUE(c.write(request_text("GET", target, kPort)));
        const HttpAnswer a = c.read_answer();
        EXPECT_EQ(a.status, 404u) << target;
        EXPECT_EQ(a.body, "") << target;
    }
    EXPECT_EQ(http_request(kPort, "GET", "/%2e%2e/%2e%2e/etc/passwd").header("content-type"),
              "text/html; charset=utf-8")
        << "not decoded: an in-page route";
    // The third set has a matching Host but an Origin with another port: the origin has to agree
    // as a whole, not just in its address. The page's requests and the WebSocket path follow the
    // same rule.
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{"Host: evil.example:27431"},
          std::vector<std::string>{"Origin: http://evil.example"},
          std::vector<std::string>{"Host: 127.0.0.1:27431", "Origin: http://127.0.0.1:8000"}}) {
        EXPECT_EQ(http_request(kPort, "GET", "/version", headers).status, 403u) << headers.back();
        EXPECT_EQ(http_request(kPort, "GET", "/ws", headers).status, 403u) << headers.back();
    }
}

TEST_F(WebProcess, BadBrowsersCloseAlone) {
    start();
    // One full session runs and ends before the descriptors are counted, so anything the first
    // session leaves open for good is part of the baseline. It uses engine connection 0, the
    // bystander takes 1, and the cases begin at 2.
    relays(0);
    ASSERT_TRUE(logged("web: a browser left"));
    const std::size_t before = descriptors();
    auto bystander = browser(1);
    std::size_t connection = 2;
    const std::string huge(64 * 1024 * 1024, 'S');
    struct Case {
        const char* name;
        std::function<bool(WsClient&)> send;
        std::string reason;
    } cases[] = {
        {"over 64 MiB", [&](WsClient& c) { return c.write(huge); },
         "The WebSocket message exceeded the locally configured limit"},
        {"binary", [](WsClient& c) { return c.write_binary("\x01"); }, "a binary frame"},
        {"two lines", [](WsClient& c) { return c.write("Stop\nStart"); },
         "a frame of several lines"},
        {"shutdown", [](WsClient& c) { return c.write("Shutdown"); }, "Shutdown isn't passed on"},
    };
    for (const auto& c : cases) {
        auto b = browser(connection);
        // The result is ignored, since the remote may close before all of a large message is
        // written; the log line and the next read decide.
        c.send(*b);
        EXPECT_TRUE(logged("web: a browser closed: " + c.reason)) << c.name << "\n" << log_text();
        EXPECT_NE(b->read().kind, Kind::text) << c.name;
        // The offending message must not reach the engine, not even in part.
        EXPECT_TRUE(engine->commands(connection).empty()) << c.name;
        b.reset();
        EXPECT_TRUE(version_answers(1s)) << c.name;
        // A fresh session must work after each bad one. Every case thus uses two engine
        // connections: 2 and 3, then 4 and 5, up to 8 and 9.
        relays(connection + 1);
        connection += 2;
    }
    // The bystander has been open through all the cases; its line arriving on connection 1 shows
    // that the closes touched no other session.
    ASSERT_TRUE(bystander->write("Stop"));
    EXPECT_TRUE(engine->wait_commands(1, 1));
    bystander->send_close();
    bystander->drop();
    EXPECT_TRUE(descriptors_back_to(before));
}

TEST_F(WebProcess, BeaconAddressesAndProbe) {
    add_broadcast_link();
    // Bound before the program starts, so the first beacon is queued rather than lost. The address
    // stays zero, meaning any, which lets broadcasts to different addresses arrive on one socket.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(receiver, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(27432);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Each receive gives up after 200 ms, so the loop below gets back to its deadline even when
    // nothing arrives.
    timeval tv{0, 200'000};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // The quotes in the name make the test cover JSON escaping as well.
    start(kPage, {{"COMPUTERNAME", "FOH \"Rack\""}});
    std::map<std::string, int> seen;
    const std::string expected = R"({"name":"FOH \"Rack\"","port":27431,"version":"9"})";
    // At one beacon a second, 2.5 s has room for two to each address wherever in the second it
    // begins.
    const auto until = Clock::now() + 2500ms;
    while (Clock::now() < until) {
        char data[2048];
        char control[256];
        iovec iov{data, sizeof data};
        // Built anew on each pass, because recvmsg overwrites the control length with what it
        // actually filled in.
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(receiver, &m, 0);
        if (n < 0) continue;
        EXPECT_EQ(std::string(data, static_cast<std::size_t>(n)), expected);
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                // The packet info carries the address the datagram was sent to, which is the only
                // thing that distinguishes the two broadcasts here, as their contents are equal.
                const auto* info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
                char text[INET_ADDRSTRLEN];
                ::inet_ntop(AF_INET, &info->ipi_addr, text, sizeof text);
                ++seen[text];
            }
        }
    }
    ::close(receiver);
    EXPECT_GE(seen["255.255.255.255"], 2) << "once a second";
    EXPECT_GE(seen["192.168.77.255"], 2);
    // The lookups above insert a missing key with a count of 0, so this line proves only that no
    // third destination was used; the counts prove the two.
    EXPECT_EQ(seen.size(), 2u);

    EXPECT_EQ(lan_urls(), std::vector<std::string>{"http://192.168.77.1:27431"});
    EXPECT_EQ(probe_remote_urls(), std::vector<std::string>{"http://192.168.77.1:27431"});

    // Once the remote is gone, a silent server on its port is not taken for it.
    process.reset();
    // Nothing accepts on this socket, but the kernel still completes connections to it, so the
    // probe connects and then waits for an answer that doesn't come. SO_REUSEADDR lets the bind
    // succeed despite connections on the port that have just closed.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    a.sin_port = htons(kPort);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(silent, 4);
    const auto started = Clock::now();
    EXPECT_TRUE(probe_remote_urls().empty());
    const auto took = Clock::now() - started;
    // The lower bound shows that the probe really waited for an answer; the upper one that it
    // gives up soon.
    EXPECT_GE(took, 650ms);
    EXPECT_LT(took, 1500ms);
    ::close(silent);
}

TEST_F(WebProcess, NoPageNoBeacon) {
    add_broadcast_link();
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(27432);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The 1.5 s is longer than the beacon's one-second period, so silence for that long means that
    // none is being sent.
    timeval tv{1, 500'000};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    start(std::nullopt);
    char data[256];
    // The socket was bound before start(), so a datagram sent during the start would be queued and
    // found here as well. A timeout returns -1.
    EXPECT_LT(::recv(receiver, data, sizeof data, 0), 0) << "no datagram without a page";
    ::close(receiver);
    EXPECT_TRUE(
        logged("WARN Karvelt::web: web: no page found (KV_WEB_DIR, Resources/web): serving none"));
    // Without a page the port is still served, and "/" gets this plain text.
    EXPECT_EQ(http_request(kPort, "GET", "/").body, "This build has no web remote");
}

}  // namespace
}  // namespace kv::web::process_test
