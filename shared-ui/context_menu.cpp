/*
 * Draws a context menu at the point held in the caller's `position` signal and moves it back into
 * view once its real size is known. While `position` holds a point, `context_menu` mounts
 * `open_menu`, which draws the popup at that point less the current shift. The popup's mounted
 * event spawns a task that runs the page script, checks its reply and stores the computed shift in
 * a signal that `open_menu` reads for the popup's style. Clearing `position` takes `open_menu`
 * away, and its modal layer with it.
 */
#include "shared-ui/context_menu.hpp"

#include <algorithm>

#include "shared-ui/modal_layer.hpp"
#include "shared-ui/script_text.hpp"

namespace kv::shared_ui {

// Climbs from the popup to the root and narrows the window's rectangle by each ancestor that
// clips. An ancestor smaller than the popup is passed over, since no shift could fit the popup
// into it. Without a popup it sends null, so the waiting task gets an answer either way.
const std::string_view kPlaceContextMenuScript =
    "const el = document.querySelector('.context-menu-popup');"
    " if (!el) return dravik.send(null);"
    " const r = el.getBoundingClientRect();"
    " let left = 0, top = 0, right = window.innerWidth, bottom = window.innerHeight;"
    " for (let a = el.parentElement; a; a = a.parentElement) {"
    " const s = getComputedStyle(a);"
    " if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;"
    " const b = a.getBoundingClientRect();"
    " if (b.width < r.width || b.height < r.height) continue;"
    " left = Math.max(left, b.left); top = Math.max(top, b.top);"
    " right = Math.min(right, b.right); bottom = Math.min(bottom, b.bottom); }"
    " dravik.send([r.width, r.height, [left, top, right, bottom]]);";

namespace {
// Up to 6 px of margin, split evenly when less room is left.
double margin(double free) {
    // With 8 px free each side gets 4; with 12 or more, 6. A popup larger than its bounds has
    // negative room and still keeps 6.
    return free < 0 ? 6 : std::min(free * 0.5, 6.0);
}
}  // namespace

// On each axis the shift is the overflow past the far edge, capped by the room before the near
// edge, so a popup too large to fit runs over on the right or bottom. With bounds 0 to 800, width
// 200 and `at.x` 700, the overflow is 700 + 200 - 794 = 106 and the room 694, so the popup moves
// 106 left and ends at 794.
std::pair<double, double> context_menu_shift(MenuPoint at, const MenuMeasure& m) {
    const double mx = margin(m.right - m.left - m.width);
    const double my = margin(m.bottom - m.top - m.height);
    const double sx = std::min(std::max(0.0, at.x + m.width - (m.right - mx)),
                               std::max(0.0, at.x - (m.left + mx)));
    const double sy = std::min(std::max(0.0, at.y + m.height - (m.bottom - my)),
                               std::max(0.0, at.y - (m.top + my)));
    return {sx, sy};
}

std::optional<MenuMeasure> read_menu_measure(const dravik::Json& reply) {
    // The size is checked first because the indexing below relies on it. The script's null fails
    // here too, and the menu then stays where it was drawn.
    if (!reply.is_array() || reply.size() != 3) return std::nullopt;
    const auto& bounds = reply[2];
    if (!reply[0].is_number() || !reply[1].is_number() || !bounds.is_array() || bounds.size() != 4)
        return std::nullopt;
    for (const auto& b : bounds)
        if (!b.is_number()) return std::nullopt;
    return MenuMeasure{reply[0].get<double>(),  reply[1].get<double>(),  bounds[0].get<double>(),
                       bounds[1].get<double>(), bounds[2].get<double>(), bounds[3].get<double>()};
}

namespace {
using Shift = std::pair<double, double>;

// Both parameters are taken by value, so they outlive the render that spawned the task while it
// waits for the page.
dravik::Task<void> place_context_menu(dravik::Signal<Shift> shift, MenuPoint at) {
    auto reply = co_await dravik::eval(std::string(kPlaceContextMenuScript)).recv();
    if (!reply) co_return;
    auto measure = read_menu_measure(*reply);
    if (!measure) co_return;
    shift.set(context_menu_shift(at, *measure));
}
}  // namespace

namespace {

// The open menu: a modal layer while it is drawn, so it takes the keys and the focus (on its
// first item) as it opens and gives the focus back to where it was (the row it was opened on)
// as it closes. The page's key listener walks and chooses its items.
struct OpenMenuProps {
    dravik::Node children;
    dravik::Signal<std::optional<MenuPoint>> position;
    dravik::Signal<Shift> shift;

    static constexpr auto fields() {
        return dravik::fields(&OpenMenuProps::children, &OpenMenuProps::position,
                              &OpenMenuProps::shift);
    }
};

dravik::Node open_menu(const OpenMenuProps& props) {
    // Called ahead of the early return, so that the hook runs on every render.
    const std::string& layer = use_modal_layer();
    const auto& at = props.position.read();
    if (!at) return dravik::placeholder();
    const auto [sx, sy] = props.shift.read();
    const MenuPoint point = *at;
    // Shared by the overlay and the popup. A click on an item bubbles up to the popup, so the
    // item's own callback runs first and the menu closes after it.
    auto close = [position = props.position](dravik::Event& e) {
        e.stop_propagation();
        position.set(std::nullopt);
    };
    return dravik::fragment(
        {dravik::el("div")
             .attr("class", "context-menu-overlay")
             .on("click", close)
             .on("contextmenu",
                 [close](dravik::Event& e) {
                     e.prevent_default();
                     close(e);
                 }),
         modal_layer(
             dravik::el("div")
                 .attr("class", "context-menu-popup")
                 .attr("role", "menu")
                 .attr("style", "left: " + number_text(point.x - sx) +
                                    "px; top: " + number_text(point.y - sy) + "px;")
                 .on("mounted", [shift = props.shift,
                                 point] { dravik::spawn(place_context_menu(shift, point)); })
                 .on("click", close)
                 .on("contextmenu",
                     [](dravik::Event& e) {
                         // A right click inside the popup neither brings up the browser's own menu
                         // nor closes this one.
                         e.prevent_default();
                         e.stop_propagation();
                     })
                 .child(props.children),
             layer)});
}

}  // namespace

dravik::Node context_menu(const ContextMenuProps& props) {
    auto shift = dravik::use_signal([] { return Shift{0, 0}; });
    auto position = props.position;
    // A closed menu opens unmoved next time (unless a late reply lands in between).
    dravik::use_effect([position, shift] {
        if (!position.read()) shift.set({0, 0});
    });
    if (!position.read()) return dravik::placeholder();
    // A component of its own, so that the modal layer's hooks begin when the menu opens and are
    // dropped when it closes, which is what gives the focus back.
    return dravik::component(open_menu, OpenMenuProps{props.children, position, shift},
                             "shared_ui::components::context_menu::open_menu");
}

dravik::Node context_menu_item(const ContextMenuItemProps& props) {
    return dravik::el("div")
        .attr("class", "context-menu-item")
        // A screen reader reads the items as the menu's, each named by its label; the keys
        // walk them.
        .attr("role", "menuitem")
        .attr("tabindex", "-1")
        .on("click", [cb = props.onclick](dravik::Event& e) { cb(e); })
        .child(dravik::el("div").attr("class", "label").child(dravik::text(props.label)));
}

dravik::Node menu(ContextMenuProps props) {
    return dravik::component(context_menu, std::move(props), kContextMenu);
}

dravik::Node menu_item(ContextMenuItemProps props) {
    return dravik::component(context_menu_item, std::move(props), kContextMenuItem);
}

}  // namespace kv::shared_ui
