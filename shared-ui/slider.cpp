/*
 * Renders a range input inside a touch area and turns native input events and finger movement into
 * capped values for the caller's callback. Both routes share one set of signals: a press seeds the
 * local value and turns dragging on, moves update that value and report it, and a release, cancel
 * or change hands the display back to the caller's value. The finger route works on a track
 * measured at mount, at each resize and again at each grab. A grab counts only once its
 * measurement has come back with the finger still down.
 */
#include "shared-ui/slider.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "shared-ui/script_text.hpp"

namespace kv::shared_ui {

// The sign is taken off first because std::from_chars accepts no leading plus; it is put back on
// the result, so "+2.5" gives 2.5 and "-0" a negative zero.
std::optional<double> parse_number(std::string_view text, bool words) {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    // std::from_chars would read inf and nan by itself, so text starting with a letter is settled
    // here and refused unless `words` is set.
    if (std::isalpha(static_cast<unsigned char>(rest.front()))) {
        if (!words) return std::nullopt;
        std::string lower(rest);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        double v;
        if (lower == "inf" || lower == "infinity")
            v = INFINITY;
        else if (lower == "nan")
            v = NAN;
        else
            return std::nullopt;
        return negative ? -v : v;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // Out of range reads as the infinity or zero it rounds to, as the page's own parser does.
    if (ec == std::errc::result_out_of_range) ec = {};
    // The number must reach the end of the text: "12px" stops at the "p" and gives nothing, as
    // does "5" with a space on either side.
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return negative ? -v : v;
}

namespace {

using Element = std::shared_ptr<dravik::MountedElement>;

// The signals are handles: event handlers and running tasks hold copies of this struct and still
// work on the same state.
struct SliderState {
    // Shown only while `dragging` is true; otherwise the caller's value is shown and this one may
    // be out of date.
    dravik::Signal<double> local_value;
    dravik::Signal<bool> dragging;
    // A finger is down. It can be true without `dragging`, while the track is being measured or
    // when the finger landed too far from the thumb.
    dravik::Signal<bool> touch_active;
    dravik::Signal<Element> mounted_element;
    dravik::Signal<double> track_left;
    dravik::Signal<double> track_width;
    // How far from the thumb's centre the finger landed. Each move subtracts it, so the thumb does
    // not jump to the finger.
    dravik::Signal<double> grab_offset;
};

// The thumb's centre from the track's left edge at a fill in percent.
double thumb_centre(double width, double fill) {
    // The centre stays half a thumb inside both ends. On a track 222 wide, fill 0 gives 11, fill
    // 50 gives 200 * 50 / 100 + 11 = 111, and fill 100 gives 211.
    return (width - kThumbWidth) * fill / 100 + kThumbWidth / 2;
}

// A NaN cap means no cap, and a NaN value passes through because its comparison is false.
double capped(double v, double cap) {
    return !std::isnan(cap) && v > cap ? cap : v;
}

// The state is taken by value because the coroutine outlives the handler that spawned it. Without
// an element or a rectangle the previous measurement stays.
dravik::Task<void> measure_track(SliderState s) {
    Element element = s.mounted_element.peek();
    if (!element) co_return;
    auto rect = co_await element->client_rect();
    if (!rect) co_return;
    s.track_left.set(rect->origin.x);
    s.track_width.set(rect->size.width);
}

// Measures again at the press, since scrolling moves the track without resizing it. With the track
// at 100, width 222 and fill 50 the thumb's centre is at 211: a finger at 230 is 19 away and takes
// it, one at 250 is 39 away and does not.
dravik::Task<void> touch_grab(SliderState s, double client_x, double fill, double value) {
    Element element = s.mounted_element.peek();
    if (!element) co_return;
    auto rect = co_await element->client_rect();
    if (!rect) co_return;
    s.track_left.set(rect->origin.x);
    s.track_width.set(rect->size.width);
    const double width = rect->size.width;
    // A finger lifted while the track was measured takes nothing.
    if (!(width > 0) || !s.touch_active.peek()) co_return;
    const double offset = client_x - (thumb_centre(width, fill) + rect->origin.x);
    if (std::abs(offset) <= kTouchGrab) {
        // The offset and the value are set before `dragging`, so a drag does not start out with
        // those of an earlier one.
        s.grab_offset.set(offset);
        s.local_value.set(value);
        s.dragging.set(true);
    }
}

}  // namespace

dravik::Node default_slider(const SliderProps& props) {
    SliderState s{
        dravik::use_signal([&] { return props.value; }),
        dravik::use_signal([] { return false; }),
        dravik::use_signal([] { return false; }),
        dravik::use_signal([] { return Element(); }),
        dravik::use_signal([] { return 0.0; }),
        dravik::use_signal([] { return 0.0; }),
        dravik::use_signal([] { return 0.0; }),
    };
    // The lower of `max` and `limit`, where a NaN gives way to the other: max 10 with limit 6
    // gives 6, with limit 20 or NaN gives 10. The NaN cases are explicit because std::min would
    // answer by argument order.
    double cap = props.max;
    if (props.limit) {
        const double limit = *props.limit;
        cap = std::isnan(props.max) ? limit
              : std::isnan(limit)   ? props.max
                                    : std::min(limit, props.max);
    }
    const bool dragging = s.dragging.read();
    const double shown = dragging ? s.local_value.read() : props.value;
    // The fill stops at the cap but is scaled over the whole range: min -20, max 20, cap 10 and
    // value 15 give (10 + 20) / 40 * 100 = 75 percent.
    const double low = std::isnan(cap) ? shown : std::min(shown, cap);
    const double fill = (low - props.min) / (props.max - props.min) * 100;
    // The handlers run after this render, so they capture copies of these instead of the reference
    // to the props.
    const double value = props.value, min = props.min, max = props.max;
    const auto& oninput = props.oninput;

    auto touch_area =
        dravik::el("div")
            .attr("class", "slider-touch fill")
            .on("mounted",
                [s](dravik::Event& e) {
                    s.mounted_element.set(e.data<dravik::MountedData>().element);
                    dravik::spawn(measure_track(s));
                })
            .on("resize", [s] { dravik::spawn(measure_track(s)); })
            .on("pointerdown",
                [s, fill, value](dravik::Event& e) {
                    const auto& p = e.data<dravik::PointerData>();
                    if (p.pointer_type == "mouse") return;
                    // Must be set before the task is spawned, because the task checks it after
                    // measuring.
                    s.touch_active.set(true);
                    dravik::spawn(touch_grab(s, p.client_x, fill, value));
                })
            .on("pointermove",
                [s, min, max, cap, oninput](dravik::Event& e) {
                    const auto& p = e.data<dravik::PointerData>();
                    if (p.pointer_type == "mouse") return;
                    // Moves are ignored until the grab has been accepted; a finger that missed the
                    // thumb changes nothing.
                    if (!s.touch_active.peek() || !s.dragging.peek()) return;
                    const double width = s.track_width.peek();
                    if (!(width > 0)) return;
                    // The thumb's centre travels the width less one thumb. The floor of 1 keeps
                    // the division valid on a track no wider than the thumb.
                    const double span = std::max(width - kThumbWidth, 1.0);
                    // The inverse of `thumb_centre`: with left 100, width 222 and grab offset 19,
                    // a finger at 280 gives (280 - 19 - 100 - 11) / 200 = 0.75, which is 7.5 on a
                    // range of 0 to 10.
                    double t = (p.client_x - s.grab_offset.peek() - s.track_left.peek() -
                                kThumbWidth / 2) /
                               span;
                    t = std::fmin(std::fmax(t, 0.0), 1.0);  // fmax: a NaN fraction becomes 0
                    const double v = capped(min + (max - min) * t, cap);
                    s.local_value.set(v);
                    oninput(v);
                })
            .on("pointerup", [s](dravik::Event& e) {
                if (e.data<dravik::PointerData>().pointer_type == "mouse") return;
                s.touch_active.set(false);
                s.dragging.set(false);
            });
    // The browser cancels a pointer when it takes the gesture over, for example to scroll. The
    // drag ends there and the last reported value stands.
    touch_area.on("pointercancel", [s](dravik::Event& e) {
        if (e.data<dravik::PointerData>().pointer_type == "mouse") return;
        s.touch_active.set(false);
        s.dragging.set(false);
    });

    // A release can bring both pointerup and change; the second run finds the drag already over
    // and no range input focused.
    auto end_drag = [s] {
        s.dragging.set(false);
        (void)dravik::eval(std::string(kRangeBlurScript));
    };
    auto cancelled = [s] { s.dragging.set(false); };
    // Step "any" matters: with the default step of 1 a range of 0 to 1 would offer only its two
    // ends.
    auto input = dravik::el("input")
                     .attr("class", std::string("slider ") + (dragging ? "dragging" : ""))
                     .attr("type", "range")
                     .attr("min", number_text(props.min))
                     .attr("max", number_text(props.max))
                     .attr("step", "any")
                     .attr("aria-label", aria_label(props.name))
                     .volatile_attr("value", number_text(shown))
                     .attr("style", "--slider-fill: " + fixed_text(fill, 1) + "%")
                     .on("pointerdown",
                         [s, fill, value](dravik::Event& e) {
                             const auto& p = e.data<dravik::PointerData>();
                             // A pen drags the native input only; the touch area must not see it.
                             if (p.pointer_type == "pen") e.stop_propagation();
                             const double width = s.track_width.peek();
                             // An unmeasured track has width 0 and skips the distance check. With
                             // width 222 and fill 50 the centre is 111, so a press at 120 takes
                             // the thumb and one at 130, 19 away, is refused.
                             if (width > 0 &&
                                 std::abs(p.offset_x - thumb_centre(width, fill)) > kPressGrab) {
                                 e.prevent_default();  // the native input would jump to the press
                                 return;
                             }
                             s.local_value.set(value);
                             s.dragging.set(true);
                         })
                     .on("pointerup", end_drag)
                     .on("pointercancel", cancelled)
                     .on("lostpointercapture", cancelled)
                     .on("change", end_drag)
                     .on("input", [s, cap, oninput](dravik::Event& e) {
                         // The keyboard arrives here too, without a drag: the caller hears the
                         // value, and the display follows what the caller passes back.
                         auto v = parse_number(e.data<dravik::FormData>().value);
                         if (!v) return;
                         const double capped_value = capped(*v, cap);
                         s.local_value.set(capped_value);
                         oninput(capped_value);
                     });
    return std::move(touch_area).child(std::move(input));
}

dravik::Node slider(SliderProps props) {
    return dravik::component(default_slider, std::move(props), kDefaultSlider);
}

}  // namespace kv::shared_ui
