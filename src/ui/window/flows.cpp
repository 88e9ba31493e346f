/*
 * Builds the window's flows object on the root's first render and hands the same one back on later
 * renders. use_flows gathers a signal and four cells through hooks, moves them into the object
 * with the root's state and its own arguments, then publishes it as a context that
 * use_flows_context reads. Handlers go into the root's cells afterwards, each holding a copy of
 * the finished object.
 */
#include "ui/window/flows.hpp"

#include <utility>

#include "dravik/runtime.hpp"
#include "log/log.hpp"
#include "ui/window/menu.hpp"
#include "ui/window/prompt_flow.hpp"
#include "ui/window/quit.hpp"
#include "ui/window/root_state.hpp"
#include "ui/window/splitters.hpp"

namespace kv::ui::window {

namespace {

template <class T>
state::Cell<T> use_cell(T first) {
    return dravik::use_hook<state::Cell<T>>([&] { return state::Cell<T>(std::move(first)); });
}

}  // namespace

const Flows& use_flows(const Root& root, std::shared_ptr<WindowHost> host,
                       panels::BlockingPool pool, UpdateClient update) {
    FlowState f{
        dravik::use_signal_value(false),
        use_cell(false),
        use_cell(std::string()),
        use_cell(std::shared_ptr<dravik::MountedElement>()),
        use_cell(std::shared_ptr<dravik::MountedElement>()),
    };
    // The arguments and f are moved inside the initializer, which runs on the first render; later
    // calls' arguments go unused.
    const Flows& flows = dravik::use_hook<Flows>([&] {
        return Flows{root.state, std::move(f), std::move(host), std::move(pool), std::move(update)};
    });
    bool& provided = dravik::use_hook<bool>([] { return false; });
    if (!provided) {
        dravik::provide_context(flows);
        provided = true;
    }
    use_capture_end_effect(flows);
    // What the root's native handlers and page listeners do, read when each event comes.
    if (!root.native.close.get())
        root.native.close.set([flows] { return on_close_requested(flows); });
    if (!root.native.menu.get())
        root.native.menu.set([flows](const std::string& id) { menu_events(flows, id); });
    if (!root.input.splitter.get())
        root.input.splitter.set([flows](const PageMessage& m) { pane_resize_message(flows, m); });
    return flows;
}

const Flows& use_flows_context() {
    return *dravik::use_context<Flows>();
}

}  // namespace kv::ui::window
