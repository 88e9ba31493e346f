#pragma once
// A floating list of commands at a point of the window. The caller owns the open state, a signal
// of an optional point in viewport pixels: writing a point opens the menu there, and the menu
// clears it when dismissed. Once the popup is on the page a script measures it and the menu moves
// it left and up just enough to stay inside the window and inside every clipping ancestor large
// enough to hold it. Interface thread only.
#include <optional>
#include <string>
#include <utility>

#include "dravik/dravik.hpp"

namespace kv::shared_ui {

inline constexpr std::string_view kContextMenu =
    "shared_ui::components::context_menu::context_menu";
inline constexpr std::string_view kContextMenuItem =
    "shared_ui::components::context_menu::context_menu_item";

struct MenuPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const MenuPoint&, const MenuPoint&) = default;
};

struct ContextMenuProps {
    dravik::Node children;
    dravik::Signal<std::optional<MenuPoint>> position;

    static constexpr auto fields() {
        return dravik::fields(&ContextMenuProps::children, &ContextMenuProps::position);
    }
};

struct ContextMenuItemProps {
    std::string label{};  // a ticked entry begins with "✓ ", an unticked one with four blanks
    dravik::Callback<dravik::Event&> onclick{};

    static constexpr auto fields() {
        return dravik::fields(&ContextMenuItemProps::label, &ContextMenuItemProps::onclick);
    }
};

// The measured popup and the bounds it must stay in (left, top, right, bottom).
struct MenuMeasure {
    double width = 0, height = 0;
    double left = 0, top = 0, right = 0, bottom = 0;
};
// How far the popup drawn at `at` moves left and up; never negative.
std::pair<double, double> context_menu_shift(MenuPoint at, const MenuMeasure& m);
// The placement script's reply, [w, h, [l, t, r, b]]; none for any other shape.
std::optional<MenuMeasure> read_menu_measure(const dravik::Json& reply);

extern const std::string_view kPlaceContextMenuScript;

dravik::Node context_menu(const ContextMenuProps& props);
dravik::Node context_menu_item(const ContextMenuItemProps& props);
dravik::Node menu(ContextMenuProps props);
dravik::Node menu_item(ContextMenuItemProps props);

}  // namespace kv::shared_ui
