// The root's state: first values, seeding from settings.ron and the engine's first state, the
// contexts its children find, and later renders that make nothing new.
#include "ui/window/root_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "ui/window/tests/root_harness.hpp"

namespace kv::ui::window::test {
namespace {

namespace fs = std::filesystem;

// What the child's render found, kept so that the test body can compare it with the root's own
// state afterwards. Each field is optional because it stays empty until context_reader runs.
struct Found {
    std::optional<state::SettingsStore> settings;
    std::optional<shared_ui::TooltipStore> tooltip;
    std::optional<shared_ui::OpenDropdownSignal> open_dropdown;
    std::optional<state::WindowState> window;
    std::optional<link::EngineLink> link;
};
// Shared through a global because context_reader is a plain function without arguments or
// captures.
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
    // The path lies under the test's own home, so each lookup follows that folder.
    fs::path settings_file() const {
        return home.path() / "velmora" / "karvelt" / "config" / "settings.ron";
    }
    // The folders are made first because the file can't be created without them. Making them again
    // is harmless, so a test may call this twice to replace the settings.
    void write_settings(std::string_view text) {
        fs::create_directories(settings_file().parent_path());
        kv::test::write_file(settings_file(), std::string(text));
    }
};

TEST_F(RootState, FirstValuesAndSeedingFromSettingsAndTheEngine) {
    // Written before the start because the root seeds its state from the file then; a later write
    // changes nothing in the state.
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
    // Read on the blocking pool while the harness connects: not read yet (3), or no entry (0).
    const std::uint8_t login = st.start_at_login.peek();
    EXPECT_TRUE(login == 3 || login == 0) << int(login);
}

TEST_F(RootState, AFirstStartWithoutSettingsAndAProjectWithoutSourcesOrName) {
    proto::State bare = engine_state("");
    // The sources stand in two lists, the project's and its design's. Both are emptied, which
    // leaves no first name to select, so selected_source is "".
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
    // Set before the start, so that the child is already there when the root first renders.
    setup.child = context_reader;
    start_offline();
    // An assertion rather than an expectation: the lines below dereference these optionals, which
    // is undefined when one is empty.
    ASSERT_TRUE(found.settings && found.tooltip && found.open_dropdown && found.window &&
                found.link);
    EXPECT_TRUE(found.settings->same(s().settings));
    EXPECT_TRUE(found.tooltip->same(s().tooltip));
    EXPECT_TRUE(found.open_dropdown->same(s().open_dropdown));
    EXPECT_TRUE(found.window->selected_source.same(s().selected_source));
    EXPECT_TRUE(found.link->traces.same(s().link.traces));
    // The global outlives this test, so its handles are let go while the app still exists.
    found = {};
}

TEST_F(RootState, ALaterRenderMakesNothingNewAndNeverSeedsAgain) {
    write_settings("(folded: [\"FOH\"])");
    // Reading the message during the render ties the root to it, so setting it below brings the
    // second render. The peeks elsewhere make no such tie.
    setup.after = [](const Root& root) { (void)root.state.status_message.read(); };
    start_connected();
    // A copy of the state, whose signals still share their values with the root's: what is set
    // through it shows in s() below.
    const state::WindowState first = s();
    on_ui([&] {
        first.folded.set({"Balcony"});
        first.selected_source.set("Sub");
        first.status_message.set("again");
    });
    // The file now differs from both the first seed and the value just set. Seeding again would
    // show "Stage", and making new signals would lose "Balcony".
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

// A native window that records what the root registers.
struct FakeHost final : WindowHost {
    dravik::Task<bool> reveal_when_styled() override {
        ++reveals;
        co_return true;
    }
    bool page_recovering() const override { return false; }
    // Hands out the fixed id 7, which the last test expects back in `removed` when the root goes.
    std::uint64_t add_menu_handler(std::function<void(const std::string&)> handler) override {
        menu = std::move(handler);
        return 7;
    }
    void remove_menu_handler(std::uint64_t id) override { removed = id; }
    // An empty handler clears the slot, and `close` then tests false.
    void set_close_handler(std::function<bool()> handler) override { close = std::move(handler); }
    // Only records the code, so the test goes on after a close that would end the program.
    void exit_process(int code) override { exits.push_back(code); }
    void open_logs_folder() override {}
    int reveals = 0;
    std::vector<int> exits;
    std::function<void(const std::string&)> menu;
    std::function<bool()> close;
    std::uint64_t removed = 0;
};

TEST_F(RootState, NativeHandlersGoToTheirSlotsAndLeaveWithTheRoot) {
    auto host = std::make_shared<FakeHost>();
    // The test keeps its own share of the host, so the records can still be read after the app is
    // gone.
    setup.options.host = host;
    start_offline();
    app->update();
    EXPECT_EQ(host->reveals, 1) << "the reveal starts once, after the first render";
    ASSERT_TRUE(host->menu && host->close);
    EXPECT_TRUE(host->close()) << "no engine: the window closes at once";
    EXPECT_EQ(host->exits, std::vector<int>{0});

    std::vector<std::string> picked;
    // The host keeps the handler it got at the start, which looks up this slot when called.
    // Replacing the slot's function therefore needs no new registration.
    setup.root->native.menu.set([&](const std::string& id) {
        picked.push_back(id);
        // Run as the root's handlers run: the root's state is reachable.
        s().status_message.set("menu " + id);
    });
    // The answer now turns from true to false, which shows that the slot's result is passed back
    // to the host.
    setup.root->native.close.set([] { return false; });
    host->menu("file_save");
    EXPECT_EQ(picked, (std::vector<std::string>{"file_save"}));
    EXPECT_EQ(s().status_message.peek(), "menu file_save");
    EXPECT_FALSE(host->close());

    // Destroying the app takes the root with it, so only the host and the test's locals may be
    // used from here on.
    app.reset();
    EXPECT_EQ(host->removed, 7u);
    EXPECT_FALSE(host->close) << "the close handler is taken out";
}

}  // namespace
}  // namespace kv::ui::window::test
