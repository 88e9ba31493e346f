#pragma once
// The window's native menu: each item's identifier becomes one window action. The menu shows
// the shortcuts' labels but binds no key; the page's key listener carries every shortcut.
//
// Interface thread only; actions that take time are started as tasks of their own.
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/window_mode.hpp"
#include "ui/window/flows.hpp"

namespace kv::ui::window {

// The menu bar the window shows (File, Engine, Help), its last Help line naming `version`.
std::vector<supervisor::Submenu> menu_model(std::string_view version);

// One picked item; an unknown identifier does nothing.
void menu_events(const Flows& flows, const std::string& id);

// Open... and Ctrl+O: shows the project list (the transfer view, the left pane on its Projects
// tab; the EQ tab gives way to Config, as it replaces the left pane's tabs).
void apply_setting_and_save(const state::WindowState& s);

}  // namespace kv::ui::window
