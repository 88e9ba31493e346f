/*
 * Carries a name prompt from opening to its effect on the project. prompt_layer draws the prompt
 * held in s.prompt and wires its callbacks to submit, cancel and set; submit_name_prompt then
 * turns the prompt's kind into an engine command or a change of the view. Capture is the special
 * case, because the engine holds a measurement while that prompt is open. Submit and cancel mark
 * it answered through flows.f.capture_answered, and the effect discards the measurement when a
 * Capture prompt ends without that mark.
 */
#include "ui/window/prompt_flow.hpp"

#include <algorithm>
#include <utility>

#include "project/names.hpp"
#include "proto/command.hpp"
#include "settings/window.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/alignment_session.hpp"
#include "ui/panels/export_card.hpp"
#include "ui/panels/exports.hpp"
#include "ui/panels/prompt.hpp"
#include "ui/panels/sidebar.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/window/effects.hpp"
#include "util/unicode.hpp"

namespace kv::ui::window {

namespace {

namespace p = state::prompt;

void send(proto::Command command) {
    link::send_if_connected(link::LinkMessage(std::move(command)));
}

void send_edit(proto::Edit edit) {
    send(proto::cmd::Edit{std::move(edit)});
}

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The pointer leads into the list held by the traces signal, so use it at once and do not keep it
// across a change of the traces. Null means that no trace has the id.
const project::Trace* trace_with_id(const Flows& flows, std::uint32_t id) {
    const auto& traces = flows.s.link.traces.peek();
    const auto it = std::find_if(traces.begin(), traces.end(),
                                 [&](const project::Trace& t) { return t.id == id; });
    return it == traces.end() ? nullptr : &*it;
}

panels::StripContext strips_of(const Flows& flows) {
    return panels::strip_context(flows.s.link, flows.s.selected_source, flows.s.eq_mark);
}

// Does nothing unless an alignment session is open, so callers need not check first.
void cancel_open_alignment(const Flows& flows) {
    const auto& s = flows.s;
    if (s.alignment.peek())
        panels::cancel_alignment(strips_of(flows), s.alignment, s.alignment_preview,
                                 s.status_message);
}

// The project name rule, then no other project of that name (letter case aside). `own`: the
// project that takes the name, which may keep it in another letter case.
std::optional<std::string> checked_project_name(const Flows& flows, const std::string& text,
                                                const std::string& own) {
    // From here on the validated name is used, not the typed text, both for the comparison and as
    // the result.
    Result<std::string> valid = project::validate_project_name(text);
    if (!valid) {
        state::show_notice(flows.s.dialog, "Project name", valid.error());
        return std::nullopt;
    }
    for (const std::string& other : flows.s.link.projects.peek()) {
        // The project's own entry is skipped before the clash test. With own \"Hall\", typing
        // \"hall\" passes; with another project \"Club\" in the list, typing \"club\" gets the
        // notice and no name.
        if (project::same_project_name(other, own)) continue;
        if (project::same_project_name(other, *valid)) {
            state::show_notice(flows.s.dialog, "Project name",
                               "There is a project \"" + *valid +
                                   "\" already: pick another name, or delete that one first.");
            return std::nullopt;
        }
    }
    return std::move(*valid);
}

// The order matters: Store carries only the source and the trace name, so a new source is
// announced and the position selected before it is sent.
void store_capture(const Flows& flows, const p::Capture& capture, const std::string& name) {
    const auto& s = flows.s;
    const std::string source(unicode::trim(capture.source));
    const std::string position(unicode::trim(capture.position));
    if (!has(s.link.sources.peek(), source)) send_edit(proto::edit::AddSource{source});
    if (!position.empty()) panels::select_position(s, position);
    // Remembered for the next capture, where suggest_capture_source proposes it first.
    flows.f.capture_source.set(source);
    s.selected_source.set_if_changed(source);
    // The wait begins before Store goes out, so it is already on when the new trace arrives.
    begin_trace_wait(s);
    send(proto::cmd::Store{source, name});
}

}  // namespace

void submit_name_prompt(const Flows& flows, std::string typed) {
    const auto& s = flows.s;
    const std::string text(unicode::trim(typed));
    // A copy, not a reference: the prompt is cleared below while its kind is still needed for the
    // visit.
    const std::optional<state::PromptKind> open = s.prompt.peek();
    if (!open) return;
    // Delete prompts need no text, and a Capture may go without a trace name; with the other kinds
    // an empty text leaves the prompt as it is.
    if (text.empty() && !panels::is_delete_prompt(*open) &&
        !std::holds_alternative<p::Capture>(*open))
        return;
    if (const auto* c = std::get_if<p::Capture>(&*open); c && unicode::trim(c->source).empty())
        return;
    // Marked before the prompt is cleared, or use_capture_end_effect would take the closing for an
    // abandoned capture and discard the measurement about to be stored.
    if (std::holds_alternative<p::Capture>(*open)) flows.f.capture_answered.set(true);
    s.prompt.set(std::nullopt);

    // A return inside this lambda ends only the visit. The prompt is closed by then, so a refused
    // name does not bring it back.
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, p::NewPosition>) {
                panels::select_position(s, text);
            } else if constexpr (std::is_same_v<K, p::RenamePosition>) {
                send_edit(proto::edit::RenamePosition{k.name, text});
            } else if constexpr (std::is_same_v<K, p::DeletePosition>) {
                panels::forget_position_view(s);
                send_edit(proto::edit::DeletePosition{k.name});
            } else if constexpr (std::is_same_v<K, p::NewSource>) {
                // The comparison is exact, letter case included. A name already in the list adds
                // nothing and leaves the selection alone.
                if (has(s.link.sources.peek(), text)) return;
                s.selected_source.set_if_changed(text);
                send_edit(proto::edit::AddSource{text});
            } else if constexpr (std::is_same_v<K, p::RenameSource>) {
                // This also ends a rename to the unchanged name, since that name is still in the
                // list.
                if (has(s.link.sources.peek(), text)) return;
                // An open alignment is cancelled before the source changes its name.
                cancel_open_alignment(flows);
                // The selection is held by name, so it has to follow the rename; another selected
                // source stays selected.
                if (s.selected_source.peek() == k.name) s.selected_source.set(text);
                send_edit(proto::edit::RenameSource{k.name, text});
            } else if constexpr (std::is_same_v<K, p::DeleteSource>) {
                panels::forget_position_view(s);
                send_edit(proto::edit::DeleteSource{k.name});
            } else if constexpr (std::is_same_v<K, p::Capture>) {
                store_capture(flows, k, text);
            } else if constexpr (std::is_same_v<K, p::RenameTrace>) {
                // The trace may have gone while the prompt was open; then no edit is sent.
                if (trace_with_id(flows, k.id))
                    send_edit(proto::edit::Trace{k.id, proto::trace_set::Name{text}});
            } else if constexpr (std::is_same_v<K, p::DeleteTrace>) {
                // Checked before the view is touched, so that a trace already gone does not reset
                // the position view.
                if (!trace_with_id(flows, k.id)) return;
                panels::forget_position_view(s);
                send_edit(proto::edit::DeleteTrace{k.id});
            } else if constexpr (std::is_same_v<K, p::WingSend>) {
                // Without a host there is no file chooser, and null is passed in its place.
                panels::send_strip_to_wing(
                    panels::export_context(s, flows.host ? flows.host->save_chooser() : nullptr,
                                           panels::console_access(flows.pool)),
                    k.target, text);
            } else if constexpr (std::is_same_v<K, p::SaveAs>) {
                // The open project counts as the owner of the name, so saving under its present
                // name is no clash.
                if (auto name = checked_project_name(flows, text, s.link.file.peek().name))
                    send(proto::cmd::SaveAs{std::move(*name)});
            } else if constexpr (std::is_same_v<K, p::RenameProject>) {
                // The project renamed may take its own name in other letters; the open one is
                // not the one that matters here.
                if (auto name = checked_project_name(flows, text, k.name))
                    send(proto::cmd::Rename{k.name, std::move(*name)});
            } else {
                // Keeps the chain complete: a new prompt kind without a branch of its own fails to
                // compile here instead of being handled as a deletion.
                static_assert(std::is_same_v<K, p::DeleteProject>);
                send(proto::cmd::Delete{k.name});
            }
        },
        *open);
}

