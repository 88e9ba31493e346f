// The message dialog's flow in the window: Enter runs the open dialog's primary action and Escape
// answers cancel, whatever else is open, and no other key passes a dialog; a waiting flow gets
// its answer; the dialog is drawn over the window with its actions wired.
#include "ui/window/dialog_flow.hpp"

#include <gtest/gtest.h>

#include "ui/window/tests/flows_harness.hpp"

namespace kv::ui::window::test {
namespace {

namespace d = state::dialog;
namespace cmd = proto::cmd;

class DialogFlow : public FlowHarness {
  protected:
    // Opens `kind` as a question some flow waits on, recording the answer it gets.
    void ask(state::DialogKind kind) {
        answers.clear();
        start_task([](state::DialogState dialog, state::DialogKind k,
                      std::vector<int>* out) -> dravik::Task<void> {
            state::DialogKind asked = std::move(k);
            out->push_back(co_await state::ask_dialog(dialog, std::move(asked)));
        }(s().dialog, std::move(kind), &answers));
    }
    std::vector<int> answers;
};

TEST_F(DialogFlow, EnterAndEscapeByKind) {
    start_connected();
    struct Case {
        const char* what;
        state::DialogKind kind;
        bool asked;  // a flow waits for the answer (the notice and the measurement question are
                     // only opened)
        const char* key;
        std::vector<int> answers;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"Enter closes a notice", d::Notice{"T", "<p>x</p>"}, false, "Enter", {}, {}},
        {"Enter starts the measurement",
         d::StartMeasurement{},
         false,
         "Enter",
         {},
         {line_of(cmd::Start{})}},
        {"Escape keeps it from starting", d::StartMeasurement{}, false, "Escape", {}, {}},
        {"Escape closes the install's progress",
         d::UpdateProgress{"Updating", "…"},
         false,
         "Escape",
         {},
         {}},
        {"Enter saves", d::UnsavedChanges{"Show"}, true, "Enter", {0}, {}},
        {"Escape cancels", d::UnsavedChanges{"Show"}, true, "Escape", {2}, {}},
        {"Enter is Not Now", d::EngineAnotherBuild{"x."}, true, "Enter", {0}, {}},
        {"Enter on the quit question shuts down", d::Quit{false}, true, "Enter", {0}, {}},
    };
    for (const Case& c : cases) {
        answers.clear();
        if (c.asked)
            ask(c.kind);
        else
            on_ui([&] { state::open_dialog(s().dialog, c.kind); });
        key("Space");
        key("KeyS", true);
        EXPECT_TRUE(dialog()) << c.what << ": no other key passes the dialog";
        key(c.key);
        EXPECT_FALSE(dialog()) << c.what;
        EXPECT_EQ(answers, c.answers) << c.what;
        EXPECT_EQ(lines_of(sent()), c.sent) << c.what;
    }
}

TEST_F(DialogFlow, TheDialogIsDrawnWithItsActions) {
    setup.child = [] { return render_layout(*dravik::use_context<state::WindowState>()); };
    start_connected();
    ask(d::Quit{true});
    const auto card = app->page.find("div", "class", "alert-card vertical");
    ASSERT_TRUE(card);
    EXPECT_NE(app->html().find("A measurement is running."), std::string::npos);
    app->click(app->element("button", "Leave Running"));
    EXPECT_EQ(answers, std::vector<int>{1});
    EXPECT_FALSE(app->page.find("div", "class", "alert-card vertical"));

    on_ui([&] { state::open_dialog(s().dialog, d::StartMeasurement{}); });
    app->click(app->element("button", "Start"));
    EXPECT_EQ(lines_of(sent()), std::vector<std::string>{line_of(cmd::Start{})});
}

}  // namespace
}  // namespace kv::ui::window::test
