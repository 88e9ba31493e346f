#pragma once
// The pane splitters: a drag resizes its pane live through a page script (no render per mouse
// move) and stores only the final width, the one the page shows, in the window settings. A drag
// measures the pane first; a release before the measurement came ends it without a change.
//
// Interface thread only: the handler, the measurement task and the listener meet in the drag
// signal.
#include <string>

#include "dravik/events.hpp"
#include "dravik/task.hpp"
#include "ui/window/flows.hpp"
#include "ui/window/listeners.hpp"

namespace kv::ui::window {

using PaneSide = state::PaneDrag::Side;

// The splitter's mouse-down handler.
void start_pane_drag(const Flows& flows, dravik::Event& event, PaneSide side);
// Reads the pane's width; the drag follows the pointer once it is known.
dravik::Task<void> measure_pane_drag(Flows flows, PaneSide side);
// One message of the splitters' page listener: moves and releases.
void pane_resize_message(const Flows& flows, const PageMessage& message);
// Stores the width the page shows for that pane and saves the settings.
dravik::Task<void> save_pane_width(Flows flows, PaneSide side);

// The live width of a pane: "const p = document.querySelector('[data-pane=\"left\"]'); …".
std::string pane_width_script(PaneSide side, double width);

}  // namespace kv::ui::window
