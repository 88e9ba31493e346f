/*
 * Draws a number field between two buttons and reports new values without keeping one itself. Each
 * render formats the caller's value, and an effect writes that text into the page's field by
 * script, leaving alone a focused field whose text has moved on from the last commit. Commits and
 * button clicks go to the caller, whose next value comes back through the same route. The field's
 * id, fixed on the first render, ties the scripts to their element.
 */
#include "shared-ui/stepper.hpp"

#include <atomic>

#include "shared-ui/button.hpp"
#include "shared-ui/library_assets.hpp"
#include "shared-ui/script_text.hpp"
#include "shared-ui/slider.hpp"

namespace kv::shared_ui {

namespace {
// Holds the next id: fetch_add returns the number before the increment, so the first field gets 0
// and the count then reads 1.
std::atomic<std::uint64_t> stepper_counter{0};
}  // namespace

std::string stepper_text(double value, std::size_t decimals) {
    // The digit count is bounded before the cast so that a huge std::size_t cannot turn into a
    // negative int.
    std::string text = fixed_text(value, static_cast<int>(std::min<std::size_t>(decimals, 65535)));
    // Zeros are dropped only after a point, so "100" keeps its own. 2.50 becomes "2.5" and 3.00
    // becomes "3".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    // A small negative value ends up here: -0.04 with one decimal is "-0.0", trimmed to "-0",
    // shown as "0".
    if (text == "-0") text = "0";
    return text;
}

std::string stepper_button_name(std::string_view field, std::string_view sign) {
    if (field.empty()) return std::string(sign);
    return std::string(field) + " " + std::string(sign);
}

std::uint64_t stepper_count() {
    return stepper_counter.load();
}

dravik::Node default_stepper(const StepperProps& props) {
    const std::string& id = dravik::use_hook<std::string>(
        [] { return "stepper-input-" + std::to_string(stepper_counter.fetch_add(1)); });
    const std::string shown =
        props.disabled ? std::string() : stepper_text(props.value, props.decimals);
    auto last_shown = dravik::use_signal([&] { return shown; });
    // Written only on a change, because the effect below reads this signal and would otherwise run
    // after every render.
    if (last_shown.peek() != shown) last_shown.set(shown);
    // The text the field last committed (Enter commits and keeps the focus). While the field
    // still holds it, it shows what the caller kept of it (a value clamped or rounded); once the
    // user types on, their text stays.
    auto committed = dravik::use_signal([] { return std::optional<std::string>(); });
    // Suppose the caller clamps to 10 and the user commits "12": the focused field still holds
    // "12", so it is rewritten to "10". Had the user already typed on to "125", the field would be
    // left alone. An unfocused field is always brought to the shown text.
    dravik::use_effect([id, last_shown, committed] {
        const std::string text = json_literal(last_shown.read());
        const auto& sent = committed.read();
        const std::string writable =
            sent ? "(el !== document.activeElement || el.value === " + json_literal(*sent) + ")"
                 : std::string("el !== document.activeElement");
        (void)dravik::eval("{ const el = document.getElementById(" + json_literal(id) +
                           "); if (el && " + writable + " && el.value !== " + text +
                           ") el.value = " + text + "; }");
    });

    const double value = props.value, step = props.step;
    const bool disabled = props.disabled;
    const auto& onchange = props.onchange;
    // `to` is fixed at render time, so a click reports the last rendered value plus or minus one
    // step. No bounds are applied here; those are the caller's.
    auto step_button = [&](const char* side, dravik::Asset icon, const char* sign, double to) {
        return dravik::el("div")
            .attr("class", side)
            .child(button({.flat = FlatStyle::Flat,
                           .icon = icon,
                           .onclick =
                               [disabled, onchange, to](dravik::Event&) {
                                   if (!disabled) onchange(to);
                               },
                           .name = stepper_button_name(props.name, sign)}));
    };
    return dravik::el("div")
        .attr("class", std::string("horizontal stepper-wrapper ") + (disabled ? "disabled" : "") +
                           " " + (props.fill ? "stepper-fill" : ""))
        .child(step_button("stepper-button-left", assets::minus, "−", value - step))
        .child(dravik::el("input")
                   .attr("id", id)
                   .attr("class", "stepper")
                   .attr("type", "number")
                   .attr("autocomplete", "off")
                   .attr("disabled", disabled)
                   .attr("start_value", shown)
                   .attr("step", number_text(props.step))
                   .attr("aria-label", aria_label(props.name))
                   .on("change",
                       [onchange, committed](dravik::Event& e) {
                           const std::string& typed = e.data<dravik::FormData>().value;
                           // Recorded before parsing and before the caller hears of it. When the
                           // shown text does not change, because the input was unreadable or the
                           // caller kept the old value, this is what makes the effect run and
                           // restore the field.
                           committed.set(typed);
                           if (auto v = parse_number(typed, true)) onchange(*v);
                       })
                   .on("focusout",
                       [id, shown] {
                           (void)dravik::eval(
                               "{ const el = document.getElementById(" + json_literal(id) +
                               "); if (el) el.value = " + json_literal(shown) + "; }");
                       }))
        .child(step_button("stepper-button-right", assets::plus, "+", value + step));
}

dravik::Node stepper(StepperProps props) {
    return dravik::component(default_stepper, std::move(props), kDefaultStepper);
}

}  // namespace kv::shared_ui