void cancel_name_prompt(const Flows& flows) {
    const auto& s = flows.s;
    const auto& open = s.prompt.peek();
    if (open && std::holds_alternative<p::Capture>(*open)) {
        // Tells the effect that the Discard is sent here, so that it does not send a second one
        // when it sees the prompt gone.
        flows.f.capture_answered.set(true);
        send(proto::cmd::Discard{});
        s.trace_wait.set_if_changed(false);
    }
    s.prompt.set_if_changed(std::nullopt);
}

void set_prompt(const Flows& flows, state::PromptKind kind) {
    flows.s.prompt.set(std::move(kind));
}

// Example: with sources A and B, a trace of A at the current position and no last source, B is
// proposed. Once B has a trace there too, the answer falls back to A, the first in the list.
std::string suggest_capture_source(const std::vector<std::string>& sources,
                                   const std::vector<project::Trace>& traces,
                                   const std::string& position, const std::string& last) {
    // A last source that was renamed or deleted is no longer in the list and is passed over.
    if (!last.empty() && has(sources, last)) return last;
    for (const std::string& source : sources) {
        const bool measured = std::any_of(traces.begin(), traces.end(), [&](const auto& t) {
            return t.source == source && t.position == position;
        });
        if (!measured) return source;
    }
    return sources.empty() ? std::string() : sources.front();
}

