// The owner loop: start, messages, the tick, the device rules and the shutdown sequence.
#include "engine/owner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/spl_owner.hpp"
#include "log/log.hpp"
#include "project/file.hpp"
#include "project/names.hpp"
#include "project/store.hpp"
#include "settings/window.hpp"
#include "strip/design.hpp"
#include "strip/miccal.hpp"
#include "util/files.hpp"

namespace kv::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

EngineState initial_state(settings::EngineSettings settings) {
    EngineState state;
    state.project_setup = project::Setup{settings.cycles, settings.coherence_threshold,
                                         settings.average_secs, settings.target, settings.bass_db};
    state.project.position = proto::default_position_name();
    state.client_project_bytes =
        owner::project_line_bytes(state.project, &state.trace_number_bytes);
    state.published.settings = settings;
    state.settings = std::move(settings);
    return state;
}

namespace owner {

namespace {

// Both the analyzer's found delay and the meter's loss are acted on after this long.
constexpr auto kSettleTime = 2s;
// The autosave and engine.ron are written at most this often by the tick.
constexpr auto kWriteInterval = 1s;

spdlog::logger& owner_log() {
    return log::log_target("Karvelt::engine::owner");
}

bool listed(const proto::DeviceList& list, std::string_view host, std::string_view device) {
    for (const auto& [name, devices] : list) {
        if (name != host) continue;
        for (const auto& d : devices)
            if (d.id == device) return true;
    }
    return false;
}

// The name under which the lists show a device; its id when they do not.
std::string name_in(const proto::DeviceList& list, std::string_view host, std::string_view device) {
    for (const auto& [name, devices] : list) {
        if (name != host) continue;
        for (const auto& d : devices)
            if (d.id == device) return d.name;
    }
    return std::string(device);
}

// The device waited for is back: the wait and its warning end.
void end_wait(EngineState& state) {
    state.run.lost = false;
    state.run.status = "Stopped";
    state.run.warning = false;
}

// Whether the active input (and in the Transfer view the chosen output) is in the lists.
bool devices_present(const settings::EngineSettings& s, const proto::DeviceList& inputs,
                     const proto::DeviceList& outputs) {
    const bool spl = s.view == settings::View::Spl;
    const settings::Input active = s.input(spl);
    if (!listed(inputs, active.host, active.device)) return false;
    if (!spl && !s.out_device.empty() && !listed(outputs, s.host, s.out_device)) return false;
    return true;
}

// Copies calibration files that the settings name by absolute path into the library, so that
// the settings hold library names only.
void adopt_calibration_paths(EngineState& state) {
    for (const bool spl : {false, true}) {
        settings::Input input = state.settings.input(spl);
        const fs::path path(input.mic_cal_path);
        if (input.mic_cal_path.empty() || !path.is_absolute()) continue;
        auto content = strip::miccal::check_file(path);
        if (!content) continue;
        auto name = strip::miccal::add(path.filename().string(), *content);
        if (!name) {
            log::log_target("Karvelt::engine::miccal")
                .warn(log::with_fields("mic calibration not adopted: " + name.error(),
                                       {{"pick", input.mic_cal_path}}));
            continue;
        }
        owner_log().info(log::with_fields("mic calibration copied into the library",
                                          {{"from", input.mic_cal_path}, {"name", *name}}));
        input.mic_cal_path = *name;
        state.settings.set_input(spl, input);
    }
}

// Where the work of an autosave that could not be opened went, for the first client.
std::string autosave_notice(const std::string& why, const project::SetAside& aside) {
    return "The autosave could not be opened: " + why +
           (aside.kept_as.empty() ? std::string("; it is left where it was")
                                  : "; it is kept as " + project::quoted_name(aside.kept_as));
}

struct StartProject {
    project::Session session;
    std::string name;
    bool dirty = false;
    // The file read, when it is not the project's own.
    std::optional<fs::path> source;
};

std::optional<StartProject> project_to_open(EngineState& state, const fs::path& config) {
    auto remembered = [] {
        auto window = settings::Settings::load();
        return project::RememberedProjects{window.last_project, window.recent_projects};
    };
    auto opened = project::open_project_store(config, remembered, *state.clock);
    state.hold_autosave = opened.hold_autosave;
    if (opened.refused_autosave) {
        const auto& [why, aside] = *opened.refused_autosave;
        state.start_notices.push_back({autosave_notice(why, aside)});
    }
    return std::visit(
        [&](auto& start) -> std::optional<StartProject> {
            using T = std::decay_t<decltype(start)>;
            if constexpr (std::is_same_v<T, project::store_start::ResumeAutosave>) {
                std::string name = start.session.name;
                const bool dirty = start.session.dirty;
                return StartProject{std::move(start.session), std::move(name), dirty,
                                    config / project::kAutosaveFile};
            } else if constexpr (std::is_same_v<T, project::store_start::OpenLastProject>) {
                auto path = project::project_path(start.name);
                auto session = path ? project::load_session_file(*path)
                                    : Result<project::Session>(Err(path.error()));
                if (!session) {
                    owner_log().warn("{} not opened: {}", log::escape_control(start.name),
                                     session.error());
                    return std::nullopt;
                }
                return StartProject{std::move(*session), start.name, false, std::nullopt};
            } else if constexpr (std::is_same_v<T, project::store_start::ImportLegacy>) {
                const auto& s = state.settings;
                start.session.setup = project::Setup{s.cycles, s.coherence_threshold,
                                                     s.average_secs, s.target, s.bass_db};
                return StartProject{std::move(start.session), std::string(), true, std::nullopt};
            } else {
                return std::nullopt;
            }
        },
        opened.start);
}

// Asks the project-disk thread to finish what is queued and waits for it, a limited time.
void flush_disk(EngineState& state) {
    auto [reply, answer] = oneshot<Unit>();
    if (!state.disk_jobs.send(project::disk_msg::Flush{std::move(reply)})) return;
    (void)answer.recv_until(std::chrono::steady_clock::now() + state.timing.flush_wait);
}

void apply_windowed(EngineState& state, owner_msg::Windowed windowed) {
    if (windowed.generation != state.window_generation) return;
    for (auto& entry : windowed.traces) {
        auto it = std::find_if(state.project.traces.begin(), state.project.traces.end(),
                               [&](const project::Trace& t) { return t.id == entry.id; });
        if (it == state.project.traces.end()) continue;
        if (it->flipped != entry.flipped) {
            // The polarity changed while the job ran.
            for (auto& [re, im] : entry.response) {
                re = -re;
                im = -im;
            }
        }
        it->windowed = std::move(entry.response);
        it->refresh_points();
    }
    // Every trace's response changed: its share is measured again, once.
    state.client_project_bytes = project_line_bytes(state.project, &state.trace_number_bytes);
    std::vector<project::Trace> copies;
    copies.reserve(state.project.traces.size());
    for (const auto& trace : state.project.traces)
        copies.push_back(client_copy(trace));
    send_delta(state, Origin{}, proto::delta::Traces{std::move(copies)});
}

// The analyzer's delay in samples differs from the setting: the setting follows the analyzer.
// A delay whose sample count already matches keeps the fraction the user typed.
void follow_delay(EngineState& state, const project::Snapshot& result) {
    const float rate = static_cast<float>(result.sample_rate);
    const float expected = std::round(state.settings.delay_ms / 1000.0f * rate);
    const std::uint64_t samples =
        expected > 0.0f ? static_cast<std::uint64_t>(expected) : std::uint64_t{0};
    if (samples == result.delay_samples) return;
    state.settings.delay_ms = static_cast<float>(result.delay_samples) / rate * 1000.0f;
}

void tick_spl(EngineState& state, Clock::Mono now) {
    if (state.meter_lost_at && now - *state.meter_lost_at >= kSettleTime) {
        state.meter_lost_at.reset();
    }
    // For the settle time after the meter lost its input nothing restarts it; after that an
    // input that is listed lets it start again, also one picked meanwhile.
    if (!state.meter_lost_at && state.run.lost) {
        const settings::Input& in = state.settings.spl_input;
        if (listed(state.inputs, in.host, in.device)) end_wait(state);
    }
    if (!state.meter_handle && !state.run.lost) start_meter(state);
    log_meter_seconds(state);

    std::optional<proto::MeterSnapshot> frame;
    if (state.meter_handle) {
        auto latest = state.meter_handle->latest();
        if (latest.lost && !latest.running) {
            stop_meter(state);
            state.run.lost = true;
            state.run.status = latest.status;
            state.run.warning = latest.warning;
            state.meter_lost_at = now;
        } else {
            frame = std::move(latest);
        }
    }
    put_frames(state, proto::Frames{std::nullopt, std::move(frame)});
}

void tick_transfer(EngineState& state, Clock::Mono now) {
    if (!state.run_handle) {
        const FramesValue current = state.frames_tx.get();
        if (current && (current->frames.transfer || current->frames.meter)) {
            put_frames(state, proto::Frames{});
        }
        return;
    }
    project::Snapshot result = state.run_handle->latest();
    if (!result.running && (result.warning || result.lost)) {
        // The run ended by itself.
        state.run_handle->stop();
        state.run_handle.reset();
        state.run.running = false;
        state.run.finding = false;
        state.find_accept = {};
        state.run.lost = result.lost;
        state.run_failed = !result.lost;
        state.run.status = result.status;
        state.run.warning = result.warning;
        put_frames(state, proto::Frames{});
        return;
    }
    if (state.find_accept.armed && result.found_delay) {
        if (!state.find_accept.since) state.find_accept.since = now;
        if (now - *state.find_accept.since >= kSettleTime) {
            state.run_handle->send(analyzer_msg::SetDelay{*result.found_delay});
            state.find_accept = {};
            state.delay_typed = false;
        }
    }
    // Between the analyzer's set-up (rate known) and its first result (delay known) the delay
    // reads 0: following it then would wipe the user's delay. Only a frame counts.
    if (result.running && result.sample_rate != 0 && result.frame != 0) {
        follow_delay(state, result);
    }
    put_frames(state, proto::Frames{std::move(result), std::nullopt});
}

void tick_writes(EngineState& state, Clock::Mono now) {
    if (!state.last_write_at) {
        if (!state.autosave_due && !state.settings_due) return;
        if (state.autosave_due) autosave(state);
        save_engine_settings(state);
        state.last_write_at = now;
        return;
    }
    const bool due = now - *state.last_write_at >= kWriteInterval;
    if (!due) return;
    if (state.autosave_due) {
        autosave(state);
        save_engine_settings(state);
        state.last_write_at = now;
    } else if (state.settings_due) {
        save_engine_settings(state);
        state.last_write_at = now;
    }
}

}  // namespace

void start(EngineState& state) {
    owner_log().info("engine started");
    state.projects = project::list_projects();
    adopt_calibration_paths(state);
    state.mic_cals = strip::miccal::list();
    const auto config = config_dir("karvelt");
    if (!config) return;
    if (auto open = project_to_open(state, *config)) {
        const bool autosave = open->source.has_value();
        auto loaded = project::take_over(std::move(open->session), strip::sanitize);
        auto adopted = adopt_project(state, state.load_ticket, std::move(loaded),
                                     std::move(open->name), open->dirty, std::move(open->source));
        // Refused as it is, the autosave would be refused again at every start: it goes aside as
        // one that cannot be read does, and the first client learns where.
        if (!adopted && autosave) {
            auto aside = project::set_aside_autosave(*config, adopted.error(), *state.clock);
            state.hold_autosave = aside.hold_autosave;
            state.projects = project::list_projects();
            state.start_notices.push_back({autosave_notice(adopted.error(), aside)});
        }
    }
}

bool handle_message(EngineState& state, OwnerMsg message) {
    return std::visit(
        [&](auto& m) -> bool {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, owner_msg::Command>) {
                const Origin origin{m.client, m.line};
                if (std::holds_alternative<proto::cmd::Shutdown>(m.command)) {
                    owner_log().info("shutdown asked");
                    send_delta(state, origin, proto::delta::Stopping{});
                    return true;
                }
                handle_command(state, origin, std::move(m.command));
                publish_changes(state, origin);
            } else if constexpr (std::is_same_v<T, owner_msg::Devices>) {
                devices_changed(state, std::move(m.inputs), std::move(m.outputs));
            } else if constexpr (std::is_same_v<T, owner_msg::Subscribe>) {
                publish_changes(state, Origin{});
                m.reply.send(Subscription{state_snapshot(state), state.deltas_tx.subscribe(),
                                          counted_line_bytes(state)});
                // Until one client has been given them: the first may be gone before it read
                // them (a probe, a short connection).
                std::erase_if(state.start_notices,
                              [](const EngineState::StartNotice& n) { return n.seen->load(); });
                for (const auto& notice : state.start_notices)
                    notify(state, Origin{m.client, 0}, notice.text, notice.seen);
            } else if constexpr (std::is_same_v<T, owner_msg::Windowed>) {
                apply_windowed(state, std::move(m));
            } else if constexpr (std::is_same_v<T, owner_msg::Loaded>) {
                // A refusal is logged and told to every client inside.
                (void)adopt_project(state, m.ticket, std::move(m.result), std::move(m.name),
                                    m.dirty);
            } else if constexpr (std::is_same_v<T, owner_msg::Saved>) {
                finish_save(state, std::move(m));
            }
            return false;
        },
        message);
}

