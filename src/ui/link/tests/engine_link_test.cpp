// The window's mirror of the engine state: which signals each part writes, compare before write,
// the trace generation, the status texts and the frames channel.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "dravik/testing/test_app.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/link/tests/fixtures.hpp"

namespace kv::ui::link {
namespace {

using Names = std::set<std::string>;

// The link under test and how often each of its signals notified its readers.
std::optional<EngineLink> g_link;
std::optional<FramesReceiver> g_frames;
std::map<std::string, int> g_writes;

template <class F>
void count_writes(const std::string& name, F read) {
    dravik::use_effect([name, read] {
        read();
        ++g_writes[name];
    });
}

dravik::Node mirror_root() {
    EngineLink link = init_link_state(nullptr, status::Connecting{}, *g_frames);
    g_link = link;
    count_writes("settings", [link] { link.settings.read(); });
    count_writes("run", [link] { link.run.read(); });
    count_writes("inputs", [link] { link.inputs.read(); });
    count_writes("outputs", [link] { link.outputs.read(); });
    count_writes("sources", [link] { link.sources.read(); });
    count_writes("traces", [link] { link.traces.read(); });
    count_writes("design", [link] { link.design.read(); });
    count_writes("position", [link] { link.position.read(); });
    count_writes("file", [link] { link.file.read(); });
    count_writes("projects", [link] { link.projects.read(); });
    count_writes("mic_cals", [link] { link.mic_cals.read(); });
    count_writes("trace_generation", [link] { link.trace_generation.read(); });
    count_writes("status", [link] { link.status.read(); });
    return dravik::placeholder();
}

class Mirror : public ::testing::Test {
  protected:
    Mirror() {
        auto [in, out] = dravik::watch<proto::Frames>(proto::Frames{});
        frames_out = std::make_unique<FramesOut>(std::move(in));
        g_frames = std::move(out);
        app = std::make_unique<dravik::test::TestApp>(mirror_root);
        link_connected.store(false);
    }
    ~Mirror() override {
        app.reset();
        g_link.reset();
        g_frames.reset();
        g_writes.clear();
    }

    // Runs `change` as the interface thread would, then lets effects run; the signals that
    // notified.
    Names written(const std::function<void(const EngineLink&)>& change) {
        app->update();
        g_writes.clear();
        app->dom.in_scope(app->dom.root_scope(), [&] { change(*g_link); });
        app->update();
        Names out;
        for (const auto& [name, n] : g_writes)
            if (n > 0) out.insert(name);
        return out;
    }

