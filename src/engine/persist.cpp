// The owner's side of keeping the project and the settings on disk: adopting a loaded project,
// the autosave, finished saves and engine.ron.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/owner.hpp"
#include "log/log.hpp"
#include "project/file.hpp"
#include "project/names.hpp"
#include "project/store.hpp"
#include "proto/line.hpp"
#include "util/files.hpp"

namespace kv::engine::owner {

namespace {

spdlog::logger& owner_log() {
    return log::log_target("Karvelt::engine::owner");
}

// Traces the reader left out are gone from the next save: the file as it was stays beside it,
// hard-linked under a dated name (never replacing one), and the clients are told.
std::string keep_bad_original(const std::string& name,
                              const std::optional<std::filesystem::path>& source) {
    std::filesystem::path original;
    if (source) {
        original = *source;
    } else {
        if (name.empty()) return {};
        auto located = project::locate_project(name);
        if (!located || !located->exists) return {};
        original = located->path;
    }
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M", &local);
    std::filesystem::path bad = original;
    bad += std::string(".bad-") + stamp;
    if (::link(original.c_str(), bad.c_str()) != 0) {
        if (errno != EEXIST) {
            owner_log().warn("{} not kept: {}", log::escape_control(bad.string()),
                             std::error_code(errno, std::system_category()).message());
            return {};
        }
    }
    return bad.filename().string();
}

std::string dropped_notice(const std::vector<std::string>& dropped, const std::string& kept) {
    std::string text =
        dropped.size() == 1
            ? "1 trace could not be read and was left out: " + dropped.front()
            : std::to_string(dropped.size()) +
                  " traces could not be read and were left out, the first: " + dropped.front();
    if (!kept.empty()) text += " (the file as it was is kept as \"" + kept + "\")";
    return text;
}

project::Setup setup_of(const settings::EngineSettings& s) {
    return project::Setup{s.cycles, s.coherence_threshold, s.average_secs, s.target, s.bass_db};
}

static_assert(project::kClientLineLimit == proto::kMaxLineText,
              "projects are refused at the protocol's own line limit");

// The `Loaded` delta of a project about to be taken over, once the state line a new client would
// get with it open has been counted beside the lists as they are (at start the devices are not
// listed yet; a device scan that fills them later has them cut): a project past the line limit is
// refused with the line's size, and one whose state does not fit in memory fails here, as its
// load, and not in a client's greeting (where it would end the owner thread, and the next start
// would read the same autosave again). `project_bytes` gets the project's share of the line and
// `numbers` its traces'. Without a client to send it to (at start), no delta is made.
Result<std::optional<proto::delta::Loaded>> loaded_delta(const EngineState& state,
                                                         const settings::EngineSettings& settings,
                                                         const project::Project& project,
                                                         const project::ProjectFile& file,
                                                         std::size_t& project_bytes,
                                                         TraceNumberBytes& numbers) {
    try {
        project_bytes = project_line_bytes(project, &numbers);
        proto::Run run = state.run;
        run.pending = false;
        LineChange taken_over;
        taken_over.project_bytes = project_bytes;
        taken_over.settings = &settings;
        taken_over.run = &run;
        taken_over.file = &file;
        // Beside the lists as they are: a project in the last megabyte below the line opens
        // beside short lists, and the lists are cut to what is left. The few bytes the engine
        // changes by itself (a followed delay, a status text) keep their room.
        const std::size_t line = taken_over_line_bytes(state, taken_over);
        if (line > project::kClientLineLimit) return Err{project::state_past_the_line(line)};
        if (line + kOwnChangesRoom > project::kClientLineLimit) {
            return Err{fmt::format(
                "the state sent to clients would take {} bytes, within {} of the {} a line may "
                "hold",
                line, kOwnChangesRoom, project::kClientLineLimit)};
        }
        if (state.deltas_tx.receiver_count() == 0) return std::optional<proto::delta::Loaded>();
        return std::optional(proto::delta::Loaded{client_view(project), file});
    } catch (const std::bad_alloc&) {
        return Err{std::string("out of memory")};
    }
}

}  // namespace

Status<> adopt_project(EngineState& state, std::uint64_t ticket,
                       Result<project::LoadedProject> result, std::string name, bool dirty,
                       std::optional<std::filesystem::path> source) {
    state.projects = project::list_projects();
    // A later load was asked for: only the newest request is taken over.
    if (ticket != state.load_ticket) return ok();

    settings::EngineSettings settings = state.settings;
    std::optional<proto::delta::Loaded> announced;
    std::size_t project_bytes = 0;
    TraceNumberBytes numbers;
    if (result) {
        const project::LoadedProject& loaded = *result;
        // Unsaved when traces were left out: what is open differs from the file.
        if (!loaded.dropped.empty()) dirty = true;
        settings.cycles = loaded.setup.cycles;
        settings.coherence_threshold = loaded.setup.coherence_threshold;
        settings.average_secs = loaded.setup.average_secs;
        settings.target = loaded.setup.target;
        settings.bass_db = loaded.setup.bass_db;
        settings.sanitize();
        auto delta = loaded_delta(state, settings, loaded.project,
                                  project::ProjectFile{name, dirty}, project_bytes, numbers);
        if (delta) {
            announced = std::move(*delta);
        } else {
            result = Err{std::move(delta.error())};
        }
    }
    if (!result) {
        owner_log().warn("project not loaded: {}", log::escape_control(result.error()));
        notify(state, Origin{}, "The project could not be opened: " + result.error());
        return Err{std::move(result.error())};
    }
    project::LoadedProject& loaded = *result;
    std::string dropped;
    if (!loaded.dropped.empty()) {
        dropped = dropped_notice(loaded.dropped, keep_bad_original(name, source));
    }

    state.project_setup = setup_of(settings);
    apply_settings(state, std::move(settings));

    ++state.window_generation;
    state.project = std::move(loaded.project);
    state.file = project::ProjectFile{std::move(name), dirty};
    // Clients take the file from `Loaded` itself.
    state.published.file = state.file;
    state.pending_capture.reset();
    state.run.pending = false;
    state.revision = 0;
    ++state.project_generation;
    state.last_rename.reset();
    state.names_in_flight.clear();
    state.client_project_bytes = project_bytes;
    state.trace_number_bytes = std::move(numbers);
    std::uint32_t highest = 0;
    for (const auto& trace : state.project.traces)
        highest = std::max(highest, trace.id);
    state.next_trace_id = highest + 1;
    state.autosave_due = true;
    owner_log().info(
        log::with_fields("project opened", {{"traces", std::to_string(state.project.traces.size())},
                                            {"name", log::escape_control(state.file.name)}}));
    if (announced) send_delta(state, Origin{}, std::move(*announced));
    if (!dropped.empty()) {
        // At start no client is there yet: the first to come hears where the file is kept.
        if (state.deltas_tx.receiver_count() == 0) {
            state.start_notices.push_back({std::move(dropped)});
        } else {
            notify(state, Origin{}, std::move(dropped));
        }
    }
    return ok();
}

void save_project(EngineState& state, const std::string& name, Origin origin) {
    auto accepted = project::validate_project_name(name);
    if (!accepted) return notify(state, origin, accepted.error());
    // Existence goes through the listing, so "venue" finds "Venue.kvproject".
    auto located = project::locate_project(*accepted);
    if (!located) return notify(state, origin, located.error());
    if (located->exists && project::names_differ(*accepted, state.file.name, true)) {
        return notify(state, origin, "There is a project \"" + *accepted + "\" already");
    }
    // The open project takes the name when the save is done: a name the state line has no room
    // for is refused now, before anything is written.
    project::ProjectFile file = state.file;
    file.name = *accepted;
    LineChange line;
    line.file = &file;
    if (auto fits = within_the_line(state, line); !fits)
        return notify(state, origin, "Not saved: " + fits.error());
    state.disk_jobs.send(project::disk_msg::Write{
        located->path, project::SaveNotice{*accepted, state.revision, state.project_generation},
        project_record(state)});
    // From now on the open project is the one saved under the new name: a Save, an autosave or a
    // Rename that comes before this write is answered must not reach the older project's file.
    if (*accepted != state.file.name) {
        state.names_in_flight.push_back({state.file.name, *accepted});
        state.file.name = *accepted;
        state.autosave_due = true;
    }
}

project::Session project_record(const EngineState& state) {
    project::Session session;
    session.sources = state.project.sources;
    session.traces = state.project.traces;
    session.design = state.project.design;
    session.position = state.project.position;
    session.setup = setup_of(state.settings);
    return session;
}

void autosave(EngineState& state) {
    if (state.hold_autosave) {
        // The only copy of an unreadable autosave is still in place: it is never written over.
        state.autosave_due = false;
        return;
    }
    const auto dir = config_dir("karvelt");
    if (!dir) return;  // still due: the tick tries again
    project::Session session = project_record(state);
    session.name = state.file.name;
    session.dirty = state.file.dirty;
    state.disk_jobs.send(
        project::disk_msg::Write{*dir / project::kAutosaveFile, std::nullopt, std::move(session)});
    state.autosave_due = false;
}

void save_engine_settings(EngineState& state) {
    if (!state.settings_due) return;
    state.settings_due = false;
    if (const auto dir = config_dir("karvelt")) {
        settings::EngineSettings::save(*dir / "engine.ron", state.settings);
    }
}

void finish_save(EngineState& state, owner_msg::Saved saved) {
    state.projects = project::list_projects();
    // Another project was adopted while the file was written: its names are not this one's.
    const bool current = saved.notice.project_generation == state.project_generation;
    // The name the saved file has now: the open project may have been renamed meanwhile.
    std::string saved_as = saved.notice.name;
    if (current && state.last_rename &&
        project::same_project_name(state.last_rename->first, saved_as)) {
        saved_as = state.last_rename->second;
    }
    auto& taken = state.names_in_flight;
    const auto named_by = current ? std::find_if(taken.begin(), taken.end(),
                                                 [&](const EngineState::NameTaken& n) {
                                                     return n.to == saved.notice.name;
                                                 })
                                  : taken.end();
    if (!saved.result) {
        std::string text = "Save failed: " + saved.result.error();
        if (named_by != taken.end()) {
            const std::string from = named_by->from;
            taken.erase(named_by);
            // A later Save As that took its name after this one goes back past it too.
            for (auto& n : taken)
                if (n.from == saved.notice.name) n.from = from;
            if (project::same_project_name(state.file.name, saved_as)) {
                state.file.name = from;
                state.autosave_due = true;
                text += from.empty()
                            ? "; the open project has no name again"
                            : "; the open project is " + project::quoted_name(from) + " again";
            }
        }
        notify(state, Origin{}, std::move(text));
        return;
    }
    owner_log().info(
        log::with_fields("project saved", {{"name", log::escape_control(saved.notice.name)}}));
    if (!current) return;
    if (named_by != taken.end()) taken.erase(named_by);
    // Saved under the name the open project has (not one a later Save As has replaced), and
    // nothing changed since.
    if (project::same_project_name(state.file.name, saved_as) &&
        saved.notice.revision == state.revision) {
        state.file.dirty = false;
        state.project_setup = setup_of(state.settings);
    }
    state.autosave_due = true;
}

}  // namespace kv::engine::owner
