/*
 * Turns the open prompt's kind into a modal card and reports the user's actions through callbacks.
 * The kind decides the title and first text, which of the capture rows, target dropdown or text
 * field appear, and how the confirm button looks. Choices that belong to the kind go back through
 * on_kind as a whole new kind, while the typed text lives in a signal inside the card until it is
 * submitted.
 */
#include "ui/panels/prompt.hpp"

#include <algorithm>
#include <utility>

#include "proto/edit.hpp"
#include "shared-ui/button.hpp"
#include "shared-ui/dropdown.hpp"
#include "shared-ui/modal_layer.hpp"
#include "shared-ui/text_input.hpp"
#include "ui/panels/capture.hpp"

namespace kv::ui::panels {

namespace {

using dravik::el;
using dravik::Node;
namespace p = state::prompt;

// The result points into the caller's list, so it holds until that list changes. A missing list
// and an unknown id both give null.
const project::Trace* trace_with_id(const std::vector<project::Trace>* traces, std::uint32_t id) {
    if (!traces) return nullptr;
    const auto it = std::find_if(traces->begin(), traces->end(),
                                 [&](const project::Trace& t) { return t.id == id; });
    return it == traces->end() ? nullptr : &*it;
}

// The field is a pointer to a string member of Trace, such as &project::Trace::position, so one
// count serves positions and sources alike. A missing list counts as 0.
template <class Field>
std::size_t count_traces(const std::vector<project::Trace>* traces, Field field,
                         const std::string& name) {
    if (!traces) return 0;
    return static_cast<std::size_t>(std::count_if(
        traces->begin(), traces->end(), [&](const project::Trace& t) { return t.*field == name; }));
}

Node flat_button(std::string label, dravik::Callback<dravik::Event&> onclick) {
    return shared_ui::button({.flat = shared_ui::FlatStyle::Flat,
                              .label = std::move(label),
                              .onclick = std::move(onclick)});
}

}  // namespace

// This answer removes the text field, picks the danger button and sets the dialog's role, so a new
// deletion kind has to be added here as well.
bool is_delete_prompt(const state::PromptKind& kind) {
    return std::holds_alternative<p::DeletePosition>(kind) ||
           std::holds_alternative<p::DeleteSource>(kind) ||
           std::holds_alternative<p::DeleteTrace>(kind) ||
           std::holds_alternative<p::DeleteProject>(kind);
}

// The list is built on the first call and then shared, 40 + 16 + 4 + 8 = 68 entries. The returned
// reference stays valid for later calls because the list is static.
const std::vector<std::string>& console_targets() {
    static const std::vector<std::string> targets = [] {
        std::vector<std::string> out;
        for (const auto& [group, count] :
             {std::pair{"ch", 40}, std::pair{"bus", 16}, std::pair{"main", 4}, std::pair{"mtx", 8}})
            for (int n = 1; n <= count; ++n)
                out.push_back(std::string(group) + " " + std::to_string(n));
        return out;
    }();
    return targets;
}

PromptTexts prompt_texts(const state::PromptKind& kind, const PromptContext& c) {
    // The branches are chosen at compile time by the kind's exact type, so each one can use fields
    // that only its own kind has.
    return std::visit(
        [&](const auto& k) -> PromptTexts {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, p::NewPosition>) {
                // Counts the distinct names found in the traces: three of them propose "Position
                // 4". Without a trace list the count is 0 and the proposal is "Position 1".
                const std::size_t known = c.traces ? proto::distinct_names(*c.traces).size() : 0;
                return {"New position", "Position " + std::to_string(known + 1)};
            } else if constexpr (std::is_same_v<K, p::RenamePosition>) {
                return {"Rename position", k.name};
            } else if constexpr (std::is_same_v<K, p::DeletePosition>) {
                return {
                    "Delete " + k.name + " and its " +
                        std::to_string(count_traces(c.traces, &project::Trace::position, k.name)) +
                        " traces?",
                    ""};
            } else if constexpr (std::is_same_v<K, p::NewSource>) {
                // Counts the project's source list and not the traces, so a source that has no
                // traces yet still moves the number on.
                const std::size_t known = c.sources ? c.sources->size() : 0;
                return {"New source", "Source " + std::to_string(known + 1)};
            } else if constexpr (std::is_same_v<K, p::RenameSource>) {
                return {"Rename source", k.name};
            } else if constexpr (std::is_same_v<K, p::DeleteSource>) {
                return {
                    "Delete " + k.name + " and its " +
                        std::to_string(count_traces(c.traces, &project::Trace::source, k.name)) +
                        " traces?",
                    ""};
            } else if constexpr (std::is_same_v<K, p::Capture>) {
                return {"Capture", ""};
            } else if constexpr (std::is_same_v<K, p::RenameTrace>) {
                // The prompt holds an id, and the trace may have gone since it opened; the name is
                // then empty and no null is dereferenced.
                const project::Trace* t = trace_with_id(c.traces, k.id);
                return {"Rename trace", t ? t->name : std::string()};
            } else if constexpr (std::is_same_v<K, p::DeleteTrace>) {
                const project::Trace* t = trace_with_id(c.traces, k.id);
                return {"Delete " + (t ? t->name : std::string()) + "?", ""};
            } else if constexpr (std::is_same_v<K, p::WingSend>) {
                return {"Send " + c.selected_source + " to Wing", c.wing_ip};
            } else if constexpr (std::is_same_v<K, p::SaveAs>) {
                return {"Save project as", c.project};
            } else if constexpr (std::is_same_v<K, p::RenameProject>) {
                return {"Rename project", k.name};
            } else {
                // A kind added to the variant without a branch of its own lands here and stops the
                // build, instead of being titled as a project deletion.
                static_assert(std::is_same_v<K, p::DeleteProject>);
                return {"Delete the project " + k.name + "?", ""};
            }
        },
        kind);
}

