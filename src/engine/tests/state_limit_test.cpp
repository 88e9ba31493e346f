// The state line's limit met by commands: a project built to within bytes of the line a new
// client reads, room kept for the lists beside it, where a command that would pass it is refused
// whole; lists grown past their room, and the engine's own changes at the limit.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/owner.hpp"
#include "engine/tests/command_fixture.hpp"
#include "log/testing/log_capture.hpp"
#include "project/file.hpp"
#include "strip/miccal.hpp"
#include "util/testing/scratch.hpp"

namespace kv::engine::test {
namespace {

using Strings = std::vector<std::string>;
namespace cmd = proto::cmd;

// A capture fixture whose project (sources A and B, a pending capture) leaves the state line, as
// the limit counts it, `room` bytes short of the limit, the name of a trace of B filling the rest:
// opened as a project is, so that the owner knows the line's length as it does after any load.
// The project is "Show", and its file is in the projects folder beside another, "Other".
struct NearTheLimit : CaptureFixture {
    explicit NearTheLimit(std::size_t room) {
        std::size_t base = 0;
        {
            CaptureFixture empty;
            open(empty, 0);
            base = owner::limit_line_bytes(empty.state);
        }
        open(*this, project::kClientLineLimit - room - base);
    }
    static void open(CaptureFixture& f, std::size_t name_chars) {
        for (const char* name : {"Show", "Other"})
            kv::test::put(f.config_path("projects") / (std::string(name) + ".kvproject"), "x");
        project::Trace filler;
        filler.id = 1;
        filler.name.assign(name_chars, 'x');
        filler.source = "B";
        filler.position = "Position 1";
        filler.h = {{1.0f, 0.0f}};
        filler.layers = {project::Layer{256, 1.0f, {1, 2}}};
        project::LoadedProject loaded;
        loaded.project.sources = {"A", "B"};
        loaded.project.traces = {std::move(filler)};
        loaded.project.position = "Position 1";
        loaded.setup = owner::project_record(f.state).setup;
        EXPECT_TRUE(owner::adopt_project(f.state, 0, std::move(loaded), "Show", false).ok());
        f.run_with_capture();
        command(f, cmd::Snap{});
        f.sent();
    }
    // The line a new client reads.
    static std::size_t line_bytes(CaptureFixture& f) {
        auto line = proto::ToUi(owner::state_snapshot(f.state)).to_line();
        return line.ok() ? line->size() - 1 : 0;
    }
    std::size_t line_bytes() { return line_bytes(*this); }
    std::size_t limit_line() const { return owner::limit_line_bytes(state); }
    bool project_file(std::string_view name) const {
        return std::filesystem::exists(config_path("projects") /
                                       (std::string(name) + ".kvproject"));
    }
    // Save jobs handed to the project-disk thread since the last call.
    std::size_t saves() {
        std::size_t n = 0;
        for (auto m = disk.try_recv(); m.ok(); m = disk.try_recv())
            n += std::holds_alternative<project::disk_msg::Write>(*m);
        return n;
    }
};

const std::string kCalibration = "20 0.5\n1000 0\n20000 -1.5\n";

// The size a refusal names, from "… would take N bytes, more than the 67108864 a line may hold".
std::size_t named_size(const std::string& notice) {
    const std::string before = "would take ";
    const auto at = notice.find(before);
    if (at == std::string::npos ||
        !notice.ends_with(" bytes, more than the 67108864 a line may hold"))
        return 0;
    return std::stoull(notice.substr(at + before.size()));
}

TEST(StateLimit, ACommandThatWouldPassTheLineIsRefusedWholeWithTheSize) {
    struct Case {
        const char* what;
        proto::Command command;
        const char* refusal;
    };
    NearTheLimit f(8);
    const settings::EngineSettings settings = f.state.settings;
    const Case cases[] = {
        {"a capture stored", cmd::Store{"A", "take"}, "7: Not stored: the state sent to clients"},
        {"a source added", cmd::Edit{proto::edit::AddSource{"Sub"}},
         "7: Not changed: the state sent to clients"},
        {"a source renamed longer", cmd::Edit{proto::edit::RenameSource{"A", "Main array"}},
         "7: Not changed: the state sent to clients"},
        {"the position chosen 9 bytes longer",
         cmd::Edit{proto::edit::Position{"Position 1abcdefghi"}},
         "7: Not changed: the state sent to clients"},
        {"the position renamed longer",
         cmd::Edit{proto::edit::RenamePosition{"Position 1", "Position 1 left"}},
         "7: Not changed: the state sent to clients"},
        {"a strip given bands", cmd::Edit{proto::edit::Source{[] {
             project::Source s = project::Source::named("A");
             s.bands.assign(3, project::Band{250.0f, -4.5f, 2.0f, true, project::BandKind::Peak});
             return s;
         }()}},
         "7: Not changed: the state sent to clients"},
        {"settings with a longer device name", cmd::SetSettings{[&] {
             settings::EngineSettings s = settings;
             s.device_name += " (second card)";
             return s;
         }()},
         "7: Settings not changed: the state sent to clients"},
        {"saved under a longer name", cmd::SaveAs{"Show at the arena"},
         "7: Not saved: the state sent to clients"},
        {"the open project renamed longer", cmd::Rename{"Show", "Show at the arena"},
         "7: \"Show\" not renamed: the state sent to clients"},
        {"a calibration added and picked", cmd::AddMicCal{"Measurement mic.txt", kCalibration},
         "7: Calibration not added: the state sent to clients"},
    };
    ASSERT_EQ(f.limit_line(), project::kClientLineLimit - 8) << "the fixture's own length";
    ASSERT_EQ(f.saves(), 0u);
    const project::Project before = f.state.project;
    const std::uint32_t next_id = f.state.next_trace_id;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        command(f, c.command);
        const Strings said = notices(f);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_TRUE(said[0].starts_with(c.refusal)) << said[0];
        EXPECT_GT(named_size(said[0]), project::kClientLineLimit) << said[0];
        EXPECT_TRUE(f.state.project == before);
        EXPECT_TRUE(f.state.settings == settings);
        EXPECT_FALSE(f.state.file.dirty);
        EXPECT_EQ(f.state.revision, 0u);
        EXPECT_EQ(f.state.next_trace_id, next_id);
        EXPECT_TRUE(f.state.pending_capture) << "the capture waits for a store with room";
        EXPECT_TRUE(f.state.run.pending);
        EXPECT_EQ(f.state.file.name, "Show");
        EXPECT_EQ(f.saves(), 0u) << "a save was handed to the disk";
        EXPECT_TRUE(f.project_file("Show"));
        EXPECT_FALSE(f.project_file("Show at the arena"));
        EXPECT_TRUE(strip::miccal::list().empty()) << "a calibration was written";
        EXPECT_TRUE(f.state.mic_cals.empty());
    }

