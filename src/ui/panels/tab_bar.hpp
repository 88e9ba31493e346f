#pragma once
// A pane's tab bar as a screen reader and the keyboard know one: a "tablist" named after its
// pane, each tab a "tab" that says whether it is shown. The shown tab is the bar's one Tab stop;
// Left and Right show the tab beside it (round the ends), Home and End the first and the last,
// and the keyboard focus goes with them. Interface thread only, inside a render.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::panels {

struct PaneTab {
    std::string label;
    dravik::Callback<> show;  // makes this tab the shown one
};

// Where Left, Right, Home or End (a key's `key` text) go from tab `at` of `count`; none for any
// other key.
std::optional<std::size_t> tab_after_key(std::string_view key, std::size_t at, std::size_t count);

// The bar: a "tab-bar" of "tab-btn"s (the shown one "active"), then `extra` (a new-item button).
// `pane` names the list and marks it for the focus script ("data-tablist"); `panel`, when given,
// is the id of the element the tabs show.
dravik::Node pane_tab_bar(std::string pane, const std::vector<PaneTab>& tabs, std::size_t shown,
                          std::vector<dravik::Node> extra = {}, std::string panel = {});

// The right pane's bar: Config, Align and EQ.
dravik::Node right_tab_bar(const dravik::Signal<state::RightTab>& right_tab);

// The script that puts the keyboard focus on tab `index` of the bar marked `pane`.
std::string focus_tab_script(std::string_view pane, std::size_t index);

}  // namespace kv::ui::panels
