#include "shared-ui/button.hpp"

#include "shared-ui/library_assets.hpp"
#include "shared-ui/script_text.hpp"
#include "shared-ui/tooltip.hpp"

namespace kv::shared_ui {

using Element = std::shared_ptr<dravik::MountedElement>;

std::string button_class(const ButtonProps& p) {
    std::string out = "button horizontal ";
    out += p.toggled ? "toggled" : "";
    out += ' ';
    out += p.flat == FlatStyle::Flat ? "flat" : p.flat == FlatStyle::FlatMini ? "flat mini" : "";
    out += ' ';
    out += p.hint.empty() ? "" : "hint";
    out += ' ';
    out += p.fill ? "fill" : "";
    out += ' ';
    out += p.class_;
    return out;
}

std::string accessible_name(const ButtonProps& p) {
    if (!p.name.empty()) return p.name;
    if (p.label.empty() && !p.dropdown_trigger) return p.hint;
    return {};
}

std::string accessible_description(const ButtonProps& p) {
    if (p.hint.empty() || p.hint == accessible_name(p)) return {};
    return p.hint;
}

namespace {
const char* align_class(LabelAlign align) {
    switch (align) {
        case LabelAlign::Left:
            return "text-left";
        case LabelAlign::Right:
            return "text-right";
        case LabelAlign::Center:
            break;
    }
    return "text-center";
}

std::optional<std::string> tab_index(const ButtonProps& p) {
    // A tab bar is one stop: the shown tab; the arrows walk the others.
    if (p.skip_tab || (p.role == ButtonRole::Tab && !p.toggled))
        return std::optional<std::string>("-1");
    return std::nullopt;
}

std::optional<std::string> state_text(const ButtonProps& p, ButtonRole role) {
    if (p.role != role) return std::nullopt;
    return std::string(p.toggled ? "true" : "false");
}

std::optional<std::string> role_text(ButtonRole role) {
    switch (role) {
        case ButtonRole::Radio:
            return std::string("radio");
        case ButtonRole::Tab:
            return std::string("tab");
        case ButtonRole::Push:
        case ButtonRole::Toggle:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> unless_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}
}  // namespace

dravik::Node default_button(const ButtonProps& props) {
    const auto& store = dravik::use_context<TooltipStore>();
    auto mounted_element = dravik::use_signal([] { return Element(); });
    auto hovered = dravik::use_signal([] { return false; });
    // A tooltip never outlives the button the pointer rests on.
    dravik::use_drop([hovered, store] {
        if (hovered.peek()) hide_tooltip(store);
    });

    auto node =
        dravik::el("button")
            .attr("class", button_class(props))
            .attr("disabled", props.disabled)
            .attr("tabindex", tab_index(props))
            .attr("title", store ? std::string() : props.hint)
            .attr("role", role_text(props.role))
            .attr("aria-label", aria_label(accessible_name(props)))
            .attr("aria-description", unless_empty(accessible_description(props)))
            .attr("aria-pressed", state_text(props, ButtonRole::Toggle))
            .attr("aria-checked", state_text(props, ButtonRole::Radio))
            .attr("aria-selected", state_text(props, ButtonRole::Tab))
            .attr("aria-controls", unless_empty(props.controls))
            .attr("aria-disabled",
                  props.busy && !props.disabled ? std::optional<std::string>("true") : std::nullopt)
            .attr("aria-haspopup",
                  props.dropdown_trigger ? std::optional<std::string>("listbox") : std::nullopt)
            .attr("aria-expanded",
                  props.expanded ? std::optional<std::string>(*props.expanded ? "true" : "false")
                                 : std::nullopt)
            .on("mounted",
                [store, mounted_element](dravik::Event& e) {
                    if (store) mounted_element.set(e.data<dravik::MountedData>().element);
                })
            .on("pointerenter",
                [store, mounted_element, hovered, hint = props.hint](dravik::Event& e) {
                    const bool mouse = e.data<dravik::PointerData>().pointer_type == "mouse";
                    if (mouse) hovered.set(true);
                    if (!mouse) return;
                    dravik::spawn(show_tooltip(hint, mounted_element.peek(), store));
                })
            .on("mouseleave",
                [store, hovered] {
                    hovered.set(false);
                    hide_tooltip(store);
                })
            .on("mousedown",
                [cb = props.onmousedown](dravik::Event& e) {
                    if (e.data<dravik::MouseData>().button == 0) cb(e);
                })
            .on("click",
                [cb = props.onclick, store, hovered, busy = props.busy](dravik::Event& e) {
                    e.stop_propagation();
                    if (busy) return;
                    // What the click opens is what the user looks at now: the hint
                    // would cover it until the pointer left.
                    if (hovered.peek()) hide_tooltip(store);
                    cb(e);
                })
            .on("blur", [cb = props.onblur](dravik::Event& e) {
                e.stop_propagation();
                cb(e);
            });
    if (props.icon)
        node.child(dravik::el("img")
                       .attr("draggable", "false")
                       .attr("alt", "")
                       .attr("src", props.icon->url()));
    if (!props.label.empty() || props.dropdown_trigger)
        node.child(dravik::el("div")
                       .attr("class", std::string("label no-min-width nowrap-elipsis fill ") +
                                          align_class(props.align))
                       .child(dravik::text(props.label)));
    if (props.dropdown_trigger)
        node.child(dravik::el("img")
                       .attr("draggable", "false")
                       .attr("alt", "")
                       .attr("class", "padding-right")
                       .attr("src", assets::chevron_down.url()));
    return node;
}

dravik::Node button(ButtonProps props) {
    return dravik::component(default_button, std::move(props), kDefaultButton);
}

}  // namespace kv::shared_ui
