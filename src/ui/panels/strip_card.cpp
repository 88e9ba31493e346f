#include "ui/panels/strip_card.hpp"

#include <algorithm>
#include <utility>

#include "shared-ui/button.hpp"
#include "shared-ui/stepper.hpp"
#include "ui/panels/strip_access.hpp"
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

}  // namespace

dravik::Node strip_card(const StripCardProps& props) {
    const project::Source& strip = props.strip.value;
    auto edit = [design = props.design, name = props.name,
                 on_change = props.on_change](auto&& change) {
        project::Source s = strip_by_name(design, name);
        change(s);
        on_change(std::move(s));
    };
    const auto flat = shared_ui::FlatStyle::Flat;
    return el("div")
        .attr("class", "kv-card")
        .child(el("div")
                   .attr("class", "folder static")
                   .child(el("span").attr("class", "name").child(text(props.name)))
                   .child(shared_ui::button(
                       {.flat = flat,
                        .label = "Align",
                        .hint = "Level and delay this source against another; try the "
                                "candidates, then keep or cancel",
                        .disabled = !props.align_enabled,
                        .onclick = [on_align = props.on_align,
                                    name = props.name](dravik::Event&) { on_align(name); }}))
                   .child(shared_ui::button(
                       {.flat = flat,
                        .label = "Reset",
                        .hint = "Gain, delay, polarity and crossover back to defaults; EQ bands "
                                "stay",
                        .onclick =
                            [edit](dravik::Event&) {
                                edit([](project::Source& s) {
                                    const project::Source fresh = project::Source::named(s.name);
                                    s.gain_db = 0.0f;
                                    s.delay_ms = 0.0f;
                                    s.invert = false;
                                    s.hp = fresh.hp;
                                    s.lp = fresh.lp;
                                });
                            }})))
        .child(labelled_row("Gain dB", shared_ui::stepper({.value = strip.gain_db,
                                                           .step = 0.5,
                                                           .decimals = 1,
                                                           .onchange =
                                                               [edit](double v) {
                                                                   edit([v](project::Source& s) {
                                                                       s.gain_db =
                                                                           static_cast<float>(v);
                                                                   });
                                                               }})))
        .child(labelled_row(
            "Delay ms",
            shared_ui::stepper({.value = strip.delay_ms,
                                .step = 0.1,
                                .decimals = 2,
                                .onchange =
                                    [edit](double v) {
                                        // NaN is ignored by max: it gives 0.
                                        const float ms = static_cast<float>(num::max(v, 0.0));
                                        edit([ms](project::Source& s) { s.delay_ms = ms; });
                                    }})))
        .child(labelled_row(
            "Polarity", el("div")
                            .attr("class", "controls")
                            .child(shared_ui::button({.flat = flat,
                                                      .toggled = strip.invert,
                                                      .label = strip.invert ? "Inverted" : "Normal",
                                                      .hint = "Flip this source's polarity",
                                                      .onclick =
                                                          [edit](dravik::Event&) {
                                                              edit([](project::Source& s) {
                                                                  s.invert = !s.invert;
                                                              });
                                                          }}))))
        .child(dravik::component(
            filter_controls,
            FilterControlsProps{props.name, {strip.hp}, "HP", false, props.design, props.on_change},
            "filter_controls"))
        .child(dravik::component(
            filter_controls,
            FilterControlsProps{props.name, {strip.lp}, "LP", true, props.design, props.on_change},
            "filter_controls"));
}

}  // namespace kv::ui::panels
