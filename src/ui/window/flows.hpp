#pragma once
// What the window's flows (dialog answers, the name prompt and capture, project save, open, new,
// import and export, quit and engine control, the menu, keys, the calibration dialog and the
// splitters) work on: the root's state, their own few pieces, the native window and the pool for
// blocking work. The root makes it once, wires the flows into its native handlers and page
// listeners, and provides it to the components below it.
//
// Interface thread only. Copying copies handles, never values.
#include <memory>
#include <string>

#include "dravik/events.hpp"
#include "dravik/task.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/state/window_state.hpp"
#include "ui/window/host.hpp"
#include "ui/window/update_flow.hpp"

namespace kv::ui::window {

struct Root;

struct FlowState {
    // True while a flow asks about unsaved changes: a second flow gives up instead of asking.
    dravik::Signal<bool> unsaved_question_open;
    // A Capture prompt ended by its own submit or cancel (they tell the engine themselves).
    state::Cell<bool> capture_answered;
    // The source the last capture was stored under, proposed for the next one.
    state::Cell<std::string> capture_source;
    // The panes' elements once mounted, for the splitters' measurements.
    state::Cell<std::shared_ptr<dravik::MountedElement>> left_pane;
    state::Cell<std::shared_ptr<dravik::MountedElement>> right_pane;
};

struct Flows {
    state::WindowState s;
    FlowState f;
    std::shared_ptr<WindowHost> host;  // none in tests without a window
    panels::BlockingPool pool;
    UpdateClient update;
};

// The root's step: makes the flows' state, sets what the close request, the menu and the page
// listeners do, starts the effect that tells the engine when a capture's prompt goes away
// unanswered, and provides the whole as a context. Later renders return the same.
const Flows& use_flows(const Root& root, std::shared_ptr<WindowHost> host,
                       panels::BlockingPool pool, UpdateClient update);

using panels::spawn_at_root;

// The flows as the root provided them (a hook); only below the root.
const Flows& use_flows_context();

}  // namespace kv::ui::window
