#pragma once
// The window's one keyboard handler (`key_listener`). The page's key script posts every key press;
// each is turned into at most one action, chosen by what is open (message dialog, name prompt,
// alignment, find-delay alert), then by whether a text field has the focus, then by the engine's
// view.
//
// Interface thread only; `route_key` is pure.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dravik/dravik.hpp"
#include "ui/state/window_state.hpp"
#include "ui/window/flows.hpp"
#include "ui/window/listeners.hpp"

namespace kv::ui::window {

// One key press, as the page's key script posts it.
struct KeyPress {
    std::string code;
    bool ctrl = false;
    bool shift = false;
    bool typing = false;
};

// What is open when the key is handled, and the engine's view.
struct KeyScene {
    bool dialog = false;
    // An open list or menu (or one asked for and still being placed): it has every plain key.
    bool list = false;
    bool prompt = false;
    bool delete_prompt = false;  // the open prompt confirms a deletion and has no text field
    bool alignment = false;
    bool finding = false;  // the find-delay alert is up
    bool spl_view = false;
};

enum class KeyAction : std::uint8_t {
    None,      // nothing at all (a key without an entry, or left to a text field)
    Consumed,  // taken by an open dialog, prompt or alignment without an action of its own
    AcceptFind,
    CancelFind,
    ToggleDarkMode,
    ToSplView,
    ToTransferView,
    FindDelay,
    ToggleAccumulate,
    ClearAccumulated,
    ResetMeter,
    ToggleShowIr,
    ToggleLeftPane,
    ToggleRightPane,
    CloseDropdown,  // the open list and menus closed
    StartOrStop,
    ConfirmDialog,    // the dialog's primary action
    CancelDialog,     // the dialog answered cancel
    SubmitPrompt,     // a deletion confirmed
    CancelPrompt,     // the open dropdown and the prompt closed
    CancelAlignment,  // its strips put back
    NewProject,
    ShowProjects,
    Save,
    SaveAs,
    TogglePredicted,
    ToggleLevelLock,  // the level the traces are drawn at locked or unlocked (`toggle_selection`)
    Capture,
    MarkPrevious,  // ArrowUp: the trace above the marked one in the positions list
    MarkNext,      // ArrowDown: the one below
    Quit,          // Ctrl+Q: the window's close, as File › Exit
};

KeyAction route_key(const KeyPress& key, const KeyScene& scene);

// Space and the transport's Run: with the engine stopped, asks the link to start it (the user
// starts the measurement again once it runs); with find-on-start on, asks the StartMeasurement
// question; otherwise queues Start.
void start_measurement(const state::WindowState& state);

// Carries out one action.
void run_key_action(KeyAction action, const Flows& flows);

// Hands every key press of the page's key listener to the routing above, one at a time, each
// read against the state at that moment (key releases and pointer messages are not keys).
void route_keys(const state::Cell<std::function<void(const PageMessage&)>>& keys,
                const Flows& flows);

}  // namespace kv::ui::window
