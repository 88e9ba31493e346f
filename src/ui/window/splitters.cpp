/*
 * Takes a pane drag through its phases in one signal: Measuring on mouse-down, Dragging once the
 * width is known, Idle after the release. Handlers and tasks never hold on to the drag across a
 * wait; they peek at it afresh, change a copy and set it whole. The release puts the signal back
 * before it spawns the save, so a measurement that arrives late finds another phase and gives up.
 */
#include "ui/window/splitters.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "dravik/document.hpp"
#include "dravik/runtime.hpp"
#include "settings/window.hpp"
#include "util/number_text.hpp"

namespace kv::ui::window {

namespace {

using Phase = state::PaneDrag::Phase;

const char* side_name(PaneSide side) {
    return side == PaneSide::Left ? "left" : "right";
}

std::shared_ptr<dravik::MountedElement> pane_of(const Flows& flows, PaneSide side) {
    return side == PaneSide::Left ? flows.f.left_pane.get() : flows.f.right_pane.get();
}

}  // namespace

std::string pane_width_script(PaneSide side, double width) {
    return std::string("const p = document.querySelector('[data-pane=\"") + side_name(side) +
           "\"]'); if (p) p.style.width = '" + num::fixed(width, 0) + "px';";
}

void start_pane_drag(const Flows& flows, dravik::Event& event, PaneSide side) {
    // Stops the browser from starting a text selection. It also stops the usual move of focus, so
    // the script below takes the focus off the active element by hand.
    event.prevent_default();
    (void)dravik::eval("if (document.activeElement) document.activeElement.blur();");
    state::PaneDrag drag;
    drag.phase = Phase::Measuring;
    drag.side = side;
    drag.start_x = event.data<dravik::MouseData>().page_x;
    // Set before the task is spawned, which goes on only if it finds Measuring and its own side
    // here.
    flows.s.pane_drag.set(drag);
    flows.s.resizing.set_if_changed(true);
    spawn_at_root(measure_pane_drag(flows, side));
}

dravik::Task<void> measure_pane_drag(Flows flows, PaneSide side) {
    std::shared_ptr<dravik::MountedElement> pane = pane_of(flows, side);
    if (!pane) co_return;
    const dravik::MountedResult<dravik::Rect> rect = co_await pane->client_rect();
    // A page that cannot measure leaves the drag measuring until the release.
    if (!rect) co_return;
    state::PaneDrag drag = flows.s.pane_drag.peek();
    // Released meanwhile, or a drag of the other pane began.
    if (drag.phase != Phase::Measuring || drag.side != side) co_return;
    drag.phase = Phase::Dragging;
    // Both widths start equal, so a release without a move differs by 0 and saves nothing.
    drag.start_width = drag.width = rect->size.width;
    flows.s.pane_drag.set(drag);
}

void pane_resize_message(const Flows& flows, const PageMessage& message) {
    const auto& s = flows.s;
    if (message.type == PageMessage::Type::MouseMove) {
        state::PaneDrag drag = s.pane_drag.peek();
        if (drag.phase != Phase::Dragging) return;
        const double moved = message.page_x - drag.start_x;
        // Measured from the start of the drag, not from the last move. The right pane grows as the
        // pointer goes left: from 300 wide, a pointer going from 900 to 860 gives 300 + 40 = 340,
        // where the left pane would shrink to 260.
        drag.width = std::max(
            0.0, drag.side == PaneSide::Left ? drag.start_width + moved : drag.start_width - moved);
        // Nobody renders from the drag: each move costs one small page script.
        s.pane_drag.set(drag);
        (void)dravik::eval(pane_width_script(drag.side, drag.width));
    } else if (message.type == PageMessage::Type::MouseUp) {
        const state::PaneDrag drag = s.pane_drag.peek();
        s.pane_drag.set(state::PaneDrag{});
        // Releases that end no drag arrive here too and must not touch `resizing`.
        if (drag.phase == Phase::Idle) return;
        s.resizing.set_if_changed(false);
        // Less than a pixel of change counts as a click, and a drag still measuring has no width
        // to keep.
        if (drag.phase == Phase::Dragging && std::abs(drag.width - drag.start_width) >= 1.0)
            spawn_at_root(save_pane_width(flows, drag.side));
    }
}

dravik::Task<void> save_pane_width(Flows flows, PaneSide side) {
    std::shared_ptr<dravik::MountedElement> pane = pane_of(flows, side);
    if (!pane) co_return;
    const dravik::MountedResult<dravik::Rect> rect = co_await pane->client_rect();
    if (!rect) co_return;
    // What the page shows, within the limits its style sheet sets.
    const auto width = static_cast<float>(rect->size.width);
    const auto& settings = flows.s.settings;
    if (side == PaneSide::Left)
        settings.field(&settings::Settings::left_width).set(width);
    else
        settings.field(&settings::Settings::right_width).set(width);
    // Saves the whole settings from the signal, so the new width has to be set first.
    settings::Settings::save(settings.peek());
}

}  // namespace kv::ui::window
