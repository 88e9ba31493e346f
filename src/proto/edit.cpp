#include "proto/edit.hpp"

#include <algorithm>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include "util/utf8.hpp"

namespace kv::proto {

std::string cut_name(std::string_view name) {
    return std::string(utf8::truncate(name, kNameChars));
}

void cut_names(Edit& edit) {
    // A new string: the echo is held in the ring of changes, where the long one's room would stay.
    auto cut = [](std::string& name) {
        if (utf8::truncate(name, kNameChars).size() < name.size()) name = cut_name(name);
    };
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, edit::AddSource> || std::is_same_v<E, edit::Position>) {
                cut(e.name);
            } else if constexpr (std::is_same_v<E, edit::RenameSource> ||
                                 std::is_same_v<E, edit::RenamePosition>) {
                cut(e.new_);
            } else if constexpr (std::is_same_v<E, edit::Trace>) {
                if (auto* set = std::get_if<trace_set::Name>(&e.set)) cut(set->name);
            }
        },
        static_cast<Edit::variant&>(edit));
}

}  // namespace kv::proto

namespace kv::proto {

namespace {

bool holds(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool apply(project::Project& p, const proto::edit::Source& e) {
    if (!holds(p.sources, e.strip.name)) return false;
    p.design.source_mut(e.strip.name) = e.strip;
    return true;
}

bool apply(project::Project& p, const proto::edit::AddSource& e) {
    std::string name = proto::cut_name(e.name);
    if (name.empty() || holds(p.sources, name)) return false;
    p.design.source_mut(name);
    p.sources.push_back(std::move(name));
    return true;
}

bool apply(project::Project& p, const proto::edit::RenameSource& e) {
    const std::string to = proto::cut_name(e.new_);
    if (to.empty() || !holds(p.sources, e.old) || holds(p.sources, to)) return false;
    for (std::string& s : p.sources) {
        if (s == e.old) s = to;
    }
    for (project::Trace& t : p.traces) {
        if (t.source == e.old) t.source = to;
    }
    for (project::Source& s : p.design.sources) {
        if (s.name == e.old) s.name = to;
    }
    return true;
}

bool apply(project::Project& p, const proto::edit::DeleteSource& e) {
    if (!holds(p.sources, e.name)) return false;
    std::erase(p.sources, e.name);
    std::erase_if(p.traces, [&](const project::Trace& t) { return t.source == e.name; });
    std::erase_if(p.design.sources, [&](const project::Source& s) { return s.name == e.name; });
    return true;
}

bool apply(project::Project& p, const proto::edit::Position& e) {
    std::string name = proto::cut_name(e.name);
    if (name.empty() || name == p.position) return false;
    p.position = std::move(name);
    return true;
}

bool apply(project::Project& p, const proto::edit::RenamePosition& e) {
    const std::string& old = e.old;
    const std::string to = proto::cut_name(e.new_);
    const bool in_use =
        std::any_of(p.traces.begin(), p.traces.end(),
                    [&](const project::Trace& t) { return t.position == old; }) ||
        std::any_of(
            p.design.sources.begin(), p.design.sources.end(), [&](const project::Source& s) {
                return std::any_of(s.zones.begin(), s.zones.end(),
                                   [&](const project::Zone& z) { return z.position == old; });
            });
    if (to.empty() || to == old || (!in_use && p.position != old)) return false;

    for (project::Trace& t : p.traces) {
        if (t.position == old) t.position = to;
    }
    for (project::Source& s : p.design.sources) {
        // The zone of the target position wins over the renamed one.
        const bool has_target =
            std::any_of(s.zones.begin(), s.zones.end(),
                        [&](const project::Zone& z) { return z.position == to; });
        if (has_target)
            std::erase_if(s.zones, [&](const project::Zone& z) { return z.position == old; });
        for (project::Zone& z : s.zones) {
            if (z.position == old) z.position = to;
        }
        for (project::Route& r : s.routes) {
            if (r.zone == old) r.zone = to;
        }
    }
    // Two positions merged may now hold two used traces of one source.
    unuse_duplicate_traces(p.traces);
    if (p.position == old) p.position = to;
    return true;
}

bool apply(project::Project& p, const proto::edit::DeletePosition& e) {
    const auto at_position = [&](const project::Trace& t) { return t.position == e.name; };
    if (p.position != e.name && std::none_of(p.traces.begin(), p.traces.end(), at_position)) {
        return false;
    }
    std::erase_if(p.traces, at_position);
    if (p.position == e.name) {
        const std::vector<std::string> left = distinct_names(p.traces);
        p.position = left.empty() ? default_position_name() : left.back();
    }
    return true;
}

bool apply(project::Project& p, const proto::edit::Trace& e) {
    const auto found = std::find_if(p.traces.begin(), p.traces.end(),
                                    [&](const project::Trace& t) { return t.id == e.id; });
    if (found == p.traces.end()) return false;
    project::Trace& trace = *found;
    return std::visit(
        [&](const auto& set) {
            using S = std::decay_t<decltype(set)>;
            if constexpr (std::is_same_v<S, proto::trace_set::Visible>) {
                trace.visible = set.value;
            } else if constexpr (std::is_same_v<S, proto::trace_set::Used>) {
                for (project::Trace& t : p.traces) {
                    if (t.position == trace.position && t.source == trace.source) t.used = false;
                }
                trace.used = set.value;
            } else if constexpr (std::is_same_v<S, proto::trace_set::Flipped>) {
                if (trace.flipped == set.value) return false;
                trace.set_flipped(set.value);
            } else {
                trace.name = proto::cut_name(set.name);
            }
            return true;
        },
        static_cast<const proto::TraceSet::variant&>(e.set));
}

bool apply(project::Project& p, const proto::edit::DeleteTrace& e) {
    return std::erase_if(p.traces, [&](const project::Trace& t) { return t.id == e.id; }) > 0;
}

}  // namespace

bool apply_edit(project::Project& project, const proto::Edit& edit) {
    return std::visit([&](const auto& e) { return apply(project, e); },
                      static_cast<const proto::Edit::variant&>(edit));
}

void add_trace(project::Project& project, project::Trace trace) {
    for (project::Trace& t : project.traces) {
        if (t.position == trace.position && t.source == trace.source) t.used = false;
    }
    project.traces.push_back(std::move(trace));
}

std::string default_position_name() {
    return "Position 1";
}

std::vector<std::string> distinct_names(const std::vector<project::Trace>& traces) {
    std::vector<std::string> names;
    std::unordered_set<std::string_view> seen;
    for (const project::Trace& t : traces) {
        if (seen.insert(t.position).second) names.push_back(t.position);
    }
    return names;
}

}  // namespace kv::proto
