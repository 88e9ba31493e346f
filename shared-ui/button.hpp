#pragma once
// The library's push button: icon, label, dropdown chevron, style classes, and a hint shown in
// the window's tooltip layer (or as the native title where no layer is provided). Interface
// thread only.
//
//   button({.label = "Save", .hint = "Save the project", .onclick = [](dravik::Event&) { … }})
#include <cstdint>
#include <optional>
#include <string>

#include "dravik/dravik.hpp"

namespace kv::shared_ui {

enum class FlatStyle : std::uint8_t { Normal, Flat, FlatMini };
enum class LabelAlign : std::uint8_t { Center, Left, Right };

// What a screen reader is told the button is, beside its name. `Push` says nothing of `toggled`;
// `Toggle` reads `toggled` as pressed or not; `Radio` is one choice of a group (`toggled` marks
// the chosen one); `Tab` is one tab of a tab bar (`toggled` marks the shown one).
enum class ButtonRole : std::uint8_t { Push, Toggle, Radio, Tab };

inline constexpr std::string_view kDefaultButton = "shared_ui::components::button::default_button";

struct ButtonProps {
    FlatStyle flat = FlatStyle::Normal;
    std::optional<dravik::Asset> icon{};
    bool toggled = false;
    std::string label{};
    std::string hint{};
    // The label element is always there, followed by the chevron.
    bool dropdown_trigger = false;
    bool fill = false;
    bool disabled = false;
    LabelAlign align = LabelAlign::Center;
    // Further classes, last in the class list.
    std::string class_{};
    dravik::Callback<dravik::Event&> onclick{};
    dravik::Callback<dravik::Event&> onblur{};
    // Primary button only.
    dravik::Callback<dravik::Event&> onmousedown{};
    // Left out of the Tab order (a helper beside a field, which Tab passes on to the next field).
    bool skip_tab = false;
    // What a screen reader calls it where what it shows does not say (a list's row, a stepper's
    // field); an icon alone is called by its hint.
    std::string name{};
    // A list trigger's `aria-expanded`: whether its list is open; none on other buttons.
    std::optional<bool> expanded{};
    ButtonRole role = ButtonRole::Push;
    // Busy with what it started: it reads and looks disabled and ignores clicks, but keeps the
    // keyboard focus, which a disabled button would drop to the page.
    bool busy = false;
    // The element id of what a tab shows.
    std::string controls{};

    static constexpr auto fields() {
        return dravik::fields(
            &ButtonProps::flat, &ButtonProps::icon, &ButtonProps::toggled, &ButtonProps::label,
            &ButtonProps::hint, &ButtonProps::dropdown_trigger, &ButtonProps::fill,
            &ButtonProps::disabled, &ButtonProps::align, &ButtonProps::class_,
            &ButtonProps::onclick, &ButtonProps::onblur, &ButtonProps::onmousedown,
            &ButtonProps::skip_tab, &ButtonProps::name, &ButtonProps::expanded, &ButtonProps::role,
            &ButtonProps::busy, &ButtonProps::controls);
    }
};

// "button horizontal " and five parts, each empty when its flag is off, blanks kept.
std::string button_class(const ButtonProps& props);

// The button's accessible name as its `aria-label` gives it: `name`, else the hint of a button
// that shows no label; empty where its label names it.
std::string accessible_name(const ButtonProps& props);

// The longer explanation a screen reader gives after the name (`aria-description`): the hint,
// where the hint is not the name already.
std::string accessible_description(const ButtonProps& props);

dravik::Node default_button(const ButtonProps& props);
dravik::Node button(ButtonProps props);

}  // namespace kv::shared_ui
