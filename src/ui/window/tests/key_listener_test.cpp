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
        {"Escape", false, false, prompt, A::Consumed},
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
        {"", false, false, plain, A::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(route_key({c.code, c.ctrl, false, c.typing}, c.scene), c.action)
            << c.code << " ctrl " << c.ctrl << " typing " << c.typing;
}

}  // namespace
}  // namespace kv::ui::window
