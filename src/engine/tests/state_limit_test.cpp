// The state line's limit met by commands: a project built to within bytes of the line a new
// client reads, where a command that would pass it is refused whole.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "engine/owner.hpp"
#include "engine/tests/command_fixture.hpp"
#include "project/file.hpp"

namespace kv::engine::test {
namespace {

using Strings = std::vector<std::string>;
namespace cmd = proto::cmd;

// A capture fixture whose project (sources A and B, a pending capture) leaves the state line a
// new client reads `room` bytes short of the limit, the name of a trace of B filling the rest:
// opened as a project is, so that the owner knows the line's length as it does after any load.
struct NearTheLimit : CaptureFixture {
    explicit NearTheLimit(std::size_t room) {
        std::size_t base = 0;
        {
            CaptureFixture empty;
            open(empty, 0);
            base = line_bytes(empty);
        }
        open(*this, project::kClientLineLimit - room - base);
    }
    static void open(CaptureFixture& f, std::size_t name_chars) {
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
    static std::size_t line_bytes(CaptureFixture& f) {
        auto line = proto::ToUi(owner::state_snapshot(f.state)).to_line();
        return line.ok() ? line->size() - 1 : 0;
    }
    std::size_t line_bytes() { return line_bytes(*this); }
};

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
    };
    ASSERT_EQ(f.line_bytes(), project::kClientLineLimit - 8) << "the fixture's own length";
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
    }

    // A change that stays within the line is made, measured so near the limit.
    command(f, cmd::Edit{proto::edit::RenameSource{"A", "Z"}});
    EXPECT_TRUE(notices(f).empty());
    EXPECT_EQ(f.state.project.sources, (Strings{"Z", "B"}));
    EXPECT_LE(f.line_bytes(), project::kClientLineLimit);

    // At the limit to the byte: the position named one byte longer than the room is refused, and
    // named to fill it is made.
    const std::size_t room = project::kClientLineLimit - f.line_bytes();
    command(f, cmd::Edit{proto::edit::Position{"Position 1" + std::string(room + 1, 'x')}});
    EXPECT_EQ(notices(f).size(), 1u);
    EXPECT_EQ(f.state.project.position, "Position 1");
    command(f, cmd::Edit{proto::edit::Position{"Position 1" + std::string(room, 'x')}});
    EXPECT_TRUE(notices(f).empty());
    EXPECT_EQ(f.state.project.position.size(), 10 + room);
    EXPECT_EQ(f.line_bytes(), project::kClientLineLimit);
}

TEST(StateLimit, WithRoomTheSameCommandsAreMade) {
    for (const std::size_t room : {std::size_t{256} << 10, std::size_t{8} << 20}) {
        SCOPED_TRACE(room);
        NearTheLimit f(room);
        command(f, cmd::Store{"A", "take"});
        command(f, cmd::Edit{proto::edit::AddSource{"Sub"}});
        command(f, cmd::Edit{proto::edit::RenameSource{"A", "Main array"}});
        EXPECT_TRUE(notices(f).empty());
        ASSERT_EQ(f.state.project.traces.size(), 2u);
        EXPECT_EQ(f.state.project.traces[1].name, "take");
        EXPECT_EQ(f.state.project.traces[1].source, "Main array");
        EXPECT_EQ(f.state.project.sources, (Strings{"Main array", "B", "Sub"}));
        EXPECT_LE(f.line_bytes(), project::kClientLineLimit);
    }
}

}  // namespace
}  // namespace kv::engine::test
