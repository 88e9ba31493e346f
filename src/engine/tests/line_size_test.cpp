// The length of the state line a new client reads, as the owner counts it through every kind of
// change of the project, against the line written out in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/owner.hpp"
#include "engine/testing/traces.hpp"
#include "engine/tests/command_fixture.hpp"
#include "engine/tests/fixtures.hpp"
#include "project/file.hpp"
#include "proto/edit.hpp"
#include "ron/ron.hpp"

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

// ---- the lists beside the project ---------------------------------------------------------------

// Near the line the lists are cut to what is left: the list past its share first, then the
// others; recovered projects and the open project's name are kept; what was left out is counted
// exactly, and the clients are told once, in one notice, how many of each list and why. The
// project's share is set as a season's project would take it, without its traces.
TEST(ListsNearTheLine, TheListPastItsShareIsCutFirstAndTheUserToldOnce) {
    std::vector<std::string> names;
    for (int i = 0; i < 10000; ++i)
        names.push_back("Project " + std::to_string(100000 + i));
    names.push_back("Zz open");
    names.push_back("Recovered/Autosave 2026-12-01 10.00");
    names.push_back("Recovered/Autosave 2026-12-02 10.00");
    std::vector<std::string> cals;
    for (int i = 0; i < 5000; ++i)
        cals.push_back("calibration " + std::to_string(10000 + i) + std::string(40, 'c') + ".txt");
    const std::size_t cals_past_share =
        ron::to_string(cals).value().size() - 2 - owner::kMicCalsShare;
    ASSERT_GT(cals_past_share, 40000u);

    struct Case {
        const char* what;
        std::size_t over;  // what the lists whole would take past the line
        bool projects_cut;
    };
    const Case cases[] = {
        {"the calibrations' excess is enough", cals_past_share / 2, false},
        {"more than it", cals_past_share + 30000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnerFixture f;
        f.state.file = {"zz OPEN", false};
        f.state.published.file = f.state.file;
        f.state.projects = names;
        f.state.mic_cals = cals;
        owner::publish_changes(f.state, Origin{});
        const std::size_t whole = owner::counted_line_bytes(f.state);
        f.state.client_project_bytes += project::kClientLineLimit - whole + c.over;
        f.sent();
        // A folder listed again: the lists whole once more, past the line now.
        f.state.projects.push_back("Project 200000");
        owner::publish_changes(f.state, Origin{});
        EXPECT_LE(owner::counted_line_bytes(f.state), project::kClientLineLimit);
        EXPECT_GE(owner::counted_line_bytes(f.state), project::kClientLineLimit - 200);
        // Counted as the lists write.
        EXPECT_EQ(f.state.projects_list_bytes, ron::to_string(f.state.projects).value().size() - 2);
        EXPECT_EQ(f.state.mic_cals_list_bytes, ron::to_string(f.state.mic_cals).value().size() - 2);
        for (const char* kept : {"Zz open", "Recovered/Autosave 2026-12-01 10.00",
                                 "Recovered/Autosave 2026-12-02 10.00"}) {
            EXPECT_NE(std::find(f.state.projects.begin(), f.state.projects.end(), kept),
                      f.state.projects.end())
                << kept;
        }
        const std::size_t projects_left_out = names.size() + 1 - f.state.projects.size();
        const std::size_t cals_left_out = cals.size() - f.state.mic_cals.size();
        EXPECT_EQ(projects_left_out > 0, c.projects_cut);
        EXPECT_GT(cals_left_out, 0u);
        const auto told = f.sent_of<proto::delta::Notice>();
        ASSERT_EQ(told.size(), 1u);
        const auto thousands = [](std::size_t n) {
            std::string s = std::to_string(n);
            return n >= 1000 ? s.substr(0, s.size() - 3) + "," + s.substr(s.size() - 3) : s;
        };
        const std::string why =
            " not listed: beside the open project they would take the state sent to clients past "
            "the 67108864 bytes a line may hold";
        const std::string cals_part = thousands(cals_left_out) + " of 5,000 calibrations";
        EXPECT_EQ(told[0].text, c.projects_cut
                                    ? thousands(projects_left_out) +
                                          " of 10,004 project names and " + cals_part + " are" + why
                                    : cals_part + " are" + why);

        // Listed again and cut again: not told again.
        f.state.projects = names;
        f.state.mic_cals = cals;
        owner::publish_changes(f.state, Origin{});
        EXPECT_LE(owner::counted_line_bytes(f.state), project::kClientLineLimit);
        EXPECT_TRUE(f.sent_of<proto::delta::Notice>().empty());
    }
}

}  // namespace
}  // namespace kv::engine::test
