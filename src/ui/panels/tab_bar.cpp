/*
 * Builds a tab bar whose buttons answer clicks and keys. A key press goes through tab_after_key to
 * find the target tab, then runs that tab's `show`, then evaluates the script from
 * focus_tab_script to move the focus. The `data-tablist` mark written by pane_tab_bar is what that
 * script searches for, so the two must change together.
 */
#include "ui/panels/tab_bar.hpp"

#include "shared-ui/script_text.hpp"

namespace kv::ui::panels {

std::optional<std::size_t> tab_after_key(std::string_view key, std::size_t at, std::size_t count) {
    // Guards the remainders below against dividing by zero, and `count - 1` against wrapping.
    if (count == 0) return std::nullopt;
    if (key == "ArrowRight") return (at + 1) % count;
    // Adding `count` first keeps the unsigned sum from going below zero: from tab 0 of 3, (0 + 3 -
    // 1) % 3 is 2.
    if (key == "ArrowLeft") return (at + count - 1) % count;
    if (key == "Home") return 0;
    if (key == "End") return count - 1;
    return std::nullopt;
}

std::string focus_tab_script(std::string_view pane, std::size_t index) {
    // The pane's name is quoted once as an attribute value inside the selector, and the whole
    // selector again below as a script string, so spaces and quotes in the name survive both.
    const std::string tabs =
        "[data-tablist=" + shared_ui::json_literal(std::string(pane)) + "] > [role=tab]";
    return "document.querySelectorAll(" + shared_ui::json_literal(tabs) + ")[" +
           std::to_string(index) + "]?.focus();";
}

dravik::Node pane_tab_bar(std::string pane, const std::vector<PaneTab>& tabs, std::size_t shown,
                          std::vector<dravik::Node> extra, std::string panel) {
    // Every key handler carries a copy of all the callbacks, since it may have to show any tab and
    // runs after `tabs` may be gone.
    std::vector<dravik::Callback<>> shows;
    for (const PaneTab& t : tabs)
        shows.push_back(t.show);
    dravik::Node bar = dravik::el("div")
                           .attr("class", "tab-bar")
                           .attr("role", "tablist")
                           .attr("aria-label", pane)
                           .attr("data-tablist", pane);
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        const bool active = i == shown;
        bar.child(dravik::el("button")
                      .attr("class", active ? "tab-btn active" : "tab-btn")
                      .attr("role", "tab")
                      .attr("aria-selected", active ? "true" : "false")
                      .attr("aria-controls", panel.empty() ? std::nullopt : std::optional(panel))
                      .attr("tabindex", active ? "0" : "-1")
                      .on("click", [show = tabs[i].show] { show(); })
                      .on("keydown",
                          [pane, shows, i](dravik::Event& e) {
                              const auto& k = e.data<dravik::KeyboardData>();
                              // Combinations such as Alt+Left stay with the browser.
                              if (k.alt_key || k.ctrl_key || k.meta_key || k.shift_key) return;
                              const auto next = tab_after_key(k.key, i, shows.size());
                              if (!next) return;
                              // Called only once the key is known to move between tabs, so Tab and
                              // Enter keep their usual effect.
                              e.prevent_default();
                              shows[*next]();
                              (void)dravik::eval(focus_tab_script(pane, *next));
                          })
                      .child(dravik::text(tabs[i].label)));
    }
    return bar.children(std::move(extra));
}

dravik::Node right_tab_bar(const dravik::Signal<state::RightTab>& right_tab) {
    const state::RightTab now = right_tab.read();
    std::vector<PaneTab> tabs;
    std::size_t shown = 0;
    for (const auto& [t, label] :
         {std::pair{state::RightTab::Config, "Config"}, std::pair{state::RightTab::Align, "Align"},
          std::pair{state::RightTab::EQ, "EQ"}}) {
        // Taken before the push, the size is the index this tab is about to get: 1 for Align.
        if (t == now) shown = tabs.size();
        tabs.push_back({label, [right_tab, t] { right_tab.set(t); }});
    }
    return pane_tab_bar("Right pane", tabs, shown);
}

}  // namespace kv::ui::panels
