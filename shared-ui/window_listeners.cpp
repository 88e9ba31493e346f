/*
 * Installs a page script that listens on the window and runs a reader coroutine on its channel.
 * The first render makes a key, builds the script from it and starts the reader; a changed page
 * generation cancels that reader and runs the same script again under the same key.
 * `WindowListeners` holds the key and the task, and its removal evaluates a second script built
 * for that key.
 */
#include "shared-ui/window_listeners.hpp"

#include <algorithm>
#include <memory>

#include "shared-ui/detail/page_scripts.hpp"
#include "shared-ui/script_text.hpp"
#include "util/uuid.hpp"

namespace kv::shared_ui {

void WindowListeners::replace_task(dravik::TaskHandle task) {
    task_.cancel();
    task_ = std::move(task);
}

void WindowListeners::remove_window_listeners() {
    if (!key_) return;
    // Emptying `key_` first makes a second call return at once, so the removal script runs once
    // for each key held.
    const std::string key = std::exchange(key_, std::nullopt).value();
    task_.cancel();
    // Without a runtime there is no page to clean up.
    if (dravik::VirtualDom::current()) (void)dravik::eval(remove_window_listeners_script(key));
}

std::string new_listener_key() {
    std::string key = kv::uuid::v4();
    std::replace(key.begin(), key.end(), '-', '_');
    return key;
}

std::string window_listeners_script(std::string_view key) {
    return "const K = " + json_literal(key) + ";\n" + std::string(detail::top_layer_js()) +
           std::string(detail::window_listeners_js());
}

std::string remove_window_listeners_script(std::string_view key) {
    return "const K = " + json_literal(key) + ";\n" + std::string(detail::top_layer_js()) +
           std::string(detail::remove_window_listeners_js());
}

namespace {
// What one component keeps between renders. `guard` is declared last and so destroyed first, while
// the reader its task came from still exists.
struct Installation {
    std::string key;
    std::string script;
    ListenerReader reader;
    std::uint32_t generation = 0;
    std::optional<WindowListeners> guard;

    dravik::TaskHandle start() { return dravik::spawn(reader(dravik::eval(script))); }
};
}  // namespace

// The `reader` of the first render is kept for every reinstallation; those passed by later renders
// are not used.
const std::string& use_window_listeners(ListenerReader reader) {
    const std::uint32_t page_generation = dravik::use_page_generation();
    // Boxed so the reader's closure, which a running coroutine may refer to, never moves.
    auto& installed = dravik::use_hook<std::unique_ptr<Installation>>([&] {
        auto in = std::make_unique<Installation>();
        in->key = new_listener_key();
        in->script = window_listeners_script(in->key);
        in->reader = std::move(reader);
        in->generation = page_generation;
        // Comes last because `start` needs both the script and the reader in place.
        in->guard.emplace(in->key, in->start());
        return in;
    });
    if (installed->generation != page_generation) {
        installed->generation = page_generation;
        installed->guard->replace_task({});  // the old reader stops before the new script runs
        installed->guard->replace_task(installed->start());
    }
    return installed->key;
}

}  // namespace kv::shared_ui
