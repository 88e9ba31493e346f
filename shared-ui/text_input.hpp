#pragma once
// A one-line text field whose text the caller owns: it shows `value`, reports every edit, Enter
// and Escape, never overwrites what the user is typing (except right after Enter) and puts the
// caller's text back when it loses focus. Interface thread only; the id counter is atomic.
#include <cstdint>
#include <string>

#include "dravik/dravik.hpp"

namespace kv::shared_ui {

inline constexpr std::string_view kTextInput = "shared_ui::components::text_input::text_input";

struct TextInputProps {
    std::string value{};
    dravik::Callback<std::string> oninput{};  // the field's whole text after each input
    std::string class_{};
    std::string style{};
    std::string placeholder{};
    bool select_on_mount = false;  // focus and select all once the field is on the page
    dravik::Callback<> onenter{};
    dravik::Callback<> onescape{};
    bool masked = false;         // hide the characters
    bool scroll_to_end = false;  // keep the end of the text in view while not focused
    bool decimal = false;        // ask touch keyboards for a decimal pad
    // The accessible name: its row's label, or the question it answers. Without one a screen
    // reader falls back on the placeholder, which is an example, not a name.
    std::string name{};

    static constexpr auto fields() {
        return dravik::fields(
            &TextInputProps::value, &TextInputProps::oninput, &TextInputProps::class_,
            &TextInputProps::style, &TextInputProps::placeholder, &TextInputProps::select_on_mount,
            &TextInputProps::onenter, &TextInputProps::onescape, &TextInputProps::masked,
            &TextInputProps::scroll_to_end, &TextInputProps::decimal, &TextInputProps::name);
    }
};

// Fields made so far by this process; the next one ends its id in this number.
std::uint64_t text_input_count();

dravik::Node text_input(const TextInputProps& props);
dravik::Node text_field(TextInputProps props);

}  // namespace kv::shared_ui
