#pragma once
// The handlers and tasks behind `plot_handles`, apart so that tests can drive each one. Interface
// thread only.
#include <cstddef>
#include <memory>
#include <optional>

#include "dravik/document.hpp"
#include "dravik/events.hpp"
#include "dravik/reactive.hpp"
#include "ui/plot/handles.hpp"

namespace kv::ui::plot::detail {

// The mounted "tf-handles" box; null until the page has mounted it.
using HandlesBox = dravik::Signal<std::shared_ptr<dravik::MountedElement>>;
using DragSignal = dravik::Signal<std::optional<HandleDrag>>;

// Measures the box once for the press on `index` and writes the drag's geometry, unless the drag
// ended or another press came meanwhile. Without a box, or when the page cannot measure it, the
// drag stays unmeasured until the next release.
dravik::Task<void> plot_scroll_watch(HandlesBox handles_box, DragSignal drag, std::size_t index);

// Follows one installation of the page-wide listeners: moves of a measured drag become `on_drag`
// calls, any release ends the drag. Ends when the installation's channel fails.
dravik::Task<void> plot_pointer_listener(dravik::Eval installation, DragSignal drag,
                                         OnDrag on_drag);

// The press on the handle at `index`: the event goes no further, focus leaves any input, and the
// drag starts (replacing one in progress) with its box measured from now.
void start_drag(const HandlesBox& handles_box, const DragSignal& drag, std::size_t index,
                dravik::Event& e);

}  // namespace kv::ui::plot::detail
