// The root's state: first values, seeding from settings.ron and the engine's first state, the
// contexts its children find, and later renders that make nothing new.
#include "ui/window/root_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "ui/window/tests/root_harness.hpp"

namespace kv::ui::window::test {
namespace {

namespace fs = std::filesystem;

struct Found {
    std::optional<state::SettingsStore> settings;
    std::optional<shared_ui::TooltipStore> tooltip;
    std::optional<shared_ui::OpenDropdownSignal> open_dropdown;
    std::optional<state::WindowState> window;
    std::optional<link::EngineLink> link;
};
Found found;

dravik::Node context_reader() {
    found.settings = dravik::use_context<state::SettingsStore>();
    found.tooltip = dravik::use_context<shared_ui::TooltipStore>();
    found.open_dropdown = dravik::use_context<shared_ui::OpenDropdownSignal>();
    found.window = dravik::use_context<state::WindowState>();
    found.link = dravik::use_context<link::EngineLink>();
    return dravik::placeholder();
}

class RootState : public RootHarness {
  protected:
    fs::path settings_file() const {
        return home.path() / "velmora" / "karvelt" / "config" / "settings.ron";
    }
    void write_settings(std::string_view text) {
        fs::create_directories(settings_file().parent_path());
        kv::test::write_file(settings_file(), std::string(text));
    }
};

TEST_F(RootState, FirstValuesAndSeedingFromSettingsAndTheEngine) {
    write_settings("(dark_mode: false, folded: [\"FOH\", \"Balcony\"])");
    start_connected(engine_state("Venue"));
    const auto& st = s();
    EXPECT_FALSE(st.settings.peek().dark_mode);
    EXPECT_EQ(st.folded.peek(), (std::vector<std::string>{"FOH", "Balcony"}));
    EXPECT_EQ(st.selected_source.peek(), "Main") << "the first source of the open project";
    EXPECT_EQ(st.project_title.peek(), "Venue");
    EXPECT_EQ(st.left_tab.peek(), state::LeftTab::Positions);
    EXPECT_EQ(st.right_tab.peek(), state::RightTab::Config);
    EXPECT_EQ(st.fit_boost_db.peek(), 6.0f);
    EXPECT_EQ(st.fit_moves.peek(), (strip::FitMoves{true, true, true}));
    EXPECT_TRUE(st.trace_list_flag.peek());
    EXPECT_FALSE(st.predicted_shown.peek());
    EXPECT_EQ(st.status_message.peek(), "");
    EXPECT_EQ(st.snapshot.peek(), project::Snapshot{});
    EXPECT_FALSE(st.trace_mark.peek());
    EXPECT_FALSE(st.alignment.peek());
    EXPECT_FALSE(st.prompt.peek());
    EXPECT_FALSE(st.dialog.dialog.peek());
    EXPECT_EQ(st.start_at_login.peek(), 3) << "not read yet";
}

TEST_F(RootState, AFirstStartWithoutSettingsAndAProjectWithoutSourcesOrName) {
    proto::State bare = engine_state("");
    bare.project.sources.clear();
    bare.project.design.sources.clear();
    start_connected(bare);
    EXPECT_EQ(s().settings.peek(), settings::Settings{});
    EXPECT_TRUE(s().folded.peek().empty());
    EXPECT_EQ(s().selected_source.peek(), "");
    EXPECT_EQ(s().project_title.peek(), "Untitled");
    EXPECT_FALSE(fs::exists(settings_file())) << "the root itself never saves";
}

TEST_F(RootState, ChildrenFindTheContextsTheRootMade) {
    setup.child = context_reader;
    start_offline();
    ASSERT_TRUE(found.settings && found.tooltip && found.open_dropdown && found.window &&
                found.link);
    EXPECT_TRUE(found.settings->same(s().settings));
    EXPECT_TRUE(found.tooltip->same(s().tooltip));
    EXPECT_TRUE(found.open_dropdown->same(s().open_dropdown));
    EXPECT_TRUE(found.window->selected_source.same(s().selected_source));
    EXPECT_TRUE(found.link->traces.same(s().link.traces));
    found = {};
}

TEST_F(RootState, ALaterRenderMakesNothingNewAndNeverSeedsAgain) {
    write_settings("(folded: [\"FOH\"])");
    setup.after = [](const Root& root) { (void)root.state.status_message.read(); };
    start_connected();
    const state::WindowState first = s();
    on_ui([&] {
        first.folded.set({"Balcony"});
        first.selected_source.set("Sub");
        first.status_message.set("again");
    });
    write_settings("(folded: [\"Stage\"])");
    ASSERT_TRUE(pump_until([&] { return setup.renders >= 2; }));
    EXPECT_TRUE(s().settings.same(first.settings));
    EXPECT_TRUE(s().folded.same(first.folded));
    EXPECT_TRUE(s().seat_average.same(first.seat_average));
    EXPECT_TRUE(s().trace_deviations.same(first.trace_deviations));
    EXPECT_TRUE(s().dialog.dialog.same(first.dialog.dialog));
    EXPECT_TRUE(s().resizing.same(first.resizing));
    EXPECT_EQ(s().folded.peek(), (std::vector<std::string>{"Balcony"}));
    EXPECT_EQ(s().selected_source.peek(), "Sub");
    EXPECT_EQ(engine->accepted(), 1u) << "the link probes once";
}

}  // namespace
}  // namespace kv::ui::window::test
