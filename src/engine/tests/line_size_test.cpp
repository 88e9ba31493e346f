// The length of the state line a new client reads, as the owner counts it through every kind of
// change of the project, against the line written out in full.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/owner.hpp"
#include "engine/testing/traces.hpp"
#include "engine/tests/command_fixture.hpp"
#include "engine/tests/fixtures.hpp"
#include "proto/edit.hpp"

namespace kv::engine::test {
namespace {

using namespace std::chrono_literals;
namespace cmd = proto::cmd;
namespace edit = proto::edit;
namespace set = proto::trace_set;

std::size_t written_line(const EngineState& state) {
    return proto::ToUi(owner::state_snapshot(state)).to_line().value().size() - 1;
}

project::Trace trace(std::uint32_t id, const char* source, const char* position, bool used,
                     std::uint32_t seed) {
    project::Trace t = captured_trace(2, 2048, seed);
    t.id = id;
    t.name = "Take " + std::to_string(id);
    t.source = source;
    t.position = position;
    t.used = used;
    return t;
}

project::Source strip(const char* name, std::vector<std::string> zones,
                      std::vector<std::string> routes) {
    project::Source s = project::Source::named(name);
    for (auto& z : zones)
        s.zones.push_back(project::Zone{z, {project::Band{}}, true, {}});
    for (auto& r : routes)
        s.routes.push_back(project::Route{r, {}, project::WingDest{"Main LR"}});
    return s;
}

// Sources A and B over positions P1, P2 and P3 (the current one), used and unused captures, strips
// with zones at P1 and P2 and routes to them, and a source E with neither traces nor a strip;
// taken over as a load is, and a capture waiting.
struct Season : CaptureFixture {
    Season() {
        project::LoadedProject loaded;
        loaded.project.sources = {"A", "B", "E"};
        loaded.project.traces = {trace(1, "A", "P1", true, 1), trace(2, "B", "P1", true, 2),
                                 trace(3, "A", "P2", true, 3), trace(4, "A", "P1", false, 4),
                                 trace(5, "B", "P3", true, 5), trace(6, "A", "P3", true, 6)};
        loaded.project.design.sources = {strip("A", {"P1", "P2"}, {"P1", ""}),
                                         strip("B", {"P2"}, {"P2"})};
        loaded.project.position = "P3";
        loaded.setup = owner::project_record(state).setup;
        EXPECT_TRUE(owner::adopt_project(state, 0, std::move(loaded), "Season", false).ok());
        run_with_capture();
    }
};

TEST(LineSize, TheCountAgreesWithTheLineWrittenOutAfterEveryKindOfChange) {
    Season f;
    ASSERT_EQ(owner::counted_line_bytes(f.state), written_line(f.state)) << "after the load";
    const std::string long_name(300, '\x01');
    project::Source banded = strip("C", {"P3"}, {});
    banded.bands.assign(12, project::Band{250.0f, -4.5f, 2.0f, true, project::BandKind::Peak});
    struct Step {
        const char* what;
        proto::Command command;
    };
    const Step steps[] = {
        {"a capture taken", cmd::Snap{}},
        {"stored, taking used from the others", cmd::Store{"A", "Front fill"}},
        {"stored unnamed", cmd::Snap{}},
        {"stored unnamed", cmd::Store{"B", ""}},
        {"the position chosen", cmd::Edit{edit::Position{"Row 12"}}},
        {"the same position again", cmd::Edit{edit::Position{"Row 12"}}},
        {"a position of a long name", cmd::Edit{edit::Position{long_name}}},
        {"back", cmd::Edit{edit::Position{"P3"}}},
        {"a source added", cmd::Edit{edit::AddSource{"C"}}},
        {"an existing source added", cmd::Edit{edit::AddSource{"A"}}},
        {"a strip replaced", cmd::Edit{edit::Source{banded}}},
        {"the strip of no source", cmd::Edit{edit::Source{project::Source::named("Z")}}},
        {"the first strip of a source", cmd::Edit{edit::Source{strip("E", {"P2"}, {"P1"})}}},
        {"a source renamed", cmd::Edit{edit::RenameSource{"A", "Main array"}}},
        {"onto a taken name", cmd::Edit{edit::RenameSource{"B", "C"}}},
        {"a hidden trace", cmd::Edit{edit::Trace{2, set::Visible{false}}}},
        {"shown again", cmd::Edit{edit::Trace{2, set::Visible{true}}}},
        {"used among others", cmd::Edit{edit::Trace{4, set::Used{true}}}},
        {"the other used again", cmd::Edit{edit::Trace{1, set::Used{true}}}},
        {"flipped", cmd::Edit{edit::Trace{3, set::Flipped{true}}}},
        {"flipped again", cmd::Edit{edit::Trace{3, set::Flipped{true}}}},
        {"a trace named long", cmd::Edit{edit::Trace{5, set::Name{long_name}}}},
        {"a trace of no id", cmd::Edit{edit::Trace{99, set::Name{"x"}}}},
        {"a position merged into another", cmd::Edit{edit::RenamePosition{"P1", "P2"}}},
        {"the current position renamed", cmd::Edit{edit::RenamePosition{"P3", "Stage left"}}},
        {"a position of no use", cmd::Edit{edit::RenamePosition{"Nowhere", "P9"}}},
        {"a trace deleted", cmd::Edit{edit::DeleteTrace{1}}},
        {"the current position deleted", cmd::Edit{edit::DeletePosition{"Stage left"}}},
        {"a source deleted with its traces", cmd::Edit{edit::DeleteSource{"Main array"}}},
        {"a position of none", cmd::Edit{edit::DeletePosition{"Nowhere"}}},
        {"a source of no traces", cmd::Edit{edit::DeleteSource{"E"}}},
        {"the last source", cmd::Edit{edit::DeleteSource{"B"}}},
        {"and the last", cmd::Edit{edit::DeleteSource{"C"}}},
        {"a source again", cmd::Edit{edit::AddSource{"D"}}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        command(f, s.command);
        EXPECT_TRUE(notices(f).empty());
        EXPECT_EQ(owner::counted_line_bytes(f.state), written_line(f.state));
        // The lists beside the project are empty here: the limit counts their room instead.
        EXPECT_EQ(owner::limit_line_bytes(f.state),
                  written_line(f.state) + owner::kListsRoom + owner::kOwnChangesRoom);
    }
    EXPECT_TRUE(f.state.project.traces.empty()) << "the steps went as meant";

    // The stored traces' responses windowed for another setting: every one changes.
    command(f, cmd::Snap{});
    command(f, cmd::Store{"D", ""});
    auto cycles = f.state.settings;
    cycles.cycles = 16.0f;
    command(f, cmd::SetSettings{cycles});
    auto windowed = f.owner.recv_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(windowed.ok());
    owner::handle_message(f.state, std::move(*windowed));
    EXPECT_EQ(owner::counted_line_bytes(f.state), written_line(f.state)) << "after windowing";

    // Whatever the lists hold, the limit counts their room.
    const std::size_t counted = owner::limit_line_bytes(f.state);
    f.state.projects = {"Show", "Venue"};
    f.state.mic_cals = {"Mic.txt"};
    f.state.inputs = {{"PulseAudio", {{"pulse:mic", "Mic", 1, {{48000, 1}}}}}};
    f.state.outputs = f.state.inputs;
    owner::publish_changes(f.state, Origin{});
    EXPECT_GT(written_line(f.state), counted - owner::kListsRoom - owner::kOwnChangesRoom);
    EXPECT_EQ(owner::limit_line_bytes(f.state), counted);
}

}  // namespace
}  // namespace kv::engine::test
