/*
 * Draws the Export card and carries out a send of the selected strip to a Wing console. The part
 * toggles write the shared `wing_parts` setting, which a send later reads to decide what to take
 * from the strip. The card's Wing button only opens a prompt; `send_strip_to_wing` does the work,
 * in the order settings, plan, link check, remembered route, send. Routes remembered on a strip
 * come back as rows on the card, and one on any strip of the design brings up Send all. Button
 * handlers hold copies of the context, so they don't depend on the locals of the draw that made
 * them.
 */
#include "ui/panels/export_card.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "dravik/runtime.hpp"
#include "export/wing_plan.hpp"
#include "export/wing_send.hpp"
#include "log/log.hpp"
#include "settings/toggles.hpp"
#include "shared-ui/button.hpp"
#include "strip/design.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/panels/icons.hpp"
#include "ui/panels/sidebar.hpp"
#include "ui/panels/strip_edits.hpp"
#include "ui/panels/strip_text.hpp"

namespace kv::ui::panels {

using dravik::el;
using dravik::Node;
using dravik::text;
using project::Parts;

// Bundles what an export needs from the window, so a handler can keep it by value. The
// initializers are positional and must follow the order `ExportContext` expects.
ExportContext export_context(const state::WindowState& s, std::shared_ptr<SaveFileChooser> chooser,
                             ConsoleAccess console) {
    return ExportContext{strip_context(s.link, s.selected_source, s.eq_mark),
                         s.settings,
                         s.status_message,
                         std::move(chooser),
                         std::move(console),
                         s.dialog};
}

// The route's destination must hold a `WingDest`, as `std::get` throws on any other kind. A route
// to "bus 1" from zone "Left" with `eq` and `delay` on reads "bus 1 ← Left: EQ Delay"; without a
// zone it reads "bus 1 ←: EQ Delay".
std::string route_text(const project::Route& route) {
    const bool zoned = !route.zone.empty();
    const Parts& p = route.parts;
    // The order here is the order shown. The two zone parts also need a zone, because their flags
    // can stay set in a route that has none.
    const std::pair<bool, const char*> names[] = {
        {p.eq, "EQ"},
        {zoned && p.zone_eq, "Zone EQ"},
        {zoned && p.air, "Air"},
        {p.hp, "HP"},
        {p.lp, "LP"},
        {p.delay, "Delay"},
        {p.polarity, "Pol"},
    };
    std::string parts;
    for (const auto& [on, name] : names) {
        if (!on) continue;
        if (!parts.empty()) parts += ' ';
        parts += name;
    }
    const std::string& target = std::get<project::WingDest>(route.dest).target;
    return target + " \u2190" + (zoned ? " " + route.zone : std::string()) + ": " + parts;
}

// Keeps at most one route per destination on a strip: sending to the same target again replaces
// the old zone and parts and moves the route to the end of the list. Other strips' routes to that
// target are untouched.
void remember_route(project::Source& strip, project::Route route) {
    // Erasing has to come before the append, or the new route would match its own destination and
    // go too. It also reads `route.dest`, which the move below may empty.
    std::erase_if(strip.routes, [&](const project::Route& r) { return r.dest == route.dest; });
    strip.routes.push_back(std::move(route));
}

// Plans the selected strip, or its chosen zone, for `target` and starts the send. A failed plan or
// a link that is down ends in a notice, with no route remembered and nothing sent.
void send_strip_to_wing(const ExportContext& ctx, const std::string& target,
                        const std::string& address) {
    // Stored ahead of every check, so the address and target are kept for next time even when the
    // send doesn't happen.
    ctx.settings.update([&](settings::Settings& s) {
        s.wing_ip = address;
        s.wing_target = target;
    });
    // Must follow the update, since it writes the settings as they now stand.
    settings::Settings::save(ctx.settings.peek());

    const std::string source = selected_source_name(ctx.strips);
    const std::optional<SelectedZone> zone = selected_zone(ctx.strips);
    const std::string zone_name = zone ? zone->position : std::string();
    const Parts parts = ctx.settings.peek().wing_parts;
    const project::Source strip = strip_by_name(ctx.strips.design, source);
    // The chain comes with its own set of parts, and the plan uses that set. The route further
    // down keeps `parts`, the user's selection, instead.
    const auto [chain, chain_parts] = strip::chain_for(strip, zone_name, parts);
    Result<exports::WingPlan> plan = exports::wing_plan(chain, target, chain_parts);
    if (!plan) {
        ctx.notice.set(plan.error());
        return;
    }
    // The route is remembered before the send; while the link is down the engine would not keep
    // it, so nothing is sent either.
    if (!link::link_connected.load()) {
        ctx.notice.set(std::string(kNotConnected));
        return;
    }
    // With no source name there is no strip to hold the route, so only the remembering is skipped;
    // the send below still runs.
    if (!source.empty()) {
        edit_strip_by_name(ctx.strips, source, [&](project::Source& s) {
            remember_route(s, project::Route{zone_name, parts, project::WingDest{target}});
        });
    }
    // The prompt that confirmed the send goes away at once: the send belongs to the window.
    spawn_at_root(wing_send_prompted(ctx.console, address, plan->text, target,
                                     exports::notes_suffix(plan->notes), ctx.notice, ctx.dialog));
}

namespace {

constexpr auto kFlat = shared_ui::FlatStyle::Flat;

// Builds one row of toggles over flags of `Parts`. Each entry pairs a label with a pointer to
// member, so one handler body serves every flag.
Node part_toggles(const state::SettingsStore& settings, const Parts& drawn,
                  std::initializer_list<std::pair<const char*, bool Parts::*>> toggles) {
    Node box = el("div").attr("class", "horizontal space-between");
    for (const auto& [label, flag] : toggles) {
        box.child(shared_ui::button({.flat = kFlat,
                                     .toggled = drawn.*flag,
                                     .label = label,
                                     .onclick =
                                         [settings, drawn, flag](dravik::Event&) {
                                             // The selection as the card drew it, one flag flipped.
                                             Parts parts = drawn;
                                             // `parts` starts as a copy of all the flags, so
                                             // storing it whole also carries along those with no
                                             // toggle in this row, such as the zone flags on a
                                             // strip without zones.
                                             parts.*flag = !(parts.*flag);
                                             settings::edit_settings(settings, [parts](auto& s) {
                                                 s.wing_parts = parts;
                                             });
                                         },
                                     // The Export card's, not the strip's: "EQ" alone
                                     // would be the EQ tab's name.
                                     .name = std::string("Export ") + label,
                                     .role = shared_ui::ButtonRole::Toggle}));
    }
    return box;
}

}  // namespace

// An empty strip name means no strip is selected: the three buttons in the header are then
// disabled, while the part toggles stay usable because they edit settings, not the strip.
Node export_card(const state::WindowState& s, const StripContext& strips,
                 const project::Source& strip, std::shared_ptr<SaveFileChooser> chooser,
                 ConsoleAccess console) {
    const bool none = strip.name.empty();
    const ExportContext ctx = export_context(s, std::move(chooser), std::move(console));
    const Parts parts = s.settings.read(&settings::Settings::wing_parts);
    Node card = el("div").attr("class", "kv-card");
    card.child(
        el("div")
            .attr("class", "folder static")
            .child(el("span").attr("class", "name").child(text("Export")))
            .child(shared_ui::button({.flat = kFlat,
                                      .label = "Text",
                                      .hint = "Write every strip as text in its processor's units "
                                              "(gain, delay, polarity, crossover, bands)",
                                      .disabled = none,
                                      .onclick = [ctx](dravik::Event&) { export_strips(ctx); }}))
            .child(shared_ui::button(
                {.flat = kFlat,
                 .label = "Galileo file",
                 .hint = "Write this strip's EQ as a Compass setting file; load it onto an output "
                         "with Compass's Load Setting File",
                 .disabled = none,
                 .onclick = [ctx](dravik::Event&) { write_compass_settings(ctx); }}))
            .child(shared_ui::button(
                {.flat = kFlat,
                 .label = "Wing",
                 .hint = "Send this strip to a Behringer Wing channel, bus, main or matrix over "
                         "OSC (UDP 2223)",
                 .disabled = none,
                 .onclick = [prompt = s.prompt, settings = s.settings](dravik::Event&) {
                     // "bus 1" only fills the prompt when no target has been stored; it reaches
                     // the settings once a send is made with it.
                     std::string target = settings.peek().wing_target;
                     if (target.empty()) target = "bus 1";
                     prompt.set(state::PromptKind(state::prompt::WingSend{std::move(target)}));
                 }})));
    card.child(part_toggles(s.settings, parts,
                            {{"EQ", &Parts::eq},
                             {"HP", &Parts::hp},
                             {"LP", &Parts::lp},
                             {"Delay", &Parts::delay},
                             {"Polarity", &Parts::polarity}}));
    // Shown for a strip that has zones, even if none is chosen at the moment.
    if (!strip.zones.empty())
        card.child(
            part_toggles(s.settings, parts, {{"Zone EQ", &Parts::zone_eq}, {"Air", &Parts::air}}));
    // The forget button passes `i` as the position in `strip.routes`, so rows must follow the
    // stored order with none left out; filtering or sorting them here would make a button forget a
    // different route.
    for (std::size_t i = 0; i < strip.routes.size(); ++i) {
        card.child(
            el("div")
                .attr("class", "row")
                .child(el("span").attr("class", "count").child(text(route_text(strip.routes[i]))))
                .child(
                    shared_ui::button({.flat = kFlat,
                                       .icon = icons::x,
                                       .hint = "Forget this route; nothing changes on the console",
                                       .onclick = [strips, i](dravik::Event&) {
                                           eq_tab::forget_route(strips, i);
                                       }})));
    }
    // Looks through the whole design rather than the selected strip, so Send all can appear while
    // this card lists no routes of its own.
    const auto& design = s.link.design.read();
    const bool any_route = std::any_of(design.begin(), design.end(),
                                       [](const project::Source& d) { return !d.routes.empty(); });
    if (any_route)
        card.child(shared_ui::button(
            {.flat = kFlat,
             .label = "Send all",
             .hint = "Send every remembered route of every strip to the Wing again, as the strips "
                     "are now",
             .onclick = [ctx](dravik::Event&) { resend_wing_routes(ctx); }}));
    return card;
}

}  // namespace kv::ui::panels
