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
// get with it open has been counted with room for the lists beside the project (at start they are
// not filled yet, and a device scan fills them later): a project past the line limit is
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
        // It may use the room kept for the engine's own changes: one brought to the limit by
        // commands and then given a followed delay must still open at the next start.
        const std::size_t line = limit_line_bytes(state, taken_over) - kOwnChangesRoom;
        if (line > project::kClientLineLimit) return Err{project::state_past_the_line(line)};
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
    if (!dropped.empty()) notify(state, Origin{}, std::move(dropped));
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
    if (!saved.result) {
        notify(state, Origin{}, "Save failed: " + saved.result.error());
        return;
    }
    owner_log().info(
        log::with_fields("project saved", {{"name", log::escape_control(saved.notice.name)}}));
    // Another project was adopted while the file was written.
    if (saved.notice.project_generation != state.project_generation) return;
    if (state.last_rename &&
        project::same_project_name(state.last_rename->first, saved.notice.name)) {
        state.file.name = state.last_rename->second;
    } else {
        state.file.name = saved.notice.name;
    }
    if (saved.notice.revision == state.revision) {
        state.file.dirty = false;
        state.project_setup = setup_of(state.settings);
    }
    state.autosave_due = true;
}

}  // namespace kv::engine::owner
