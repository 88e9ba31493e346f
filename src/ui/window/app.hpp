#pragma once
// `app`, the root component the web-view shell mounts for the desktop window: its first render
// creates the window's whole state with its effects, tasks and handlers; every render builds the
// interface tree from it. It takes its options (`AppOptions`) and the native window's host from
// root contexts; without them it runs with the defaults and no native window.
//
// Interface thread only.
#include "dravik/node.hpp"

namespace kv::ui::window {

dravik::Node app();

}  // namespace kv::ui::window