void tick(EngineState& state) {
    const auto now = state.clock->now();
    if (state.settings.view == settings::View::Spl) {
        tick_spl(state, now);
    } else {
        tick_transfer(state, now);
    }
    tick_writes(state, now);
}

void devices_changed(EngineState& state, proto::DeviceList inputs, proto::DeviceList outputs) {
    auto& s = state.settings;
    if (s.device.empty() && !inputs.empty() && !inputs.front().second.empty()) {
        const auto& [host, devices] = inputs.front();
        s.host = host;
        s.device = devices.front().id;
        s.device_name = devices.front().name;
        state.delay_typed = false;
    }
    const bool present = devices_present(s, inputs, outputs);
    // The device a wait names: the active input when it is gone, else the output, under the
    // name the lists showed it with.
    const settings::Input active = s.input(s.view == settings::View::Spl);
    const std::string missing = listed(inputs, active.host, active.device)
                                    ? name_in(state.outputs, s.host, s.out_device)
                                    : active.device_name;
    state.inputs = std::move(inputs);
    state.outputs = std::move(outputs);

    auto wait_for = [&](const std::string& device_name) {
        state.run.lost = true;
        state.run.status = "Waiting for " + device_name;
        state.run.warning = true;
    };
    if (s.view == settings::View::Spl) {
        if (state.meter_handle) {
            if (!present) {
                stop_meter(state);
                wait_for(missing);
            } else if (state.meter_handle->latest().running) {
                if (state.run.lost) end_wait(state);
            } else {
                // Present again but the meter gave up: the next tick starts a fresh one.
                stop_meter(state);
                if (state.run.lost) end_wait(state);
            }
        } else if (present && state.run.lost) {
            end_wait(state);
        }
        return;
    }
    if (present && state.run.lost) {
        end_wait(state);
        if (state.deltas_tx.receiver_count() > 0) {
            start_run(state);
        } else {
            owner_log().info("the device is back, no UI connected: the run stays stopped");
        }
    } else if ((state.run.running || state.run_failed) && !present) {
        // A run restarted on lists that still showed a sound server going away fails to open;
        // the lists without its device come after.
        stop_run(state);
        wait_for(missing);
    }
}

