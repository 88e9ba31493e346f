#include "ui/plot/handles.hpp"

#include <chrono>
#include <cmath>
#include <memory>

#include "dravik/channels.hpp"
#include "dravik/document.hpp"
#include "shared-ui/window_listeners.hpp"
#include "ui/plot/coords.hpp"
#include "ui/plot/detail/handles.hpp"
#include "ui/plot/detail/markup.hpp"

namespace kv::ui::plot {

using detail::num;
using detail::percent_of;
using dravik::el;
using dravik::Event;
using dravik::Json;
using dravik::Node;

namespace {

// The offset of a page scrolled when the scroll answer is missing, late or of another shape.
constexpr auto kScrollDeadline = std::chrono::milliseconds(200);

constexpr std::string_view kBlurScript =
    "if (document.activeElement) document.activeElement.blur();";
constexpr std::string_view kScrollScript = "dravik.send([window.scrollX, window.scrollY]);";

std::string first_class(const PlotHandle& h) {
    switch (h.kind) {
        case HandleKind::LineH:
            return "tf-handle line h " + h.class_;
        case HandleKind::LineV:
            return "tf-handle line v " + h.class_;
        case HandleKind::Dot:
            break;
    }
    return "tf-handle " + h.class_;
}

// Hands the query's first message over to the waiting measurement.
dravik::Task<void> forward_first(dravik::Eval query,
                                 dravik::OneshotSender<dravik::EvalResult<Json>> out) {
    out.send(co_await query.recv());
}

// (scrollX, scrollY) from an answer of exactly two numbers; (0, 0) from anything else.
std::pair<double, double> scroll_offset(const std::optional<dravik::EvalResult<Json>>& answer) {
    if (!answer || !*answer) return {0.0, 0.0};
    const Json& j = **answer;
    if (!j.is_array() || j.size() != 2 || !j[0].is_number() || !j[1].is_number()) return {0.0, 0.0};
    return {j[0].get<double>(), j[1].get<double>()};
}

}  // namespace

std::optional<std::pair<float, float>> drag_point(const HandleDrag& drag, double page_x,
                                                  double page_y) {
    if (!(drag.width > 0.0 && drag.height > 0.0)) return std::nullopt;
    float u = static_cast<float>((page_x - drag.origin_x) / drag.width);
    float v = static_cast<float>((page_y - drag.origin_y) / drag.height);
    if (u < 0.0f) u = 0.0f;
    if (v < 0.0f) v = 0.0f;
    const float freq = u > 1.0f ? 20000.0f : 20.0f * std::pow(1000.0f, u);
    const float level = v > 1.0f ? -20.0f : (1.0f - v) * 2.0f * 20.0f - 20.0f;
    return std::pair{freq, level};
}

std::string handle_style(const PlotHandle& h) {
    const float y = y_of_level(h.level_db, 0.0f);
    switch (h.kind) {
        case HandleKind::LineH: {
            const float lo = x_of_freq(h.span_lo_hz);
            const float hi = x_of_freq(h.span_hi_hz);
            return "left: " + percent_of(lo) + "; width: " + percent_of(hi - lo) +
                   "; top: " + percent_of(y);
        }
        case HandleKind::LineV:
            return "left: " + percent_of(x_of_freq(h.freq_hz)) + "; top: 0; height: 100%";
        case HandleKind::Dot:
            break;
    }
    return "left: " + percent_of(x_of_freq(h.freq_hz)) + "; top: " + percent_of(y);
}

namespace detail {

dravik::Task<void> plot_scroll_watch(HandlesBox handles_box, DragSignal drag, std::size_t index) {
    const auto box = handles_box.peek();
    if (!box) co_return;
    const auto rect = co_await box->client_rect();
    if (!rect) co_return;
    const auto deadline = dravik::now() + kScrollDeadline;
    auto query = dravik::eval(std::string(kScrollScript));
    auto [tx, rx] = dravik::oneshot<dravik::EvalResult<Json>>();
    auto reader = dravik::spawn(forward_first(query, std::move(tx)));
    auto got = co_await dravik::recv_until(rx, deadline);
    reader.cancel();
    std::optional<dravik::EvalResult<Json>> answer;
    if (auto* v = std::get_if<0>(&got)) answer = std::move(*v);
    const auto [sx, sy] = scroll_offset(answer);
    const auto& held = drag.peek();
    if (!held || held->index != index) co_return;  // released, or another press since
    drag.set(HandleDrag{index, rect->origin.x + sx, rect->origin.y + sy, rect->size.width,
                        rect->size.height});
}

dravik::Task<void> plot_pointer_listener(dravik::Eval installation, DragSignal drag,
                                         OnDrag on_drag) {
    for (;;) {
        auto message = co_await installation.recv();
        if (!message) co_return;  // the page of this installation is gone
        const Json& m = *message;
        if (!m.is_object()) continue;
        const auto type = m.find("type");
        if (type == m.end() || !type->is_string()) continue;
        if (*type == "mouseup") {
            drag.set(std::nullopt);
        } else if (*type == "mousemove") {
            const auto x = m.find("pageX");
            const auto y = m.find("pageY");
            const auto& held = drag.peek();
            if (!held || x == m.end() || y == m.end() || !x->is_number() || !y->is_number())
                continue;
            if (auto point = drag_point(*held, x->get<double>(), y->get<double>()))
                on_drag(held->index, point->first, point->second);
        }
    }
}

void start_drag(const HandlesBox& handles_box, const DragSignal& drag, std::size_t index,
                Event& e) {
    e.stop_propagation();
    e.prevent_default();
    (void)dravik::eval(std::string(kBlurScript));
    drag.set(HandleDrag{index});
    dravik::spawn(plot_scroll_watch(handles_box, drag, index));
}

}  // namespace detail

namespace {

Node handles_markup(const PlotHandlesProps& p, const detail::HandlesBox& handles_box,
                    const detail::DragSignal& drag) {
    Node box = el("div").attr("class", "tf-handles");
    box.on("mounted",
           [handles_box](Event& e) { handles_box.set(e.data<dravik::MountedData>().element); });
    for (std::size_t i = 0; i < p.handles.size(); ++i) {
        const auto& h = p.handles[i];
        const std::string first = first_class(h);
        const bool dot = h.kind == HandleKind::Dot;
        box.child(el("div")
                      .attr("class", first + " touch-drag no-hold-menu")
                      .attr("style", handle_style(h))
                      .attr("title", h.title)
                      .on("mousedown",
                          [handles_box, drag, i](Event& e) {
                              if (e.data<dravik::MouseData>().button != 0) return;
                              detail::start_drag(handles_box, drag, i, e);
                          })
                      .on("pointerdown",
                          [handles_box, drag, i](Event& e) {
                              // A finger's "mousedown" comes only with a tap, after it lifts; mouse
                              // and pen press through "mousedown" above.
                              const auto& d = e.data<dravik::PointerData>();
                              if (d.pointer_type != "touch" || !d.is_primary) return;
                              detail::start_drag(handles_box, drag, i, e);
                          })
                      .on("wheel",
                          [on_wheel = p.on_wheel, i, dot](Event& e) {
                              e.prevent_default();
                              if (!dot) return;
                              const auto& w = e.data<dravik::WheelData>();
                              double amount = w.delta_y;
                              if (w.delta_mode == 1) amount *= 20.0;
                              if (w.delta_mode == 2) amount *= 100.0;
                              on_wheel(i, static_cast<float>(amount));
                          })
                      .child(dravik::text(h.label))
                      .key(first + "-" + std::to_string(i)));
    }
    return box;
}

}  // namespace

Node plot_handles(const PlotHandlesProps& p) {
    auto handles_box = dravik::use_signal([] { return std::shared_ptr<dravik::MountedElement>(); });
    auto drag = dravik::use_signal([] { return std::optional<HandleDrag>(); });
    // A drag follows the pointer beyond the handle and the box, so it listens page-wide. The
    // held callback keeps its identity across renders and calls the caller's newest handler.
    shared_ui::use_window_listeners([drag, on_drag = p.on_drag](dravik::Eval installation) {
        return detail::plot_pointer_listener(std::move(installation), drag, on_drag);
    });
    return handles_markup(p, handles_box, drag);
}

}  // namespace kv::ui::plot
