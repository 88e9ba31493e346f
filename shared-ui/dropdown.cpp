/*
 * Runs the drop-down choice, from the trigger's press to the chosen option, through one shared
 * `OpenDropdownSignal`. A press stores an unplaced record there and spawns `open_dropdown`, which
 * measures the trigger and the viewport, has `place_dropdown` compute the position, and stores the
 * record again as placed. `global_dropdown` mounts `open_list` while the signal holds a record,
 * and `open_list` draws rows once it is placed. Choosing a row, clicking the overlay or a trigger,
 * `close_dropdown` and the guard of a removed trigger all close the list by emptying the signal.
 */
#include "shared-ui/dropdown.hpp"

#include <cmath>

#include "shared-ui/button.hpp"
#include "shared-ui/modal_layer.hpp"
#include "shared-ui/script_text.hpp"

namespace kv::shared_ui {

DropdownPlacement place_dropdown(double x, double y, double w, double h, double W, double H) {
    // A NaN operand gives the other one, so one unmeasured side does not spoil the rest.
    DropdownPlacement p{};
    // The list is at least as wide as its trigger and no narrower than 160.
    p.min_width = std::fmax(w, 160);
    // Keeps 8 px free at the right for a list of the minimum width; the outer maximum comes last,
    // so in a narrow viewport the left margin wins. With x 1200, w 100 and W 1280 the width is 160
    // and the left edge 1112.
    p.left = std::fmax(std::fmin(x, W - p.min_width - 8), 8);
    // The room on either side of the trigger, less a gap of 4 px to the trigger and 8 px to the
    // viewport's edge.
    const double below = H - (y + h) - 4 - 8;
    const double above = y - 4 - 8;
    // Opens upward when the room below is under the full 320 px and there is more above. With y
    // 700, h 30 and H 800 there are 58 below and 688 above, so the list opens upward with offset
    // 104 and height 320.
    p.upward = below < above && below < std::fmin(above, 320);
    p.offset = p.upward ? H - y + 4 : y + h + 4;
    // The floor of 80 applies even where neither side has that much room, so that some rows can
    // still be seen and scrolled.
    p.max_height = std::fmax(std::fmin(p.upward ? above : below, 320), 80);
    return p;
}

std::string trigger_name(std::string_view row, std::string_view shown) {
    // An empty result leaves the button without a `name`, and its label then names it. Row "Theme"
    // showing "Dark" gives "Theme Dark".
    if (row.empty()) return {};
    std::string out(row);
    if (!shown.empty()) out += ' ' + std::string(shown);
    return out;
}

DropdownGuard::~DropdownGuard() {
    auto on_select = std::exchange(on_select_, std::nullopt);
    if (!on_select || !open_) return;
    const auto& open = open_->peek();
    // The callback is the list's identity: if the signal now holds another trigger's list, it is
    // left alone.
    if (open && open->on_select.same(*on_select)) open_->set(std::nullopt);
}

namespace {

using Element = std::shared_ptr<dravik::MountedElement>;

struct Viewport {
    double width = 1280, height = 800;
};

// Places the list that the trigger of `on_select` asked for, unless it was closed (or another
// opened) meanwhile; a trigger that cannot be measured closes it.
dravik::Task<void> open_dropdown(dravik::Signal<Element> container, OpenDropdownSignal open,
                                 SelectCallback on_select) {
    // Asked again after the waits, since the signal can change during them. If the same trigger is
    // closed and pressed again quickly, two tasks may run; the first to finish sets `placed`, and
    // the other then stops here.
    auto ours = [&] {
        const auto& now = open.peek();
        return now && !now->placed && now->on_select.same(on_select);
    };
    Element element = container.peek();
    if (!element) {
        if (ours()) open.set(std::nullopt);
        co_return;
    }
    auto rect = co_await element->client_rect();
    if (!rect) {
        if (ours()) open.set(std::nullopt);
        co_return;
    }
    // The default size stands in when the page gives no usable reply, so the list still opens.
    Viewport viewport;
    auto reply =
        co_await dravik::eval("dravik.send([window.innerWidth, window.innerHeight])").recv();
    if (reply && reply->is_array() && reply->size() == 2 && (*reply)[0].is_number() &&
        (*reply)[1].is_number())
        viewport = {(*reply)[0].get<double>(), (*reply)[1].get<double>()};
    // Also guards the dereference of `open.peek()` below, which needs a record to be there.
    if (!ours()) co_return;
    const auto p = place_dropdown(rect->origin.x, rect->origin.y, rect->size.width,
                                  rect->size.height, viewport.width, viewport.height);
    // Works on a copy, which keeps the options, current value, callback and name that the trigger
    // stored, and publishes the whole placement in one `set`.
    OpenDropdown list = *open.peek();
    list.left = p.left;
    list.offset = p.offset;
    list.min_width = p.min_width;
    list.max_height = p.max_height;
    list.upward = p.upward;
    list.placed = true;
    open.set(std::move(list));
}

}  // namespace

dravik::Node dropdown(const DropdownProps& props) {
    const auto& open = dravik::use_context<OpenDropdownSignal>();
    auto container = dravik::use_signal([] { return Element(); });
    // Holds the first render's callback: the held record keeps it for the trigger's life.
    dravik::use_hook<std::shared_ptr<DropdownGuard>>(
        [&] { return std::make_shared<DropdownGuard>(props.on_select, open); });

    std::string shown;
    if (props.label) {
        shown = *props.label;
    } else {
        // The first option with the current value gives the text; if none matches, the trigger
        // shows an empty label.
        for (const auto& option : props.options)
            if (option.value == props.value) {
                shown = option.label;
                break;
            }
    }
    // Its own list is open (or opening): the trigger says so.
    const bool expanded = open && open->read() && open->read()->on_select.same(props.on_select);
    auto onclick = [open, container, options = props.options, value = props.value,
                    on_select = props.on_select, name = props.name](dravik::Event&) {
        // Without a signal provided by the root there is nowhere to draw a list, so the click does
        // nothing.
        if (!open) return;
        // A click on any trigger while a list is open only closes it.
        if (open->peek()) {
            open->set(std::nullopt);
            return;
        }
        OpenDropdown list{options, value, on_select};
        list.name = name;
        list.placed = false;
        // Must come before the spawn: the task looks for this unplaced record and gives up if it
        // is not there.
        open->set(std::move(list));
        dravik::spawn(open_dropdown(container, *open, on_select));
    };
    return dravik::el("div")
        .attr("class",
              std::string("dropdown-container dropdown no-min-width ") + (props.fill ? "fill" : ""))
        .on("mounted",
            [container](dravik::Event& e) { container.set(e.data<dravik::MountedData>().element); })
        .child(button({.label = shown,
                       .hint = props.hint,
                       .dropdown_trigger = true,
                       .onclick = std::move(onclick),
                       .name = trigger_name(props.name, shown),
                       .expanded = expanded}));
}

dravik::Node dropdown_trigger(DropdownProps props) {
    return dravik::component(dropdown, std::move(props), kDropdown);
}

namespace {

// The open list: a modal layer while it is drawn, so it takes the keys and the focus (on its
// current row) as it opens, and gives the focus back to the trigger that had it as it closes.
// Its rows take the focus from the page's key listener, which walks and chooses them.
dravik::Node open_list() {
    const std::string& layer = use_modal_layer();
    const auto& open = dravik::use_context<OpenDropdownSignal>();
    const auto& list = open->read();
    if (!list || !list->placed) return dravik::placeholder();
    // An upward list is anchored by its bottom edge, so it stays next to the trigger however few
    // rows it has.
    const std::string vertical = list->upward
                                     ? "top: auto; bottom: " + number_text(list->offset) + "px;"
                                     : "top: " + number_text(list->offset) + "px; bottom: auto;";
    auto content =
        dravik::el("div")
            .attr("class", "dropdown-content dropdown-global")
            .attr("role", "listbox")
            .attr("aria-label",
                  list->name.empty() ? std::nullopt : std::optional<std::string>(list->name))
            .attr("style", "left: " + number_text(list->left) + "px; " + vertical +
                               " min-width: " + number_text(list->min_width) +
                               "px; max-height: " + number_text(list->max_height) + "px;");
    for (const auto& option : list->options) {
        const bool current = option.value == list->current;
        content.child(
            dravik::el("div")
                .attr("class", current ? "dropdown-link dropdown-current" : "dropdown-link")
                .attr("role", "option")
                .attr("aria-selected", current ? "true" : "false")
                .attr("tabindex", "-1")
                .attr("data-default-focus", current)
                .on("click",
                    [signal = *open, option, cb = list->on_select] {
                        // Closes before calling back, so a list that the callback itself opens is
                        // not closed again. The option and the callback are captured by value
                        // because emptying the signal discards the record that `list` refers to.
                        signal.set(std::nullopt);
                        cb(option);
                    })
                .child(dravik::el("div")
                           .attr("class", "label nowrap-elipsis")
                           .child(dravik::text(option.label))));
    }
    return dravik::fragment({dravik::el("div")
                                 .attr("class", "dropdown-overlay dropdown-global-overlay")
                                 .on("click", [signal = *open] { signal.set(std::nullopt); }),
                             modal_layer(std::move(content), layer)});
}

}  // namespace

dravik::Node global_dropdown() {
    const auto& open = dravik::use_context<OpenDropdownSignal>();
    if (!open || !open->read()) return dravik::placeholder();
    // Mounted from the press on, so the layer's hook spans the whole time the list is open,
    // including while it is still being measured.
    return dravik::component(open_list, "shared_ui::components::dropdown::open_list");
}

dravik::Node dropdown_layer() {
    return dravik::component(global_dropdown, kGlobalDropdown);
}

void close_dropdown() {
    auto open = dravik::try_consume_context<OpenDropdownSignal>();
    if (!open || !open->peek()) return;
    // If the list was still being measured, `open_dropdown` finds its record gone and stops
    // without drawing it.
    open->set(std::nullopt);
}

}  // namespace kv::shared_ui
