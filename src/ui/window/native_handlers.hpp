#pragma once
// The root's native handlers: the window's close request and its menu. The root registers each
// with the window's host on its first render and takes it out when it is unmounted; what each
// does is set by the flows that own it through the slots below, read when the event comes.
// Interface thread only (the host calls in on it, outside any render).
#include <functional>
#include <memory>
#include <string>

#include "ui/state/window_state.hpp"
#include "ui/window/host.hpp"

namespace kv::ui::window {

struct NativeHandlers {
    // The id of each menu item picked.
    state::Cell<std::function<void(const std::string& id)>> menu;
    // Asked on each close request; false keeps the window. Unset: the window closes.
    state::Cell<std::function<bool()>> close;
};

void use_close_request_handler(const std::shared_ptr<WindowHost>& host,
                               const NativeHandlers& handlers);
void use_menu_events(const std::shared_ptr<WindowHost>& host, const NativeHandlers& handlers);

}  // namespace kv::ui::window
