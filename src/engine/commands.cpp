// Command handling: what each client command does to the engine state. Mirrored state changes
// here and is published by the pass that follows; action deltas are sent here; loads, saves and
// measurement work are handed off.
#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/owner.hpp"
#include "log/log.hpp"
#include "project/file.hpp"
#include "project/jobs.hpp"
#include "project/names.hpp"
#include "proto/edit.hpp"
#include "strip/design.hpp"
#include "strip/miccal.hpp"
#include "util/files.hpp"

namespace kv::engine::owner {

namespace {

spdlog::logger& owner_log() {
    return log::log_target("Karvelt::engine::owner");
}

std::string in_quotes(std::string_view name) {
    return project::quoted_name(name);
}

// Rename and Delete wait for queued writes so that no write of either file lands afterwards.
void flush_disk_for(EngineState& state) {
    auto [reply, answer] = oneshot<Unit>();
    if (!state.disk_jobs.send(project::disk_msg::Flush{std::move(reply)})) return;
    (void)answer.recv_until(std::chrono::steady_clock::now() + state.timing.flush_wait);
}

project::LoadedReport loaded_report(const EngineState& state) {
    return [owner = state.owner_tx](project::Loaded loaded) {
        // Once the owner has gone the result is dropped.
        owner.send(OwnerMsg(std::move(loaded)));
    };
}

JobPool& job_pool(EngineState& state) {
    if (!state.jobs) state.jobs = std::make_unique<JobPool>(std::string(project::kJobThread), 4);
    return *state.jobs;
}

void set_settings(EngineState& state, Origin origin, settings::EngineSettings n) {
    const settings::EngineSettings& cur = state.settings;
    // A refused record changes nothing; the sender's copy goes back to the engine's with the
    // acknowledging `Settings`.
    auto refuse = [&](const std::string& why) {
        notify(state, origin, "Settings not changed: " + why);
        if (state.settings == state.published.settings)
            send_delta(state, origin, proto::delta::Settings{state.settings});
    };
    // No real id, name or path is that long.
    if (auto overlong = n.overlong_text()) return refuse(*overlong);
    // The delay changes only through `SetDelay`.
    n.delay_ms = cur.delay_ms;
    if (n.device.empty() && !cur.device.empty()) {
        n.host = cur.host;
        n.device = cur.device;
        n.device_name = cur.device_name;
    }
    if (n.spl_input.device.empty() && !cur.spl_input.device.empty()) n.spl_input = cur.spl_input;
    // Clients name calibrations from the library only; a path is never taken from them.
    std::optional<std::vector<std::string>> library;
    for (const bool spl : {false, true}) {
        settings::Input picked = n.input(spl);
        const settings::Input current = cur.input(spl);
        if (picked.mic_cal_path.empty() || picked.mic_cal_path == current.mic_cal_path) continue;
        if (!library) library = strip::miccal::list();
        if (std::find(library->begin(), library->end(), picked.mic_cal_path) != library->end())
            continue;
        owner_log().warn(log::with_fields("a calibration outside the library refused",
                                          {{"pick", log::escape_control(picked.mic_cal_path)}}));
        picked.mic_cal_path = current.mic_cal_path;
        n.set_input(spl, picked);
    }
    n.sanitize();
    // Longer texts lengthen the state line too: with a project near its limit, they are refused
    // as an edit would be.
    LineChange line;
    line.settings = &n;
    if (auto fits = within_the_line(state, line); !fits) return refuse(fits.error());
    apply_settings(state, std::move(n));
    // Nothing to publish: the sender still gets its one acknowledging `Settings`.
    if (state.settings == state.published.settings)
        send_delta(state, origin, proto::delta::Settings{state.settings});
}

// Ends the search either way: the found delay is applied (which ends it in the analyzer), or,
// with nothing found yet, the search is cancelled, so that it does not run on unseen.
void accept_find(EngineState& state) {
    state.run.finding = false;
    state.find_accept = {};
    if (!state.run_handle) return;
    const project::Snapshot latest = state.run_handle->latest();
    if (latest.found_delay) {
        state.run_handle->send(analyzer_msg::SetDelay{*latest.found_delay});
        state.delay_typed = false;
    } else {
        state.run_handle->send(analyzer_msg::CancelFind{});
    }
}

// The trace whose numbers a flip negated.
const project::Trace* flipped_trace(const project::Project& project, const proto::Edit& e) {
    const auto* t = std::get_if<proto::edit::Trace>(&e);
    if (!t || !std::holds_alternative<proto::trace_set::Flipped>(t->set)) return nullptr;
    for (const auto& trace : project.traces)
        if (trace.id == t->id) return &trace;
    return nullptr;
}

void edit(EngineState& state, Origin origin, proto::Edit e) {
    // Every client is sent the edit as it is applied here, so that each copy holds what the
    // engine holds, and none gets a line longer than the project needs.
    proto::cut_names(e);
    if (auto* source = std::get_if<proto::edit::Source>(&e)) strip::sanitize(source->strip);
    const std::optional<std::ptrdiff_t> change = edit_line_change(state, e);
    if (!change) return;  // refused by `apply_edit` as well
    LineChange line;
    line.project = *change;
    if (auto fits = within_the_line(state, line); !fits)
        return notify(state, origin, "Not changed: " + fits.error());
    if (!proto::apply_edit(state.project, e)) return;
    count_project_change(state, *change, flipped_trace(state.project, e));
    if (!std::holds_alternative<proto::edit::Position>(e)) {
        // Clients mark their own copy when they apply the edit: no `File` follows.
        state.file.dirty = true;
        state.published.file.dirty = true;
        ++state.revision;
    }
    state.autosave_due = true;
    send_delta(state, origin, proto::delta::Edit{std::move(e)});
}

void new_project(EngineState& state) {
    ++state.load_ticket;
    project::Session session;
    const auto& s = state.settings;
    session.setup =
        project::Setup{s.cycles, s.coherence_threshold, s.average_secs, s.target, s.bass_db};
    project::start_send_loaded_project(job_pool(state), loaded_report(state), std::move(session),
                                       state.load_ticket, strip::sanitize);
}

// Whether renaming `from` to `to` keeps the state line within its limit: the open project's name
// changes when it is the one renamed (the list of projects has its room).
Status<> rename_fits(const EngineState& state, const std::string& from, const std::string& to) {
    if (state.file.name.empty() || !project::same_project_name(state.file.name, from)) return ok();
    project::ProjectFile file = state.file;
    file.name = to;
    LineChange line;
    line.file = &file;
    return within_the_line(state, line);
}

void rename(EngineState& state, Origin origin, const std::string& from, const std::string& to) {
    auto target = project::validate_project_name(to);
    if (!target) return notify(state, origin, target.error());
    const std::string* names[] = {&from, &target.value()};
    for (const std::string* name : names) {
        auto located = project::locate_project(*name);
        if (!located) return notify(state, origin, located.error());
    }
    if (auto fits = rename_fits(state, from, *target); !fits)
        return notify(state, origin, in_quotes(from) + " not renamed: " + fits.error());
    flush_disk_for(state);
    auto renamed = project::rename_project(from, *target);
    if (!renamed) {
        using Kind = project::RenameError::Kind;
        const auto& e = renamed.error();
        switch (e.kind) {
            case Kind::refused:
                notify(state, origin, e.text);
                break;
            case Kind::taken:
                notify(state, origin, "There is a project " + in_quotes(e.text) + " already");
                break;
            case Kind::failed:
                notify(state, origin, in_quotes(from) + " not renamed: " + e.text);
                break;
        }
        return;
    }
    if (!state.file.name.empty() && project::same_project_name(state.file.name, from)) {
        // A save of the old name still in flight finishes under the new one.
        state.last_rename = std::make_pair(state.file.name, *renamed);
        state.file.name = *renamed;
        state.autosave_due = true;
    }
    // A Save As whose write then fails gives the open project back the name it had, as it is now.
    for (auto& taken : state.names_in_flight)
        if (project::same_project_name(taken.from, from)) taken.from = *renamed;
    state.projects = project::list_projects();
}

void remove_project(EngineState& state, Origin origin, const std::string& name) {
    if (!state.file.name.empty() && project::same_project_name(name, state.file.name)) {
        return notify(state, origin, "The open project can't be deleted");
    }
    flush_disk_for(state);
    if (auto removed = project::delete_project(name); !removed) {
        notify(state, origin, in_quotes(name) + " not deleted: " + removed.error());
    } else {
        owner_log().info(
            log::with_fields("project deleted", {{"name", log::escape_control(name)}}));
    }
    state.projects = project::list_projects();
}

void add_mic_cal(EngineState& state, Origin origin, const proto::cmd::AddMicCal& c) {
    // The name it will have, so that a calibration the state line has no room for is refused
    // before anything is written.
    auto name = strip::miccal::library_name(c.name, c.text);
    if (!name) return notify(state, origin, name.error());
    settings::EngineSettings copy = state.settings;
    settings::Input input = copy.input(c.spl);
    input.mic_cal_path = *name;
    copy.set_input(c.spl, input);
    LineChange line;
    line.settings = &copy;
    if (auto fits = within_the_line(state, line); !fits)
        return notify(state, origin, "Calibration not added: " + fits.error());

    auto added = strip::miccal::add(c.name, c.text);
    if (!added) return notify(state, origin, added.error());
    owner_log().info(
        log::with_fields("mic calibration added", {{"name", log::escape_control(*added)}}));
    state.mic_cals = strip::miccal::list();
    input.mic_cal_path = *added;
    copy.set_input(c.spl, input);
    apply_settings(state, std::move(copy));
}

void remove_mic_cal(EngineState& state, Origin origin, const std::string& name) {
    // Refusals keep their order: no folder, then a name that is not a library file.
    if (auto removed = strip::miccal::remove(name); !removed) {
        return notify(state, origin, removed.error());
    }
    owner_log().info(
        log::with_fields("mic calibration removed", {{"name", log::escape_control(name)}}));
    state.mic_cals = strip::miccal::list();
    settings::EngineSettings copy = state.settings;
    for (const bool spl : {false, true}) {
        settings::Input input = copy.input(spl);
        if (input.mic_cal_path != name) continue;
        input.mic_cal_path.clear();
        copy.set_input(spl, input);
    }
    apply_settings(state, std::move(copy));
}

}  // namespace

void handle_command(EngineState& state, Origin origin, proto::Command command) {
    namespace cmd = proto::cmd;
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::SetSettings>) {
                set_settings(state, origin, std::move(c.settings));
            } else if constexpr (std::is_same_v<T, cmd::Start>) {
                start_run(state);
            } else if constexpr (std::is_same_v<T, cmd::Stop>) {
                stop_run(state);
            } else if constexpr (std::is_same_v<T, cmd::FindDelay>) {
                if (!state.run_handle) return;
                state.find_accept = {};
                state.run.finding = true;
                state.run_handle->send(analyzer_msg::Find{});
            } else if constexpr (std::is_same_v<T, cmd::CancelFind>) {
                state.run.finding = false;
                state.find_accept = {};
                if (state.run_handle) state.run_handle->send(analyzer_msg::CancelFind{});
            } else if constexpr (std::is_same_v<T, cmd::AcceptFind>) {
                accept_find(state);
            } else if constexpr (std::is_same_v<T, cmd::SetDelay>) {
                set_delay(state, c.ms);
            } else if constexpr (std::is_same_v<T, cmd::ClearAccumulated>) {
                if (state.run_handle) state.run_handle->send(analyzer_msg::Clear{});
            } else if constexpr (std::is_same_v<T, cmd::ResetMeter>) {
                if (state.meter_handle) state.meter_handle->send(meter_msg::Reset{});
            } else if constexpr (std::is_same_v<T, cmd::Snap>) {
                snap(state);
            } else if constexpr (std::is_same_v<T, cmd::Store>) {
                store(state, origin, std::move(c.source), std::move(c.name));
            } else if constexpr (std::is_same_v<T, cmd::Discard>) {
                discard(state);
            } else if constexpr (std::is_same_v<T, cmd::Edit>) {
                edit(state, origin, std::move(c.edit));
            } else if constexpr (std::is_same_v<T, cmd::New>) {
                new_project(state);
            } else if constexpr (std::is_same_v<T, cmd::Open>) {
                ++state.load_ticket;
                project::start_open_project_job(job_pool(state), loaded_report(state),
                                                std::move(c.name), state.load_ticket,
                                                strip::sanitize);
            } else if constexpr (std::is_same_v<T, cmd::Save>) {
                if (state.file.name.empty()) {
                    notify(state, origin, "Give the project a name first (Save As)");
                } else {
                    save_project(state, std::string(state.file.name), origin);
                }
            } else if constexpr (std::is_same_v<T, cmd::SaveAs>) {
                save_project(state, c.name, origin);
            } else if constexpr (std::is_same_v<T, cmd::Rename>) {
                rename(state, origin, c.from, c.to);
            } else if constexpr (std::is_same_v<T, cmd::Delete>) {
                remove_project(state, origin, c.name);
            } else if constexpr (std::is_same_v<T, cmd::Import>) {
                ++state.load_ticket;
                project::start_import_project_job(job_pool(state), loaded_report(state),
                                                  std::move(c.name), std::move(c.data),
                                                  state.load_ticket, strip::sanitize);
            } else if constexpr (std::is_same_v<T, cmd::AddMicCal>) {
                add_mic_cal(state, origin, c);
            } else if constexpr (std::is_same_v<T, cmd::RemoveMicCal>) {
                remove_mic_cal(state, origin, c.name);
            }
            // `Export` is answered by the connection and `Shutdown` by the loop: dropped here.
        },
        command);
}

}  // namespace kv::engine::owner
