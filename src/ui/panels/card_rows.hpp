#pragma once
// The markup every card of the right pane shares: a "kv-card" with a "folder static" header
// holding its "name", then rows of a "label" and the control (several controls inside
// "controls"), and the "warn" lines under them; and the controls as the cards use them.
// Interface thread only, inside a render.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dravik/dravik.hpp"
#include "shared-ui/button.hpp"
#include "shared-ui/dropdown.hpp"

namespace kv::ui::panels {

// The card's element with its header; rows go after it.
inline dravik::Node card(std::string class_, std::string title) {
    return dravik::el("div")
        .attr("class", std::move(class_))
        .child(dravik::el("div")
                   .attr("class", "folder static")
                   .child(dravik::el("span")
                              .attr("class", "name")
                              .child(dravik::text(std::move(title)))));
}

inline dravik::Node row(std::string label, dravik::Node control) {
    return dravik::el("div")
        .attr("class", "row")
        .child(dravik::el("div").attr("class", "label").child(dravik::text(std::move(label))))
        .child(std::move(control));
}

inline dravik::Node controls_row(std::string label, std::vector<dravik::Node> controls) {
    return row(std::move(label),
               dravik::el("div").attr("class", "controls").children(std::move(controls)));
}

// A row of choices of which one holds (`switch_button`s of the radio role): a group named by the
// row's label.
inline dravik::Node choices_row(std::string label, std::vector<dravik::Node> choices) {
    return row(label, dravik::el("div")
                          .attr("class", "controls")
                          .attr("role", "radiogroup")
                          .attr("aria-label", label)
                          .children(std::move(choices)));
}

inline dravik::Node warn(std::string text) {
    return dravik::el("div").attr("class", "warn").child(dravik::text(std::move(text)));
}

// A dropdown that fills its row: its row's label (a screen reader hears it with the choice),
// (value, label) options, the current value, the chosen value's handler. `label` shows a current
// value that none of the options holds.
dravik::Node choice(std::string row, std::vector<shared_ui::DropdownOption> options,
                    std::string value, shared_ui::SelectCallback on_select,
                    std::optional<std::string> label = std::nullopt);

// A stepper that fills its row, named by the row's label; disabled shows an empty field.
dravik::Node number(std::string row, double value, double step, std::size_t decimals,
                    dravik::Callback<double> onchange, bool disabled = false);

// A button with a label, a hint and a toggled look, read as a toggle (pressed or not) unless
// `role` says otherwise. In a row it is called by the row and its label ("Find on start Off",
// "UI size Small"): the label alone says nothing.
dravik::Node switch_button(bool toggled, std::string label, std::string hint,
                           dravik::Callback<> onclick, bool disabled = false, std::string row = {},
                           shared_ui::ButtonRole role = shared_ui::ButtonRole::Toggle);

// Rows of one control, named by the row's label.
inline dravik::Node choice_row(std::string label, std::vector<shared_ui::DropdownOption> options,
                               std::string value, shared_ui::SelectCallback on_select,
                               std::optional<std::string> shown = std::nullopt) {
    return row(label, choice(label, std::move(options), std::move(value), std::move(on_select),
                             std::move(shown)));
}
inline dravik::Node number_row(std::string label, double value, double step, std::size_t decimals,
                               dravik::Callback<double> onchange, bool disabled = false) {
    return row(label, number(label, value, step, decimals, std::move(onchange), disabled));
}
inline dravik::Node switch_row(std::string label, bool toggled, std::string shown, std::string hint,
                               dravik::Callback<> onclick) {
    return controls_row(label, {switch_button(toggled, std::move(shown), std::move(hint),
                                              std::move(onclick), false, label)});
}
// A toggle with an icon in place of the label, called by `name` (short: which one it is); the
// hint is its tooltip and longer explanation.
dravik::Node icon_switch(dravik::Asset icon, bool toggled, std::string name, std::string hint,
                         dravik::Callback<> onclick);

}  // namespace kv::ui::panels
