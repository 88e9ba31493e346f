#pragma once
// The window root's host on a shell window: the native window and page of the shell window whose
// interface calls in (found through the caller's component context). Main thread only.
#include <memory>

#include "ui/window/host.hpp"

namespace kv::shell {

std::shared_ptr<ui::window::WindowHost> window_host();

}  // namespace kv::shell
