#include "ui/window/app.hpp"

#include "dravik/runtime.hpp"
#include "ui/window/host.hpp"
#include "ui/window/layout.hpp"
#include "ui/window/root_state.hpp"

namespace kv::ui::window {

namespace {

// The interface tree in a component of its own below the root: what it reads wakes it alone,
// and it leaves the page as a whole while the page is being made again.
dravik::Node window_layout() {
    const auto& state = dravik::use_context<state::WindowState>();
    return render_layout(*state);
}

}  // namespace

dravik::Node app() {
    const AppOptions& options = *dravik::use_hook<std::shared_ptr<const AppOptions>>([] {
        auto given = dravik::try_consume_context<AppOptions>();
        return std::make_shared<const AppOptions>(given ? std::move(*given) : AppOptions{});
    });
    Root root = use_root(options);
    if (options.on_render) options.on_render(root);
    // A page whose web content died is being made again: nothing now, the whole tree into the
    // new page once it is there.
    if (options.host && options.host->page_recovering()) return dravik::placeholder();
    return dravik::component(window_layout, "layout");
}

}  // namespace kv::ui::window
