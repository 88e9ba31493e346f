// The probe against a scripted engine: every way a greeting and a first state can go.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/log_capture.hpp"
#include "ui/link/probe.hpp"
#include "ui/link/testing/fake_engine.hpp"
#include "ui/link/tests/fixtures.hpp"

namespace kv::ui::link {
namespace {

using namespace std::chrono_literals;
using test::FakeClient;
using test::FakeEngine;

constexpr std::uint64_t kOwnStamp = 1'700'000'000;

ProbeOptions options_for(std::uint16_t port) {
    ProbeOptions o;
    o.port = port;
    o.hello_read = 300ms;
    o.state_read = 300ms;
    o.own_stamp = kOwnStamp;
    return o;
}

std::string state_line(const proto::State& s = test::engine_state()) {
    return test::line_of(s);
}

// Whatever arrives on the socket within a moment.
std::string receive(const Socket& s) {
    std::string out;
    char chunk[4096];
    for (int i = 0; i < 50 && out.find('\n') == std::string::npos; ++i) {
        const ssize_t n = ::recv(s.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            out.append(chunk, static_cast<std::size_t>(n));
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    return out;
}

struct Outcome {
    Probe probe;
    std::vector<std::string> log;
    // Kept open until the test has looked.
    std::unique_ptr<FakeEngine> engine;
    std::shared_ptr<FakeClient> client;
};

// Probes an engine that plays `script` on the connection.
Outcome probe_against(const std::function<void(FakeClient&)>& script,
                      std::optional<std::uint64_t> own_stamp = kOwnStamp,
                      std::chrono::milliseconds state_read = 300ms) {
    auto engine = std::make_unique<FakeEngine>();
    kv::test::LogCapture log(kLogTarget);
    auto played = std::async(std::launch::async, [&] {
        auto client = engine->next();
        if (client) script(*client);
        return client;
    });
    ProbeOptions o = options_for(engine->port());
    o.own_stamp = own_stamp;
    o.state_read = state_read;
    Probe p = probe_engine(o);
    auto client = played.get();
    return {std::move(p), log.texts(), std::move(engine), std::move(client)};
}

TEST(Probe, NothingListeningIsAbsentAtOnceAndSilent) {
    test::ClosedPort closed;
    kv::test::LogCapture log(kLogTarget);
    const auto start = std::chrono::steady_clock::now();
    Probe p = probe_engine(options_for(closed.port()));
    EXPECT_TRUE(std::holds_alternative<probe::Absent>(p));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "refused, not timed out";
    EXPECT_TRUE(log.texts().empty());
}

TEST(Probe, HandshakeOutcomes) {
    struct Case {
        std::string what;
        std::function<void(FakeClient&)> script;
        std::string kind;    // Connected, Incompatible, Failed
        std::string reason;  // Incompatible: the reason, or its start when it ends in "("
        bool another_build = false;
        bool engine_newer = false;
        std::vector<std::string> log;
    };
    const std::string hello = test::hello_line(kOwnStamp);
    const std::vector<Case> cases = {
        {"same build",
         [&](FakeClient& c) { c.send(hello + state_line()); },
         "Connected",
         "",
         false,
         false,
         {"info connected to engine pid 4242"}},
        {"engine a second newer",
         [&](FakeClient& c) { c.send(test::hello_line(kOwnStamp + 1) + state_line()); },
         "Connected",
         "",
         true,
         true,
         {"info connected to engine pid 4242 (another build)"}},
        {"engine older",
         [&](FakeClient& c) { c.send(test::hello_line(kOwnStamp - 1) + state_line()); },
         "Connected",
         "",
         true,
         false,
         {"info connected to engine pid 4242 (another build)"}},
        {"protocol 8",
         [&](FakeClient& c) { c.send(test::hello_line(kOwnStamp + 5, 8)); },
         "Incompatible",
         "protocol 8, this window 9",
         false,
         true,
         {}},
        {"an unreadable hello",
         [&](FakeClient& c) { c.send("garbage\n"); },
         "Incompatible",
         "an unreadable hello (",
         false,
         false,
         {}},
        {"an HTTP status line",
         [&](FakeClient& c) { c.send("HTTP/1.1 400 Bad Request\r\n"); },
         "Incompatible",
         "an unreadable hello (",
         false,
         false,
         {}},
        {"an unreadable state",
         [&](FakeClient& c) { c.send(test::hello_line(kOwnStamp + 1) + "State(nope\n"); },
         "Incompatible",
         "an unreadable state (",
         false,
         true,
         {}},
        {"a state first",
         [&](FakeClient& c) { c.send(state_line()); },
         "Failed",
         "",
         false,
         false,
         {"warning engine: no hello"}},
        {"a second hello",
         [&](FakeClient& c) { c.send(hello + hello); },
         "Failed",
         "",
         false,
         false,
         {"warning engine: no state"}},
        {"closed at once",
         [&](FakeClient& c) { c.close(); },
         "Failed",
         "",
         false,
         false,
         {"warning engine: closed before the hello"}},
        {"closed inside the hello",
         [&](FakeClient& c) {
             c.send(hello.substr(0, 10));
             c.close();
         },
         "Failed",
         "",
         false,
         false,
         {"warning engine: closed before the hello"}},
        {"closed before the state",
         [&](FakeClient& c) {
             c.send(hello);
             c.close();
         },
         "Failed",
         "",
         false,
         false,
         {"warning engine: closed before the state"}},
        {"silent after the hello",
         [&](FakeClient& c) { c.send(hello); },
         "Failed",
         "",
         false,
         false,
         {"warning engine: Connection timed out"}},
        {"silent from the start",
         [&](FakeClient&) {},
         "Failed",
         "",
         false,
         false,
         {"warning engine: Connection timed out"}},
        {"a hello that is not UTF-8",
         [&](FakeClient& c) { c.send("Hello(\xff)\n"); },
         "Failed",
         "",
         false,
         false,
         {"warning engine: stream did not contain valid UTF-8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome out = probe_against(c.script);
        EXPECT_EQ(out.log, c.log);
        if (c.kind == "Connected") {
            auto* connected = std::get_if<probe::Connected>(&out.probe);
            ASSERT_NE(connected, nullptr);
            EXPECT_EQ(connected->pid, 4242u);
            EXPECT_EQ(connected->another_build, c.another_build);
            EXPECT_EQ(connected->engine_newer, c.engine_newer);
            EXPECT_EQ(connected->state.project.sources, test::engine_state().project.sources);
            EXPECT_TRUE(connected->leftover.empty());
        } else if (c.kind == "Incompatible") {
            auto* incompatible = std::get_if<probe::Incompatible>(&out.probe);
            ASSERT_NE(incompatible, nullptr);
            if (c.reason.ends_with('(')) {
                EXPECT_TRUE(incompatible->reason.starts_with(c.reason)) << incompatible->reason;
                EXPECT_TRUE(incompatible->reason.ends_with(')')) << incompatible->reason;
            } else {
                EXPECT_EQ(incompatible->reason, c.reason);
            }
            EXPECT_EQ(incompatible->engine_newer, c.engine_newer);
            // The connection is handed over open: what the engine sends next arrives.
            ASSERT_TRUE(out.client->send("later\n"));
            EXPECT_EQ(incompatible->leftover + receive(incompatible->stream), "later\n");
        } else {
            EXPECT_TRUE(std::holds_alternative<probe::Failed>(out.probe));
        }
    }
}

TEST(Probe, StampsOfZeroOnBothSidesAreTheSameBuild) {
    Outcome out = probe_against([](FakeClient& c) { c.send(test::hello_line(0) + state_line()); },
                                std::uint64_t{0});
    auto* connected = std::get_if<probe::Connected>(&out.probe);
    ASSERT_NE(connected, nullptr);
    EXPECT_FALSE(connected->another_build);
    EXPECT_FALSE(connected->engine_newer);
}

TEST(Probe, BytesPastTheStateAreHandedOverFirst) {
    const std::string delta = test::delta_line(0, proto::delta::Notice{"The project was saved"});
    Outcome out = probe_against(
        [&](FakeClient& c) { c.send(test::hello_line(kOwnStamp) + state_line() + delta + "Fra"); });
    auto* connected = std::get_if<probe::Connected>(&out.probe);
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->leftover, delta + "Fra");
    ASSERT_TRUE(out.client->send("mes\n"));
    EXPECT_EQ(receive(connected->stream), "mes\n") << "the socket follows the leftover bytes";
}

// A few traces, and a season's worth that is shared among threads: each trace the plot draws at
// once (shown, at the chosen position) gets its own points, as the trace itself works them out;
// a hidden one, or one at another position, none.
TEST(Probe, TracesOfTheFirstStateDrawnAtOnceGetTheirDisplayPoints) {
    for (const std::size_t count : {std::size_t{3}, std::size_t{600}}) {
        std::vector<project::Trace> traces;
        auto drawn = [](std::size_t i) { return i % 3 == 0; };
        for (std::size_t i = 0; i < count; ++i) {
            traces.push_back(test::sent_trace(static_cast<std::uint32_t>(i + 1),
                                              "Trace " + std::to_string(i + 1), "Main",
                                              i % 3 == 2 ? "Stage" : "FOH"));
            traces.back().visible = i % 3 != 1;
        }
        const proto::State state = test::engine_state("Venue", traces);
        // A season's line is megabytes: the window's own wait between its parts, not the short
        // one the handshake cases use, so that a busy machine's writer is not taken for a dead
        // engine.
        // Encoded before the window connects: a busy machine's encoding of the season would
        // otherwise be timed as the engine's silence before its greeting.
        const std::string lines = test::hello_line(kOwnStamp) + state_line(state);
        Outcome out = probe_against([&](FakeClient& c) { c.send(lines); }, kOwnStamp,
                                    ProbeOptions{}.state_read);
        auto* connected = std::get_if<probe::Connected>(&out.probe);
        ASSERT_NE(connected, nullptr) << count;
        const auto& got = connected->state.project.traces;
        ASSERT_EQ(got.size(), count);
        EXPECT_TRUE(state.project.traces[0].points.empty()) << "the line carries none";
        for (std::size_t i = 0; i < count; ++i) {
            if (!drawn(i)) {
                ASSERT_TRUE(got[i].points.empty()) << i;
                continue;
            }
            project::Trace own = got[i];
            own.refresh_points();
            ASSERT_EQ(got[i].points.size(), tf::kGridLen) << i;
            ASSERT_EQ(got[i].points, own.points) << i;
        }
        if (count > 3) {
            EXPECT_NE(got[0].points, got[3].points);
        }
    }
}

}  // namespace
}  // namespace kv::ui::link
