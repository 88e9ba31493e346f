/*
 * Draws one filter row and translates between a filter's kind and slope and the single text the
 * dropdown works with. The same function writes that text for the options and for the current
 * filter, so the dropdown can match them, and its counterpart reads a chosen text back. Handlers
 * do not modify the drawn filter: they fetch the strip again by name, change one side and pass the
 * whole strip on.
 */
#include "ui/panels/filter_controls.hpp"

#include <algorithm>
#include <utility>

#include "shared-ui/button.hpp"
#include "shared-ui/stepper.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/panels/strip_edits.hpp"
#include "ui/panels/text.hpp"
#include "util/numeric.hpp"

namespace kv::ui::panels {

using project::FilterKind;

namespace {

// Pairs a kind with its short name. The name is both shown and used as the first half of an
// option's value, so it must be unique and free of spaces: the reader cuts the value at the first
// space.
struct KindRow {
    FilterKind kind;
    std::string_view short_name;
};
// Used in both directions, kind to name and name to kind, so a kind added here can be written and
// read back alike.
constexpr KindRow kKinds[] = {
    {FilterKind::LinkwitzRiley, "LR"},    {FilterKind::Butterworth, "BW"},
    {FilterKind::GalileoHp, "2nd"},       {FilterKind::GalileoLp, "lp"},
    {FilterKind::GalileoElliptic, "ell"},
};

// Defined by exclusion: a kind other than Butterworth and Linkwitz-Riley counts as a processor
// shape and is shown without its slope.
bool processor_shape(FilterKind kind) {
    return kind != FilterKind::Butterworth && kind != FilterKind::LinkwitzRiley;
}

std::string name_part(FilterKind kind, unsigned slope) {
    if (processor_shape(kind)) return "Galileo " + std::string(filter_short_name(kind));
    return std::string(filter_short_name(kind)) + " " + std::to_string(slope);
}

// The default case takes 90° for each 6 dB/oct of slope: 24 gives 24 / 6 * 90 = 360°, and 6 gives
// 90°. The processor's shapes have fixed figures that do not depend on `slope`.
std::string phase_text(FilterKind kind, unsigned slope) {
    switch (kind) {
        case FilterKind::GalileoHp:
            return "180°";
        case FilterKind::GalileoLp:
            return "150°";
        case FilterKind::GalileoElliptic:
            return "120°";
        default:
            return std::to_string(slope / 6 * 90) + "°";
    }
}

}  // namespace

std::string_view filter_short_name(FilterKind kind) {
    for (const KindRow& row : kKinds)
        if (row.kind == kind) return row.short_name;
    // A kind missing from the table still gets a usable name.
    return "LR";
}

std::vector<shared_ui::DropdownOption> filter_type_labels(bool low_pass) {
    struct Choice {
        FilterKind kind;
        unsigned slope;
    };
    // Both sides share twelve choices, four Linkwitz-Riley and eight Butterworth; the side then
    // adds one or two shapes of its own.
    std::vector<Choice> choices;
    for (unsigned slope : {12u, 24u, 36u, 48u})
        choices.push_back({FilterKind::LinkwitzRiley, slope});
    for (unsigned slope = 6; slope <= 48; slope += 6)
        choices.push_back({FilterKind::Butterworth, slope});
    // The slopes given to these shapes are absent from their labels, but they are part of the
    // value and are stored in the filter when the option is chosen.
    if (low_pass) {
        choices.push_back({FilterKind::GalileoLp, 24});
    } else {
        choices.push_back({FilterKind::GalileoHp, 12});
        choices.push_back({FilterKind::GalileoElliptic, 24});
    }
    std::vector<shared_ui::DropdownOption> out;
    for (const Choice& c : choices) {
        // A temporary filter carries the choice through `filter_choice_value`, so an option's
        // value cannot drift from the text made for the strip's own filter.
        project::Filter f;
        f.kind = c.kind;
        f.slope_db = static_cast<std::uint8_t>(c.slope);
        out.push_back({filter_choice_value(f),
                       name_part(c.kind, c.slope) + "  " + phase_text(c.kind, c.slope)});
    }
    return out;
}

std::string filter_choice_value(const project::Filter& filter) {
    return std::string(filter_short_name(filter.kind)) + " " + std::to_string(filter.slope_db);
}

std::string filter_trigger_text(const project::Filter& filter) {
    if (processor_shape(filter.kind)) return std::string(filter_short_name(filter.kind));
    return filter_choice_value(filter);
}

// "ell 24" splits at index 3 into the kind "ell" and the slope 24; "BW x" sets Butterworth and
// falls back to 24.
void filter_choice_edit(project::Filter& filter, std::string_view value) {
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return;
    const std::string_view name = value.substr(0, space);
    for (const KindRow& row : kKinds)
        if (row.short_name == name) filter.kind = row.kind;
    filter.slope_db = parse_small_count(value.substr(space + 1)).value_or(24);
}

dravik::Node filter_controls(const FilterControlsProps& props) {
    const project::Filter& filter = props.filter.value;
    // Each handler changes this row's filter in a fresh copy and sends the whole strip.
    auto edit = [design = props.design, name = props.name, low_pass = props.low_pass,
                 on_change = props.on_change](auto&& change) {
        // Looked up when the handler runs, so changes made to the strip since the row was drawn
        // are kept.
        project::Source s = strip_by_name(design, name);
        // `change` receives a reference into the copy `s`, so it must finish before the next line
        // moves the strip away.
        change(low_pass ? s.lp : s.hp);
        on_change(std::move(s));
    };
    return dravik::el("div")
        .attr("class", "row xover")
        .child(shared_ui::button(
            {.flat = shared_ui::FlatStyle::Flat,
             .toggled = filter.on,
             .label = props.label,
             .hint = props.low_pass ? "Lowpass on or off" : "Highpass on or off",
             .onclick = [edit](dravik::Event&) { edit([](project::Filter& f) { f.on = !f.on; }); },
             .name = source_control_name(props.name, props.label),
             .role = shared_ui::ButtonRole::Toggle}))
        .child(
            dravik::el("div")
                .attr("class", "controls")
                .child(shared_ui::dropdown_trigger(
                    {.options = filter_type_labels(props.low_pass),
                     .value = filter_choice_value(filter),
                     .label = filter_trigger_text(filter),
                     .on_select =
                         [edit](shared_ui::DropdownOption chosen) {
                             // Capturing by reference is fine here because `edit` calls the change
                             // before it returns, while `chosen` still exists.
                             edit([&](project::Filter& f) { filter_choice_edit(f, chosen.value); });
                         },
                     .fill = true,
                     .name = source_control_name(props.name, props.label)}))
                .child(shared_ui::stepper(
                    {.value = filter.hz,
                     .step = 10,
                     .decimals = 0,
                     .onchange =
                         [edit](double v) {
                             // NaN is ignored by max: it gives the 10 Hz
                             // floor.
                             const float hz = static_cast<float>(num::max(v, 10.0));
                             edit([hz](project::Filter& f) { f.hz = hz; });
                         },
                     .disabled = !filter.on,
                     .fill = true,
                     // The row's toggle and the unit after the field.
                     .name = source_control_name(props.name, props.label + " Hz")}))
                .child(dravik::el("span").attr("class", "unit").child(dravik::text("Hz"))));
}

}  // namespace kv::ui::panels