Node name_prompt(const NamePromptProps& props) {
    // This id goes into the title element and into the modal layer below, which ties the dialog to
    // its title.
    const std::string& layer = shared_ui::use_modal_layer();
    // Made from the first text when the prompt appears; a later kind keeps what was typed.
    auto text = dravik::use_signal([&] { return props.initial; });
    // Reading here redraws the card at each change of the text, so the field or the capture card
    // gets the new value back.
    const std::string typed = text.read();
    const bool capture = std::holds_alternative<p::Capture>(props.kind);
    const bool deletion = is_delete_prompt(props.kind);
    // The handlers outlive the props reference, so the callbacks are copied out for them to
    // capture.
    const auto on_kind = props.on_kind;
    const auto on_submit = props.on_submit;
    const auto on_cancel = props.on_cancel;
    auto set_text = [text](std::string t) { text.set(std::move(t)); };
    // Peeks when it is called and so sends the text as it is at that moment, not the copy this
    // render drew.
    auto submit = [text, on_submit] { on_submit(text.peek()); };

    Node card =
        el("div")
            .attr("class", capture ? "alert-card vertical kv-dialog" : "alert-card vertical")
            // A press inside the card never reaches the background.
            .on("mousedown", [](dravik::Event& e) { e.stop_propagation(); })
            .child(el("div")
                       .attr("class", "alert-title label")
                       .attr("id", shared_ui::modal_title_id(layer))
                       .child(dravik::text(props.title)));
    // The capture card brings its own text input, wired to the same signal and to the same submit
    // and cancel as the plain field below.
    if (const auto* c = std::get_if<p::Capture>(&props.kind)) {
        card.child(
            capture_card({.capture = *c,
                          .sources = props.sources,
                          .positions = props.positions,
                          .text = typed,
                          .on_capture = [on_kind](p::Capture next) { on_kind(std::move(next)); },
                          .on_text = set_text,
                          .on_enter = submit,
                          .on_escape = on_cancel,
                          .undo_icon = props.undo_icon}));
    }
    // Picking a target replaces the whole kind. The address typed in the field survives this,
    // because it is kept in the text signal and not in the kind.
    if (const auto* w = std::get_if<p::WingSend>(&props.kind)) {
        std::vector<shared_ui::DropdownOption> options;
        for (const std::string& target : console_targets())
            options.push_back({target, target});
        card.child(shared_ui::dropdown_trigger({.options = std::move(options),
                                                .value = w->target,
                                                .on_select =
                                                    [on_kind](shared_ui::DropdownOption chosen) {
                                                        on_kind(
                                                            p::WingSend{std::move(chosen.value)});
                                                    },
                                                .fill = true,
                                                .name = props.title}));
    }
    // A console send passes this test too, so it shows the target dropdown above and the address
    // field here.
    if (!capture && !deletion) {
        const bool wing = std::holds_alternative<p::WingSend>(props.kind);
        card.child(shared_ui::text_field({.value = typed,
                                          .oninput = set_text,
                                          .class_ = "fill",
                                          .placeholder = wing ? "Wing IP" : "",
                                          .select_on_mount = true,
                                          .onenter = submit,
                                          .onescape = on_cancel,
                                          // The Wing's field is its address; a name the question.
                                          .name = wing ? "Wing IP" : props.title}));
    }
    // A deletion's Enter confirms it: its button has the focus as the question opens.
    Node confirm =
        deletion ? el("div")
                       .attr("class", "alert-button-danger")
                       .attr("data-default-focus", "")
                       .child(flat_button(
                           "Delete", [on_submit](dravik::Event&) { on_submit(std::string()); }))
                 : flat_button("OK", [submit](dravik::Event&) { submit(); });
    // Cancel, Escape in the field and a press on the background all end in on_cancel, while OK and
    // Enter share one submit.
    card.child(el("div")
                   .attr("class", "horizontal space-between")
                   .child(flat_button("Cancel", [on_cancel](dravik::Event&) { on_cancel(); }))
                   .child(std::move(confirm)));
    // Named by its title: a deletion is a question, the others a form with one field.
    return shared_ui::modal_layer(
        el("div")
            .attr("class", "alert-background")
            .on("mousedown", [on_cancel] { on_cancel(); })
            .child(std::move(card)),
        layer,
        {.role = deletion ? shared_ui::ModalRole::AlertDialog : shared_ui::ModalRole::Dialog});
}

}  // namespace kv::ui::panels