    // A change that stays within the line is made, measured so near the limit.
    command(f, cmd::Edit{proto::edit::RenameSource{"A", "Z"}});
    EXPECT_TRUE(notices(f).empty());
    EXPECT_EQ(f.state.project.sources, (Strings{"Z", "B"}));
    EXPECT_LE(f.line_bytes(), project::kClientLineLimit);

    // At the limit to the byte: the position named one byte longer than the room is refused, and
    // named to fill it is made.
    const std::size_t room = project::kClientLineLimit - f.limit_line();
    command(f, cmd::Edit{proto::edit::Position{"Position 1" + std::string(room + 1, 'x')}});
    EXPECT_EQ(notices(f).size(), 1u);
    EXPECT_EQ(f.state.project.position, "Position 1");
    command(f, cmd::Edit{proto::edit::Position{"Position 1" + std::string(room, 'x')}});
    EXPECT_TRUE(notices(f).empty());
    EXPECT_EQ(f.state.project.position.size(), 10 + room);
    EXPECT_EQ(f.limit_line(), project::kClientLineLimit);
    // The lists beside the project keep their room in the line a client reads.
    EXPECT_LE(f.line_bytes() + owner::kListsRoom, project::kClientLineLimit);

    // What keeps its length is made: the open project saved under its own name, in any case.
    command(f, cmd::Save{});
    command(f, cmd::SaveAs{"SHOW"});
    EXPECT_TRUE(notices(f).empty());
    EXPECT_EQ(f.saves(), 2u);
    command(f, cmd::SaveAs{"Shows"});
    EXPECT_EQ(notices(f).size(), 1u) << "one letter more";
    EXPECT_EQ(f.saves(), 0u);
    // Another project's name is only in the list, which has its room.
    const std::string long_name(64, 'o');
    command(f, cmd::Rename{"Other", long_name});
    EXPECT_TRUE(notices(f).empty());
    EXPECT_TRUE(f.project_file(long_name));
    EXPECT_EQ(f.state.projects, (Strings{long_name, "Show"}));
    EXPECT_EQ(f.limit_line(), project::kClientLineLimit);
}

TEST(StateLimit, WithRoomTheSameCommandsAreMade) {
    for (const std::size_t room : {std::size_t{256} << 10, std::size_t{8} << 20}) {
        SCOPED_TRACE(room);
        NearTheLimit f(room);
        command(f, cmd::Store{"A", "take"});
        command(f, cmd::Edit{proto::edit::AddSource{"Sub"}});
        command(f, cmd::Edit{proto::edit::RenameSource{"A", "Main array"}});
        command(f, cmd::SaveAs{"Show at the arena"});
        // The Save As names the open project at once: the older file is renamed alone.
        command(f, cmd::Rename{"Show", "Show at the hall"});
        command(f, cmd::AddMicCal{"Measurement mic.txt", kCalibration});
        EXPECT_TRUE(notices(f).empty());
        ASSERT_EQ(f.state.project.traces.size(), 2u);
        EXPECT_EQ(f.state.project.traces[1].name, "take");
        EXPECT_EQ(f.state.project.traces[1].source, "Main array");
        EXPECT_EQ(f.state.project.sources, (Strings{"Main array", "B", "Sub"}));
        EXPECT_EQ(f.saves(), 1u);
        EXPECT_EQ(f.state.file.name, "Show at the arena");
        EXPECT_TRUE(f.project_file("Show at the hall"));
        EXPECT_FALSE(f.project_file("Show"));
        EXPECT_EQ(f.state.mic_cals, Strings{"Measurement mic.txt"});
        EXPECT_EQ(f.state.settings.mic_cal_path, "Measurement mic.txt");
        EXPECT_LE(f.line_bytes(), project::kClientLineLimit);
    }
}

// `count` devices of one host, each with a name and an id of some 50 letters.
std::vector<proto::AudioDevice> devices(std::size_t count, char tag) {
    std::vector<proto::AudioDevice> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string n = std::string(1, tag) + std::to_string(i);
        out.push_back({"pulse:card-" + n + std::string(40, 'd'),
                       "Card " + n + std::string(40, 'n'),
                       2,
                       {{48000, 2}}});
    }
    return out;
}

