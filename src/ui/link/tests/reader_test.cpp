// The served connection: the engine's messages mirrored into the link, the echo rule, lines that
// cannot be used, live frames, and an engine that restarts again and again.
#include <gtest/gtest.h>

#include <thread>

#include "ui/link/commands.hpp"
#include "ui/link/tests/link_harness.hpp"
#include "util/process.hpp"

namespace kv::ui::link {
namespace {

using namespace std::chrono_literals;
using test::delta_line;
using test::FakeClient;
using test::FakeEngine;
using test::greeting;

// Drives the window's link over a real socket against a scripted engine: the test writes the
// engine's lines by hand, pumps the interface thread until they have been applied, and then
// compares the link's stores with what was sent. Commands travel the other way, through the link's
// queue, and are read back from the client end of the same connection. Acks refer to those
// commands by their line number on the connection, counted from 1, so tests read back what was
// sent before they acknowledge it. Most cases begin with connect() and use handled() as the
// barrier between sending a line and looking at its effect.
class Reader : public test::LinkHarness {
  protected:
    // A window connected to a fresh engine that has sent `state`.
    void connect(const proto::State& state = test::engine_state()) {
        engine = std::make_unique<FakeEngine>();
        // The greeting comes from a second thread because engine->next() waits for the connection
        // that start() brings about. The join comes before any use of `client`, which that thread
        // assigns.
        std::thread greet([&] {
            client = engine->next();
            client->send(greeting(state));
        });
        start(engine->port());
        greet.join();
        ASSERT_TRUE(adopted());
        ASSERT_TRUE(link_connected.load());
    }

    // Sends `line`, then a notice; true once the notice has been applied, so the line before it
    // has been handled.
    bool handled(const std::string& line) {
        // The counter is read before anything is sent, so the marker cannot be missed. `line` must
        // not hold a notice itself: that would raise the counter and end the wait before the
        // marker arrived. Each call also replaces the notice text and raises its counter.
        const std::uint64_t before = link().notice.peek().counter;
        client->send(line + delta_line(0, proto::delta::Notice{"marker"}));
        return pump_until([&] { return link().notice.peek().counter > before; });
    }

