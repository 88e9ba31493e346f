#pragma once
// The root's creation sequence: on the first render it makes the window's whole state, its
// effects, tasks and handlers in one fixed order; later renders take the same steps and get the
// same objects back (hooks found by call order), so nothing here may be skipped or reordered.
//
// Interface thread only, inside the root component's render.
#include "ui/plot/page.hpp"
#include "ui/state/window_state.hpp"
#include "ui/window/host.hpp"
#include "ui/window/listeners.hpp"
#include "ui/window/native_handlers.hpp"

namespace kv::ui::window {

struct Root {
    state::WindowState state;
    // The plot page script's road, evaluated once (again on a new page).
    plot::PlotSender plot_page;
    // Where the page listeners' messages go.
    PageInput input;
    // What the window's close request and menu do.
    NativeHandlers native;
};

// Call first in the root's render, on every render.
Root use_root(const AppOptions& options);

}  // namespace kv::ui::window
