#include "ui/state/setters.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "ui/link/commands.hpp"

namespace kv::ui::state {

namespace {

using settings::EngineSettings;

// A number from a control as the 32-bit float the settings keep, clamped first.
float clamped(double v, double lo, double hi) {
    return static_cast<float>(std::clamp(v, lo, hi));
}

void edit_input(EngineSettings& s, bool spl, const std::function<void(settings::Input&)>& change) {
    settings::Input in = s.input(spl);
    change(in);
    s.set_input(spl, in);
}

}  // namespace

const std::vector<proto::AudioDevice>* host_devices(const proto::DeviceList& list,
                                                    std::string_view host) {
    for (const auto& [name, devices] : list)
        if (name == host) return &devices;
    return nullptr;
}

const proto::AudioDevice* find_device(const proto::DeviceList& list, std::string_view host,
                                      std::string_view id) {
    const auto* devices = host_devices(list, host);
    if (!devices) return nullptr;
    for (const auto& d : *devices)
        if (d.id == id) return &d;
    return nullptr;
}

std::uint32_t channel_count(const proto::AudioDevice& device, std::uint32_t rate) {
    std::uint32_t count = device.channels;
    for (const auto& [r, n] : device.by_rate)
        if (r == rate) {
            count = n;
            break;
        }
    return std::min(count, kMaxChannels);
}

std::uint64_t last_channel(std::uint32_t count) {
    return count == 0 ? 0 : count - 1;
}

void set_input_host(const link::SettingsStore& store, bool spl, std::string_view host,
                    const std::optional<DeviceChoice>& first) {
    link::update_engine_settings(store, [&](EngineSettings& s) {
        edit_input(s, spl, [&](settings::Input& in) {
            in.host = std::string(host);
            in.device = first ? first->id : std::string();
            in.device_name = first ? first->name : std::string();
        });
        if (!spl) s.out_device.clear();
    });
}

void set_input_device(const link::SettingsStore& store, bool spl, const DeviceChoice& device,
                      std::uint32_t channels) {
    const std::uint64_t last = last_channel(channels);
    link::update_engine_settings(store, [&](EngineSettings& s) {
        edit_input(s, spl, [&](settings::Input& in) {
            in.device = device.id;
            in.device_name = device.name;
            in.mic_channel = std::min(in.mic_channel, last);
        });
        if (!spl) s.ref_channel = std::min(s.ref_channel, last);
    });
}

void set_mic_channel(const link::SettingsStore& store, bool spl, std::uint64_t channel) {
    link::update_engine_settings(store, [&](EngineSettings& s) {
        edit_input(s, spl, [&](settings::Input& in) { in.mic_channel = channel; });
    });
}

void set_sample_rate(const link::SettingsStore& store, bool spl, std::uint32_t rate,
                     std::optional<std::uint64_t> in_last, std::optional<std::uint32_t> out_count) {
    link::update_engine_settings(store, [&](EngineSettings& s) {
        edit_input(s, spl, [&](settings::Input& in) {
            in.sample_rate = rate;
            if (in_last) in.mic_channel = std::min(in.mic_channel, *in_last);
        });
        if (spl) return;
        if (in_last) s.ref_channel = std::min(s.ref_channel, *in_last);
        if (out_count)
            std::erase_if(s.out_channels, [&](std::uint64_t c) { return c >= *out_count; });
    });
}

void set_mic_calibration(const link::SettingsStore& store, bool spl, std::string_view name) {
    link::update_engine_settings(store, [&](EngineSettings& s) {
        edit_input(s, spl, [&](settings::Input& in) { in.mic_cal_path = std::string(name); });
    });
}

void toggle_mic_invert(const link::SettingsStore& store) {
    link::update_engine_settings(store, [](EngineSettings& s) { s.mic_invert = !s.mic_invert; });
}

void set_ref_input(const link::SettingsStore& store, bool internal, std::uint64_t channel) {
    link::update_engine_settings(store, [&](EngineSettings& s) {
        s.ref_internal = internal;
        if (!internal) s.ref_channel = channel;
    });
}

void set_out_device(const link::SettingsStore& store, std::string_view device,
                    std::optional<std::uint32_t> channels) {
    link::update_engine_settings(store, [&](EngineSettings& s) {
        s.out_device = std::string(device);
        if (channels)
            std::erase_if(s.out_channels, [&](std::uint64_t c) { return c >= *channels; });
    });
}

void toggle_out_channel(const link::SettingsStore& store, std::uint64_t channel) {
    link::update_engine_settings(store, [&](EngineSettings& s) {
        auto& list = s.out_channels;
        const auto at = std::lower_bound(list.begin(), list.end(), channel);
        if (at != list.end() && *at == channel)
            list.erase(at);
        else
            list.insert(at, channel);
    });
}

void set_signal(const link::SettingsStore& store, tf::Signal signal) {
    link::update_engine_settings(store, [&](EngineSettings& s) { s.signal = signal; });
}

void set_sine_hz(const link::SettingsStore& store, double hz) {
    if (std::isnan(hz)) return;
    const float v = clamped(hz, 10.0, 20000.0);
    link::update_engine_settings(store, [&](EngineSettings& s) { s.sine_hz = v; });
}

void set_sweep_secs(const link::SettingsStore& store, double secs) {
    if (std::isnan(secs)) return;
    const float v = clamped(secs, 0.5, 30.0);
    link::update_engine_settings(store, [&](EngineSettings& s) { s.sweep_secs = v; });
}

void set_gen_db(const link::SettingsStore& store, double db) {
    if (std::isnan(db)) return;
    const float v = clamped(db, -60.0, 0.0);
    link::update_engine_settings(store, [&](EngineSettings& s) { s.gen_db = v; });
}

void set_spl_fft(const link::SettingsStore& store, std::uint64_t size) {
    link::update_engine_settings(store, [&](EngineSettings& s) { s.spl_fft = size; });
}

void set_average_secs(const link::SettingsStore& store, float secs) {
    link::update_engine_settings(store, [&](EngineSettings& s) { s.average_secs = secs; });
}

void set_coherence_threshold(const link::SettingsStore& store, float threshold) {
    link::update_engine_settings(store,
                                 [&](EngineSettings& s) { s.coherence_threshold = threshold; });
}

void set_locked_offset(const Signal<std::optional<LockedLevel>>& locked, double offset_db) {
    const auto held = locked.peek();
    if (!held || !std::isfinite(offset_db)) return;
    const LockedLevel next{held->level,
                           clamped(offset_db, -kMaxLockedOffsetDb, kMaxLockedOffsetDb)};
    if (next != *held) locked.set(next);
}

}  // namespace kv::ui::state
