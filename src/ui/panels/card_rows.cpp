/*
 * Fills in the shared controls' property structs for the cards, so that the controls in a row look
 * alike and carry a name for screen readers. The functions keep no state: the caller passes the
 * current value and a handler, and a change shows once the card is rendered with the new value.
 */
#include "ui/panels/card_rows.hpp"

#include <algorithm>

#include "shared-ui/button.hpp"
#include "shared-ui/stepper.hpp"

namespace kv::ui::panels {

dravik::Node choice(std::string row, std::vector<shared_ui::DropdownOption> options,
                    std::string value, shared_ui::SelectCallback on_select,
                    std::optional<std::string> label) {
    shared_ui::DropdownProps p;
    p.name = std::move(row);
    // Must be worked out before options and value are moved from below. The fallback label is
    // passed on just for a value that is missing from the options; a listed value shows its own
    // option's label.
    const bool listed =
        std::any_of(options.begin(), options.end(),
                    [&](const shared_ui::DropdownOption& o) { return o.value == value; });
    if (!listed) p.label = std::move(label);
    p.options = std::move(options);
    p.value = std::move(value);
    p.on_select = std::move(on_select);
    p.fill = true;
    return shared_ui::dropdown_trigger(std::move(p));
}

dravik::Node number(std::string row, double value, double step, std::size_t decimals,
                    dravik::Callback<double> onchange, bool disabled) {
    shared_ui::StepperProps p;
    p.name = std::move(row);
    p.value = value;
    p.step = step;
    p.decimals = decimals;
    p.onchange = std::move(onchange);
    p.disabled = disabled;
    p.fill = true;
    return shared_ui::stepper(std::move(p));
}

dravik::Node switch_button(bool toggled, std::string label, std::string hint,
                           dravik::Callback<> onclick, bool disabled, std::string row,
                           shared_ui::ButtonRole role) {
    shared_ui::ButtonProps p;
    p.role = role;
    // Joins row and label before the label is moved into the properties. Without a row the name
    // stays unset.
    if (!row.empty()) p.name = row + " " + label;
    p.toggled = toggled;
    p.label = std::move(label);
    p.hint = std::move(hint);
    p.disabled = disabled;
    // The button passes its event to the handler; the cards' callbacks take no arguments, so it is
    // dropped here.
    p.onclick = [onclick](dravik::Event&) { onclick(); };
    return shared_ui::button(std::move(p));
}

dravik::Node icon_switch(dravik::Asset icon, bool toggled, std::string name, std::string hint,
                         dravik::Callback<> onclick) {
    shared_ui::ButtonProps p;
    p.role = shared_ui::ButtonRole::Toggle;
    p.name = std::move(name);
    p.icon = icon;
    p.toggled = toggled;
    p.hint = std::move(hint);
    p.onclick = [onclick](dravik::Event&) { onclick(); };
    return shared_ui::button(std::move(p));
}

}  // namespace kv::ui::panels
