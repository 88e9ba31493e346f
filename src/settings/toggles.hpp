#pragma once
// The small changes the window's controls make to its preferences. `edit` holds each
// change as a plain edit of a record; the handlers below apply one through the window's settings
// store and then save settings.ron at once. Nothing here reaches the engine.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "settings/window.hpp"

namespace kv::settings {

namespace edit {

// Flips one of the boolean preferences.
void toggle(Settings& s, bool Settings::*field);

// A new size also gives both panes back the style sheet's width.
void set_ui_size(Settings& s, UiSize size);
void set_wing_parts(Settings& s, const project::Parts& parts);

// The weighting of a chooser label; nothing for any other text.
std::optional<Weighting> weighting_from_label(std::string_view label);
std::string_view weighting_label(Weighting w);

// A smoothing chooser's value text: an optional "+" then digits, 0..255; anything else is 0.
std::uint8_t smoothing_from_text(std::string_view text);

// The level range as the user enters it, shown with the engine's calibration offset: the top
// stays within bottom + 10 .. 200, the bottom within -200 .. top - 10. An entry that is not a
// number counts as 0.
float spl_range_top_from_entry(const Settings& s, double entered, float offset_db);
float spl_range_bottom_from_entry(const Settings& s, double entered, float offset_db);

}  // namespace edit

// ---- Through the settings store ----
// `Store` is the window's reactive store of a Settings record: update(f) writes through f and
// notifies its readers, peek() reads without subscribing, field(&Settings::m) gives the
// projection of one field with peek() and set().

template <class Store, class Edit>
void edit_settings(const Store& store, Edit&& edit) {
    store.update(std::forward<Edit>(edit));
    Settings::save(store.peek());
}

// Flips one boolean preference and saves.
template <class Store>
void toggle(const Store& store, bool Settings::*field) {
    edit_settings(store, [field](Settings& s) { edit::toggle(s, field); });
}

// The window's toggles by name, each a call of toggle() for its field: toggle_show_ir(store).
template <bool Settings::*Field>
struct Toggle {
    template <class Store>
    void operator()(const Store& store) const {
        toggle(store, Field);
    }
};

inline constexpr Toggle<&Settings::left_pane> toggle_left_pane{};
inline constexpr Toggle<&Settings::right_pane> toggle_right_pane{};
inline constexpr Toggle<&Settings::show_ir> toggle_show_ir{};
inline constexpr Toggle<&Settings::show_coh> toggle_show_coh{};
inline constexpr Toggle<&Settings::show_mag> toggle_show_mag{};
inline constexpr Toggle<&Settings::show_phase> toggle_show_phase{};
inline constexpr Toggle<&Settings::show_rta> toggle_show_rta{};
inline constexpr Toggle<&Settings::show_reflect> toggle_show_reflect{};

// Through the projection of its field, the first of the record.
template <class Store>
void toggle_dark_mode(const Store& store) {
    auto dark = store.field(&Settings::dark_mode);
    dark.set(!dark.peek());
    Settings::save(store.peek());
}

template <class Store>
void set_ui_size(const Store& store, UiSize size) {
    edit_settings(store, [size](Settings& s) { edit::set_ui_size(s, size); });
}

// `parts` is the value the toggle was drawn with.
template <class Store>
void set_wing_parts(const Store& store, const project::Parts& parts) {
    edit_settings(store, [&parts](Settings& s) { edit::set_wing_parts(s, parts); });
}

// An unknown label changes nothing and saves nothing.
template <class Store>
void set_weighting(const Store& store, std::string_view label) {
    if (auto w = edit::weighting_from_label(label)) {
        edit_settings(store, [w](Settings& s) { s.weighting = *w; });
    }
}

template <class Store>
void set_smoothing(const Store& store, std::string_view text) {
    const std::uint8_t n = edit::smoothing_from_text(text);
    edit_settings(store, [n](Settings& s) { s.smoothing = n; });
}

template <class Store>
void set_spl_smoothing(const Store& store, std::string_view text) {
    const std::uint8_t n = edit::smoothing_from_text(text);
    edit_settings(store, [n](Settings& s) { s.spl_smoothing = n; });
}

// `offset_db` is the engine's spl_offset_db as the link's store holds it before the edit.
template <class Store>
void set_spl_range_top(const Store& store, double entered, float offset_db) {
    edit_settings(store, [&](Settings& s) {
        s.spl_range_top_db = edit::spl_range_top_from_entry(s, entered, offset_db);
    });
}

template <class Store>
void set_spl_range_bottom(const Store& store, double entered, float offset_db) {
    edit_settings(store, [&](Settings& s) {
        s.spl_range_bottom_db = edit::spl_range_bottom_from_entry(s, entered, offset_db);
    });
}

}  // namespace kv::settings