void shut_down(EngineState& state, Receiver<OwnerMsg>& messages) {
    // The run fields stay as they are: no `Run` change follows `Stopping`.
    if (state.run_handle) {
        state.run_handle->stop();
        state.run_handle.reset();
    }
    stop_meter(state);
    // What the log holds is on disk before the process ends.
    if (state.spl_log) (void)state.spl_log->flush(state.timing.flush_wait);
    flush_disk(state);
    for (auto m = messages.try_recv(); m.ok(); m = messages.try_recv()) {
        if (auto* saved = std::get_if<owner_msg::Saved>(&*m)) finish_save(state, std::move(*saved));
    }
    autosave(state);
    save_engine_settings(state);
    flush_disk(state);
    owner_log().info("engine stopped");
}

void run(EngineState state, Receiver<OwnerMsg> messages) {
    start(state);
    auto deadline = state.clock->now() + state.timing.tick;
    for (;;) {
        const auto wait = std::max<std::chrono::nanoseconds>(deadline - state.clock->now(), 0ns);
        auto message = messages.recv_until(std::chrono::steady_clock::now() + wait);
        // The state holds a sender of this channel, so it never closes while the loop runs.
        if (message && handle_message(state, std::move(*message))) break;
        const auto now = state.clock->now();
        if (now >= deadline) {
            tick(state);
            deadline = now + state.timing.tick;
        }
        publish_changes(state, Origin{});
    }
    shut_down(state, messages);
}

}  // namespace owner
}  // namespace kv::engine