bool lists(const proto::DeviceList& list, std::string_view id) {
    for (const auto& [host, devices] : list)
        for (const auto& d : devices)
            if (d.id == id) return true;
    return false;
}

// With a project at the limit, what a scan or a folder listed again brings is published whole
// while it fits the lists' room; past it, the lists are left short so that a new client can still
// read the state, and the devices the settings name stay in them.
TEST(StateLimit, ListsPastTheirRoomAreLeftShortAndTheDevicesInUseStay) {
    struct Case {
        const char* what;
        std::size_t devices;  // of each direction
        std::size_t names;    // of projects, 120 letters each
        bool whole;
    };
    const Case cases[] = {
        {"a busy machine's devices", 100, 0, true},
        {"devices past the room", 6000, 0, false},
        {"a few devices again", 3, 0, true},
        {"project names past the room", 3, 10000, false},
    };
    NearTheLimit f(0);
    ASSERT_EQ(f.limit_line(), project::kClientLineLimit);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kv::test::LogCapture log("Karvelt::engine::owner");
        proto::DeviceList inputs{{"PulseAudio", devices(c.devices, 'i')}};
        // The measurement input is listed last, where a cut begins.
        inputs[0].second.push_back({"pulse:mic", "Mic", 1, {{48000, 1}}});
        const proto::DeviceList outputs{{"PulseAudio", devices(c.devices, 'o')}};
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.names; ++i)
            names.push_back(std::to_string(i) + std::string(120 - std::to_string(i).size(), 'p'));
        f.state.projects = names;
        owner::handle_message(f.state, owner_msg::Devices{inputs, outputs});
        owner::publish_changes(f.state, Origin{});

        EXPECT_LE(f.line_bytes(), project::kClientLineLimit);
        const proto::State& published = f.state.published;
        EXPECT_TRUE(lists(published.inputs, "pulse:mic"));
        const bool whole = published.inputs == inputs && published.outputs == outputs &&
                           published.projects == names;
        EXPECT_EQ(whole, c.whole);
        const auto said = log.texts();
        EXPECT_EQ(said.size(), c.whole ? 0u : 1u);
        for (const auto& line : said)
            EXPECT_TRUE(
                line.starts_with("warning lists left short to keep the state within a "
                                 "line"))
                << line;
    }
}

// The engine changes a few bytes by itself (the delay it follows, a run's status): commands that
// lengthen the state are then refused, but the project still opens, as it must at the next start;
// one more than the room kept for those changes does not.
TEST(StateLimit, AProjectAtTheLimitOpensAgainAfterTheEngineChangedItsOwnParts) {
    NearTheLimit f(0);
    ASSERT_EQ(f.limit_line(), project::kClientLineLimit);
    f.state.settings.delay_ms = 12.345678f;
    f.state.run.status = "Waiting for Focusrite Scarlett 18i20 USB Multichannel";
    owner::publish_changes(f.state, Origin{});
    f.sent();
    command(f, cmd::Edit{proto::edit::AddSource{"C"}});
    EXPECT_EQ(notices(f).size(), 1u);

    project::LoadedProject again;
    again.project = f.state.project;
    again.setup = owner::project_record(f.state).setup;
    project::LoadedProject larger = again;
    // A take-over counts the lists as they are, here next to nothing, so the project may take
    // the lists' room; one byte past it and the engine's own changes would have no room left.
    larger.project.position += std::string(owner::kListsRoom + 1, 'x');
    f.state.load_ticket = 1;
    const auto refused = owner::adopt_project(f.state, 1, std::move(larger), "Show", false);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("the state sent to clients would take "));
    EXPECT_EQ(f.state.project, again.project);
    EXPECT_TRUE(owner::adopt_project(f.state, 1, std::move(again), "Show", false).ok());
    EXPECT_EQ(f.sent_of<proto::delta::Loaded>().size(), 1u);
    EXPECT_LE(f.line_bytes(), project::kClientLineLimit);
}

}  // namespace
}  // namespace kv::engine::test