    std::unique_ptr<FramesOut> frames_out;
    std::unique_ptr<dravik::test::TestApp> app;
};

// Another state in every part the mirror shows.
proto::State changed_everywhere(proto::State s) {
    s.settings.view = settings::View::Spl;
    s.run.running = true;
    s.inputs.clear();
    s.outputs.clear();
    s.project.sources.push_back("Fill");
    s.project.traces.push_back(test::sent_trace(9, "Fill 9", "Fill"));
    s.project.design.sources.push_back(project::Source::named("Fill"));
    s.project.position = "Balcony";
    s.file.dirty = true;
    s.projects.push_back("Other");
    s.mic_cals.clear();
    return s;
}

TEST_F(Mirror, EachPartWritesItsOwnSignalsAndOnlyWhenTheyDiffer) {
    const Names all = {"settings", "run",      "inputs", "outputs",  "sources", "traces",
                       "design",   "position", "file",   "projects", "mic_cals"};
    struct Case {
        StatePart part;
        Names expected;
    };
    const Case cases[] = {
        {StatePart::Settings, {"settings"}},
        {StatePart::Run, {"run"}},
        {StatePart::Devices, {"inputs", "outputs"}},
        {StatePart::Project, {"sources", "traces", "design", "position"}},
        {StatePart::Files, {"file", "projects", "mic_cals"}},
        {StatePart::All, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.part));
        written([](const EngineLink& link) { adopt_state(link, test::engine_state()); });
        // The held State changes in place, as a delta changes it, without a write of `state`.
        written([](const EngineLink& link) {
            *link.state.peek() = changed_everywhere(*link.state.peek());
        });
        EXPECT_EQ(written([&](const EngineLink& link) { apply_engine_state(link, c.part); }),
                  c.expected);
        EXPECT_EQ(written([&](const EngineLink& link) { apply_engine_state(link, c.part); }),
                  Names{})
            << "the same values again notify nobody";
    }
}

TEST_F(Mirror, NothingIsAppliedBeforeAStateArrived) {
    EXPECT_EQ(written([](const EngineLink& link) { apply_engine_state(link, StatePart::All); }),
              Names{});
    EXPECT_EQ(g_link->run.peek().status, "") << "the run line starts empty";
}

TEST_F(Mirror, ARunThatDiffersOnlyInPendingIsWritten) {
    written([](const EngineLink& link) { adopt_state(link, test::engine_state()); });
    EXPECT_EQ(written([](const EngineLink& link) {
                  link.state.peek()->run.pending = true;
                  apply_engine_state(link, StatePart::Run);
              }),
              Names{"run"});
}

TEST_F(Mirror, TheTraceGenerationAdvancesWhenTheTracesTheWindowKnewAreGone) {
    using test::sent_trace;
    const auto a = sent_trace(1, "Main 1");
    const auto b = sent_trace(2, "Sub 2", "Sub");
    struct Case {
        std::string what;
        std::optional<proto::State> before;
        proto::State after;
        std::uint64_t advanced;
    };
    const std::vector<Case> cases = {
        {"the first state", std::nullopt, test::engine_state("Venue", {a, b}), 0},
        {"a state before had no traces", test::engine_state("Venue"),
         test::engine_state("Venue", {a}), 0},
        {"one trace added", test::engine_state("Venue", {a}), test::engine_state("Venue", {a, b}),
         0},
        {"every id renewed", test::engine_state("Venue", {a, b}),
         test::engine_state("Venue", {sent_trace(3, "Main 1"), sent_trace(4, "Sub 2", "Sub")}), 1},
        {"a renamed trace is another trace", test::engine_state("Venue", {a}),
         test::engine_state("Venue", {sent_trace(1, "Main renamed")}), 1},
        {"same project, one of two kept", test::engine_state("Venue", {a, b}),
         test::engine_state("Venue", {a}), 0},
        {"another project keeping every trace", test::engine_state("Venue", {a, b}),
         test::engine_state("Gig", {b, a}), 0},
        {"another project missing one", test::engine_state("Venue", {a, b}),
         test::engine_state("Gig", {a}), 1},
        {"no traces any more", test::engine_state("Venue", {a}), test::engine_state("Venue"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app.reset();
        app = std::make_unique<dravik::test::TestApp>(mirror_root);
        if (c.before) written([&](const EngineLink& link) { adopt_state(link, *c.before); });
        const std::uint64_t generation = g_link->trace_generation.peek();
        const Names notified = written([&](const EngineLink& link) { adopt_state(link, c.after); });
        EXPECT_EQ(g_link->trace_generation.peek(), generation + c.advanced);
        EXPECT_EQ(notified.contains("trace_generation"), c.advanced > 0);
        EXPECT_EQ(whole_state(*g_link), c.after);
    }
}

// The traces live in their signal alone; each delta, applied from the connection (moved) or
// kept (copied), leaves the window's State (the held State with those traces) as the engine's
// copy has it, and only a delta that may change the traces wakes their readers. A moved delta
// that brings every trace gives them up rather than being copied.
TEST_F(Mirror, DeltasChangeTheOneCopyOfTheTraces) {
    using test::sent_trace;
    namespace e = proto::edit;
    struct Case {
        std::string what;
        proto::Delta delta;
        bool traces_notified;
    };
    project::Project loaded;
    loaded.sources = {"Main"};
    loaded.traces = {sent_trace(7, "Loaded 7")};
    const std::vector<Case> cases = {
        {"a trace renamed", proto::delta::Edit{e::Trace{2, proto::trace_set::Name{"Sub B"}}}, true},
        {"a trace deleted", proto::delta::Edit{e::DeleteTrace{1}}, true},
        {"a source renamed", proto::delta::Edit{e::RenameSource{"Sub", "Low"}}, true},
        {"a position renamed", proto::delta::Edit{e::RenamePosition{"FOH", "Desk"}}, true},
        {"a trace added", proto::delta::TraceAdded{sent_trace(5, "Main 5")}, true},
        {"every trace sent", proto::delta::Traces{{sent_trace(6, "Main 6")}}, true},
        {"a project loaded", proto::delta::Loaded{loaded, {"Other", false}}, true},
        {"a strip edited", proto::delta::Edit{e::Source{project::Source::named("Main")}}, false},
        {"a position chosen", proto::delta::Edit{e::Position{"Stage"}}, false},
        {"the run", proto::delta::Run{}, false},
    };
    auto brought = [](const proto::Delta& d) -> const std::vector<project::Trace>* {
        if (const auto* t = std::get_if<proto::delta::Traces>(&d)) return &t->traces;
        if (const auto* l = std::get_if<proto::delta::Loaded>(&d)) return &l->project.traces;
        return nullptr;
    };
    for (const Case& c : cases) {
        for (const bool moved : {false, true}) {
            SCOPED_TRACE(c.what + (moved ? ", moved" : ", copied"));
            app.reset();
            app = std::make_unique<dravik::test::TestApp>(mirror_root);
            proto::State engine = test::engine_state(
                "Venue", {sent_trace(1, "Main A"), sent_trace(2, "Sub A", "Sub")});
            written([&](const EngineLink& link) { adopt_state(link, engine); });
            EXPECT_TRUE(g_link->state.peek()->project.traces.empty()) << "held once, in the signal";
            ASSERT_TRUE(proto::apply_delta(engine, c.delta));
            proto::Delta delta = c.delta;
            const Names notified = written([&](const EngineLink& link) {
                EXPECT_TRUE(moved ? apply_held_delta(link, std::move(delta))
                                  : apply_held_delta(link, std::as_const(delta)));
                apply_engine_state(link, StatePart::All);
            });
            EXPECT_EQ(notified.contains("traces"), c.traces_notified);
            EXPECT_EQ(whole_state(*g_link), engine);
            EXPECT_TRUE(g_link->state.peek()->project.traces.empty());
            if (const auto* traces = brought(delta)) {
                EXPECT_EQ(traces->empty(), moved);
            }
        }
    }
}

TEST_F(Mirror, TheLinkStatusShowsItsTextInTheRunLine) {
    struct Case {
        LinkStatus status;
        bool starting;
        std::string text;
    };
    const std::string another = "The engine is another build: restart it (Engine menu)";
    const Case cases[] = {
        {status::Stopped{}, true, "Engine stopped"},
        {status::Stopped{}, false, "Engine stopped"},
        {status::Incompatible{"protocol 8, this window 9", true}, false, another},
        {status::Incompatible{"protocol 8, this window 9", false}, true, another},
        {status::Connecting{}, true, "Starting the engine\u2026"},
        {status::Connecting{}, false, "Engine lost: reconnecting\u2026"},
        {status::Connected{7, false, false}, true, "Starting the engine\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        link_connected.store(true);
        written([&](const EngineLink& link) {
            set_link_status(link, *frames_out, c.status, c.starting);
        });
        const proto::Run& run = g_link->run.peek();
        EXPECT_EQ(run.status, c.text);
        EXPECT_TRUE(run.warning);
        EXPECT_FALSE(run.running || run.finding || run.lost || run.pending);
        EXPECT_EQ(g_link->status.peek(), c.status);
        EXPECT_FALSE(link_connected.load());
    }
}

TEST_F(Mirror, EveryLinkStatusEmptiesTheFramesEvenWhenNothingElseChanges) {
    FramesReceiver plots = read_link_store(*g_frames);
    const std::uint64_t gate = frames_out->open();
    proto::Frames live;
    live.meter = proto::MeterSnapshot{};
    live.meter->mic_db = -20.0f;
    frames_out->publish(gate, live);
    EXPECT_TRUE(plots.has_changed());
    EXPECT_EQ(plots.borrow_and_update(), live);

    const auto down = [&](const EngineLink& link) {
        set_link_status(link, *frames_out, status::Connecting{}, false);
    };
    EXPECT_EQ(written(down), (Names{"run"}));
    EXPECT_TRUE(plots.has_changed());
    EXPECT_EQ(plots.borrow_and_update(), proto::Frames{});
    EXPECT_EQ(written(down), Names{}) << "the same status writes nothing";
    EXPECT_TRUE(plots.has_changed()) << "but the frames version advances again";

    plots.mark_seen();
    frames_out->publish(gate, live);
    EXPECT_FALSE(plots.has_changed()) << "the gate of the lost connection is closed";
}

TEST_F(Mirror, AConnectedStatusIsWrittenWhenAnyFieldDiffers) {
    written([](const EngineLink& link) {
        set_connection_status(link, status::Connected{5, true, false});
    });
    struct Case {
        LinkStatus status;
        bool writes;
    };
    const Case cases[] = {
        {status::Connected{5, true, true}, true}, {status::Connected{5, true, true}, false},
        {status::Connected{6, true, true}, true}, {status::Incompatible{"a", false}, true},
        {status::Incompatible{"b", false}, true}, {status::Incompatible{"b", true}, true},
    };
    for (const Case& c : cases) {
        link_connected.store(true);
        EXPECT_EQ(written([&](const EngineLink& link) { set_connection_status(link, c.status); }),
                  c.writes ? Names{"status"} : Names{});
        EXPECT_FALSE(link_connected.load());
    }
}

TEST_F(Mirror, AFramesReceiverTakenLateSeesTheNewestFrameAtOnce) {
    const std::uint64_t gate = frames_out->open();
    for (float db : {-30.0f, -20.0f, -10.0f}) {
        proto::Frames f;
        f.meter = proto::MeterSnapshot{};
        f.meter->mic_db = db;
        frames_out->publish(gate, f);
    }
    FramesReceiver late = read_link_store(g_link->frames);
    ASSERT_TRUE(late.has_changed());
    EXPECT_EQ(late.borrow_and_update().meter->mic_db, -10.0f);
    EXPECT_FALSE(late.has_changed());
}

}  // namespace
}  // namespace kv::ui::link
