// Closing the window, the engine's control and the native menu against a scripted engine on the
// virtual clock: the quit question and its three answers with the 7 s bound, one question at a
// time, the restart and stop questions, and what each menu item does.
#include "ui/window/quit.hpp"

#include <gtest/gtest.h>

#include "ui/window/menu.hpp"
#include "ui/window/tests/flows_harness.hpp"
#include "util/base64.hpp"

namespace kv::ui::window::test {
namespace {

namespace d = state::dialog;
namespace cmd = proto::cmd;

class QuitAndMenu : public FlowHarness {
  protected:
    QuitAndMenu() {
        // The link waits longer than the window for the engine to go: the window's own bound
        // shows.
        setup.options.link.close_wait = 60s;
    }
    void answer(state::DialogAnswer a) {
        on_ui([&] { state::answer_dialog(s().dialog, a); });
    }
    bool close() {
        bool result = false;
        on_ui([&] { result = host->close(); });
        return result;
    }
    void pick(const std::string& id) {
        on_ui([&] { host->menu(id); });
    }
    bool shutdown_sent() { return command_of<cmd::Shutdown>(2s).has_value(); }
};

TEST_F(QuitAndMenu, WithoutAnEngineTheWindowEndsAtOnce) {
    start_offline();
    EXPECT_TRUE(close());
    EXPECT_EQ(host->exits, std::vector<int>{0});
    EXPECT_FALSE(dialog());
}

TEST_F(QuitAndMenu, OneQuestionAndItsAnswers) {
    start_connected();
    EXPECT_FALSE(close());
    EXPECT_FALSE(close()) << "a second close while asking";
    EXPECT_EQ(dialog(), std::optional<state::DialogKind>(d::Quit{false}));
    answer(state::kAnswerCancel);
    EXPECT_TRUE(host->exits.empty()) << "Cancel keeps the window";
    EXPECT_FALSE(dialog());

    key("KeyQ", /*ctrl=*/true);  // the shortcut File › Exit shows
    EXPECT_EQ(host->close_requests, 1);
    EXPECT_EQ(dialog(), std::optional<state::DialogKind>(d::Quit{false}));
    answer(state::kAnswerCancel);

    pick("app_quit");  // File › Exit is the same close
    EXPECT_EQ(host->close_requests, 2);
    EXPECT_EQ(dialog(), std::optional<state::DialogKind>(d::Quit{false}));
    answer(state::kAnswerAlternative);
    EXPECT_EQ(host->exits, std::vector<int>{0}) << "Leave Running";
    EXPECT_FALSE(command_of<cmd::Shutdown>(300ms)) << "the engine stays";
}

// The window runs its tasks only once the page has applied what it last sent: a close in the
// same turn as the answer, before the answer's task has run, still asks.
TEST_F(QuitAndMenu, ACloseRightAfterAnAnswerAsksAgain) {
    start_connected();
    EXPECT_FALSE(close());
    bool ended = true;
    on_ui([&] {
        state::answer_dialog(s().dialog, state::kAnswerCancel);
        ended = host->close();
    });
    EXPECT_FALSE(ended);
    EXPECT_EQ(dialog(), std::optional<state::DialogKind>(d::Quit{false}));
    EXPECT_TRUE(host->exits.empty()) << "the first question's Cancel keeps the window";
    answer(state::kAnswerAlternative);
    EXPECT_EQ(host->exits, std::vector<int>{0}) << "the second question's Leave Running";
}

TEST_F(QuitAndMenu, ShutDownWaitsForTheEngineAtMostSevenSeconds) {
    start_connected();
    proto::Run run;
    run.running = true;
    ASSERT_TRUE(push(proto::delta::Run{run}, [&] { return s().link.run.peek().running; }));
    EXPECT_FALSE(close());
    EXPECT_EQ(dialog(), std::optional<state::DialogKind>(d::Quit{true}));
    EXPECT_NE(dialog_body_shown().find("A measurement is running."), std::string::npos);
    answer(state::kAnswerPrimary);
    EXPECT_TRUE(shutdown_sent());
    app->advance(6999ms);
    EXPECT_TRUE(host->exits.empty());
    app->advance(1ms);
    EXPECT_EQ(host->exits, std::vector<int>{0});
}

TEST_F(QuitAndMenu, ShutDownEndsAsSoonAsTheEngineHasGone) {
    start_connected();
    EXPECT_FALSE(close());
    answer(state::kAnswerPrimary);
    EXPECT_TRUE(shutdown_sent());
    client->close();
    ASSERT_TRUE(pump_until([&] { return !host->exits.empty(); }));
    EXPECT_EQ(host->exits, std::vector<int>{0});
}

TEST_F(QuitAndMenu, RestartAndStopAskFirst) {
    start_connected();
    struct Case {
        const char* id;
        state::DialogKind question;
        state::DialogAnswer answer;
        bool shutdown;
    };
    const Case cases[] = {
        {"engine_stop", d::StopEngine{}, state::kAnswerCancel, false},
        {"engine_restart", d::RestartEngine{}, state::kAnswerCancel, false},
        {"engine_stop", d::StopEngine{}, state::kAnswerPrimary, true},
    };
    for (const Case& c : cases) {
        pick(c.id);
        EXPECT_EQ(dialog(), std::optional<state::DialogKind>(c.question)) << c.id;
        answer(c.answer);
        EXPECT_EQ(command_of<cmd::Shutdown>(c.shutdown ? 2s : 300ms).has_value(), c.shutdown)
            << c.id << " answered " << int(c.answer);
    }
}

// Start Engine goes to the link with no engine connected: after Stop Engine the link leaves the
// engine stopped until it is asked again.
TEST_F(QuitAndMenu, StartEngineAfterStopStartsItAgain) {
    start_connected();
    pick("engine_stop");
    answer(state::kAnswerPrimary);
    ASSERT_TRUE(shutdown_sent());
    client->close();
    engine.reset();  // nothing listens any more
    ASSERT_TRUE(pump_until(
        [&] { return std::holds_alternative<link::status::Stopped>(s().link.status.peek()); }));
    const int before = spawns;
    // The link's waits run on the window's clock.
    auto run_for = [&](std::chrono::milliseconds span) {
        for (auto t = 0ms; t < span && spawns == before; t += 100ms) {
            app->advance(100ms);
            pump_until([] { return false; }, 5ms);
        }
    };
    run_for(5s);
    EXPECT_EQ(spawns, before) << "a stopped engine is not started by itself";
    pick("engine_start");
    run_for(10s);
    EXPECT_GT(spawns, before) << "Start Engine starts it";
}

TEST_F(QuitAndMenu, TheRestartOfTheEngineFollowsItsQuestion) {
    start_connected();
    pick("engine_restart");
    answer(state::kAnswerPrimary);
    EXPECT_TRUE(shutdown_sent());
}

TEST_F(QuitAndMenu, FileItemsWhileDisconnectedSaySo) {
    start_offline();
    struct Case {
        const char* id;
        const char* title;
    };
    const Case cases[] = {
        {"file_new", "New Project"},
        {"file_save_as", "Save As"},
        {"file_save", "Save"},
        {"file_export", "Export"},
    };
    for (const Case& c : cases) {
        on_ui([&] { s().dialog.dialog.set(std::nullopt); });
        pick(c.id);
        app->advance(1ms);
        EXPECT_EQ(dialog_title_shown(), c.title) << c.id;
    }
}

TEST_F(QuitAndMenu, FileItemsAct) {
    start_connected();
    pick("file_new");
    EXPECT_EQ(lines_of(sent()), std::vector<std::string>{line_of(cmd::New{})});
    pick("file_save_as");
    EXPECT_EQ(s().prompt.peek(), state::PromptKind(state::prompt::SaveAs{}));
    on_ui([&] { s().prompt.set(std::nullopt); });
    pick("file_save");
    EXPECT_EQ(lines_of(sent()), std::vector<std::string>{line_of(cmd::Save{})});
    pick("file_export");
    EXPECT_EQ(lines_of(sent()), std::vector<std::string>{line_of(cmd::Export{"Venue"})});

    kv::test::ScratchDir dir;
    kv::test::write_file(dir / "Gig.kvproject", "gig");
    host->opener->answers.push_back(dir / "Gig.kvproject");
    pick("file_import");
    app->advance(150ms);
    ASSERT_EQ(host->opener->requests.size(), 1u);
    EXPECT_EQ(host->opener->requests[0],
              (OpenRequest{"Import Project", {"Karvelt Project", {"kvproject"}}}));
    const auto import = command_of<cmd::Import>();
    ASSERT_TRUE(import);
    EXPECT_EQ(import->name, "Gig");

    pick("help_open_logs");
    EXPECT_EQ(host->logs_opened, 1);
    pick("no_such_item");
    EXPECT_FALSE(dialog());
}

// File › Open… and the Ctrl+O it shows do the same in either view.
TEST_F(QuitAndMenu, OpenShowsTheProjectListFromAnyView) {
    start_connected();
    for (const bool by_key : {true, false}) {
        on_ui([&] {
            link::write_store_field(s().link.settings, settings::View::Spl);
            s().right_tab.set(state::RightTab::EQ);
            s().left_tab.set(state::LeftTab::Positions);
            s().settings.field(&settings::Settings::left_pane).set(false);
        });
        if (by_key)
            key("KeyO", true);
        else
            pick("file_open");
        EXPECT_EQ(s().link.settings.peek().view, settings::View::Transfer) << by_key;
        EXPECT_EQ(s().right_tab.peek(), state::RightTab::Config) << by_key;
        EXPECT_EQ(s().left_tab.peek(), state::LeftTab::Projects) << by_key;
        EXPECT_TRUE(s().settings.peek().left_pane) << by_key;
        EXPECT_TRUE(settings::Settings::load().left_pane) << "saved";
    }
}

}  // namespace
}  // namespace kv::ui::window::test