void capture_trace(const Flows& flows) {
    const auto& s = flows.s;
    if (!s.snapshot.peek().running) return;
    // Held before the prompt opens, so the measurement is the one from the moment of the key
    // press, however long the naming takes.
    send(proto::cmd::Snap{});
    const std::string position = s.link.position.peek();
    std::string source = suggest_capture_source(s.link.sources.peek(), s.link.traces.peek(),
                                                position, flows.f.capture_source.get());
    // An empty proposal means that the project has no sources, so the prompt starts out with a new
    // one.
    const bool is_new = source.empty();
    // Cleared before the prompt opens; a mark left standing would make the effect treat this
    // capture as answered.
    flows.f.capture_answered.set(false);
    s.prompt.set(p::Capture{std::move(source), position, is_new, false});
}

void use_capture_end_effect(const Flows& flows) {
    // Shared ownership lets the effect's closure and later renders work on the same flag.
    auto was_capture =
        dravik::use_hook<std::shared_ptr<bool>>([] { return std::make_shared<bool>(false); });
    dravik::use_effect([flows, was_capture] {
        const auto& open = flows.s.prompt.read();
        const bool capture = open && std::holds_alternative<p::Capture>(*open);
        // True only on the step from a Capture to something else. A Capture replaced by an edited
        // Capture, as when its rows change, does not count as ended.
        const bool ended = *was_capture && !capture;
        *was_capture = capture;
        if (!ended) return;
        // The mark is used up here, so it covers one capture only.
        if (flows.f.capture_answered.get()) {
            flows.f.capture_answered.set(false);
            return;
        }
        send(proto::cmd::Discard{});
        flows.s.trace_wait.set_if_changed(false);
    });
}

dravik::Node prompt_layer(const Flows& flows, std::optional<dravik::Asset> undo_icon) {
    const auto& s = flows.s;
    const auto& open = s.prompt.read();
    // With no prompt open the node is empty and none of the lists below are read.
    if (!open) return dravik::placeholder();
    const auto& traces = s.link.traces.read();
    const auto& sources = s.link.sources.read();
    // Holds pointers to the two lists rather than copies, and serves only the call that makes the
    // texts.
    const panels::PromptContext context{
        &traces, &sources, panels::selected_source_name(strips_of(flows)),
        s.settings.read(&settings::Settings::wing_ip), s.link.file.read().name};
    panels::PromptTexts texts = panels::prompt_texts(*open, context);
    // The positions pane's list: where traces are, then the current one when it has none yet.
    std::vector<std::string> positions = proto::distinct_names(traces);
    const std::string& current = s.link.position.read();
    // Example: traces at \"Left\" and \"Right\" with current position \"Balcony\" give Left,
    // Right, Balcony; with current position \"Left\" the list stays at two.
    if (!current.empty() && !has(positions, current)) positions.push_back(current);
    // The callbacks capture flows by value, because they run after this call has returned.
    return dravik::component(
        panels::name_prompt,
        panels::NamePromptProps{
            .title = std::move(texts.title),
            .initial = std::move(texts.initial),
            .sources = sources,
            .positions = std::move(positions),
            .kind = *open,
            .on_kind = [flows](state::PromptKind kind) { set_prompt(flows, std::move(kind)); },
            .on_submit = [flows](std::string text) { submit_name_prompt(flows, std::move(text)); },
            .on_cancel = [flows] { cancel_name_prompt(flows); },
            .undo_icon = std::move(undo_icon)},
        "name_prompt");
}

}  // namespace kv::ui::window
