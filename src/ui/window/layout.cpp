#include "ui/window/layout.hpp"

#include "shared-ui/dropdown.hpp"
#include "shared-ui/tooltip.hpp"

namespace kv::ui::window {

dravik::Node render_layout(const state::WindowState& state) {
    const bool connected =
        std::holds_alternative<link::status::Connected>(state.link.status.read());
    return dravik::el("div")
        .attr("class", "kv-container")
        .child(shared_ui::global_tooltip())
        .child(shared_ui::global_dropdown())
        .child(dravik::el("div")
                   .attr("class", "kv-main")
                   .child(dravik::el("div")
                              .attr("class", "kv-status")
                              .child(dravik::text(connected ? state.link.run.read().status
                                                            : std::string("offline")))));
}

}  // namespace kv::ui::window
