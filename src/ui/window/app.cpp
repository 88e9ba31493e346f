#include "ui/window/app.hpp"

#include "dravik/runtime.hpp"
#include "ui/window/host.hpp"
#include "ui/window/layout.hpp"
#include "ui/window/root_state.hpp"

namespace kv::ui::window {

dravik::Node app() {
    const AppOptions& options = *dravik::use_hook<std::shared_ptr<const AppOptions>>([] {
        auto given = dravik::try_consume_context<AppOptions>();
        return std::make_shared<const AppOptions>(given ? std::move(*given) : AppOptions{});
    });
    Root root = use_root(options);
    // A page whose web content died is being made again: nothing now, the whole tree into the
    // new page once it is there.
    if (options.host && options.host->page_recovering()) return dravik::placeholder();
    return render_layout(root.state);
}

}  // namespace kv::ui::window
