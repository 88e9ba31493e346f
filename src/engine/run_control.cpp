// Settings application and run control: new settings restart or retune the run and the meter;
// runs start and stop; the delay is set; stored traces are windowed again.
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/owner.hpp"
#include "engine/spl_owner.hpp"
#include "log/log.hpp"

namespace kv::engine::owner {

namespace {

spdlog::logger& owner_log() {
    return log::log_target("Karvelt::engine::owner");
}

constexpr float kMaxDelayMs = 500.0f;

// Single precision, division first, halves away from zero; saturating, NaN and negatives 0.
std::uint64_t delay_samples(float ms, float rate) {
    const float samples = std::round(ms / 1000.0f * rate);
    if (!(samples > 0.0f)) return 0;
    if (samples >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(samples);
}

void start_windowing(EngineState& state) {
    ++state.window_generation;
    WindowJob job{state.owner_tx, state.project.traces, state.window_generation,
                  state.settings.cycles};
    try {
        std::thread([job = std::move(job)]() mutable {
            log::run_guarded("windowing", [&] { window_stored_traces(std::move(job)); });
        }).detach();
    } catch (const std::system_error& e) {
        // The traces keep their current responses until the next change of cycles.
        owner_log().error("windowing not started: {}", e.what());
    }
}

// Another microphone, reference or output is another path: a delay typed for the one before
// says nothing of it.
bool path_changed(const settings::EngineSettings& a, const settings::EngineSettings& b) {
    return a.host != b.host || a.device != b.device || a.mic_channel != b.mic_channel ||
           a.ref_channel != b.ref_channel || a.ref_internal != b.ref_internal ||
           a.out_device != b.out_device || a.out_channels != b.out_channels;
}

}  // namespace

void set_delay(EngineState& state, float ms) {
    ms = std::isnan(ms) ? 0.0f : std::min(std::max(ms, 0.0f), kMaxDelayMs);
    state.delay_typed = true;
    if (!state.run_handle) {
        state.settings.delay_ms = ms;
        return;
    }
    // The setting follows on a later tick, once the analyzer reports the delay it took.
    std::uint32_t rate = state.run_handle->latest().sample_rate;
    if (rate == 0) rate = state.settings.sample_rate;
    // The user's delay: the run keeps it where it is set, under drift too.
    state.run_handle->send(
        analyzer_msg::SetDelay{delay_samples(ms, static_cast<float>(rate)), true});
}

void apply_settings(EngineState& state, settings::EngineSettings settings) {
    const settings::EngineSettings old = std::exchange(state.settings, std::move(settings));
    const settings::EngineSettings& now = state.settings;
    const auto changed = settings::EngineSettings::changes(old, now);
    if (changed.cycles) start_windowing(state);
    if (path_changed(old, now)) state.delay_typed = false;

    if (changed.view) {
        // Nothing starts here: the tick starts the meter, and a run starts only on `Start`.
        state.run.lost = false;
        if (now.view == settings::View::Spl) {
            stop_run(state);
        } else {
            stop_meter(state);
            state.run.status = "Stopped";
            state.run.warning = false;
        }
    } else if (now.view == settings::View::Spl && state.meter_handle) {
        if (changed.spl_input) {
            start_meter(state);
            return;
        }
        if (changed.response) state.meter_handle->send(meter_msg::Response{now.spl_response});
        if (changed.peak_decay) state.meter_handle->send(meter_msg::PeakDecay{now.spl_peak_decay});
        if (changed.leq) {
            state.meter_handle->send(
                meter_msg::LeqTimes{now.spl_leq_short_secs, now.spl_leq_long_secs});
        }
    } else if (now.view == settings::View::Transfer && state.run_handle) {
        if (changed.transfer_input) {
            start_run(state);
            return;
        }
        if (changed.generator) {
            state.run_handle->send(
                analyzer_msg::Generator{now.sine_hz, now.sweep_secs, now.gen_db, now.signal});
        }
        if (changed.accumulate) state.run_handle->send(analyzer_msg::Accumulate{now.accumulate});
        if (changed.cycles) state.run_handle->send(analyzer_msg::Cycles{now.cycles});
    }
}

void stop_run(EngineState& state) {
    state.run.finding = false;
    state.run.lost = false;
    state.run_failed = false;
    state.find_accept = {};
    if (state.run_handle) {
        state.run_handle->stop();
        state.run_handle.reset();
    }
    state.run.running = false;
    state.run.status = "Stopped";
    state.run.warning = false;
}

void start_run(EngineState& state) {
    if (state.settings.view != settings::View::Transfer) return;
    state.run.finding = false;
    state.run.lost = false;
    state.run_failed = false;
    state.find_accept = {};
    if (state.settings.device.empty()) {
        // A run that goes on keeps going.
        state.run.status = "Pick an input device first";
        state.run.warning = true;
        return;
    }
    if (state.run_handle) {
        state.run_handle->stop();
        state.run_handle.reset();
    }
    state.run_handle = state.audio->start_analyzer(state.settings, state.delay_typed);
    if (state.settings.find_on_start) {
        state.run_handle->send(analyzer_msg::Find{});
        state.find_accept.armed = true;
    }
    state.run.running = true;
}

void start_meter(EngineState& state) {
    if (state.settings.spl_input.device.empty()) {
        // The meter takes the measurement input, and the settings keep it as the level input.
        settings::Input transfer = state.settings.input(false);
        if (transfer.device.empty()) return;
        state.settings.set_input(true, transfer);
    }
    state.run.lost = false;
    stop_meter(state);
    state.meter_handle = state.audio->start_meter(state.settings);
    state.spl_meter_source = spl_source(state.settings);
}

void stop_meter(EngineState& state) {
    if (!state.meter_handle) return;
    state.meter_handle->stop();
    // The seconds it closed last are logged with the input they came from.
    log_meter_seconds(state);
    state.meter_handle.reset();
}

void window_stored_traces(WindowJob job) {
    const auto started = std::chrono::steady_clock::now();
    owner_msg::Windowed windowed{job.generation, {}};
    windowed.traces.reserve(job.traces.size());
    for (const auto& trace : job.traces) {
        windowed.traces.push_back({trace.id, trace.flipped, trace.recompute(job.cycles)});
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    owner_log().info(
        log::with_fields("stored traces windowed", {{"ms", std::to_string(ms)},
                                                    {"traces", std::to_string(job.traces.size())},
                                                    {"cycles", fmt::format("{}", job.cycles)}}));
    job.traces.clear();
    job.owner.send(std::move(windowed));
}

}  // namespace kv::engine::owner
