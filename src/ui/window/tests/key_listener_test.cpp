// The key routing: which action a key press takes, by what is open and by the view.
#include "ui/window/key_listener.hpp"

#include <gtest/gtest.h>

namespace kv::ui::window {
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
        // Ctrl+N, O, S and Shift+S act in the transfer view, from a text field too.
        {"KeyN", true, false, false, plain, A::NewProject},
        {"KeyO", true, false, true, plain, A::ShowProjects},
        {"KeyS", true, false, true, plain, A::Save},
        {"KeyS", true, true, false, plain, A::SaveAs},
        {"KeyS", false, true, false, plain, A::ToSplView},
        {"KeyN", true, false, false, spl, A::None},
        {"KeyS", true, false, false, spl, A::None},
        {"KeyS", true, true, false, spl, A::None},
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

}  // namespace
}  // namespace kv::ui::window
