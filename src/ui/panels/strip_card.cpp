/*
 * Builds one card of controls per source and turns each control event into a whole changed strip.
 * The list component reads the project's sources, works out whether an alignment may start, and
 * hands every source the same two callbacks. A card draws its values from the strip in its props,
 * but its handlers work on a copy taken from the design signal at the moment of the event. That
 * copy goes through on_change to link::send_design, so nothing here writes the design signal
 * itself.
 */
#include "ui/panels/strip_card.hpp"

#include <algorithm>
#include <utility>

#include "log/log.hpp"
#include "shared-ui/button.hpp"
#include "shared-ui/stepper.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/align_panel.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/panels/text.hpp"
#include "util/numeric.hpp"

namespace kv::ui::panels {

using dravik::el;
using dravik::Node;
using dravik::text;

namespace {

Node labelled_row(const char* label, Node control) {
    return el("div")
        .attr("class", "row")
        .child(el("div").attr("class", "label").child(text(label)))
        .child(std::move(control));
}

// A stepper's row; the field is called by its source and the row's label ("Sub gain dB"): the
// cards of two sources hold the same rows.
Node stepper_row(const std::string& source, const char* label, shared_ui::StepperProps props) {
    // The name is set here, over whatever the caller put in the props, so callers leave it out.
    props.name = source_control_name(source, label);
    return labelled_row(label, shared_ui::stepper(std::move(props)));
}

}  // namespace

// Lays out the card from `props.strip` and routes its buttons and steppers through `edit`. Align
// is disabled only when it is neither enabled nor busy: the card whose alignment is open has
// align_enabled false, and align_busy alone keeps its button able to hold the focus.
dravik::Node strip_card(const StripCardProps& props) {
    const project::Source& strip = props.strip.value;
    const std::string& source = props.name;
    // The captures are copies because the handlers run after this call has returned, when a
    // reference to `props` could dangle.
    auto edit = [design = props.design, name = props.name,
                 on_change = props.on_change](auto&& change) {
        // Starting from `props.strip` would undo a recent edit: if the gain went to 3 dB and the
        // delay changes before the next render, the drawn strip still has the old gain, while the
        // signal's strip has 3 dB.
        project::Source s = strip_by_name(design, name);
        change(s);
        on_change(std::move(s));
    };
    const auto flat = shared_ui::FlatStyle::Flat;
    return el("div")
        .attr("class", "kv-card")
        .attr("data-strip", props.name)
        .child(el("div")
                   .attr("class", "folder static")
                   .child(el("span").attr("class", "name").child(text(shown_name(props.name))))
                   .child(shared_ui::button(
                       {.flat = flat,
                        .label = "Align",
                        .hint = "Level and delay this source against another; try the "
                                "candidates, then keep or cancel",
                        .disabled = !props.align_enabled && !props.align_busy,
                        .class_ = "align-open",
                        .onclick = [on_align = props.on_align,
                                    name = props.name](dravik::Event&) { on_align(name); },
                        .name = "Align " + shown_name(source),
                        .busy = props.align_busy}))
                   .child(shared_ui::button(
                       {.flat = flat,
                        .label = "Reset",
                        .hint = "Gain, delay, polarity and crossover back to defaults; EQ bands "
                                "stay",
                        .onclick =
                            [edit](dravik::Event&) {
                                // Fields are reset one by one rather than by assigning a new
                                // strip, which would also discard the bands, shaping, zones and
                                // routes. A new resettable field has to be added to this list.
                                edit([](project::Source& s) {
                                    // The default filters come from a new strip of the same name,
                                    // so they follow Source::named and need no second definition
                                    // here.
                                    const project::Source fresh = project::Source::named(s.name);
                                    s.gain_db = 0.0f;
                                    s.delay_ms = 0.0f;
                                    s.invert = false;
                                    s.hp = fresh.hp;
                                    s.lp = fresh.lp;
                                });
                            },
                        .name = "Reset " + shown_name(source)})))
        .child(stepper_row(source, "Gain dB",
                           {.value = strip.gain_db,
                            .step = 0.5,
                            .decimals = 1,
                            .onchange =
                                [edit](double v) {
                                    edit([v](project::Source& s) {
                                        s.gain_db = static_cast<float>(v);
                                    });
                                },
                            .fill = true}))
        .child(stepper_row(source, "Delay ms",
                           {.value = strip.delay_ms,
                            .step = 0.1,
                            .decimals = 2,
                            .onchange =
                                [edit](double v) {
                                    // NaN is ignored by max: it gives 0.
                                    const float ms = static_cast<float>(num::max(v, 0.0));
                                    // The lower bound is applied before narrowing to f32, so a
                                    // step down from 0.05 to -0.05 gives 0 ms.
                                    edit([ms](project::Source& s) { s.delay_ms = ms; });
                                },
                            .fill = true}))
        .child(labelled_row(
            "Polarity",
            el("div")
                .attr("class", "controls")
                .child(shared_ui::button(
                    {.flat = flat,
                     .toggled = strip.invert,
                     .label = strip.invert ? "Inverted" : "Normal",
                     .hint = "Flip this source's polarity",
                     .onclick =
                         [edit](dravik::Event&) {
                             // Flips the value in the fresh copy, not the drawn one, so two clicks
                             // before a render cancel out instead of both asking for the same
                             // state.
                             edit([](project::Source& s) { s.invert = !s.invert; });
                         },
                     .name = source_control_name(
                         source, std::string("Polarity ") + (strip.invert ? "Inverted" : "Normal")),
                     .role = shared_ui::ButtonRole::Toggle}))))
        .child(dravik::component(
            filter_controls,
            FilterControlsProps{props.name, {strip.hp}, "HP", false, props.design, props.on_change},
            "filter_controls"))
        .child(dravik::component(
            filter_controls,
            FilterControlsProps{props.name, {strip.lp}, "LP", true, props.design, props.on_change},
            "filter_controls"));
}

namespace {

// Holds a plain function pointer because the defaulted comparison needs a comparable member; a
// std::function could not be compared this way.
struct StripCardsProps {
    OpenAlignment open_alignment = nullptr;
    bool operator==(const StripCardsProps&) const = default;
};

// Renders the cards in the order of the source list, with the callbacks kept across renders and
// `enabled` worked out afresh each time.
Node strip_card_list(const StripCardsProps& props) {
    const auto& st = dravik::use_context<state::WindowState>();
    // This check has to come before the dereference below, which needs a state to be present.
    log::ensure(st.has_value(), "the root provides the window's state");
    const state::WindowState& s = *st;
    // One sender for every card and render: an unchanged card need not render again.
    const auto& on_change = dravik::use_hook<dravik::Callback<project::Source>>([&] {
        // The link is captured by value because the callback is kept beyond this render.
        return dravik::Callback<project::Source>(
            [link = s.link](project::Source strip) { link::send_design(link, std::move(strip)); });
    });
    const auto& on_align = dravik::use_hook<dravik::Callback<std::string>>([&] {
        // Holds its own copy of the window state, whose handles refer to the same signals, and the
        // `open_alignment` given when the callback was made.
        return dravik::Callback<std::string>([s, open = props.open_alignment](std::string name) {
            if (open) open(s, name);
        });
    });
    const auto& sources = s.link.sources.read();
    // One answer serves all cards, as only one alignment can be open at a time. With a single
    // source it is false at once, and the other two signals are not read in that render; with
    // three sources, no alignment and no measurement it is true.
    const bool enabled = sources.size() >= 2 && !s.alignment.read() && !s.running.read();
    std::vector<Node> cards;
    for (const std::string& name : sources)
        cards.push_back(alignment_panel({s, on_change, on_align, enabled}, name));
    return dravik::fragment(std::move(cards));
}

}  // namespace

// Only makes the component's node: the context lookup and the hooks belong to strip_card_list and
// run when it renders.
dravik::Node strip_cards(OpenAlignment open_alignment) {
    return dravik::component(strip_card_list, StripCardsProps{open_alignment}, "strip_cards");
}

}  // namespace kv::ui::panels