    std::unique_ptr<FakeEngine> engine;
    std::shared_ptr<FakeClient> client;
};

// Every other field keeps its default, so whole settings can be compared and differ in this one
// value.
settings::EngineSettings with_gen_db(float db) {
    settings::EngineSettings s;
    s.gen_db = db;
    return s;
}

project::Source strip(const std::string& name, float gain) {
    project::Source s = project::Source::named(name);
    s.gain_db = gain;
    return s;
}

proto::Command edit_command(const std::string& name, float gain) {
    return proto::cmd::Edit{proto::edit::Source{strip(name, gain)}};
}

TEST_F(Reader, EchoesOfChangesThisWindowHasOvertakenAreDropped) {
    // "Fill" is put into the greeted state because the window must show that strip without ever
    // having sent a command for it. It needs an entry in the design, as an edit is looked for
    // there by name.
    proto::State state = test::engine_state();
    state.project.sources.push_back("Fill");
    state.project.design.sources.push_back(project::Source::named("Fill"));
    connect(state);
    // Lines 1 to 5 of this connection.
    const std::vector<proto::Command> sent = {
        proto::cmd::SetSettings{with_gen_db(-1.0f)}, edit_command("Main", 1.0f),
        proto::cmd::SetSettings{with_gen_db(-3.0f)}, edit_command("Sub", 4.0f),
        edit_command("Main", 5.0f)};
    for (const auto& c : sent)
        queue_command(c);
    // Reading all five back proves they were written, and in this order, before the first ack
    // refers to them. The last line for the settings is then 3, for "Main" 5 and for "Sub" 4.
    for (const auto& c : sent)
        ASSERT_EQ(next_command(*client), c);

    struct Case {
        std::string what;
        std::uint32_t ack;
        proto::Delta delta;
        bool applied;
    };
    const std::vector<Case> cases = {
        {"settings older than the last sent", 1, proto::delta::Settings{with_gen_db(-11.0f)},
         false},
        {"settings of the last sent", 3, proto::delta::Settings{with_gen_db(-13.0f)}, true},
        {"settings of another client", 0, proto::delta::Settings{with_gen_db(-10.0f)}, true},
        {"a strip older than its last sent", 2,
         proto::delta::Edit{proto::edit::Source{strip("Main", 12.0f)}}, false},
        {"a strip of its last sent", 5,
         proto::delta::Edit{proto::edit::Source{strip("Main", 15.0f)}}, true},
        {"another strip, its own last", 4,
         proto::delta::Edit{proto::edit::Source{strip("Sub", 14.0f)}}, true},
        {"another strip, older", 3, proto::delta::Edit{proto::edit::Source{strip("Sub", 13.0f)}},
         false},
        {"a strip this connection never sent", 1,
         proto::delta::Edit{proto::edit::Source{strip("Fill", 11.0f)}}, true},
        {"a strip of another client", 0,
         proto::delta::Edit{proto::edit::Source{strip("Main", 10.0f)}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copies, not references: handled() changes the stores, and a dropped delta is recognised
        // by the value being the same as before it.
        const auto settings_before = link().settings.peek();
        const auto design_before = link().design.peek();
        ASSERT_TRUE(handled(delta_line(c.ack, c.delta)));
        if (const auto* s = std::get_if<proto::delta::Settings>(&c.delta)) {
            EXPECT_EQ(link().settings.peek(), c.applied ? s->settings : settings_before);
        } else {
            const auto& e =
                std::get<proto::edit::Source>(std::get<proto::delta::Edit>(c.delta).edit);
            // Only the strip with the edit's name may change. Comparing the whole design also
            // catches an edit that lands on a neighbouring strip.
            auto expected = design_before;
            if (c.applied) {
                for (auto& d : expected)
                    if (d.name == e.strip.name) d = e.strip;
            }
            EXPECT_EQ(link().design.peek(), expected);
            // The flag is not cleared between cases, so it may already be set when a dropped edit
            // arrives; it is therefore looked at for applied edits.
            if (c.applied) {
                EXPECT_TRUE(link().file.peek().dirty);
            }
        }
    }
}

// Settings the engine sent before it took this window's newest change arrive after that change
// was shown and sent: another client's (ack 0) among them would show the old value again.
TEST_F(Reader, SettingsSentBeforeTheEngineTookTheNewestChangeAreDropped) {
    connect();
    // The starting value matters: the stale message below carries 20 again, so taking it would
    // visibly undo the change to 25.
    ASSERT_EQ(link().settings.peek().temperature_c, 20.0f);
    on_ui([&] { set_temperature(link().settings, 25.0); });
    auto sent = next_command(*client);
    ASSERT_TRUE(sent && std::holds_alternative<proto::cmd::SetSettings>(*sent));
    const settings::EngineSettings changed = std::get<proto::cmd::SetSettings>(*sent).settings;

    // Two fields differ from what is shown, the temperature and the device. Neither may be taken:
    // the message is dropped as a whole rather than merged field by field.
    settings::EngineSettings before = changed;
    before.temperature_c = 20.0f;
    before.device = "pulse:picked";
    ASSERT_TRUE(handled(delta_line(0, proto::delta::Settings{before})));
    EXPECT_EQ(link().settings.peek(), changed) << "made before line 1 was taken";

    settings::EngineSettings answered = changed;
    answered.device = "pulse:picked";
    ASSERT_TRUE(handled(delta_line(1, proto::delta::Settings{answered})));
    EXPECT_EQ(link().settings.peek(), answered);

    settings::EngineSettings other = answered;
    other.temperature_c = 30.0f;
    ASSERT_TRUE(handled(delta_line(0, proto::delta::Settings{other})));
    EXPECT_EQ(link().settings.peek(), other) << "another client's change after the answer";
}

// A drag step shown and queued while the engine's echo of the step before comes in: whichever
// the link takes first, the echo does not show the older step again.
TEST_F(Reader, AnEchoDoesNotOvertakeAChangeStillInTheQueue) {
    connect();
    on_ui([&] { set_temperature(link().settings, 21.0); });
    auto first = next_command(*client);
    ASSERT_TRUE(first);
    settings::EngineSettings echoed = std::get<proto::cmd::SetSettings>(*first).settings;
    // The link takes the engine's line or the queue first at random: enough rounds for both.
    for (std::uint32_t line = 1; line <= 12; ++line) {
        SCOPED_TRACE(line);
        const double next = 21.0 + line;
        on_ui([&] { set_temperature(link().settings, next); });
        ASSERT_TRUE(handled(delta_line(line, proto::delta::Settings{echoed})));
        EXPECT_EQ(link().settings.peek().temperature_c, static_cast<float>(next));
        // Taking one command per round keeps the ack in step with the connection's line numbers,
        // and makes sure the line acknowledged in the next round has really been sent.
        auto sent = next_command(*client);
        ASSERT_TRUE(sent);
        echoed = std::get<proto::cmd::SetSettings>(*sent).settings;
    }
}

// The same for a strip being dragged: another client's edit the engine made before it took
// this window's, and the echo of a step while the next one waits in the queue.
TEST_F(Reader, AStripDragIsNotTakenBackByEarlierEdits) {
    connect();
    const auto shown_gain = [&] {
        for (const auto& d : link().design.peek())
            if (d.name == "Main") return d.gain_db;
        // Stands for a missing strip; no gain used in this test is negative, so it cannot pass for
        // a real one.
        return -1.0f;
    };
    on_ui([&] { send_design(link(), strip("Main", 1.0f)); });
    auto first = next_command(*client);
    ASSERT_TRUE(first);
    ASSERT_TRUE(
        handled(delta_line(0, proto::delta::Edit{proto::edit::Source{strip("Main", 9.0f)}})));
    EXPECT_EQ(shown_gain(), 1.0f) << "made before line 1 was taken";

    // The echo is built from the strip as it was sent, so it differs from the one shown in nothing
    // but the step it belongs to.
    auto echoed = std::get<proto::edit::Source>(std::get<proto::cmd::Edit>(*first).edit).strip;
    for (std::uint32_t line = 1; line <= 12; ++line) {
        SCOPED_TRACE(line);
        // Steps of 0.5 from 1.5 in round 1 to 7.0 in round 12, so each echo holds a gain 0.5 below
        // the one shown. Round n sends line n + 1.
        const float next = 1.0f + 0.5f * static_cast<float>(line);
        on_ui([&] { send_design(link(), strip("Main", next)); });
        ASSERT_TRUE(handled(delta_line(line, proto::delta::Edit{proto::edit::Source{echoed}})));
        EXPECT_EQ(shown_gain(), next);
        auto sent = next_command(*client);
        ASSERT_TRUE(sent);
        echoed = std::get<proto::edit::Source>(std::get<proto::cmd::Edit>(*sent).edit).strip;
    }
    echoed.gain_db = 20.0f;  // the engine's own answer is taken
    ASSERT_TRUE(handled(delta_line(13, proto::delta::Edit{proto::edit::Source{echoed}})));
    EXPECT_EQ(shown_gain(), 20.0f);
}

TEST_F(Reader, EachEngineMessageLandsWhereItBelongs) {
    connect(test::engine_state("Venue", {test::sent_trace(1, "Main 1")}));
    client->send(delta_line(0, proto::delta::Notice{"The project was saved"}));
    // Waits directly instead of through handled(), whose marker would replace the text and raise
    // the counter checked here.
    ASSERT_TRUE(pump_until([&] { return link().notice.peek().counter == 1; }));
    EXPECT_EQ(link().notice.peek(), (EngineNotice{1, "The project was saved"}));

    proto::Run running;
    running.running = true;
    running.status = "Measuring";
    ASSERT_TRUE(handled(delta_line(0, proto::delta::Run{running})));
    EXPECT_EQ(link().run.peek(), running);

    ASSERT_TRUE(handled(delta_line(0, proto::delta::TraceAdded{test::sent_trace(2, "Main 2")})));
    ASSERT_EQ(link().traces.peek().size(), 2u);
    EXPECT_EQ(link().traces.peek()[1].points.size(), tf::kGridLen) << "display points made";
    EXPECT_FALSE(link().traces.peek()[0].used) << "the older trace of that place is set aside";
    EXPECT_TRUE(link().file.peek().dirty);

    // Two replies in a row, a success and then a failure: the store keeps the latest, and its
    // counter tells that there were two.
    ASSERT_TRUE(handled(test::line_of(proto::to_ui::Exported{"Venue", std::string("UEsD")})));
    ASSERT_TRUE(handled(test::line_of(proto::to_ui::Exported{"Gig", Err(std::string("No"))})));
    const ExportedReply& exported = link().exported.peek();
    EXPECT_EQ(exported.name, "Gig");
    EXPECT_EQ(exported.counter, 2u);
    ASSERT_FALSE(exported.data.ok());
    EXPECT_EQ(exported.data.error(), "No");

    // Later checks are relative to this value: the loaded project raises it by one, and the whole
    // State at the end by one more.
    const std::uint64_t generation = link().trace_generation.peek();
    project::Project loaded;
    loaded.sources = {"Delay"};
    loaded.position = "FOH";
    // The two traces differ in position, and the project is at "FOH": display points are made on
    // loading for the trace there, while the one at "Stage" stays without.
    loaded.traces = {test::sent_trace(7, "Delay 7", "Delay"),
                     test::sent_trace(8, "Delay 8", "Delay", "Stage")};
    ASSERT_TRUE(handled(delta_line(0, proto::delta::Loaded{loaded, {"Gig", false}})));
    EXPECT_EQ(link().trace_generation.peek(), generation + 1) << "once for a loaded project";
    EXPECT_EQ(link().sources.peek(), loaded.sources);
    EXPECT_EQ(link().file.peek(), (project::ProjectFile{"Gig", false}));
    EXPECT_EQ(link().traces.peek()[0].points.size(), tf::kGridLen) << "drawn at once";
    EXPECT_TRUE(link().traces.peek()[1].points.empty()) << "at another position: made when drawn";

    ASSERT_TRUE(handled(test::hello_line(1) + delta_line(0, proto::delta::Projects{{"A", "B"}})));
    EXPECT_EQ(link().projects.peek(), (std::vector<std::string>{"A", "B"}))
        << "a greeting in mid-stream is ignored";
    EXPECT_TRUE(has_status(status::Connected{4242, false, false}));

    proto::State resent = test::engine_state("Other");
    ASSERT_TRUE(handled(test::line_of(resent)));
    EXPECT_EQ(link().file.peek(), resent.file) << "a whole State replaces the copy";
    EXPECT_EQ(link().trace_generation.peek(), generation + 2);
}

TEST_F(Reader, ADeltaSentWithTheGreetingIsTheFirstMessageHandled) {
    // The probe's reader takes it off the socket with the state; it must not be lost there.
    engine = std::make_unique<FakeEngine>();
    std::thread greet([&] {
        client = engine->next();
        // One send for all three lines, so that the deltas can arrive in the same read as the
        // state. connect() would send the greeting on its own.
        client->send(greeting() + delta_line(0, proto::delta::Notice{"first"}) +
                     delta_line(0, proto::delta::Projects{{"Venue", "Gig"}}));
    });
    start(engine->port());
    greet.join();
    // The marker of handled() would overwrite the notice under test, so the wait is on its own
    // counter.
    ASSERT_TRUE(pump_until([&] { return link().notice.peek().counter == 1; }));
    EXPECT_EQ(link().notice.peek(), (EngineNotice{1, "first"}));
    ASSERT_TRUE(pump_until([&] { return link().projects.peek().size() == 2; }));
    EXPECT_TRUE(has_status(status::Connected{4242, false, false}));
}

TEST_F(Reader, BytesThatAreNotUtf8AreReadAsReplacementCharacters) {
    connect();
    const std::uint64_t before = link().notice.peek().counter;
    // Written out by hand to put a lone 0xFF byte inside the text. That byte occurs nowhere in
    // valid UTF-8, and the three bytes expected below are U+FFFD, the replacement character.
    client->send("Delta(ack:0,delta:Notice(\"caf\xff\"))\n");
    ASSERT_TRUE(pump_until([&] { return link().notice.peek().counter > before; }));
    EXPECT_EQ(link().notice.peek().text, "caf\xEF\xBF\xBD");
}

TEST_F(Reader, AnUnreadableLineHoldsTheEngineAsAnotherBuild) {
    connect();
    // Both lines go out together, so the notice is already on its way when the first one fails to
    // decode. handled() would not do here: its marker would not be applied.
    client->send("Delta(ack:0,delta:Nonsense)\n" +
                 delta_line(0, proto::delta::Notice{"after the bad line"}));
    ASSERT_TRUE(pump_until(
        [&] { return std::holds_alternative<status::Incompatible>(link().status.peek()); }));
    const auto& held = std::get<status::Incompatible>(link().status.peek());
    EXPECT_TRUE(held.reason.starts_with("an unreadable message (")) << held.reason;
    EXPECT_TRUE(logged("warning the engine is another build: " + held.reason));
    EXPECT_EQ(run_text(), "The engine is another build: restart it (Engine menu)");
    EXPECT_EQ(link().notice.peek().counter, 0u) << "nothing after it is decoded";
    EXPECT_FALSE(link_connected.load());

    // Both ways of sending are tried, the one that depends on the connection and the plain queue.
    // The pump then gives the link time to write before the client looks for a line.
    send_if_connected(proto::Command(proto::cmd::Start{}));
    queue_command(proto::Command(proto::cmd::Stop{}));
    pump_until([] { return false; }, 50ms);
    EXPECT_FALSE(client->read_line(100ms).has_value()) << "nothing is written to it";
    EXPECT_TRUE(client->open_after(50ms)) << "the connection is held open";
}

TEST_F(Reader, AConnectionClosedInsideALineEndsWithoutDecodingThePiece) {
    connect();
    // Holds the next probe back, so the link stays in its reconnecting state while the checks
    // below look at it.
    gate.close();
    // The first 20 bytes stop short of the line end, so the close arrives with an unfinished line
    // in the reader.
    client->send(delta_line(0, proto::delta::Notice{"never seen"}).substr(0, 20));
    client->close();
    ASSERT_TRUE(pump_until([&] { return logged("info engine connection closed"); }));
    EXPECT_EQ(link().notice.peek().counter, 0u);
    EXPECT_EQ(run_text(), "Engine lost: reconnecting\u2026");
    EXPECT_TRUE(has_status(status::Connecting{}));
}

TEST_F(Reader, LiveFramesReachTheFramesChannelAndReRenderNothing) {
    // read() subscribes the root to these stores, where peek() would not, so a change to any of
    // them renders it again. The hook has to be set before connect(), which does the first render.
    setup.after_hook = [&] {
        // The root shows what most of the window shows.
        link().run.read();
        link().traces.read();
        link().status.read();
        link().settings.read();
    };
    connect();
    FramesReceiver plots = read_link_store(link().frames);
    // Whatever the channel held so far counts as seen, so has_changed() below can only mean the
    // frames sent by this test.
    plots.mark_seen();
    const int renders = setup.renders;
    std::string lines;
    for (int i = 0; i < 30; ++i) {
        proto::Frames f;
        f.meter = proto::MeterSnapshot{};
        f.meter->frames = static_cast<std::uint64_t>(i);
        lines += test::line_of(f);
    }
    client->send(lines);
    ASSERT_TRUE(pump_until([&] {
        // borrow() leaves the value unseen; borrow_and_update() here would make the has_changed()
        // check below fail. The wait is for the last number, 29, because the channel holds the
        // latest value and earlier frames may be overwritten before anyone looks.
        auto f = plots.borrow();
        return f.meter && f.meter->frames == 29;
    }));
    // A render caused by the frames could come after the value itself, so the interface thread
    // gets a little longer before the count is compared.
    pump_until([] { return false; }, 50ms);
    EXPECT_EQ(setup.renders, renders) << "frames touch no signal";
    EXPECT_TRUE(plots.has_changed());

    client->close();
    ASSERT_TRUE(pump_until([&] { return has_status(status::Connecting{}); }));
    EXPECT_EQ(plots.borrow_and_update(), proto::Frames{}) << "emptied when the link went down";
}

TEST_F(Reader, AnEngineRestartingTwentyTimesIsFollowedAndGetsOnlyItsOwnCommands) {
    engine = std::make_unique<FakeEngine>();
    // Kept apart from the engine, which is destroyed in each round: its successors must listen on
    // the same port for the link to find them.
    const std::uint16_t port = engine->port();
    // The generation is written into the project name, so a command made from the window's copy
    // shows which engine's state it came from.
    auto state_of = [](int generation) {
        proto::State s = test::engine_state("Run " + std::to_string(generation));
        s.projects = {"gen " + std::to_string(generation)};
        return s;
    };
    std::thread greet([&] {
        client = engine->next();
        client->send(greeting(state_of(0)));
    });
    start(port);
    greet.join();
    ASSERT_TRUE(adopted());
    gate.close();

    const std::vector<dravik::Duration> short_waits = {500ms, 1s, 2s, 4s, 5s, 5s};
    for (int generation = 1; generation <= 20; ++generation) {
        SCOPED_TRACE(generation);
        // While connected, the window keeps asking for the project its copy shows.
        for (int i = 0; i < 3; ++i) {
            send_if_connected(proto::Command(proto::cmd::Open{link().projects.peek()[0]}));
            pump_until([] { return false; }, 1ms);
        }
        const bool lasting = generation % 4 == 0;
        // Every fourth round the connection has lasted 2 s on the virtual clock before it ends.
        // The next probe is then expected without advancing the clock, and the waits start over.
        if (lasting) app->advance(2s);
        engine.reset();  // the engine goes; its connection ends
        queue_command(proto::Command(proto::cmd::Open{"while away"}));
        ASSERT_TRUE(pump_until([&] { return has_status(status::Connecting{}); }));
        if (!lasting) {
            auto wait = sleep_started();
            ASSERT_TRUE(wait);
            // Rounds 1, 2 and 3 expect 500 ms, 1 s and 2 s. Round 4 is a lasting one, so round 5
            // expects 500 ms again (5 % 4 - 1 = 0).
            EXPECT_EQ(*wait, short_waits[std::min<std::size_t>(generation % 4 - 1, 5)]);
            app->advance(*wait);
        }
        engine = std::make_unique<FakeEngine>(port);
        // The probe must be held at the gate before the next command is queued; otherwise that
        // command might fall into the plain waiting time, which "while away" already covers.
        ASSERT_TRUE(pump_until([&] { return gate.holding(); }));
        queue_command(proto::Command(proto::cmd::Open{"while the probe is out"}));
        gate.let_one_go();
        client = engine->next();
        ASSERT_TRUE(client);
        client->send(greeting(state_of(generation)));
        ASSERT_TRUE(pump_until([&] { return link_connected.load(); }));
        EXPECT_EQ(link().projects.peek()[0], "gen " + std::to_string(generation));
        send_if_connected(proto::Command(proto::cmd::Open{link().projects.peek()[0]}));
        // Reading the first line is enough: a command left over from the old engine or from the
        // time between would have been queued earlier and so come out ahead of this one.
        auto first = next_command(*client);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, proto::Command(proto::cmd::Open{"gen " + std::to_string(generation)}))
            << "nothing queued before this engine's state was adopted reaches it";
    }
}

}  // namespace
}  // namespace kv::ui::link
