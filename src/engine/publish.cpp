// Change publishing: the deltas of a pass, the whole state for a new client, notices, frames
// and the supervisor's run lines.
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/owner.hpp"
#include "log/log.hpp"

namespace kv::engine {

FramesValue make_frames(proto::Frames frames) {
    auto line = proto::frames_line(frames);
    // Frames nest a few levels deep only; the writer fails only past its depth limit.
    log::ensure(line.ok(), "frames could not be encoded");
    return std::make_shared<const PublishedFrames>(
        PublishedFrames{std::move(frames), std::move(*line)});
}

namespace owner {

namespace {

spdlog::logger& owner_log() {
    return log::log_target("Karvelt::engine::owner");
}

bool setup_differs(const settings::EngineSettings& s, const project::Setup& setup) {
    return s.cycles != setup.cycles || s.coherence_threshold != setup.coherence_threshold ||
           s.average_secs != setup.average_secs || s.target != setup.target ||
           s.bass_db != setup.bass_db;
}

bool setup_values_differ(const settings::EngineSettings& a, const settings::EngineSettings& b) {
    return a.cycles != b.cycles || a.coherence_threshold != b.coherence_threshold ||
           a.average_secs != b.average_secs || a.target != b.target || a.bass_db != b.bass_db;
}

// One write per line through a process-wide lock, so the supervisor reads whole lines; a
// closed or full pipe is the supervisor's business, not the engine's.
void write_run_line(int fd, bool running) {
    static std::mutex stdout_mu;
    const std::string_view line = running ? "run 1\n" : "run 0\n";
    std::lock_guard lock(stdout_mu);
    while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

}  // namespace

void publish_changes(EngineState& state, Origin origin) {
    proto::State& published = state.published;
    const bool settings_changed = state.settings != published.settings;
    if (settings_changed && setup_differs(state.settings, state.project_setup)) {
        state.file.dirty = true;
        ++state.revision;
    }
    bool mic_cals_changed = state.mic_cals != published.mic_cals;
    bool projects_changed = state.projects != published.projects;
    const bool run_changed = state.run != published.run;
    bool devices_changed = state.inputs != published.inputs || state.outputs != published.outputs;
    const bool file_changed = state.file != published.file;
    if (!settings_changed && !mic_cals_changed && !projects_changed && !run_changed &&
        !devices_changed && !file_changed) {
        return;
    }
    // What changed by itself (a device scan, a folder listed again) may have taken the lists past
    // their room: no state past the line goes out.
    if (keep_lists_within_the_line(state)) {
        mic_cals_changed = state.mic_cals != published.mic_cals;
        projects_changed = state.projects != published.projects;
        devices_changed = state.inputs != published.inputs || state.outputs != published.outputs;
    }

    std::vector<proto::Delta> deltas;
    if (settings_changed) {
        deltas.emplace_back(proto::delta::Settings{state.settings});
        state.settings_due = true;
        if (setup_values_differ(state.settings, published.settings)) state.autosave_due = true;
        published.settings = state.settings;
    }
    if (mic_cals_changed) {
        deltas.emplace_back(proto::delta::MicCals{state.mic_cals});
        published.mic_cals = state.mic_cals;
    }
    if (projects_changed) {
        deltas.emplace_back(proto::delta::Projects{state.projects});
        published.projects = state.projects;
    }
    if (run_changed) {
        deltas.emplace_back(proto::delta::Run{state.run});
        if (state.run.running != published.run.running) {
            write_run_line(state.run_line_fd, state.run.running);
        }
        published.run = state.run;
    }
    if (devices_changed) {
        deltas.emplace_back(proto::delta::Devices{state.inputs, state.outputs});
        published.inputs = state.inputs;
        published.outputs = state.outputs;
    }
    if (file_changed) {
        deltas.emplace_back(proto::delta::File{state.file});
        published.file = state.file;
    }
    for (auto& delta : deltas)
        send_delta(state, origin, std::move(delta));
}

proto::State state_snapshot(const EngineState& state) {
    proto::State snapshot = state.published;
    snapshot.project = client_view(state.project);
    return snapshot;
}

project::Project client_view(const project::Project& project) {
    project::Project view;
    view.sources = project.sources;
    view.design = project.design;
    view.position = project.position;
    view.traces.reserve(project.traces.size());
    for (const auto& trace : project.traces)
        view.traces.push_back(client_copy(trace));
    return view;
}

namespace {

void send_delta_seen(EngineState& state, Origin origin, proto::Delta delta, SeenFlag seen) {
    // Receivers are made only on this thread, so none can appear before the send below.
    if (state.deltas_tx.receiver_count() == 0) return;
    auto shared = proto::SharedDelta::make(std::move(delta));
    if (!shared) {
        owner_log().error("delta not sent: {}", shared.error());
        return;
    }
    state.deltas_tx.send(
        PublishedDelta{origin.client, origin.line, std::move(*shared), std::move(seen)});
}

}  // namespace

void send_delta(EngineState& state, Origin origin, proto::Delta delta) {
    send_delta_seen(state, origin, std::move(delta), nullptr);
}

void notify(EngineState& state, Origin origin, std::string text, SeenFlag seen) {
    send_delta_seen(state, origin, proto::delta::Notice{std::move(text)}, std::move(seen));
}

void put_frames(EngineState& state, proto::Frames frames) {
    state.frames_tx.set(make_frames(std::move(frames)));
}

project::Trace client_copy(const project::Trace& trace) {
    return project::owner::client_trace(trace);
}

}  // namespace owner
}  // namespace kv::engine
