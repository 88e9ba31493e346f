#pragma once
// How window controls reach the source strips: the handles of the window signals they read, the
// readers that pick the selected source, its chosen zone and a strip by name, and the one write
// path. A source with no stored strip reads as a strip of that name with every default.
//
// The window never writes its design signal itself: an edit runs on a copy of the strips and
// every strip it changed goes, whole, to the link's send_design, which applies it to the window's
// copy of the project and queues it for the engine (dropped while the link is down or when the
// project has no source of that name).
//
// Threads: the window's interface thread only (the signals are the interface framework's).
#include <cstddef>
#include <functional>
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

using DesignEdit = std::function<void(std::vector<project::Source>&)>;
using StripEdit = std::function<void(project::Source&)>;

// Runs `edit` on a copy of the design and sends every strip that then differs from all strips
// before it, in list order. Removing a strip cannot be expressed here.
void update_design(const dravik::Signal<std::vector<project::Source>>& design,
                   const link::EngineLink& link, const DesignEdit& edit);

// `edit` on the strip of that name (a default strip appended when there is none); never in zone
// mode.
void edit_strip_by_name(const StripContext& ctx, const std::string& name, const StripEdit& edit);

// `edit` on the selected source's strip; nothing without a selected source. With a zone chosen
// the edit sees the zone's bands and PEQ flag in the strip's own fields and every other field of
// the strip, so band edits land in the zone.
void edit_selected_strip(const StripContext& ctx, const StripEdit& edit);

}  // namespace kv::ui::panels
