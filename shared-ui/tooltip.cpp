/*
 * Shows one shared tooltip in two measured steps. `show_tooltip` measures the anchor and writes
 * the text and the anchor's edges to the store; that change runs an effect in `global_tooltip`,
 * which spawns `measure_tooltip` to size and place the layer. A process-wide counter orders the
 * requests, so a show overtaken during its measurement writes nothing. `hint_span` drives this
 * from pointer events, and the layer stays in the tree at opacity 0 while hidden, where it can
 * still be measured.
 */
#include "shared-ui/tooltip.hpp"

#include <atomic>

#include "shared-ui/script_text.hpp"

namespace kv::shared_ui {

namespace {

std::atomic<std::uint64_t> generation_counter{0};

// Sizes the layer to its laid-out text, so its own rectangle gives the width to centre.
constexpr const char* kMeasureScript =
    "const el = document.querySelector('.tooltip'); el.style.width = ''; const r = "
    "document.createRange(); r.selectNodeContents(el); el.style.width = "
    "Math.ceil(r.getBoundingClientRect().width) + 'px';";

using Element = std::shared_ptr<dravik::MountedElement>;

// The order of the waits matters: the script sets the layer's width, the rectangle is read at that
// width, and only then is the window's height asked for. `left` is written before that last wait,
// `top` after it.
dravik::Task<void> measure_tooltip(float anchor_x, float anchor_top, float anchor_bottom,
                                   dravik::Signal<Element> layer, dravik::Signal<std::string> left,
                                   dravik::Signal<std::string> top) {
    (void)co_await dravik::eval(kMeasureScript).join();
    Element element = layer.peek();
    if (!element) co_return;
    auto rect = co_await element->client_rect();
    if (!rect) co_return;
    const float w = static_cast<float>(rect->size.width);
    const float h = static_cast<float>(rect->size.height);
    // Centres the layer on the anchor. With a width of 100 and a centre at 40, x is -10, which the
    // CSS clamp raises to the padding.
    const float x = w * -0.5f + anchor_x;
    left.set("clamp(var(--padding), " + number_text_f32(x) + "px, calc(100vw - " +
             number_text_f32(w) + "px - var(--padding)))");

    double height = 800;
    auto answer = co_await dravik::eval("dravik.send(window.innerHeight)").recv();
    if (answer && answer->is_number()) height = answer->get<double>();
    // In a window 800 high, a layer 30 high under an anchor ending at 770 needs 770 + 8 + 30 = 808
    // and goes above the anchor; with the anchor ending at 762 the sum is exactly 800 and it stays
    // below.
    const float window_height = static_cast<float>(height);
    // 8 px of room is kept below the layer; a comparison with NaN places it below.
    if (anchor_bottom + 8.0f + h > window_height)
        top.set("calc(" + number_text_f32(anchor_top) + "px - var(--padding) - " +
                number_text_f32(h) + "px)");
    else
        top.set("calc(" + number_text_f32(anchor_bottom) + "px + var(--padding))");
}

}  // namespace

std::uint64_t tooltip_generation() {
    return generation_counter.load();
}

dravik::Task<void> show_tooltip(std::string text, Element element,
                                std::optional<TooltipStore> store) {
    if (!element || !store) co_return;
    // Returns before taking a number, so an empty text does not cancel a show already under way.
    if (text.empty()) co_return;
    const std::uint64_t token = ++generation_counter;
    auto rect = co_await element->client_rect();
    if (!rect) co_return;
    // If this show took 5 and another began during the wait, the counter now reads 6 and only the
    // newer one may write.
    if (generation_counter.load() != token) co_return;
    // Each input is narrowed first; the sums are taken in single precision.
    const float x = static_cast<float>(rect->origin.x);
    const float y = static_cast<float>(rect->origin.y);
    const float w = static_cast<float>(rect->size.width);
    const float h = static_cast<float>(rect->size.height);
    store->update([&](TooltipState& s) {
        s.text = std::move(text);
        s.anchor_x = x + w * 0.5f;
        s.anchor_top = y;
        s.anchor_bottom = y + h;
        s.visible = true;
    });
}

void hide_tooltip(const std::optional<TooltipStore>& store) {
    ++generation_counter;
    if (store) store->update([](TooltipState& s) { s.visible = false; });
}

dravik::Node global_tooltip() {
    const auto& store = dravik::use_context<TooltipStore>();
    auto layer = dravik::use_signal([] { return Element(); });
    auto left = dravik::use_signal([] { return std::string("0px"); });
    auto top = dravik::use_signal([] { return std::string("0px"); });
    dravik::use_effect([store, layer, left, top] {
        if (!store) return;
        // Read before the early return, so that the effect of a hidden layer still runs again once
        // the tooltip is shown.
        const bool visible = store->read(&TooltipState::visible);
        (void)store->read(&TooltipState::text);  // a new text places the layer again
        if (!visible) return;
        dravik::spawn(measure_tooltip(store->read(&TooltipState::anchor_x),
                                      store->read(&TooltipState::anchor_top),
                                      store->read(&TooltipState::anchor_bottom), layer, left, top));
    });
    // Placed after the hooks above, so that each render runs the same hooks in the same order.
    if (!store) return dravik::placeholder();
    const bool visible = store->read(&TooltipState::visible);
    const std::string& text = store->read(&TooltipState::text);
    return dravik::el("div")
        .attr("class", "tooltip")
        .attr("style", "left: " + left.read() + "; top: " + top.read() +
                           "; opacity: " + (visible ? "1" : "0") + ";")
        .on("mounted",
            [layer](dravik::Event& e) { layer.set(e.data<dravik::MountedData>().element); })
        .child(dravik::text(text));
}

dravik::Node tooltip_layer() {
    return dravik::component(global_tooltip, kGlobalTooltip);
}

dravik::Node hint_span(const HintSpanProps& props) {
    const auto& store = dravik::use_context<TooltipStore>();
    auto anchor = dravik::use_signal([] { return Element(); });
    // True from the mouse entering until it leaves. The teardown checks it so that a span removed
    // elsewhere does not hide another span's tooltip.
    auto hovered = dravik::use_signal([] { return false; });
    // A span taken away under the pointer gets no mouseleave: its tooltip goes with it.
    dravik::use_drop([hovered, store] {
        if (hovered.peek()) hide_tooltip(store);
    });
    const auto if_pressed = [&](const char* value) {
        return props.presses_row ? std::optional<std::string>(value) : std::nullopt;
    };
    return dravik::el("span")
        .attr("class", props.class_)
        .attr("tabindex", if_pressed("0"))
        .attr("role", if_pressed("button"))
        .attr("aria-label", aria_label(props.name))
        .on("mounted",
            [anchor](dravik::Event& e) { anchor.set(e.data<dravik::MountedData>().element); })
        .on("pointerenter",
            [store, anchor, hovered, text = props.text](dravik::Event& e) {
                if (e.data<dravik::PointerData>().pointer_type != "mouse") return;
                // Set before the show is spawned: if the span is removed while its anchor is being
                // measured, the teardown hides, which cancels that show.
                hovered.set(true);
                dravik::spawn(show_tooltip(text, anchor.peek(), store));
            })
        .on("mouseleave",
            [store, hovered] {
                hovered.set(false);
                hide_tooltip(store);
            })
        .child(dravik::text(props.text));
}

dravik::Node hint(HintSpanProps props) {
    return dravik::component(hint_span, std::move(props), kHintSpan);
}

}  // namespace kv::shared_ui
