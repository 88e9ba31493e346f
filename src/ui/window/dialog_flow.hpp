#pragma once
// The message dialog's primary action and its place over the window. Opening, answering and
// waiting are the dialog state's own operations (ui/state/dialog.hpp).
//
// Interface thread only.
#include "dravik/dravik.hpp"
#include "ui/window/flows.hpp"

namespace kv::ui::window {

// The primary button and Enter: a notice closes; the measurement question closes and starts the
// measurement; every other kind answers its waiter with the primary answer. Nothing without an
// open dialog.
void confirm_dialog(const Flows& flows);

// The dialog over the window while one is open; an empty node otherwise.
dravik::Node dialog_layer(const Flows& flows);

}  // namespace kv::ui::window
