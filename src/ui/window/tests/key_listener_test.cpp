// The key routing: which action a key press takes, by what is open and by the view; and against a
// scripted engine, the transfer view's keys that change what the plot shows: X shows and hides
// Predicted as the toolbar's button does (showing it warns when no ticked trace stands at the
// current position), and L locks the level the traces are drawn at, then unlocks it.
#include "ui/window/key_listener.hpp"

#include <gtest/gtest.h>

#include "ui/panels/predicted.hpp"
#include "ui/window/tests/fixtures.hpp"
#include "ui/window/tests/flows_harness.hpp"

namespace kv::ui::window::test {
namespace {

TEST(KeyRouting, WhatIsOpenThenTypingThenTheView) {
    using A = KeyAction;
    const KeyScene plain{};
    const KeyScene spl{.spl_view = true};
    const KeyScene finding{.finding = true};
    const KeyScene prompt{.prompt = true, .finding = true};
    struct Case {
        const char* code;
        bool ctrl;
        bool typing;
        KeyScene scene;
        A action;
    };
    const Case cases[] = {
        // The alert takes Enter and Escape, and every other key with them.
        {"Enter", false, false, finding, A::AcceptFind},
        {"Escape", false, true, finding, A::CancelFind},
        {"Space", false, false, finding, A::Consumed},
        // An open prompt comes before the alert.
        {"Escape", false, false, prompt, A::CancelPrompt},
        {"Space", false, false, KeyScene{.dialog = true}, A::Consumed},
        {"Space", false, false, KeyScene{.alignment = true}, A::Consumed},
        // Text fields keep their keys but Escape.
        {"Space", false, true, plain, A::None},
        {"KeyS", false, true, plain, A::None},
        {"Escape", false, true, plain, A::CloseDropdown},
        // The transfer view.
        {"Space", false, false, plain, A::StartOrStop},
        {"Space", true, false, plain, A::None},
        {"KeyS", false, false, plain, A::ToSplView},
        {"KeyD", false, false, plain, A::FindDelay},
        {"KeyA", false, false, plain, A::ToggleAccumulate},
        {"KeyC", false, false, plain, A::ClearAccumulated},
        {"KeyI", false, false, plain, A::ToggleShowIr},
        {"KeyQ", false, false, plain, A::ToggleLeftPane},
        {"KeyE", false, false, plain, A::ToggleRightPane},
        {"KeyV", true, false, plain, A::ToggleDarkMode},
        {"KeyV", false, false, plain, A::None},
        {"Escape", true, false, plain, A::CloseDropdown},
        // Arrows move the trace mark, but not from a field, in the level view or under a dialog.
        {"ArrowDown", false, false, plain, A::MarkNext},
        {"ArrowUp", false, false, plain, A::MarkPrevious},
        {"ArrowDown", false, true, plain, A::None},
        {"ArrowDown", true, false, plain, A::None},
        {"ArrowDown", false, false, spl, A::None},
        {"ArrowUp", false, false, KeyScene{.dialog = true}, A::Consumed},
        // The level view: S back, C restarts LAeq, no Space.
        {"KeyS", false, false, spl, A::ToTransferView},
        {"KeyC", false, false, spl, A::ResetMeter},
        {"Space", false, false, spl, A::None},
        {"KeyD", false, false, spl, A::None},
        {"KeyV", true, false, spl, A::ToggleDarkMode},
        {"KeyQ", false, false, spl, A::ToggleLeftPane},
        // Ctrl+Q is File › Exit's, in either view and from a text field too.
        {"KeyQ", true, false, plain, A::Quit},
        {"KeyQ", true, false, spl, A::Quit},
        {"KeyQ", true, true, plain, A::Quit},
        {"KeyQ", true, false, KeyScene{.dialog = true}, A::Consumed},
        {"", false, false, plain, A::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(route_key({c.code, c.ctrl, false, c.typing}, c.scene), c.action)
            << c.code << " ctrl " << c.ctrl << " typing " << c.typing;
}

TEST(KeyRouting, AnOpenListHasEveryPlainKeyInEitherView) {
    // A key that reaches the window while a list or a row's menu is open (typed between the
    // trigger's press and the list being drawn) is no shortcut: every letter the transfer or
    // level view binds, Space, Enter and the arrows do nothing; Escape closes the list; the
    // window's commands go on; a dialog over the list still answers first.
    using A = KeyAction;
    for (const bool spl : {false, true}) {
        const KeyScene list{.list = true, .spl_view = spl};
        for (const char* code : {"KeyS", "KeyD", "KeyA", "KeyC", "KeyI", "KeyX", "KeyL", "KeyQ",
                                 "KeyE", "Space", "Enter", "ArrowDown", "ArrowUp", "KeyZ"})
            EXPECT_EQ(route_key({code, false, false, false}, list), A::Consumed)
                << code << " spl " << spl;
        EXPECT_EQ(route_key({"Escape", false, false, false}, list), A::CloseDropdown);
        EXPECT_EQ(route_key({"KeyQ", true, false, false}, list), A::Quit);
        EXPECT_EQ(route_key({"KeyS", true, false, false}, list), A::Save);
    }
    EXPECT_EQ(route_key({"Enter", false, false, false}, KeyScene{.dialog = true, .list = true}),
              A::ConfirmDialog);
    // A list opened in a prompt: the prompt keeps the commands away.
    EXPECT_EQ(route_key({"KeyS", true, false, false}, KeyScene{.list = true, .prompt = true}),
              A::Consumed);
}

TEST(KeyRouting, OverlaysInTheirOrderAndTheProjectShortcuts) {
    using A = KeyAction;
    const KeyScene plain{};
    const KeyScene spl{.spl_view = true};
    const KeyScene all{.dialog = true, .prompt = true, .alignment = true, .finding = true};
    const KeyScene under_dialog{.prompt = true, .alignment = true, .finding = true};
    const KeyScene rename{.prompt = true};
    const KeyScene deletion{.prompt = true, .delete_prompt = true, .alignment = true};
    const KeyScene aligning{.alignment = true, .finding = true};
    struct Case {
        const char* code;
        bool ctrl;
        bool shift;
        bool typing;
        KeyScene scene;
        A action;
    };
    const Case cases[] = {
        // The dialog first, whatever else is open; then the prompt, then the alignment.
        {"Enter", false, false, false, all, A::ConfirmDialog},
        {"Escape", false, false, false, all, A::CancelDialog},
        {"KeyS", true, false, false, all, A::Consumed},
        {"Escape", false, false, false, under_dialog, A::CancelPrompt},
        {"Enter", false, false, false, rename, A::Consumed},
        {"Enter", false, false, false, deletion, A::SubmitPrompt},
        {"Escape", false, false, false, aligning, A::CancelAlignment},
        {"Enter", false, false, false, aligning, A::Consumed},
        // Ctrl+N, O, S and Shift+S, which the File menu shows, act in both views, from a text
        // field too.
        {"KeyN", true, false, false, plain, A::NewProject},
        {"KeyO", true, false, true, plain, A::ShowProjects},
        {"KeyS", true, false, true, plain, A::Save},
        {"KeyS", true, true, false, plain, A::SaveAs},
        {"KeyS", false, true, false, plain, A::ToSplView},
        {"KeyN", true, false, false, spl, A::NewProject},
        {"KeyO", true, false, true, spl, A::ShowProjects},
        {"KeyS", true, false, false, spl, A::Save},
        {"KeyS", true, true, false, spl, A::SaveAs},
        {"KeyS", false, false, false, spl, A::ToTransferView},
        // The rest of the transfer view's letters, and Enter to capture.
        {"KeyX", false, false, false, plain, A::TogglePredicted},
        {"KeyL", false, false, false, plain, A::ToggleLevelLock},
        {"Enter", false, false, false, plain, A::Capture},
        {"Enter", true, false, false, plain, A::None},
        {"KeyX", false, false, false, spl, A::None},
        {"Enter", false, false, false, spl, A::None},
        {"KeyX", false, false, true, plain, A::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(route_key({c.code, c.ctrl, c.shift, c.typing}, c.scene), c.action)
            << c.code << " ctrl " << c.ctrl << " shift " << c.shift << " typing " << c.typing;
}

class ViewKeys : public FlowHarness {
  protected:
    // The toolbar's Predicted button (hints go to the tooltip layer, so found by its place:
    // the first of the toolbar's right-hand group).
    dravik::ElementId predicted_button() {
        const auto toolbar = *app->page.find("div", "class", "kv-toolbar");
        return app->page.children(app->page.children(toolbar).back()).at(0);
    }
};

TEST_F(ViewKeys, PredictedByKeyAndButtonWarnsWhenNothingTickedStandsHere) {
    struct Case {
        const char* what;
        std::vector<project::Trace> traces;  // the current position is FOH
        std::string warning;
    };
    const std::string empty(panels::kPredictedEmpty);
    const Case cases[] = {
        {"a ticked trace here", {flat_trace(1, "Main FOH", "Main", "FOH", 0.0f)}, ""},
        {"ticked only elsewhere", {flat_trace(2, "Main Stage", "Main", "Stage", 0.0f)}, empty},
        {"here but unticked",
         {flat_trace(3, "Main FOH", "Main", "FOH", 0.0f, /*used=*/false)},
         empty},
    };
    setup.child = [] { return render_layout(*dravik::use_context<state::WindowState>()); };
    start_connected(engine_state("Venue", {}));
    for (const Case& c : cases) {
        ASSERT_TRUE(push(proto::delta::Traces{c.traces}, [&] {
            const auto& held = s().link.traces.peek();
            return held.size() == 1 && held[0].id == c.traces[0].id;
        })) << c.what;
        on_ui([&] {
            s().status_message.set("");
            s().trace_mark.set(0);
        });
        key("KeyX");
        EXPECT_TRUE(s().predicted_shown.peek()) << c.what;
        EXPECT_EQ(s().status_message.peek(), c.warning) << c.what;
        EXPECT_FALSE(s().trace_mark.peek()) << c.what << ": showing Predicted drops the mark";
        key("KeyX");
        EXPECT_FALSE(s().predicted_shown.peek()) << c.what;

        on_ui([&] { s().status_message.set(""); });
        app->click(predicted_button());
        EXPECT_TRUE(s().predicted_shown.peek()) << c.what << " (button)";
        EXPECT_EQ(s().status_message.peek(), c.warning) << c.what << " (button)";
        app->click(predicted_button());
        EXPECT_FALSE(s().predicted_shown.peek()) << c.what << " (button)";
    }
}

TEST_F(ViewKeys, LLocksTheLevelShownNowAndUnlocksIt) {
    start_connected();
    on_ui([&] { s().level_now.set(-12.5f); });
    key("KeyL");
    ASSERT_TRUE(s().locked_level.peek());
    EXPECT_EQ(s().locked_level.peek()->level, -12.5f);
    EXPECT_EQ(s().locked_level.peek()->offset, 0.0f);
    key("KeyL");
    EXPECT_FALSE(s().locked_level.peek());
    key("KeyL", /*ctrl=*/false, /*shift=*/false, /*typing=*/true);
    EXPECT_FALSE(s().locked_level.peek()) << "L typed into a field is the field's";
}

}  // namespace
}  // namespace kv::ui::window::test
