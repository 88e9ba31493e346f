#include "ui/panels/strip_access.hpp"

#include <algorithm>

namespace kv::ui::panels {

namespace {

const project::Source* find_strip(const std::vector<project::Source>& design,
                                  const std::string& name) {
    auto it = std::find_if(design.begin(), design.end(),
                           [&](const project::Source& s) { return s.name == name; });
    return it == design.end() ? nullptr : &*it;
}

}  // namespace

StripContext strip_context(const link::EngineLink& link,
                           dravik::Signal<std::string> selected_source,
                           dravik::Signal<std::optional<std::size_t>> zone_selection) {
    return StripContext{link.sources, std::move(selected_source), link.design,
                        std::move(zone_selection), link};
}

std::string selected_source_name(const StripContext& ctx) {
    const std::vector<std::string>& sources = ctx.sources.read();
    const std::string& wanted = ctx.selected_source.read();
    if (std::find(sources.begin(), sources.end(), wanted) != sources.end()) return wanted;
    return sources.empty() ? std::string() : sources.front();
}

std::optional<SelectedZone> selected_zone(const StripContext& ctx) {
    const std::string name = selected_source_name(ctx);
    const project::Source* strip = find_strip(ctx.design.read(), name);
    const std::optional<std::size_t> index = ctx.zone_selection.read();
    if (!strip || !index || *index >= strip->zones.size()) return std::nullopt;
    return SelectedZone{*index, strip->zones[*index].position};
}

project::Source strip_by_name(const dravik::Signal<std::vector<project::Source>>& design,
                              const std::string& name) {
    const project::Source* strip = find_strip(design.read(), name);
    return strip ? *strip : project::Source::named(name);
}

}  // namespace kv::ui::panels
