// `karvelt --web --child` against the real `karvelt --engine`, both on their fixed ports in a
// network namespace of their own (tools/in-netns.sh).
#include "web/tests/process_fixture.hpp"

namespace kv::web::process_test {
namespace {

constexpr std::uint16_t kEnginePort = 27430;

bool engine_listens(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (TcpClient(kEnginePort).connected()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The next text message that begins with `head` and holds `part`; other messages between (the
// engine's frames among them) are dropped.
std::optional<std::string> next_with(WsClient& b, std::string_view head, std::string_view part) {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        const auto m = b.read(1s);
        if (m.kind == Kind::timeout) continue;
        if (m.kind != Kind::text) return std::nullopt;
        if (m.text.starts_with(head) && m.text.find(part) != std::string::npos) return m.text;
    }
    return std::nullopt;
}

TEST(RealEngine, BrowsersRelayToTheEngineAndTheirRefusedLinesNeverReachIt) {
    ASSERT_EQ(interfaces(), std::vector<std::string>{"lo"})
        << "run in a network namespace of its own (tools/in-netns.sh)";
    ::kv::test::ScratchDir scratch;
    const std::string config = (scratch / "config").string();
    Process engine({"--engine"}, {{"XDG_CONFIG_HOME", config}, {"NO_COLOR", "1"}},
                   scratch / "engine.txt", false);
    ASSERT_TRUE(engine_listens()) << read_text(scratch / "engine.txt");
    Process web({"--web", "--child"},
                {{"XDG_CONFIG_HOME", config}, {"KV_WEB_DIR", kPage.string()}, {"NO_COLOR", "1"}},
                scratch / "web.txt");
    ASSERT_TRUE(version_answers()) << read_text(scratch / "web.txt");

    WsClient a(kPort);
    ASSERT_TRUE(a.open()) << a.handshake_error();
    EXPECT_TRUE(a.read().text.starts_with("Hello("));
    EXPECT_TRUE(a.read().text.starts_with("State("));
    WsClient b(kPort);
    ASSERT_TRUE(b.open()) << b.handshake_error();
    EXPECT_TRUE(b.read().text.starts_with("Hello("));
    EXPECT_TRUE(b.read().text.starts_with("State("));

    // Each browser is a client of its own: the engine acknowledges the line to its sender only.
    ASSERT_TRUE(a.write("SetDelay(12.5)"));
    const auto to_a = next_with(a, "Delta(", "12.5");
    ASSERT_TRUE(to_a);
    EXPECT_TRUE(to_a->starts_with("Delta(ack:1,")) << *to_a;
    const auto to_b = next_with(b, "Delta(", "12.5");
    ASSERT_TRUE(to_b);
    EXPECT_TRUE(to_b->starts_with("Delta(ack:0,")) << *to_b;

    // A Shutdown from a browser ends that browser alone; the engine and the other browser go on.
    ASSERT_TRUE(b.write("Shutdown"));
    EXPECT_NE(b.read().kind, Kind::text);
    ASSERT_TRUE(a.write("SetDelay(20.0)"));
    const auto second = next_with(a, "Delta(", "20.0");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->starts_with("Delta(ack:2,")) << *second;
    EXPECT_TRUE(engine_listens(1s));

    a.send_close();
    a.drop();
    std::this_thread::sleep_for(200ms);
    web.close_stdin();
    const Exit w = web.wait(20s);
    EXPECT_TRUE(w.exited);
    EXPECT_EQ(w.code, 0);
    ::kill(engine.pid(), SIGTERM);
    const Exit e = engine.wait(15s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0);

    std::string log;
    for (const auto& f : fs::directory_iterator(scratch / "config/velmora/karvelt/config/logs")) {
        if (f.path().filename().string().starts_with("karvelt-web")) log = read_text(f.path());
    }
    EXPECT_THAT(log, HasSubstr("web: a browser closed: Shutdown isn't passed on"));
    EXPECT_THAT(log, HasSubstr("web: a browser left"));
}

}  // namespace
}  // namespace kv::web::process_test
