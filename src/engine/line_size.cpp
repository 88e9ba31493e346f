// The project's share of the state line a new client reads, counted as edits apply: each change
// is worked out from the parts it touches, written out alone, so that near the line limit a
// command costs what it changes and not what the project holds.
#include <algorithm>
#include <cstddef>
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "engine/owner.hpp"
#include "log/log.hpp"
#include "project/file.hpp"
#include "project/names.hpp"
#include "project/text_form.hpp"
#include "proto/codec.hpp"
#include "proto/edit.hpp"
#include "ron/ron.hpp"

namespace kv::engine::owner {

namespace {

using Change = std::ptrdiff_t;

template <class T>
std::size_t written(const T& value) {
    auto text = ron::to_string(value);
    // Records of the project nest a few levels deep; the writer fails only past its depth limit.
    log::ensure(text.ok(), "a project record could not be encoded");
    return text->size();
}

std::size_t text_bytes(std::string_view text) {
    std::string out;
    ron::Writer w(out);
    w.write_str(text);
    return out.size();
}

Change flag_bytes(bool value) {
    return static_cast<Change>(written(value));
}

std::size_t trace_bytes(const project::Trace& trace) {
    return written(client_copy(trace));
}

// What edits change of a trace, besides a flip: its names and two flags, in a trace that holds
// nothing else. The whole trace writes this and its numbers, which no edit touches but a flip.
std::size_t named_part_bytes(const project::Trace& trace) {
    project::Trace part;
    part.name = trace.name;
    part.source = trace.source;
    part.position = trace.position;
    part.visible = trace.visible;
    part.used = trace.used;
    return written(part);
}

constexpr std::size_t kNotKnown = static_cast<std::size_t>(-1);

// The project and what its traces' numbers take, by id.
struct Counted {
    const project::Project& p;
    const TraceNumberBytes& numbers;

