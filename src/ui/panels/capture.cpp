/*
 * Builds the source, position and name rows that the name prompt shows for a measurement. Nothing
 * is stored here: a row reports a name and a flag, the card puts them into a copy of the capture
 * and hands the whole copy to the prompt, and the next render shows the result. The flag decides
 * the row's form, a dropdown of existing names or a text field with a way back to the list.
 * Handlers therefore rely on being built again from the changed capture after a change.
 */
#include "ui/panels/capture.hpp"

#include <utility>

#include "shared-ui/button.hpp"
#include "shared-ui/dropdown.hpp"
#include "shared-ui/text_input.hpp"

namespace kv::ui::panels {

namespace {

using dravik::el;
using dravik::Node;

// Changes the bytes A to Z and leaves all others alone, so the bytes of a multi-byte UTF-8
// character survive and the locale plays no part. "Source" becomes "source", which gives the
// placeholder "New source name".
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

Node capture_row(const CaptureRowProps& props) {
    Node row = el("div")
                   .attr("class", "row")
                   .child(el("div").attr("class", "label").child(dravik::text(props.label)));
    // The handlers below take their own copy of the callback, as they run after this render, when
    // the props behind the reference may be gone.
    const auto on_change = props.on_change;
    // The flag alone picks the form. Choosing the "New" entry reports an empty name with true, so
    // the next render takes the text field branch; the undo button reports false and brings the
    // dropdown back.
    if (!props.is_new) {
        std::vector<shared_ui::DropdownOption> options;
        for (const std::string& name : props.names)
            options.push_back({name, name});
        // Goes in after the existing names. Its key is what the handler looks for, while its label
        // is just for show.
        options.push_back({std::string(kNewNameKey), props.new_label});
        return std::move(row).child(
            shared_ui::dropdown_trigger({.options = std::move(options),
                                         .value = props.value,
                                         .on_select =
                                             [on_change](shared_ui::DropdownOption chosen) {
                                                 // Compares the key and not the label, so an existing
                                                 // name that happens to read like the "New" entry is
                                                 // still picked as a name.
                                                 if (chosen.value == kNewNameKey)
                                                     on_change(std::string(), true);
                                                 else
                                                     on_change(std::move(chosen.value), false);
                                             },
                                         .fill = true,
                                         .name = props.label}));
    }
    // Typing reports true with the text so far, so the row stays a text field while the name
    // grows, even when the text matches a name in the list.
    Node controls =
        el("div")
            .attr("class", "controls")
            .child(shared_ui::text_field(
                {.value = props.value,
                 .oninput = [on_change](std::string typed) { on_change(std::move(typed), true); },
                 .class_ = "fill",
                 .placeholder = "New " + lower_ascii(props.label) + " name",
                 .select_on_mount = true,
                 .name = props.label}));
    // With no existing names there is no list to go back to, and front() on an empty vector would
    // be undefined. The button picks the first name, not the one held before: with names A and B
    // and B chosen, "New" and then undo gives A.
    if (!props.names.empty())
        controls.child(
            shared_ui::button({.flat = shared_ui::FlatStyle::Flat,
                               .icon = props.undo_icon,
                               .hint = "No new one: pick from the list",
                               .onclick = [on_change, first = props.names.front()](
                                              dravik::Event&) { on_change(first, false); },
                               // Tab goes from the typed name on to the next field.
                               .skip_tab = true}));
    return std::move(row).child(std::move(controls));
}

Node capture_card(const CaptureCardProps& props) {
    const state::prompt::Capture& capture = props.capture;
    const auto on_capture = props.on_capture;
    // Each row's change keeps the other row's name and flag as they are now.
    auto source_row =
        dravik::component(capture_row,
                          CaptureRowProps{.value = capture.source,
                                          .names = props.sources,
                                          .label = "Source",
                                          .new_label = "New source…",
                                          .on_change =
                                              [on_capture, capture](std::string name, bool is_new) {
                                                  // Starts from the capture of this render and
                                                  // replaces the source's two fields together. A name
                                                  // without its flag would put the row in the wrong
                                                  // form.
                                                  state::prompt::Capture next = capture;
                                                  next.source = std::move(name);
                                                  next.source_is_new = is_new;
                                                  on_capture(std::move(next));
                                              },
                                          .is_new = capture.source_is_new,
                                          .undo_icon = props.undo_icon},
                          "capture_row");
    auto position_row =
        dravik::component(capture_row,
                          CaptureRowProps{.value = capture.position,
                                          .names = props.positions,
                                          .label = "Position",
                                          .new_label = "New position…",
                                          .on_change =
                                              [on_capture, capture](std::string name, bool is_new) {
                                                  // Same as for the source: position and flag change
                                                  // as a pair, and the source's pair is carried over
                                                  // untouched.
                                                  state::prompt::Capture next = capture;
                                                  next.position = std::move(name);
                                                  next.position_is_new = is_new;
                                                  on_capture(std::move(next));
                                              },
                                          .is_new = capture.position_is_new,
                                          .undo_icon = props.undo_icon},
                          "capture_row");
    const auto on_enter = props.on_enter;
    const auto on_escape = props.on_escape;
    // Enter and Escape are wired to the Name field alone; the rows above have no handlers for
    // them. The Name field takes the focus on mount when both rows are dropdowns.
    return el("div")
        .attr("class", "kv-card")
        .child(std::move(source_row))
        .child(std::move(position_row))
        .child(el("div")
                   .attr("class", "row")
                   .child(el("div").attr("class", "label").child(dravik::text("Name")))
                   .child(shared_ui::text_field(
                       {.value = props.text,
                        .oninput = props.on_text,
                        .class_ = "fill",
                        .placeholder = "The source's name if empty",
                        // A row typing a new name has the focus instead.
                        .select_on_mount = !capture.source_is_new && !capture.position_is_new,
                        .onenter = on_enter,
                        .onescape = on_escape,
                        .name = "Name"})));
}

}  // namespace kv::ui::panels
