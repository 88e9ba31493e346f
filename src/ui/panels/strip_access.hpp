#pragma once
// How window controls reach the source strips: the handles of the window signals they read, and
// the readers that pick the selected source, its chosen zone and a strip by name. A source with
// no stored strip reads as a strip of that name with every default.
//
// Threads: the window's interface thread only (the signals are the interface framework's).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "dravik/reactive.hpp"
#include "project/strip_records.hpp"
#include "ui/link/engine_link.hpp"

namespace kv::ui::panels {

// Handles only: every copy refers to the same signals.
struct StripContext {
    dravik::Signal<std::vector<std::string>> sources;  // the project's source names
    dravik::Signal<std::string> selected_source;       // as the sidebar set it; may be stale
    dravik::Signal<std::vector<project::Source>> design;
    dravik::Signal<std::optional<std::size_t>> zone_selection;  // a zone of the selected strip
    link::EngineLink link;
};

// The context over the link's own source and design signals.
StripContext strip_context(const link::EngineLink& link,
                           dravik::Signal<std::string> selected_source,
                           dravik::Signal<std::optional<std::size_t>> zone_selection);

// The selected source when the project has exactly that name, else its first source, else "".
std::string selected_source_name(const StripContext& ctx);

struct SelectedZone {
    std::size_t index = 0;
    std::string position;
    bool operator==(const SelectedZone&) const = default;
};

// The chosen zone of the selected source's strip, when the choice is within its zones.
std::optional<SelectedZone> selected_zone(const StripContext& ctx);

// A copy of the first strip of that name, or a default strip of that name.
project::Source strip_by_name(const dravik::Signal<std::vector<project::Source>>& design,
                              const std::string& name);

}  // namespace kv::ui::panels
