/*
 * Gives an element the behaviour of a modal layer: a unique id, the attributes that mark it, and
 * the focus for as long as it is there. A component calls `use_modal_layer` for the id and passes
 * that same id to `modal_layer`, whose mounted event runs the script that takes the focus;
 * dropping the component runs the script that gives it back.
 */
#include "shared-ui/modal_layer.hpp"

#include <atomic>
#include <cstdint>

#include "shared-ui/detail/page_scripts.hpp"
#include "shared-ui/script_text.hpp"

namespace kv::shared_ui {

namespace {

std::atomic<std::uint64_t> layer_counter{0};

std::string focus_script(std::string_view id, bool take) {
    // The declarations come first because the script bodies after them use `ID`, `TAKE` and
    // `topLayer`.
    return "const ID = " + json_literal(id) + ";\nconst TAKE = " + (take ? "true" : "false") +
           ";\n" + std::string(detail::top_layer_js()) + std::string(detail::modal_focus_js());
}

}  // namespace

std::string take_focus_script(std::string_view id) {
    return focus_script(id, true);
}

std::string give_focus_back_script(std::string_view id) {
    return focus_script(id, false);
}

const std::string& use_modal_layer() {
    // The hook keeps the id from the first render, so later renders and the drop handler name the
    // same element.
    const std::string& id = dravik::use_hook<std::string>(
        [] { return "modal-layer-" + std::to_string(layer_counter.fetch_add(1)); });
    dravik::use_drop([id] {
        // Without a runtime there is no page to give the focus to.
        if (dravik::VirtualDom::current()) (void)dravik::eval(give_focus_back_script(id));
    });
    return id;
}

std::string modal_title_id(std::string_view layer) {
    return std::string(layer) + "-title";
}

std::string modal_text_id(std::string_view layer) {
    return std::string(layer) + "-text";
}

dravik::Node modal_layer(dravik::Node layer, const std::string& id, ModalLabels labels) {
    layer.attr("id", id).attr("data-modal", "").attr("tabindex", "-1");
    // A list or a menu keeps the role its own component gave it.
    if (labels.role != ModalRole::None) {
        // The content must hold an element with the id from `modal_title_id`, and with `described`
        // one from `modal_text_id`, or these references point at nothing.
        layer.attr("role", labels.role == ModalRole::AlertDialog ? "alertdialog" : "dialog")
            .attr("aria-modal", "true")
            .attr("aria-labelledby", modal_title_id(id));
        if (labels.described) layer.attr("aria-describedby", modal_text_id(id));
    }
    return std::move(layer).on("mounted", [id] { (void)dravik::eval(take_focus_script(id)); });
}

void retake_focus(const std::string& id) {
    if (dravik::VirtualDom::current()) (void)dravik::eval(take_focus_script(id));
}

}  // namespace kv::shared_ui
