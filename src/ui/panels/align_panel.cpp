/*
 * Builds one source's part of the Align tab as markup: the alignment card, while the session in
 * the window's state belongs to that source, and the strip card below it. The code here reads the
 * session and turns it into nodes but does not write to it. Clicks go through a shared Handlers
 * object to the session operations that start, choose, cancel and accept, and a later render shows
 * what they changed. The two page scripts at the end move the keyboard focus as the card comes and
 * goes.
 */
#include "ui/panels/align_panel.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "shared-ui/button.hpp"
#include "shared-ui/dropdown.hpp"
#include "ui/panels/alignment_session.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/panels/strip_card.hpp"
#include "util/number_text.hpp"

namespace kv::ui::panels {

using dravik::el;
using dravik::Node;
using dravik::text;
using state::AlignCandidate;
using state::AlignMode;
using state::AlignSession;

namespace {

// Label and hint point at string literals, which live as long as the program, so the table owns
// nothing and can be constexpr.
struct ModeButton {
    const char* label;
    AlignMode mode;
    const char* hint;
};

// The buttons appear in this order. AlignMode::None has no entry, so a session in that mode shows
// no button as chosen.
constexpr ModeButton kModes[] = {
    {"Level", AlignMode::Level,
     "Add to this source's gain so it matches the reference over the band where both play "
     "within 10 dB, as they come out of their strips"},
    {"Delay", AlignMode::Delay,
     "Delay and polarity that best sum this source with the reference here; delays that sum "
     "the same are offered below"},
    {"Delay, all positions", AlignMode::DelayAllPositions,
     "One delay and polarity across every position that has both; reports what each seat "
     "gives up"},
    {"Crossover", AlignMode::Crossover,
     "Corners for the HP and LP switched on in the two strips, with the filter types set there: "
     "every pair an octave either side of the current ones, each aligned across all positions, "
     "flattest sum first"},
};

// What the handlers share: the window's state and where a long search runs.
struct Handlers {
    // Held by value: the handlers run after the render, while AlignPanelContext only lends a
    // reference for that one render.
    state::WindowState s;
    // Empty when the root's contexts offer no pool; the empty optional is then passed on to the
    // session operations as it is.
    std::optional<BlockingPool> pool;
};

// The source a Delay or Crossover candidate delays.
const std::string& delayed(const AlignSession& session, float ms) {
    // The sign of the delay picks the source: 1.25 ms delays the session's source, -1.25 ms delays
    // the reference by 1.25 ms. Zero counts as the source's. Callers print the magnitude, because
    // the name already carries the sign.
    return ms >= 0.0f ? session.source : session.reference;
}

Node bold(std::string value) {
    return el("b").child(text(std::move(value)));
}

// The checks go from the most temporary state to the settled one: a running search, then no
// choice, then the chosen candidate written out by its kind.
Node result_line(const AlignSession& session) {
    Node line = el("div").attr("class", "result");
    // Comes first, so that a choice left from an earlier search is not shown as the result of the
    // running one.
    if (session.search != 0) return line.child(text("Searching…"));
    // An index at or past the end means nothing is chosen. With 3 candidates, 0 to 2 are choices
    // and 3 or more is none. The test also covers an empty list, and the subscript below depends
    // on it.
    if (session.chosen >= session.candidates.size()) {
        return line.child(text("Nothing applied yet; Predicted shows the strips as they are"));
    }
    // What value1 to value4 hold depends on the kind; the three functions that build candidates at
    // the end of align_search.cpp set the layout that is read here and in candidate_label.
    const AlignCandidate& c = session.candidates[session.chosen];
    // Shared by the two kinds that have a polarity. The flip is named on the session's source even
    // when the delay falls on the reference, since the search inverts only the aligned source.
    auto polarity = [&] {
        if (!c.flip) return;
        line.child(text(", polarity of " + session.source + " ")).child(bold("flipped"));
    };
    switch (c.kind) {
        case AlignCandidate::Kind::Level:
            line.child(text("Gain of " + session.source + ": "))
                .child(bold(num::fixed_signed(c.value1, 1) + " dB"))
                .child(text(" to match " + session.reference + " over " + num::fixed(c.value2, 0) +
                            ".." + num::fixed(c.value3, 0) + " Hz"));
            break;
        case AlignCandidate::Kind::Delay:
            // With a value1 of -2.5 the line names the reference and prints 2.50 ms, not a
            // negative delay of the source.
            line.child(text("Delay of " + delayed(session, c.value1) + ": "))
                .child(bold(num::fixed_signed(std::fabs(c.value1), 2) + " ms"));
            polarity();
            break;
        case AlignCandidate::Kind::Crossover: {
            // The upper source carries the high pass and the lower one the low pass, so this flag
            // decides which name goes with which corner.
            const std::string& upper = c.aligned_is_upper ? session.source : session.reference;
            const std::string& lower = c.aligned_is_upper ? session.reference : session.source;
            line.child(text("HP of " + upper + ": "))
                .child(bold(num::fixed(c.value1, 0) + " Hz"))
                .child(text(", LP of " + lower + ": "))
                .child(bold(num::fixed(c.value2, 0) + " Hz"))
                .child(text(", delay of " + delayed(session, c.value3) + ": "))
                .child(bold(num::fixed_signed(std::fabs(c.value3), 2) + " ms"));
            polarity();
            line.child(text(", ripple " + num::fixed(c.value4, 1) + " dB"));
            break;
        }
        case AlignCandidate::Kind::None:
            // Leaves the line as an empty div, so the card keeps its layout.
            break;
    }
    return line;
}

// The short form of result_line for a candidate's button. It reads the same value slots, so a
// change of layout has to be made in both.
std::string candidate_label(const AlignSession& session, const AlignCandidate& c) {
    switch (c.kind) {
        case AlignCandidate::Kind::Level:
            return session.source + " " + num::fixed_signed(c.value1, 1) + " dB";
        case AlignCandidate::Kind::Delay:
            // The sign is dropped as in result_line; an inverted candidate differs from a normal
            // one at the same delay only by the "inv" at the end.
            return delayed(session, c.value1) + " " + num::fixed(std::fabs(c.value1), 2) + " ms" +
                   (c.flip ? " inv" : "");
        case AlignCandidate::Kind::Crossover:
            return "HP " + num::fixed(c.value1, 0) + " / LP " + num::fixed(c.value2, 0) + ", " +
                   num::fixed(c.value4, 1) + " dB";
        case AlignCandidate::Kind::None:
            break;
    }
    return std::string();
}

// Builds the card from the session as it stands in this render. Each handler captures h by value,
// so the shared state lives as long as the last handler that may still be clicked.
Node alignment_card(const std::shared_ptr<const Handlers>& h, const AlignSession& session,
                    const std::string& name, const std::vector<std::string>& sources) {
    const auto flat = shared_ui::FlatStyle::Flat;
    std::vector<shared_ui::DropdownOption> options;
    // The source itself is left out, so it can't be picked as its own reference.
    for (const std::string& source : sources)
        if (source != name) options.push_back({source, source});

    Node modes =
        el("div").attr("class", "row").attr("role", "radiogroup").attr("aria-label", "Align by");
    for (const ModeButton& m : kModes) {
        // While a search runs every mode button is disabled, but only the one whose search it is
        // gets the busy look.
        const bool busy = session.search != 0 && session.search_mode == m.mode;
        modes.child(shared_ui::button(
            {.toggled = session.mode == m.mode,
             .label = m.label,
             .hint = m.hint,
             // One search at a time: the others wait while one runs away from this thread.
             .disabled = session.search != 0,
             .class_ = busy ? "busy" : "",
             .onclick = [h,
                         mode = m.mode](dravik::Event&) { start_alignment(h->s, h->pool, mode); },
             .role = shared_ui::ButtonRole::Radio}));
    }

    Node card =
        el("div")
            .attr("class", "kv-align")
            .child(el("div").attr("class", "alert-title").child(text("Align " + session.source)))
            .child(el("div")
                       .attr("class", "row")
                       .child(el("div").attr("class", "label").child(text("to")))
                       .child(shared_ui::dropdown_trigger(
                           {.options = std::move(options),
                            .value = session.reference,
                            .on_select =
                                [h](shared_ui::DropdownOption chosen) {
                                    choose_alignment_reference(h->s, h->pool, chosen.value);
                                },
                            .name = "to"})))
            .child(std::move(modes))
            .child(result_line(session));
    // Shown apart from the candidates, so a text that comes without any candidate still reaches
    // the user.
    if (!session.text.empty())
        card.child(el("div").attr("class", "result").child(text(session.text)));
    // With a single candidate there is nothing to weigh up, so the advice on picking starts at
    // two. The wording follows the session's mode, because crossover candidates are ranked by
    // ripple and delay candidates sum nearly alike.
    if (session.candidates.size() >= 2) {
        card.child(el("div")
                       .attr("class", "result")
                       .child(text(session.mode == AlignMode::Crossover
                                       ? "Flattest first; pick by what the boxes can take, "
                                         "Predicted shows the chosen one"
                                       : "These delays sum within 0.5 dB of each other; pick by "
                                         "geometry, Predicted shows the chosen one")));
    }
    // Unlike the advice above, the row of buttons appears from one candidate on.
    if (!session.candidates.empty()) {
        Node row = el("div")
                       .attr("class", "row")
                       .attr("role", "radiogroup")
                       .attr("aria-label", "Candidates");
        // The handler below takes both the index and its own copy of the candidate, as the
        // reference into the session's list can't be relied on after the render. A chosen index
        // past the end leaves every button untoggled.
        for (std::uint32_t i = 0; i < session.candidates.size(); ++i) {
            const AlignCandidate& c = session.candidates[i];
            row.child(shared_ui::button(
                {.flat = flat,
                 .toggled = i == session.chosen,
                 .label = candidate_label(session, c),
                 .hint = "Apply this one",
                 .onclick = [h, i, c](dravik::Event&) { choose_alignment_candidate(h->s, i, c); },
                 .role = shared_ui::ButtonRole::Radio}));
        }
        card.child(std::move(row));
    }
    // The empty "fill" element comes before the two buttons that end the session.
    card.child(
        el("div")
            .attr("class", "row")
            .child(el("div").attr("class", "fill"))
            .child(shared_ui::button(
                {.flat = flat,
                 .label = "Cancel",
                 .hint = "Put every strip back to how it was when this alignment started (Escape)",
                 .onclick = [h](dravik::Event&) { cancel_alignment(h->s); }}))
            .child(
                shared_ui::button({.label = "Accept",
                                   .hint = "Keep the strips as they are now",
                                   .onclick = [h](dravik::Event&) { accept_alignment(h->s); }})));
    return card;
}

// The card, with the keyboard focus taken into it when its source's Align held it (a click
// leaves no focus there) and given back to that Align when the card goes. The page's edits and
// these scripts travel apart: each waits for the markup it needs.
struct AlignCardFocusProps {
    Node card;
    static constexpr auto fields() { return dravik::fields(&AlignCardFocusProps::card); }
};

// A component of its own, so that the effect and the drop hook follow the card's life and not that
// of the list around it. The results of both scripts are ignored: a failed focus move changes
// nothing in the session.
Node align_card_focus(const AlignCardFocusProps& p) {
    dravik::use_effect([] { (void)dravik::eval(std::string(kAlignFocusInScript)); });
    dravik::use_drop([] { (void)dravik::eval(std::string(kAlignFocusBackScript)); });
    return p.card;
}

}  // namespace

// Called for each source, but only the one named in the session gets a card. The session is read
// once, and both the card and the state of the Align button follow from that reading.
dravik::Node alignment_panel(const AlignPanelContext& ctx, const std::string& name) {
    const state::WindowState& s = ctx.s;
    const std::optional<AlignSession>& session = s.alignment.read();
    const bool open_here = session && session->source == name;
    // Stands in for the card, so the strip card is the second node of the fragment with or without
    // an open card.
    Node card = dravik::placeholder();
    if (open_here) {
        // One object for the whole card; the handlers share it instead of each copying the
        // window's state.
        const auto h = std::make_shared<const Handlers>(
            Handlers{s, dravik::try_consume_context<BlockingPool>()});
        card = dravik::component(
            align_card_focus,
            AlignCardFocusProps{alignment_card(h, *session, name, s.link.sources.read())},
            "align_card_focus");
    }
    // Align is enabled only while there is no session at all, so an alignment open on one source
    // also blocks the button on the others. open_here tells this strip card that the session is
    // its own.
    return dravik::fragment(
        {std::move(card), dravik::component(strip_card,
                                            StripCardProps{name,
                                                           {strip_by_name(s.link.design, name)},
                                                           s.link.design,
                                                           ctx.on_change,
                                                           ctx.on_align,
                                                           ctx.align_enabled && !session,
                                                           open_here},
                                            "strip_card")});
}

// The outer braces keep the constants in a block, so running the script again doesn't redeclare
// them. It acts only if an Align button has the focus, and notes the strip's name, not the
// element, which may be replaced by the time the card closes. The card's markup may arrive later,
// so it tries up to 100 times, 20 ms apart, about 2 seconds in all. Disabled controls are skipped,
// since they can't take the focus.
const std::string_view kAlignFocusInScript =
    "{ const opener = document.activeElement;"
    "  if (opener && opener.matches('.align-open')) {"
    "    window._kvAlignOpener = opener.closest('[data-strip]')?.dataset.strip;"
    "    let tries = 0;"
    "    const into = () => {"
    "      const card = document.querySelector('.kv-align');"
    "      const first = card && card.querySelector('button:not(:disabled), input:not(:disabled)');"
    "      if (first) first.focus();"
    "      else if (++tries < 100) setTimeout(into, 20);"
    "    };"
    "    into();"
    "  } }";

// The noted name is deleted at once, so a later close doesn't reuse it; with no name noted the
// script does nothing. CSS.escape lets names with quotes or other special characters work in the
// selector. It waits until the card has left the page as well as for the button, within the same
// limit of 100 tries.
const std::string_view kAlignFocusBackScript =
    "{ const source = window._kvAlignOpener; delete window._kvAlignOpener;"
    "  if (source !== undefined) {"
    "    let tries = 0;"
    "    const back = () => {"
    "      const opener = document.querySelector("
    "          '[data-strip=\"' + CSS.escape(source) + '\"] .align-open');"
    "      if (opener && !document.querySelector('.kv-align')) opener.focus();"
    "      else if (++tries < 100) setTimeout(back, 20);"
    "    };"
    "    back();"
    "  } }";

}  // namespace kv::ui::panels