    // A trace as it stands, its numbers as kept; one not kept is written out.
    std::size_t trace(const project::Trace& t) const {
        const auto kept = numbers.find(t.id);
        if (kept == numbers.end() || kept->second == kNotKnown) return trace_bytes(t);
        return named_part_bytes(t) + kept->second;
    }
};

// Commas between the elements of a list of `n`.
Change commas(std::size_t n) {
    return n > 1 ? static_cast<Change>(n - 1) : 0;
}

// A list of `n` elements that gains one of `bytes`.
Change appended(std::size_t n, std::size_t bytes) {
    return static_cast<Change>(bytes) + commas(n + 1) - commas(n);
}

// A list of `n` elements that loses `removed` of `bytes` in all.
Change removed_from(std::size_t n, std::size_t removed, std::size_t bytes) {
    return -static_cast<Change>(bytes) - (commas(n) - commas(n - removed));
}

// `count` texts that go from `from` to `to`.
Change renamed(std::size_t count, std::string_view from, std::string_view to) {
    return static_cast<Change>(count) *
           (static_cast<Change>(text_bytes(to)) - static_cast<Change>(text_bytes(from)));
}

bool holds(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

const project::Source* strip_named(const project::Design& design, std::string_view name) {
    for (const auto& s : design.sources)
        if (s.name == name) return &s;
    return nullptr;
}

template <class Pred>
std::pair<std::size_t, std::size_t> traces_where(const Counted& c, Pred pred) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (const auto& t : c.p.traces) {
        if (!pred(t)) continue;
        ++count;
        bytes += c.trace(t);
    }
    return {count, bytes};
}

// Each change below follows what `proto::apply_edit` does to the project, step for step.

std::optional<Change> change_of(const Counted& c, const proto::edit::Source& e) {
    const project::Project& p = c.p;
    if (!holds(p.sources, e.strip.name)) return std::nullopt;
    if (const project::Source* old = strip_named(p.design, e.strip.name))
        return static_cast<Change>(written(e.strip)) - static_cast<Change>(written(*old));
    return appended(p.design.sources.size(), written(e.strip));
}

std::optional<Change> change_of(const Counted& c, const proto::edit::AddSource& e) {
    const project::Project& p = c.p;
    const std::string name = proto::cut_name(e.name);
    if (name.empty() || holds(p.sources, name)) return std::nullopt;
    Change change = appended(p.sources.size(), text_bytes(name));
    if (!strip_named(p.design, name))
        change += appended(p.design.sources.size(), written(project::Source::named(name)));
    return change;
}

std::optional<Change> change_of(const Counted& c, const proto::edit::RenameSource& e) {
    const project::Project& p = c.p;
    const std::string to = proto::cut_name(e.new_);
    if (to.empty() || !holds(p.sources, e.old) || holds(p.sources, to)) return std::nullopt;
    std::size_t count =
        static_cast<std::size_t>(std::count(p.sources.begin(), p.sources.end(), e.old));
    for (const auto& t : p.traces)
        count += t.source == e.old;
    for (const auto& s : p.design.sources)
        count += s.name == e.old;
    return renamed(count, e.old, to);
}

std::optional<Change> change_of(const Counted& c, const proto::edit::DeleteSource& e) {
    const project::Project& p = c.p;
    if (!holds(p.sources, e.name)) return std::nullopt;
    const std::size_t listed =
        static_cast<std::size_t>(std::count(p.sources.begin(), p.sources.end(), e.name));
    Change change = removed_from(p.sources.size(), listed, listed * text_bytes(e.name));
    const auto [traces, trace_total] =
        traces_where(c, [&](const project::Trace& t) { return t.source == e.name; });
    change += removed_from(p.traces.size(), traces, trace_total);
    std::size_t strips = 0;
    std::size_t strip_total = 0;
    for (const auto& s : p.design.sources) {
        if (s.name != e.name) continue;
        ++strips;
        strip_total += written(s);
    }
    return change + removed_from(p.design.sources.size(), strips, strip_total);
}

std::optional<Change> change_of(const Counted& c, const proto::edit::Position& e) {
    const project::Project& p = c.p;
    const std::string name = proto::cut_name(e.name);
    if (name.empty() || name == p.position) return std::nullopt;
    return renamed(1, p.position, name);
}

std::optional<Change> change_of(const Counted& c, const proto::edit::RenamePosition& e) {
    const project::Project& p = c.p;
    const std::string& old = e.old;
    const std::string to = proto::cut_name(e.new_);
    auto zone_at = [](const project::Source& s, std::string_view position) {
        return std::any_of(s.zones.begin(), s.zones.end(),
                           [&](const project::Zone& z) { return z.position == position; });
    };
    std::size_t traces = 0;
    for (const auto& t : p.traces)
        traces += t.position == old;
    const bool in_use = traces > 0 || std::any_of(p.design.sources.begin(), p.design.sources.end(),
                                                  [&](const auto& s) { return zone_at(s, old); });
    if (to.empty() || to == old || (!in_use && p.position != old)) return std::nullopt;

    Change change = renamed(traces, old, to);
    for (const auto& s : p.design.sources) {
        const bool routed = std::any_of(s.routes.begin(), s.routes.end(),
                                        [&](const project::Route& r) { return r.zone == old; });
        if (!routed && !zone_at(s, old)) continue;
        project::Source after = s;
        // The zone of the target position wins over the renamed one.
        if (zone_at(after, to))
            std::erase_if(after.zones, [&](const project::Zone& z) { return z.position == old; });
        for (auto& z : after.zones)
            if (z.position == old) z.position = to;
        for (auto& r : after.routes)
            if (r.zone == old) r.zone = to;
        change += static_cast<Change>(written(after)) - static_cast<Change>(written(s));
    }
    // Two positions merged may hold two used traces of one source: all but the first lose it.
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (const auto& t : p.traces) {
        if (!t.used) continue;
        const std::string_view position = t.position == old ? std::string_view(to) : t.position;
        if (!seen.emplace(position, t.source).second)
            change += flag_bytes(false) - flag_bytes(true);
    }
    if (p.position == old) change += renamed(1, old, to);
    return change;
}

std::optional<Change> change_of(const Counted& c, const proto::edit::DeletePosition& e) {
    const project::Project& p = c.p;
    const auto at = [&](const project::Trace& t) { return t.position == e.name; };
    const auto [count, bytes] = traces_where(c, at);
    if (p.position != e.name && count == 0) return std::nullopt;
    Change change = removed_from(p.traces.size(), count, bytes);
    if (p.position == e.name) {
        // The position of the traces left that first occurs last, as `distinct_names` orders them.
        std::string_view last;
        std::unordered_set<std::string_view> seen;
        bool any = false;
        for (const auto& t : p.traces) {
            if (at(t) || !seen.insert(t.position).second) continue;
            last = t.position;
            any = true;
        }
        const std::string next = any ? std::string(last) : proto::default_position_name();
        change += renamed(1, e.name, next);
    }
    return change;
}

std::optional<Change> change_of(const Counted& c, const proto::edit::Trace& e) {
    const project::Project& p = c.p;
    const auto found = std::find_if(p.traces.begin(), p.traces.end(),
                                    [&](const project::Trace& t) { return t.id == e.id; });
    if (found == p.traces.end()) return std::nullopt;
    const project::Trace& trace = *found;
    return std::visit(
        [&](const auto& set) -> std::optional<Change> {
            using S = std::decay_t<decltype(set)>;
            if constexpr (std::is_same_v<S, proto::trace_set::Visible>) {
                return flag_bytes(set.value) - flag_bytes(trace.visible);
            } else if constexpr (std::is_same_v<S, proto::trace_set::Used>) {
                Change change = flag_bytes(set.value) - flag_bytes(false);
                for (const auto& t : p.traces) {
                    if (t.position == trace.position && t.source == trace.source)
                        change += flag_bytes(false) - flag_bytes(t.used);
                }
                return change;
            } else if constexpr (std::is_same_v<S, proto::trace_set::Flipped>) {
                if (trace.flipped == set.value) return std::nullopt;
                project::Trace copy = client_copy(trace);
                const std::size_t before = written(copy);
                copy.set_flipped(set.value);
                return static_cast<Change>(written(copy)) - static_cast<Change>(before);
            } else {
                return renamed(1, trace.name, proto::cut_name(set.name));
            }
        },
        static_cast<const proto::TraceSet::variant&>(e.set));
}

std::optional<Change> change_of(const Counted& c, const proto::edit::DeleteTrace& e) {
    const project::Project& p = c.p;
    const auto [count, bytes] =
        traces_where(c, [&](const project::Trace& t) { return t.id == e.id; });
    if (count == 0) return std::nullopt;
    return removed_from(p.traces.size(), count, bytes);
}

}  // namespace

std::size_t project_line_bytes(const project::Project& project, TraceNumberBytes* numbers) {
    static const std::size_t empty = written(project::Project{});
    if (numbers) numbers->clear();
    std::size_t traces = 0;
    for (const auto& t : project.traces) {
        const std::size_t bytes = trace_bytes(t);
        traces += bytes;
        // Two traces of one id are both written out when deleted.
        if (numbers && !numbers->try_emplace(t.id, bytes - named_part_bytes(t)).second)
            (*numbers)[t.id] = kNotKnown;
    }
    // Each member written in place of its empty form.
    return empty + written(project.sources) - written(std::vector<std::string>{}) +
           static_cast<std::size_t>(commas(project.traces.size())) + traces +
           written(project.design) - written(project::Design{}) + text_bytes(project.position) -
           text_bytes("");
}

std::optional<std::ptrdiff_t> edit_line_change(const EngineState& state, const proto::Edit& edit) {
    const Counted c{state.project, state.trace_number_bytes};
    return std::visit([&](const auto& e) { return change_of(c, e); },
                      static_cast<const proto::Edit::variant&>(edit));
}

std::ptrdiff_t stored_line_change(const EngineState& state, const project::Trace& trace) {
    const project::Project& project = state.project;
    Change change = appended(project.traces.size(), trace_bytes(trace));
    // Storing it takes `used` from the traces of its source at its position.
    for (const auto& t : project.traces) {
        if (t.used && t.position == trace.position && t.source == trace.source)
            change += flag_bytes(false) - flag_bytes(true);
    }
    return change;
}

void count_project_change(EngineState& state, std::ptrdiff_t change,
                          const project::Trace* renumbered) {
    const Change bytes = static_cast<Change>(state.client_project_bytes) + change;
    // Past its own end only when a project was put in place without being measured (as tests
    // do): it is measured in full, never counted below nothing.
    if (bytes < 0) {
        state.client_project_bytes = project_line_bytes(state.project, &state.trace_number_bytes);
        return;
    }
    state.client_project_bytes = static_cast<std::size_t>(bytes);
    if (renumbered) {
        state.trace_number_bytes[renumbered->id] =
            trace_bytes(*renumbered) - named_part_bytes(*renumbered);
    }
}

std::size_t state_line_bytes(proto::State state, std::size_t project_bytes) {
    static const std::size_t empty = project_line_bytes(project::Project{});
    state.project = {};
    auto line = proto::ToUi(std::move(state)).to_line();
    // A state nests a few levels deep; the writer fails only past its depth limit.
    log::ensure(line.ok(), "the state could not be encoded");
    return line->size() - 1 - empty + project_bytes;
}

std::size_t counted_line_bytes(const EngineState& state, const settings::EngineSettings* settings) {
    proto::State published = state.published;
    if (settings) published.settings = *settings;
    return state_line_bytes(std::move(published), state.client_project_bytes);
}

namespace {

// Which of the lists beside the project a part of the state is written with.
enum class Lists { none, devices, all };

// The mirrored parts of the state (all but the project) as they stand after `change`, with the
// lists asked for.
proto::State rest_after(const EngineState& state, const LineChange& change, Lists lists) {
    proto::State rest;
    rest.settings = change.settings ? *change.settings : state.settings;
    rest.run = change.run ? *change.run : state.run;
    rest.file = change.file ? *change.file : state.file;
    if (lists != Lists::none) {
        rest.inputs = state.inputs;
        rest.outputs = state.outputs;
    }
    if (lists == Lists::all) {
        rest.projects = state.projects;
        rest.mic_cals = state.mic_cals;
    }
    return rest;
}

std::size_t project_share_after(const EngineState& state, const LineChange& change) {
    if (change.project_bytes) return *change.project_bytes;
    const Change share = static_cast<Change>(state.client_project_bytes) + change.project;
    return share > 0 ? static_cast<std::size_t>(share) : 0;
}

// What a list of names adds to the state line written without it: its names and their commas.
std::size_t names_bytes(const std::vector<std::string>& names) {
    static const std::size_t empty = written(std::vector<std::string>{});
    return written(names) - empty;
}

// The lists of names as the line holds them now: as kept when they are as published, else
// written out.
std::size_t projects_bytes(const EngineState& state) {
    return state.projects == state.published.projects ? state.projects_list_bytes
                                                      : names_bytes(state.projects);
}
std::size_t mic_cals_bytes(const EngineState& state) {
    return state.mic_cals == state.published.mic_cals ? state.mic_cals_list_bytes
                                                      : names_bytes(state.mic_cals);
}

// "10,002"
std::string with_thousands(std::size_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// One list's cut: how many entries it had and how many were left out.
struct ListCut {
    const char* what;  // "project names"
    std::size_t had = 0;
    std::size_t left_out = 0;
};

std::string cut_notice(const std::vector<ListCut>& cuts) {
    std::string parts;
    std::size_t told = 0;
    std::size_t only = 0;
    for (const ListCut& c : cuts) {
        if (c.left_out == 0) continue;
        if (told > 0) parts += " and ";
        parts += with_thousands(c.left_out) + " of " + with_thousands(c.had) + " " + c.what;
        only = c.left_out;
        ++told;
    }
    if (told == 0) return {};
    return parts + (told == 1 && only == 1 ? " is" : " are") +
           " not listed: beside the open project they would take the state sent to clients past "
           "the " +
           std::to_string(project::kClientLineLimit) + " bytes a line may hold";
}

}  // namespace

std::size_t limit_line_bytes(const EngineState& state, const LineChange& change) {
    // The lists are counted by their room, not written out.
    return state_line_bytes(rest_after(state, change, Lists::none),
                            project_share_after(state, change)) +
           kListsRoom + kOwnChangesRoom;
}

std::size_t taken_over_line_bytes(const EngineState& state, const LineChange& change) {
    const std::size_t project = project_share_after(state, change);
    const std::size_t bare = state_line_bytes(rest_after(state, change, Lists::none), project);
    const std::size_t lists = state_line_bytes(rest_after(state, change, Lists::devices), project) -
                              bare + projects_bytes(state) + mic_cals_bytes(state);
    // Lists past their room are cut to it once the project is open.
    return bare + std::min(lists, kListsRoom);
}

Status<> within_the_line(const EngineState& state, const LineChange& change) {
    const std::size_t after = limit_line_bytes(state, change);
    if (after <= project::kClientLineLimit) return ok();
    if (after <= limit_line_bytes(state)) return ok();
    return Err{project::state_past_the_line(after)};
}

bool keep_lists_within_the_line(EngineState& state) {
    constexpr std::size_t kLimit = project::kClientLineLimit;
    // Each list compared once: with tens of thousands of names even that is most of a pass.
    const bool projects_new = state.projects != state.published.projects;
    const bool cals_new = state.mic_cals != state.published.mic_cals;
    const bool lists_new = projects_new || cals_new || state.inputs != state.published.inputs ||
                           state.outputs != state.published.outputs;
    // Only a list that changed is written out.
    if (projects_new) state.projects_list_bytes = names_bytes(state.projects);
    if (cals_new) state.mic_cals_list_bytes = names_bytes(state.mic_cals);
    // The devices are few: written out with the rest.
    const auto with_devices = [&] {
        return state_line_bytes(rest_after(state, {}, Lists::devices), state.client_project_bytes);
    };
    const auto line_now = [&] {
        return with_devices() + state.projects_list_bytes + state.mic_cals_list_bytes;
    };
    std::size_t line = line_now();
    if (line <= kLimit) {
        // Whole again: a later cut is told again.
        if (lists_new) state.lists_cut_told = 0;
        return false;
    }
    // Past the limit without any list, leaving them short would lose them for nothing.
    const std::size_t bare =
        state_line_bytes(rest_after(state, {}, Lists::none), state.client_project_bytes);
    if (bare > kLimit) return false;
    const std::size_t before = line;
    const settings::EngineSettings& s = state.settings;
    const auto named_device = [&](std::string_view host, std::string_view id) {
        return (host == s.host && (id == s.device || id == s.out_device)) ||
               (host == s.spl_input.host && id == s.spl_input.device);
    };
    const auto named_cal = [&](const std::string& name) {
        return name == s.mic_cal_path || name == s.spl_input.mic_cal_path;
    };
    const std::string recovered = std::string(project::kRecoveredFolder) + "/";
    const auto kept_project = [&](const std::string& name) {
        return name.starts_with(recovered) ||
               (!state.file.name.empty() && project::same_project_name(name, state.file.name));
    };
    std::size_t devices_had = 0;
    for (const proto::DeviceList* list : {&state.inputs, &state.outputs})
        for (const auto& group : *list)
            devices_had += group.second.size();
    ListCut devices{"devices", devices_had, 0};
    ListCut projects{"project names", state.projects.size(), 0};
    ListCut cals{"calibrations", state.mic_cals.size(), 0};

    // Leaves out of `names` from its end, but what `keep` keeps, until `may_lose` bytes are gone
    // (or all it may); `bytes` is what the list takes, kept exact.
    const auto cut_names = [&](std::vector<std::string>& names, std::size_t& bytes,
                               std::size_t may_lose, const auto& keep, ListCut& cut) {
        std::size_t lost = 0;
        for (std::size_t i = names.size(); i-- > 0 && lost < may_lose;) {
            if (keep(names[i])) continue;
            const std::size_t entry = text_bytes(names[i]) + (names.size() > 1 ? 1 : 0);
            names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
            lost += entry;
            ++cut.left_out;
        }
        bytes -= std::min(bytes, lost);
        return lost;
    };
    // Devices the settings do not name, from the ends, until about `may_lose` bytes are gone;
    // counted again after.
    const auto cut_devices = [&](std::size_t may_lose) {
        std::size_t lost = 0;
        for (proto::DeviceList* list : {&state.outputs, &state.inputs}) {
            for (auto group = list->rbegin(); group != list->rend() && lost < may_lose; ++group) {
                auto& devs = group->second;
                for (std::size_t i = devs.size(); i-- > 0 && lost < may_lose;) {
                    if (named_device(group->first, devs[i].id)) continue;
                    lost += written(devs[i]) + 1;
                    devs.erase(devs.begin() + static_cast<std::ptrdiff_t>(i));
                    ++devices.left_out;
                }
            }
            // A host without devices has no group.
            std::erase_if(*list, [](const proto::HostGroup& g) { return g.second.empty(); });
        }
    };
    const auto over = [&] { return line > kLimit ? line - kLimit : std::size_t{0}; };

    // Each round counts again after it: a device's bytes are reckoned, not exact.
    for (;;) {
        const std::size_t round_start = line;
        const std::size_t device_bytes =
            with_devices() -
            state_line_bytes(rest_after(state, {}, Lists::none), state.client_project_bytes);
        // First the lists past their share, the furthest past first, each down to its share.
        struct Past {
            std::size_t by;
            int which;  // 0 devices, 1 projects, 2 calibrations
        };
        std::vector<Past> past;
        if (device_bytes > kDevicesShare) past.push_back({device_bytes - kDevicesShare, 0});
        if (state.projects_list_bytes > kProjectsShare)
            past.push_back({state.projects_list_bytes - kProjectsShare, 1});
        if (state.mic_cals_list_bytes > kMicCalsShare)
            past.push_back({state.mic_cals_list_bytes - kMicCalsShare, 2});
        std::sort(past.begin(), past.end(),
                  [](const Past& a, const Past& b) { return a.by > b.by; });
        for (const Past& p : past) {
            if (over() == 0) break;
            const std::size_t may_lose = std::min(over(), p.by);
            if (p.which == 0) {
                cut_devices(may_lose);
                line = line_now();
            } else if (p.which == 1) {
                line -= cut_names(state.projects, state.projects_list_bytes, may_lose, kept_project,
                                  projects);
            } else {
                line -=
                    cut_names(state.mic_cals, state.mic_cals_list_bytes, may_lose, named_cal, cals);
            }
        }
        // Then the others, in their order.
        if (over() > 0) {
            cut_devices(over());
            line = line_now();
        }
        if (over() > 0)
            line -= cut_names(state.projects, state.projects_list_bytes, over(), kept_project,
                              projects);
        if (over() > 0)
            line -= cut_names(state.mic_cals, state.mic_cals_list_bytes, over(), named_cal, cals);
        line = line_now();
        if (line <= kLimit || line == round_start) break;
    }
    const std::size_t left_out = devices.left_out + projects.left_out + cals.left_out;
    log::log_target("Karvelt::engine::owner")
        .warn(log::with_fields("lists left short to keep the state within a line",
                               {{"left_out", std::to_string(left_out)},
                                {"bytes_before", std::to_string(before)},
                                {"bytes", std::to_string(line)}}));
    // Told once for each list cut, again when another list is cut too.
    const unsigned cut = (projects.left_out > 0 ? 1u : 0u) | (cals.left_out > 0 ? 2u : 0u) |
                         (devices.left_out > 0 ? 4u : 0u);
    if ((cut & ~state.lists_cut_told) == 0) return left_out > 0;
    state.lists_cut_told |= cut;
    std::string text = cut_notice({projects, cals, devices});
    // With no client there yet, the first to come is told.
    if (state.deltas_tx.receiver_count() == 0) {
        state.start_notices.push_back({std::move(text)});
    } else {
        notify(state, Origin{}, std::move(text));
    }
    return true;
}

}  // namespace kv::engine::owner
