/*
 * Connects the window host's close and menu events to handlers that can be replaced later. The
 * first render captures the current dom and scope and registers a small forwarding function. When
 * an event comes, that function reads the slot anew and runs its handler inside the captured
 * scope. Unmounting takes the registration out again, so the host keeps no function holding the
 * dom pointer.
 */
#include "ui/window/native_handlers.hpp"

#include "dravik/runtime.hpp"

namespace kv::ui::window {

namespace {

// Runs `f` as the root's handlers run: with the root current, so what it starts is the root's.
template <class F>
auto as_root(dravik::VirtualDom* dom, dravik::ScopeId scope, F&& f) {
    return dom->in_scope(scope, std::forward<F>(f));
}

}  // namespace

void use_close_request_handler(const std::shared_ptr<WindowHost>& host,
                               const NativeHandlers& handlers) {
    dravik::use_hook<bool>([&] {
        if (!host) return false;
        // Dom and scope are taken now because the event comes outside a render, when there is no
        // current one to ask for.
        dravik::VirtualDom* dom = dravik::VirtualDom::current();
        const dravik::ScopeId scope = dravik::current_scope();
        host->set_close_handler([dom, scope, slot = handlers.close] {
            if (!slot.get()) return true;
            return as_root(dom, scope, [&] { return slot.get()(); });
        });
        return true;
    });
    dravik::use_drop([host] {
        if (host) host->set_close_handler({});
    });
}

void use_menu_events(const std::shared_ptr<WindowHost>& host, const NativeHandlers& handlers) {
    const std::uint64_t id = dravik::use_hook<std::uint64_t>([&]() -> std::uint64_t {
        if (!host) return 0;
        dravik::VirtualDom* dom = dravik::VirtualDom::current();
        const dravik::ScopeId scope = dravik::current_scope();
        return host->add_menu_handler([dom, scope, slot = handlers.menu](const std::string& item) {
            if (slot.get()) as_root(dom, scope, [&] { slot.get()(item); });
        });
    });
    // The id is 0 only without a host, and then nothing is removed.
    dravik::use_drop([host, id] {
        if (host) host->remove_menu_handler(id);
    });
}

}  // namespace kv::ui::window
