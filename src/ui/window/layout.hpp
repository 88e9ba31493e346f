#pragma once
// The window's interface tree: what the root component returns on every render, built from the
// window's state. Interface thread only, inside the root's render.
#include "dravik/node.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::window {

dravik::Node render_layout(const state::WindowState& state);

}  // namespace kv::ui::window
