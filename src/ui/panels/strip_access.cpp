/*
 * Finds the strip and zone that the window's selection stands for, and carries edits of them to
 * the engine. Lookups start from the selected source's name, which is matched against the current
 * sources and then against the design. Edits run on a copy of the design, and the strips that come
 * out different are sent over the link. With a zone selected, the zone's filters take the place of
 * the strip's own during the edit, so the same edit serves both.
 */
#include "ui/panels/strip_access.hpp"

#include <algorithm>
#include <utility>

#include "ui/link/commands.hpp"

namespace kv::ui::panels {

namespace {

// The result points into `design`, so it holds only while that vector is unchanged. Null means no
// strip has the name.
const project::Source* find_strip(const std::vector<project::Source>& design,
                                  const std::string& name) {
    auto it = std::find_if(design.begin(), design.end(),
                           [&](const project::Source& s) { return s.name == name; });
    return it == design.end() ? nullptr : &*it;
}

// The strip of that name in the list, appended with its defaults when there is none.
project::Source& strip_in(std::vector<project::Source>& strips, const std::string& name) {
    auto it = std::find_if(strips.begin(), strips.end(),
                           [&](const project::Source& s) { return s.name == name; });
    if (it != strips.end()) return *it;
    // Appending may move the strips already in the vector, so references taken to them earlier
    // must not be used afterwards.
    return strips.emplace_back(project::Source::named(name));
}

// Being its own inverse, a second call with the same zone puts both sides back. `zone` must be
// below the number of zones.
void swap_zone(project::Source& strip, std::size_t zone) {
    std::swap(strip.bands, strip.zones[zone].bands);
    std::swap(strip.peq, strip.zones[zone].peq);
}

}  // namespace

StripContext strip_context(const link::EngineLink& link,
                           dravik::Signal<std::string> selected_source,
                           dravik::Signal<std::optional<std::size_t>> zone_selection) {
    return StripContext{link.sources, std::move(selected_source), link.design,
                        std::move(zone_selection), link};
}

// Falls back to the first source when the wanted one isn't listed: with sources "L" and "R" and
// "Sub" wanted, the result is "L". The selection itself is left as it was. Empty only if there are
// no sources or the listed name is empty.
std::string selected_source_name(const StripContext& ctx) {
    const std::vector<std::string>& sources = ctx.sources.read();
    const std::string& wanted = ctx.selected_source.read();
    if (std::find(sources.begin(), sources.end(), wanted) != sources.end()) return wanted;
    return sources.empty() ? std::string() : sources.front();
}

// An index left over from another strip counts as no selection: index 2 on a strip with two zones
// gives nullopt.
std::optional<SelectedZone> selected_zone(const StripContext& ctx) {
    const std::string name = selected_source_name(ctx);
    const project::Source* strip = find_strip(ctx.design.read(), name);
    const std::optional<std::size_t> index = ctx.zone_selection.read();
    if (!strip || !index || *index >= strip->zones.size()) return std::nullopt;
    return SelectedZone{*index, strip->zones[*index].position};
}

// Returns a copy, so changing it doesn't touch the design; a default strip made here isn't added
// to it either.
project::Source strip_by_name(const dravik::Signal<std::vector<project::Source>>& design,
                              const std::string& name) {
    const project::Source* strip = find_strip(design.read(), name);
    return strip ? *strip : project::Source::named(name);
}

// Strips are compared whole with those from before the edit. If one of three changes, one is sent;
// reordering or removing strips sends nothing.
void update_design(const dravik::Signal<std::vector<project::Source>>& design,
                   const link::EngineLink& link, const DesignEdit& edit) {
    const std::vector<project::Source> before = design.peek();
    std::vector<project::Source> after = before;
    edit(after);
    for (project::Source& strip : after) {
        if (std::find(before.begin(), before.end(), strip) != before.end()) continue;
        link::send_design(link, std::move(strip));
    }
}

// Works on the strip's own filters whatever zone is selected. A strip added for a new name is sent
// even if `edit` leaves it at its defaults, as the old design has no equal.
void edit_strip_by_name(const StripContext& ctx, const std::string& name, const StripEdit& edit) {
    update_design(ctx.design, ctx.link,
                  [&](std::vector<project::Source>& strips) { edit(strip_in(strips, name)); });
}

void edit_selected_strip(const StripContext& ctx, const StripEdit& edit) {
    const std::string name = selected_source_name(ctx);
    // Without this, strip_in could add a strip with an empty name.
    if (name.empty()) return;
    const std::optional<SelectedZone> zone = selected_zone(ctx);
    update_design(ctx.design, ctx.link, [&](std::vector<project::Source>& strips) {
        project::Source& strip = strip_in(strips, name);
        // The zone was found in the current design, but a strip added here has none.
        const bool zoned = zone && zone->index < strip.zones.size();
        if (zoned) swap_zone(strip, zone->index);
        edit(strip);
        // The edit may have removed zones.
        if (zoned && zone->index < strip.zones.size()) swap_zone(strip, zone->index);
    });
}

}  // namespace kv::ui::panels
