#include "web/admission.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <limits>

#include "proto/command.hpp"
#include "util/clock.hpp"

namespace kv::web {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The relay's side on a manual clock: sleeps move the clock, pings are recorded, and the browser
// may be set to leave, or its connection to stop taking pings, at a given instant.
class FakeIo final : public AdmitIo {
  public:
    explicit FakeIo(ManualClock& clock) : clock_(clock) {}
    Mono now() const override { return clock_.now(); }
    asio::awaitable<bool> sleep_until(Mono until) override {
        sleeps.push_back(until - clock_.now());
        if (leaves_at && *leaves_at <= until) {
            clock_.set(std::max(*leaves_at, clock_.now()));
            co_return false;
        }
        clock_.set(until);
        co_return true;
    }
    asio::awaitable<std::optional<std::string>> send_ping() override {
        pings.push_back(clock_.now());
        if (pings_fail) co_return std::string("the browser stopped reading");
        co_return std::nullopt;
    }

    std::vector<Duration> sleeps;
    std::vector<Mono> pings;
    std::optional<Mono> leaves_at;
    bool pings_fail = false;

  private:
    ManualClock& clock_;
};

struct Fixture {
    ManualClock clock;
    Mono t0 = clock.now();
    WebState state = WebState::build(std::nullopt, WebOptions{}, t0);
    RelayCounters relay{state, t0};
    FakeIo io{clock};

    // Admits one message that arrives now.
    Admission admit(std::string_view line, RelayCounters* other = nullptr) {
        RelayCounters& r = other ? *other : relay;
        r.last_heard = clock.now();
        asio::io_context ctx;
        auto result = asio::co_spawn(ctx, admit_line(line, r, state, io), asio::use_future);
        ctx.run();
        return result.get();
    }
    double command_tokens() { return relay.command_bucket.tokens; }
};

const Admission kPassed{Verdict::passed, {}};
const Admission kAbsorbed{Verdict::absorbed, {}};
Admission closed(std::string reason) {
    return {Verdict::closed, std::move(reason)};
}

std::string settings_line(const settings::EngineSettings& s) {
    std::string line = proto::Command{proto::cmd::SetSettings{s}}.to_line().value();
    line.pop_back();
    return line;
}

std::string padded(std::string head, std::size_t size) {
    head.resize(size, 'x');
    return head;
}

TEST(Admission, LineKind) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Stop", "Stop"},
        {"Stop(", "Stop"},
        {"Stop x", "Stop"},
        {"StopAll", "StopAll"},
        {"Set_Delay9(", "Set_Delay9"},
        {"", ""},
        {"(Stop", ""},
        {" Stop", ""},
        {"Edit(Source(", "Edit"},
        {"Ünit", ""},
        {"a-b", "a"},
    };
    for (const auto& [text, kind] : cases) {
        EXPECT_EQ(line_kind(text), kind) << text;
        EXPECT_EQ(line_kind(text).data(), text.data()) << "a prefix, not a copy";
    }
}

// Which bucket a line was charged to, by which one lost a token.
enum class Charged { none, command_bucket, command_pace, import_pace, start_pace };

