/*
 * Renders a text input that the user edits freely and scripts bring back to the caller's value.
 * Each render copies `props.value` into a signal; an effect reading that signal writes it into the
 * element when the element is unfocused or Enter has raised `force_sync`. An input event lowers
 * the flag and hands the text to the caller, and losing focus writes the value back. A probe of
 * the page's CSS support chooses how a masked field hides its characters.
 */
#include "shared-ui/text_input.hpp"

#include <atomic>

#include "shared-ui/script_text.hpp"

namespace kv::shared_ui {

namespace {

std::atomic<std::uint64_t> text_input_counter{0};

// Leaves `el` declared for the statements appended after it, null when the page has no such
// element, so each of them tests `el` first. Used once per script, as a second `const el` would
// not parse.
std::string find_element(const std::string& id) {
    return "const el = document.getElementById(" + json_literal(id) + ");";
}

// `masked` is read by the resource's maker, so that its change starts the probe again.
dravik::Task<bool> probe_text_security(bool masked) {
    if (!masked) co_return false;
    auto reply =
        co_await dravik::eval("return CSS.supports('-webkit-text-security', 'disc');").join();
    co_return reply && reply->is_boolean() && reply->get<bool>();
}

}  // namespace

std::uint64_t text_input_count() {
    return text_input_counter.load();
}

dravik::Node text_input(const TextInputProps& props) {
    const std::string& id = dravik::use_hook<std::string>(
        [] { return "text-input-" + std::to_string(text_input_counter.fetch_add(1)); });
    auto masked_state = dravik::use_signal([&] { return props.masked; });
    if (masked_state.peek() != props.masked) masked_state.set(props.masked);
    auto text_security =
        dravik::use_resource([masked_state] { return probe_text_security(masked_state.read()); });
    // False until the probe answers, so a masked field starts as a password input and becomes a
    // text input with the extra class only after a yes.
    const bool supported = text_security.read().value_or(false);
    auto force_sync = dravik::use_signal([] { return false; });
    auto value_state = dravik::use_signal([&] { return props.value; });
    // Written only on a difference, so a render with the same value does not wake the effect
    // below.
    if (value_state.peek() != props.value) value_state.set(props.value);
    dravik::use_effect([id, force_sync, value_state, scroll = props.scroll_to_end] {
        const std::string& v = value_state.read();
        // Peeked, so raising the flag does not run this effect by itself; the next run uses it up.
        const bool forced = force_sync.peek();
        if (forced) force_sync.set(false);
        // For the value abc, unforced, the test is `(false || el !== document.activeElement) &&
        // el.value !== "abc"`: a focused field is left alone and equal text is not assigned again.
        std::string script =
            find_element(id) + " if (el && (" + (forced ? "true" : "false") +
            " || el !== document.activeElement) && el.value !== " + json_literal(v) +
            ") el.value = " + json_literal(v) + ";";
        if (scroll)
            script += " if (el && el !== document.activeElement) el.scrollLeft = el.scrollWidth;";
        (void)dravik::eval(std::move(script));
    });

    const bool masked = props.masked;
    std::string cls = masked && supported ? props.class_ + " masked" : props.class_;
    auto absent = [](bool on, const char* v) {
        return on ? std::optional<std::string>(v) : std::nullopt;
    };
    return dravik::el("input")
        .attr("id", id)
        .attr("type", masked && !supported ? "password" : "text")
        .attr("class", std::move(cls))
        .attr("autocomplete", "off")
        .attr("inputmode", absent(props.decimal, "decimal"))
        .attr("autocorrect", absent(masked, "off"))
        .attr("autocapitalize", absent(masked, "off"))
        .attr("spellcheck", absent(masked, "false"))
        .attr("style", props.style)
        .attr("placeholder", props.placeholder)
        .attr("aria-label", aria_label(props.name))
        .attr("start_value", props.value)
        .on("mounted",
            [id, select = props.select_on_mount] {
                if (!select) return;
                (void)dravik::eval(
                    find_element(id) +
                    " const step = () => { if (el) { el.focus(); el.select(); } };"
                    " if (document.visibilityState === 'visible') step();"
                    " else document.addEventListener('visibilitychange', step, { once: true });");
            })
        .on("focusout",
            [id, value = props.value, scroll = props.scroll_to_end] {
                std::string script =
                    find_element(id) + " if (el) { el.value = " + json_literal(value) + ";";
                if (scroll) script += " el.scrollLeft = el.scrollWidth;";
                (void)dravik::eval(script + " }");
            })
        .on("input",
            [force_sync, cb = props.oninput](dravik::Event& e) {
                force_sync.set(false);
                cb(e.data<dravik::FormData>().value);
            })
        .on("keydown",
            [force_sync, enter = props.onenter, escape = props.onescape](dravik::Event& e) {
                const auto& k = e.data<dravik::KeyboardData>();
                // During composition Enter and Escape belong to the input method, which accepts or
                // drops its candidate with them.
                if (k.is_composing) return;
                if (k.key == "Enter") {
                    // Raised before the callback, so that a value the caller changes in `enter`,
                    // such as an emptied one, reaches the field while it still has focus.
                    force_sync.set(true);
                    enter();
                } else if (k.key == "Escape") {
                    escape();
                }
            });
}

dravik::Node text_field(TextInputProps props) {
    return dravik::component(text_input, std::move(props), kTextInput);
}

}  // namespace kv::shared_ui
