/*
 * Turns a dialog kind into the node tree of a modal message: a card with title, body and up to
 * three answers, wrapped in a modal layer. message_dialog takes the labels from dialog_buttons and
 * the body from body_nodes, where read_nodes parses the markup recursively with one shared
 * position. Nothing is kept between calls, and what a button does comes in through the props. A
 * new kind needs its own branch in dialog_buttons, or the build stops there.
 */
#include "ui/panels/dialog.hpp"

#include <type_traits>
#include <utility>

#include "shared-ui/button.hpp"
#include "shared-ui/modal_layer.hpp"

namespace kv::ui::panels {

namespace {

using dravik::el;
using dravik::Node;

// False for each type, yet dependent on the template parameter, so the static_assert using it
// fires only when a kind really reaches that branch. A plain false there could be rejected even
// with no kind left out.
template <class>
constexpr bool kUnhandled = false;

// `markup` is compared with the text and handed down as `open` to find the closing tag; `name`
// goes to el.
struct Tag {
    std::string_view markup;
    dravik::Name name;
};
constexpr Tag kBlockTags[] = {{"p", "p"},   {"ul", "ul"}, {"li", "li"},
                              {"h1", "h1"}, {"h2", "h2"}, {"h3", "h3"}};

constexpr std::pair<std::string_view, char> kEntities[] = {
    {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};

// Reads the markup the dialog texts are made of into nodes; `pos` moves past what was read.
// Returns at a closing tag of `open` (consumed) or at the end.
std::vector<Node> read_nodes(std::string_view html, std::size_t& pos, std::string_view open) {
    // Plain characters gather in `pending` and become one text node when an element or the end
    // comes. Flushing before each element is pushed keeps `out` in the order of the text.
    std::vector<Node> out;
    std::string pending;
    auto flush = [&] {
        if (pending.empty()) return;
        out.push_back(dravik::text(std::move(pending)));
        // A moved-from string holds an unspecified value, so it is emptied before the next run of
        // text starts.
        pending.clear();
    };
    while (pos < html.size()) {
        const char c = html[pos];
        if (c == '&') {
            bool known = false;
            for (const auto& [entity, ch] : kEntities) {
                if (html.substr(pos).starts_with(entity)) {
                    // The decoded character goes straight into the text and is not read again:
                    // "&amp;lt;" becomes the four characters "&lt;" on the page, not an opening
                    // bracket.
                    pending += ch;
                    pos += entity.size();
                    known = true;
                    break;
                }
            }
            // An ampersand that starts no known entity is text. Taking just that one character
            // also keeps the loop moving.
            if (!known) pending += html[pos++];
            continue;
        }
        if (c != '<') {
            pending += c;
            ++pos;
            continue;
        }
        const std::string_view rest = html.substr(pos);
        if (rest.starts_with("<br>")) {
            flush();
            out.push_back(el("br"));
            pos += 4;
            continue;
        }
        // Only the innermost open element can be closed here. At the top level `open` is empty, so
        // a stray closing tag falls through and stays as text.
        if (!open.empty() && rest.starts_with("</") && rest.substr(2).starts_with(open) &&
            rest.substr(2 + open.size()).starts_with(">")) {
            // The name plus the bracket and slash before it and the bracket behind it: for "p"
            // that is 1 + 3 = 4 characters.
            pos += open.size() + 3;
            flush();
            return out;
        }
        bool opened = false;
        for (const Tag& tag : kBlockTags) {
            if (rest.starts_with("<") && rest.substr(1).starts_with(tag.markup) &&
                rest.substr(1 + tag.markup.size()).starts_with(">")) {
                flush();
                pos += tag.markup.size() + 2;
                // The nested call moves the same `pos`, so this loop goes on right behind the
                // closing tag. If the tag is never closed, the nested call reads to the end and
                // the outer loops end with it.
                out.push_back(el(tag.name).children(read_nodes(html, pos, tag.markup)));
                opened = true;
                break;
            }
        }
        if (!opened) pending += html[pos++];
    }
    flush();
    return out;
}

Node dialog_button(std::string label, dravik::Callback<> action) {
    return shared_ui::button(
        {.label = std::move(label), .onclick = [action](dravik::Event&) { action(); }});
}

}  // namespace

// The braces fill cancel, alternative, primary and danger in that order. An empty pair means that
// the button does not exist, which is different from a button with an empty label.
DialogButtons dialog_buttons(const state::DialogKind& kind) {
    return std::visit(
        [](const auto& k) -> DialogButtons {
            using K = std::decay_t<decltype(k)>;
            namespace d = state::dialog;
            if constexpr (std::is_same_v<K, d::Notice>)
                return {{}, {}, "OK"};
            else if constexpr (std::is_same_v<K, d::UpdateAvailable>)
                return {"Later", {}, "Update"};
            else if constexpr (std::is_same_v<K, d::UpdateProgress>)
                return {};
            else if constexpr (std::is_same_v<K, d::StartMeasurement>)
                return {"Cancel", {}, "Start"};
            else if constexpr (std::is_same_v<K, d::UnsavedChanges>)
                return {"Cancel", "Don't Save", "Save"};
            else if constexpr (std::is_same_v<K, d::Quit>)
                return {"Cancel", "Leave Running", "Shut Down Engine"};
            else if constexpr (std::is_same_v<K, d::RestartEngine>)
                return {"Cancel", {}, "Restart"};
            else if constexpr (std::is_same_v<K, d::StopEngine>)
                return {"Cancel", {}, "Stop", true};
            else if constexpr (std::is_same_v<K, d::StartAtLoginOff>)
                return {"Cancel", {}, "Turn Off"};
            else if constexpr (std::is_same_v<K, d::RemoveCalibration>)
                return {"Cancel", {}, "Remove", true};
            else if constexpr (std::is_same_v<K, d::EngineAnotherBuild>)
                // Leaving things as they are is the safe, primary choice.
                return {{}, "Restart Engine", "Not Now"};
            else
                static_assert(kUnhandled<K>, "every dialog kind has its buttons");
        },
        kind);
}

std::vector<Node> body_nodes(std::string_view html) {
    std::size_t pos = 0;
    // With an empty `open` no closing tag can end the read, so the whole text is taken.
    return read_nodes(html, pos, {});
}

Node message_dialog(const MessageDialogProps& props) {
    // The same layer name gives the title and body their ids and goes to modal_layer below, which
    // is how the layer and the card's texts belong together.
    const std::string& layer = shared_ui::use_modal_layer();
    const DialogButtons buttons = dialog_buttons(props.kind);
    // A screen reader hears the question with the answer that has the focus: the card is named
    // by its title and described by its body.
    Node card = el("div")
                    .attr("class", "alert-card vertical")
                    .child(el("div")
                               .attr("class", "alert-title label")
                               .attr("id", shared_ui::modal_title_id(layer))
                               .child(dravik::text(state::dialog_title(props.kind))))
                    .child(el("div")
                               .attr("class", "alert-content label")
                               .attr("id", shared_ui::modal_text_id(layer))
                               .children(body_nodes(state::dialog_body_html(props.kind))));
    // A kind without buttons (the install's progress) has no row at all: nothing closes it.
    if (buttons.primary) {
        // The primary label decides about the whole row: a kind given only a cancel or an
        // alternative label would show no button at all.
        Node end = el("div").attr("class", "horizontal");
        if (buttons.alternative) end.child(dialog_button(*buttons.alternative, props.on_secondary));
        // The primary answer is the one Enter gives: its button has the focus as the dialog
        // opens, so the ring shows what Enter does.
        end.child(el("div")
                      .attr("class", buttons.danger ? "alert-button-danger" : "alert-button-submit")
                      .attr("data-default-focus", "")
                      .child(dialog_button(*buttons.primary, props.on_primary)));
        // Without a cancel label an empty div takes its place, so the row has two children either
        // way and the answers stay in the second one.
        card.child(
            el("div")
                .attr("class", "horizontal space-between")
                .child(buttons.cancel ? dialog_button(*buttons.cancel, props.on_cancel) : el("div"))
                .child(std::move(end)));
    }
    // A question or a warning waits for its answer; the install's progress only tells.
    const bool progress = std::holds_alternative<state::dialog::UpdateProgress>(props.kind);
    return shared_ui::modal_layer(
        el("div").attr("class", "alert-background").child(std::move(card)), layer,
        {.role = progress ? shared_ui::ModalRole::Dialog : shared_ui::ModalRole::AlertDialog,
         .described = true});
}

}  // namespace kv::ui::panels