TEST(Admission, ClassTable) {
    settings::EngineSettings s;
    struct Case {
        std::string line;
        Admission outcome;
        Charged charged;
        bool counted = true;  // in lines_up
    };
    const std::string forty_digits(40, '7');
    const Case cases[] = {
        {"Stop", kPassed, Charged::command_bucket},
        {"Stop(", kPassed, Charged::command_bucket},
        {"SetDelay(ms:5.0)", kPassed, Charged::command_bucket},
        {"Edit(Source(name:\"anything, not decoded\"", kPassed, Charged::command_bucket},
        {"Start", kPassed, Charged::start_pace},
        {"Import(name:\"x\",data:\"\")", kPassed, Charged::import_pace},
        {"FindDelay", kPassed, Charged::command_pace},
        {"StopAll", kPassed, Charged::command_pace},
        {"Edit(AddSource(name:\"a\"))", kPassed, Charged::command_pace},
        {"SetSettings(not settings", kPassed, Charged::command_pace},
        {"SetSettingsX", kPassed, Charged::command_pace},
        {settings_line(s), kPassed, Charged::start_pace},  // the first since the start
        {"Shutdown", closed("Shutdown isn't passed on"), Charged::none},
        {"Shutdown ", closed("Shutdown  isn't passed on"), Charged::none},
        {"", closed(" isn't passed on"), Charged::none},
        {"start", closed("start isn't passed on"), Charged::none},
        {" Stop", closed(" Stop isn't passed on"), Charged::none},
        {"[Stop]", closed("[Stop] isn't passed on"), Charged::none},
        {"Ärger", closed("Ärger isn't passed on"), Charged::none},
        {std::string(100, '7'), closed(forty_digits + " isn't passed on"), Charged::none},
        {"Stop\nStart", closed("a frame of several lines"), Charged::none, false},
        {"Stop\n", closed("a frame of several lines"), Charged::none, false},
        {"Stop\r", kPassed, Charged::command_bucket},
        {padded("FindDelay", 1024 * 1024), closed("a line over 1 MiB"), Charged::none, false},
        {padded("FindDelay", 1024 * 1024 - 1), kPassed, Charged::command_pace},
        {padded("Import(", 3 * 1024 * 1024), kPassed, Charged::import_pace},
        {"pong", kAbsorbed, Charged::command_bucket, false},
        {"pongs and more", kAbsorbed, Charged::command_bucket, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        const Admission outcome = f.admit(c.line);
        const std::string shown = c.line.substr(0, 60);
        EXPECT_EQ(outcome.verdict, c.outcome.verdict) << shown;
        EXPECT_EQ(outcome.reason, c.outcome.reason) << shown;
        const Charged charged = f.relay.command_bucket.tokens < 2000 ? Charged::command_bucket
                                : f.state.command_pace->peek().tokens < 100 ? Charged::command_pace
                                : f.state.import_pace->peek().tokens < 1    ? Charged::import_pace
                                : f.state.start_pace->peek().tokens < 4     ? Charged::start_pace
                                                                            : Charged::none;
        EXPECT_EQ(charged, c.charged) << shown;
        EXPECT_EQ(f.relay.lines_up, c.counted ? 1u : 0u) << shown;
    }
}

TEST(Admission, RatedLinesCostOneTokenPerStarted4096Bytes) {
    const std::pair<std::size_t, double> cases[] = {{4, 1},    {4095, 1}, {4096, 2},
                                                    {8191, 2}, {8192, 3}, {1024 * 1024 - 1, 256}};
    for (const auto& [size, cost] : cases) {
        Fixture f;
        ASSERT_EQ(f.admit(padded("Stop(", size)), kPassed) << size;
        EXPECT_DOUBLE_EQ(2000 - f.command_tokens(), cost) << size;
    }
}

TEST(Admission, CommandBucketOverdrawnClosesTheRelay) {
    Fixture f;
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(f.admit("Stop"), kPassed) << i;
    EXPECT_EQ(f.admit("Stop"), closed("over the command rate"));
    f.clock.advance(1ms);
    EXPECT_EQ(f.admit("Stop"), kPassed);
    // A pong line needs its token as well.
    EXPECT_EQ(f.admit("pong"), closed("over the command rate"));
}

TEST(Admission, PongLines) {
    struct Case {
        std::string line;
        double slowest_pass, slowest_parse;
        std::uint64_t passes;
    } cases[] = {
        {"pong", 0, 0, 0},
        {"pong 4 12 7", 4, 7, 12},
        {"pong 4 x 12 7", 4, 7, 12},
        {"pong\t4\u00a012\u20037 ", 4, 7, 12},  // Unicode white space separates
        {"pong 4 12 7 9", 0, 0, 0},
        {"pong 4 12", 0, 0, 0},
        {"pong NaN 12 NaN", 0, 0, 12},
        {"pong -3 -5 -1", 0, 0, 0},
        {"pong 1.5 2.9 1e2", 1.5, 100, 2},
        {"pong 1 1e30 1", 1, 1, std::numeric_limits<std::uint64_t>::max()},
        {"pong" + std::string(60, ' ') + "1 2 3", 0, 0, 0},  // cut after 64 characters
        {"pong" + std::string(57, ' ') + "1 2 3", 1, 3, 2},
    };
    for (const auto& c : cases) {
        Fixture f;
        ASSERT_EQ(f.admit(c.line), kAbsorbed) << c.line;
        EXPECT_EQ(f.relay.page_slowest_pass, c.slowest_pass) << c.line;
        EXPECT_EQ(f.relay.page_slowest_parse, c.slowest_parse) << c.line;
        EXPECT_EQ(f.relay.page_passes, c.passes) << c.line;
        EXPECT_EQ(f.relay.lines_up, 0u) << c.line;
        EXPECT_DOUBLE_EQ(f.command_tokens(), 1999) << c.line;
    }
}

TEST(Admission, PongPassesSaturate) {
    Fixture f;
    f.relay.page_passes = std::numeric_limits<std::uint64_t>::max() - 5;
    ASSERT_EQ(f.admit("pong 1 10 1"), kAbsorbed);
    EXPECT_EQ(f.relay.page_passes, std::numeric_limits<std::uint64_t>::max());
}

TEST(Admission, PongMeasuresTheRoundTripOfTheTextPing) {
    Fixture f;
    f.relay.ping_sent_at = f.clock.now();
    f.clock.advance(40ms);
    ASSERT_EQ(f.admit("pong 1 2 3"), kAbsorbed);
    EXPECT_EQ(f.relay.worst_pong, 40ms);
    EXPECT_FALSE(f.relay.ping_sent_at);
    // A second pong has no ping to answer: nothing changes.
    f.clock.advance(500ms);
    ASSERT_EQ(f.admit("pong"), kAbsorbed);
    EXPECT_EQ(f.relay.worst_pong, 40ms);
}

TEST(Admission, CommandPaceSpacesTheHundredAndFirst) {
    Fixture f;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(f.admit("FindDelay"), kPassed) << i;
    EXPECT_TRUE(f.io.sleeps.empty());
    const Mono arrived = f.clock.now();
    ASSERT_EQ(f.admit("FindDelay"), kPassed);
    EXPECT_EQ(f.clock.now() - arrived, 50ms);
    EXPECT_TRUE(f.io.pings.empty()) << "no ping before a wait of 3 s";
}

TEST(Admission, SecondImportWaitsTwoSeconds) {
    Fixture f;
    ASSERT_EQ(f.admit("Import(name:\"a\",data:\"\")"), kPassed);
    const Mono first = f.clock.now();
    f.clock.advance(300ms);
    ASSERT_EQ(f.admit("Import(name:\"b\",data:\"\")"), kPassed);
    EXPECT_EQ(f.clock.now() - first, 2s);
}

TEST(Admission, LongWaitPingsEveryThreeSeconds) {
    Fixture f;
    for (int i = 0; i < 4; ++i)
        f.state.import_pace->reserve(f.t0);  // tokens 1 -> -3
    f.clock.advance(1s);                     // -2.5
    const Mono arrived = f.clock.now();
    f.relay.ping_sent_at = arrived - 1s;
    ASSERT_EQ(f.admit("Import(name:\"x\",data:\"\")"), kPassed);
    EXPECT_EQ(f.clock.now() - arrived, 7s);
    ASSERT_EQ(f.io.pings.size(), 2u);
    EXPECT_EQ(f.io.pings[0] - arrived, 3s);
    EXPECT_EQ(f.io.pings[1] - arrived, 6s);
    EXPECT_EQ(f.relay.last_heard, f.clock.now());
    EXPECT_FALSE(f.relay.ping_sent_at) << "a pong after the wait measures nothing";
}

TEST(Admission, AbandonedWaitGivesItsTokenBack) {
    Fixture f;
    ASSERT_EQ(f.admit("Import(name:\"a\",data:\"\")"), kPassed);
    const double before = f.state.import_pace->peek().tokens;
    f.io.leaves_at = f.clock.now() + 500ms;
    EXPECT_EQ(f.admit("Import(name:\"b\",data:\"\")").verdict, Verdict::abandoned);
    // Nothing owed: the bucket is where it would be had the line never come.
    TokenBucket now = f.state.import_pace->peek();
    now.refill(f.clock.now());
    EXPECT_NEAR(now.tokens, before + 0.25, 1e-9);

    Fixture g;
    ASSERT_EQ(g.admit("Start"), kPassed);
    for (int i = 0; i < 20; ++i)
        g.state.start_pace->reserve(g.t0);
    g.io.pings_fail = true;
    EXPECT_EQ(g.admit("Start"), closed("the browser stopped reading"));
    // 3 taken, 20 reserved, the paced one reserved and given back.
    EXPECT_DOUBLE_EQ(g.state.start_pace->peek().tokens, -17.0);
}

TEST(Admission, SettingsLinesAgainstTheLastSettings) {
    Fixture f;
    RelayCounters other(f.state, f.t0);
    settings::EngineSettings s;
    const std::string first = settings_line(s);
    ASSERT_EQ(f.admit(first), kPassed);
    EXPECT_EQ(f.state.start_pace->peek().tokens, 3) << "the first is run-relevant";
    ASSERT_EQ(f.admit(first, &other), kPassed);
    EXPECT_EQ(other.command_bucket.tokens, 1999) << "the same again, from another browser";

    settings::EngineSettings generator = s;
    generator.gen_db = -10.0f;
    ASSERT_EQ(f.admit(settings_line(generator)), kPassed);
    EXPECT_EQ(f.relay.command_bucket.tokens, 1999) << "a generator change is cheap";

    settings::EngineSettings fft = generator;
    fft.spl_fft = 16384;
    ASSERT_EQ(f.admit(settings_line(fft)), kPassed);
    EXPECT_EQ(f.state.start_pace->peek().tokens, 2) << "an FFT change is run-relevant";
    EXPECT_EQ(f.state.last_settings->peek(), fft);

    ASSERT_EQ(f.admit("SetSettings(settings:(view:Nowhere))"), kPassed);
    EXPECT_EQ(f.state.command_pace->peek().tokens, 99) << "undecodable: paced as any command";
    EXPECT_EQ(f.state.last_settings->peek(), fft) << "and the last settings stay";
}

TEST(Admission, CheapSettingsChanges) {
    settings::EngineSettings base;
    // GCC 12 at -O3 warns of an overlapping copy inside the standard library where a one-letter
    // literal is assigned to a string: a false -Wrestrict, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    struct Case {
        const char* name;
        void (*change)(settings::EngineSettings&);
        bool cheap;
    } cases[] = {
        {"nothing", [](settings::EngineSettings&) {}, true},
        {"view", [](settings::EngineSettings& s) { s.view = settings::View::Spl; }, false},
        {"device", [](settings::EngineSettings& s) { s.device = "pulse:other"; }, false},
        {"cycles", [](settings::EngineSettings& s) { s.cycles = 4; }, false},
        {"spl_fft", [](settings::EngineSettings& s) { s.spl_fft = 4096; }, false},
        {"spl_input", [](settings::EngineSettings& s) { s.spl_input.device = "x"; }, false},
        {"generator", [](settings::EngineSettings& s) { s.sine_hz = 440; }, true},
        {"accumulate", [](settings::EngineSettings& s) { s.accumulate = false; }, true},
        {"response", [](settings::EngineSettings& s) { s.spl_response = settings::Response::Slow; },
         true},
        {"peak decay", [](settings::EngineSettings& s) { s.spl_peak_decay = 1; }, true},
        {"leq", [](settings::EngineSettings& s) { s.spl_leq_short_secs = 10; }, true},
        {"temperature", [](settings::EngineSettings& s) { s.temperature_c = 30; }, true},
    };
#pragma GCC diagnostic pop
    for (const auto& c : cases) {
        settings::EngineSettings next = base;
        c.change(next);
        EXPECT_EQ(settings_change_is_cheap(next, base), c.cheap) << c.name;
        EXPECT_EQ(settings_change_is_cheap(base, next), c.cheap) << c.name << " reversed";
    }
}

}  // namespace
}  // namespace kv::web
