#pragma once
// The window root's host on a shell window: the native window and page of the shell window whose
// interface calls in (found through the caller's component context). Main thread only.
#include <memory>
#include <string_view>

#include "desktop-shell/config.hpp"
#include "ui/window/host.hpp"

namespace kv::shell {

std::shared_ptr<ui::window::WindowHost> window_host();

// The window's menu bar as the shell draws it, its last Help line naming `version`.
MenuBar window_menu_bar(std::string_view version);

}  // namespace kv::shell
