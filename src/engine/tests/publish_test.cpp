#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <variant>
#include <vector>

#include "engine/owner.hpp"
#include "engine/tests/fixtures.hpp"

namespace kv::engine::test {
namespace {

using namespace proto;

std::vector<std::size_t> kinds(const std::vector<Sent>& sent) {
    std::vector<std::size_t> out;
    for (const auto& s : sent)
        out.push_back(s.delta.index());
    return out;
}

constexpr std::size_t kSettings = 0, kRun = 1, kDevices = 2, kFile = 7, kProjects = 8, kMicCals = 9,
                      kNotice = 10;

TEST(Publish, SendsOneDeltaPerChangedPartInPublishingOrder) {
    struct Case {
        const char* what;
        void (*change)(EngineState&);
        std::vector<std::size_t> expected;
    };
    const Case cases[] = {
        {"nothing", [](EngineState&) {}, {}},
        {"run only", [](EngineState& s) { s.run.status = "Waiting for Mic"; }, {kRun}},
        {"file only", [](EngineState& s) { s.file.name = "Show"; }, {kFile}},
        {"every part",
         [](EngineState& s) {
             s.file.dirty = true;
             s.outputs = devices_of("PulseAudio", {"pulse:out"});
             s.run.finding = true;
             s.projects = {"Show"};
             s.mic_cals = {"cal.txt"};
             s.settings.delay_ms = 3.0f;
         },
         {kSettings, kMicCals, kProjects, kRun, kDevices, kFile}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OwnerFixture f;
        c.change(f.state);
        owner::publish_changes(f.state, Origin{7, 3});
        const auto sent = f.sent();
        EXPECT_EQ(kinds(sent), c.expected);
        for (const auto& s : sent) {
            EXPECT_EQ(s.origin, std::optional<ClientId>(7));
            EXPECT_EQ(s.line, 3u);
        }
        // Published now: a second pass finds nothing.
        owner::publish_changes(f.state, Origin{});
        EXPECT_TRUE(f.sent().empty());
    }
}

TEST(Publish, DevicesCarryBothListsWhenOnlyOneChanged) {
    OwnerFixture f;
    f.state.inputs = devices_of("PulseAudio", {"pulse:mic"});
    owner::publish_changes(f.state, Origin{});
    f.sent();
    f.state.outputs = devices_of("ALSA", {"alsa:hw0"});
    owner::publish_changes(f.state, Origin{});
    const auto devices = f.sent_of<delta::Devices>();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].inputs, f.state.inputs);
    EXPECT_EQ(devices[0].outputs, f.state.outputs);
}

TEST(Publish, ASetupValueMarksTheProjectChangedAndTheAutosaveDue) {
    struct Case {
        const char* what;
        void (*change)(settings::EngineSettings&);
        bool setup;
    };
    const Case cases[] = {
        {"averaging", [](settings::EngineSettings& s) { s.average_secs = 5.0f; }, true},
        {"cycles", [](settings::EngineSettings& s) { s.cycles = 8.0f; }, true},
        {"target", [](settings::EngineSettings& s) { s.target.reset(); }, true},
        {"view only", [](settings::EngineSettings& s) { s.view = settings::View::Spl; }, false},
        {"delay only", [](settings::EngineSettings& s) { s.delay_ms = 1.0f; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OwnerFixture f;
        c.change(f.state.settings);
        owner::publish_changes(f.state, Origin{2, 7});
        const auto sent = f.sent();
        EXPECT_TRUE(f.state.settings_due);
        EXPECT_EQ(f.state.autosave_due, c.setup);
        EXPECT_EQ(f.state.file.dirty, c.setup);
        EXPECT_EQ(f.state.revision, c.setup ? 1u : 0u);
        const std::vector<std::size_t> expected = c.setup
                                                      ? std::vector<std::size_t>{kSettings, kFile}
                                                      : std::vector<std::size_t>{kSettings};
        EXPECT_EQ(kinds(sent), expected);
    }
}

TEST(Publish, ASetupValueChangedBackToTheSavedOneKeepsTheProjectChanged) {
    OwnerFixture f;
    f.state.settings.average_secs = 5.0f;
    owner::publish_changes(f.state, Origin{});
    f.state.settings.average_secs = 3.0f;  // the saved setup's value again
    owner::publish_changes(f.state, Origin{});
    EXPECT_TRUE(f.state.file.dirty);
    EXPECT_EQ(f.state.revision, 1u);
}

TEST(Publish, TellsTheSupervisorWhenARunStartsOrStops) {
    OwnerFixture f;
    f.state.run.running = true;
    owner::publish_changes(f.state, Origin{});
    EXPECT_EQ(f.run_lines(), "run 1\n");
    f.state.run.status = "Measuring";
    owner::publish_changes(f.state, Origin{});
    EXPECT_EQ(f.run_lines(), "");
    f.state.run.running = false;
    owner::publish_changes(f.state, Origin{});
    EXPECT_EQ(f.run_lines(), "run 0\n");
    EXPECT_EQ(f.sent_of<delta::Run>().size(), 3u);
}

TEST(Publish, AClosedSupervisorPipeChangesNothing) {
    // As in the engine process, a write to a closed pipe is an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    OwnerFixture f;
    ::close(f.state.run_line_fd);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads: a write fails with EPIPE
    f.state.run_line_fd = fds[1];
    f.state.run.running = true;
    owner::publish_changes(f.state, Origin{});
    EXPECT_EQ(f.sent_of<delta::Run>().size(), 1u);
    EXPECT_TRUE(f.state.published.run.running);
}

TEST(Publish, WithoutClientsNothingIsKeptButThePublishedCopyMoves) {
    OwnerFixture f;
    { auto gone = std::move(f.client); }
    f.state.run.running = true;
    owner::publish_changes(f.state, Origin{});
    EXPECT_TRUE(f.state.published.run.running);
    auto late = f.state.deltas_tx.subscribe();
    EXPECT_FALSE(late.try_recv().ok());
}

TEST(Publish, NoticesCarryTheirOrigin) {
    OwnerFixture f;
    owner::notify(f.state, Origin{4, 9}, "Give the project a name first (Save As)");
    owner::notify(f.state, Origin{}, "Save failed: disk full");
    const auto sent = f.sent();
    ASSERT_EQ(kinds(sent), (std::vector<std::size_t>{kNotice, kNotice}));
    EXPECT_EQ(sent[0].origin, std::optional<ClientId>(4));
    EXPECT_EQ(sent[0].line, 9u);
    EXPECT_EQ(sent[1].origin, std::nullopt);
}

TEST(Publish, TheStateSnapshotHoldsThePublishedPartsAndTheProjectAsClientsSeeIt) {
    OwnerFixture f;
    project::Trace t;
    t.name = "A";
    t.source = "Main";
    t.h = {{1.0f, 0.0f}};
    t.windowed = {{0.5f, 0.5f}};
    t.layers = {project::Layer{512, 1.0f, {1, 2, 3}}};
    t.cal = {1.0f};
    f.state.project.sources = {"Main"};
    f.state.project.traces = {t};
    f.state.project.position = "Row 7";
    f.state.settings.delay_ms = 4.0f;  // not yet published
    f.state.published.projects = {"Show"};
    const State s = owner::state_snapshot(f.state);
    EXPECT_EQ(s.settings, f.state.published.settings);
    EXPECT_NE(s.settings.delay_ms, 4.0f);
    EXPECT_EQ(s.projects, std::vector<std::string>{"Show"});
    EXPECT_EQ(s.project.sources, std::vector<std::string>{"Main"});
    EXPECT_EQ(s.project.position, "Row 7");
    ASSERT_EQ(s.project.traces.size(), 1u);
    const auto& sent = s.project.traces[0];
    EXPECT_EQ(sent.h, t.windowed);
    EXPECT_TRUE(sent.layers.empty());
    EXPECT_TRUE(sent.cal.empty());
    EXPECT_TRUE(sent.windowed.empty());
    EXPECT_EQ(sent.frame_size, 512u);
}

}  // namespace
}  // namespace kv::engine::test
