#pragma once
// The edits the window's setting controls make to the engine's settings, and to the locked
// drawing level, shared by the cards and the keys. Each engine edit runs through the link's
// `update_engine_settings`: nothing while the link is down; otherwise on a copy of the link's
// settings, written and sent whole as SetSettings only when the copy differs.
//
// Input edits carry `spl`, the view they belong to: they change that view's input (the level
// meter's own, or the transfer-function input) and, only in the transfer view, the fields that
// belong to it alone (reference, output device, output channels), after the input.
//
// Interface thread only, where the link's store and the window's signals live.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/reactive.hpp"
#include "proto/records.hpp"
#include "tf/signal.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::state {

// ---- Devices and their channels

// No list in the window runs past this many channels: a MADI or network card has 64 to 128,
// and a device reporting more (or a stored channel far beyond) must not hang a render.
inline constexpr std::uint32_t kMaxChannels = 256;

// The devices of the host of that name, none when the list has no such host.
const std::vector<proto::AudioDevice>* host_devices(const proto::DeviceList& list,
                                                    std::string_view host);
// The device with that id among the host's devices; none when it is not there.
const proto::AudioDevice* find_device(const proto::DeviceList& list, std::string_view host,
                                      std::string_view id);
// The device's channel count at `rate` (its entry for that rate, else its default count), at
// most kMaxChannels.
std::uint32_t channel_count(const proto::AudioDevice& device, std::uint32_t rate);
// The highest channel index of a count: count − 1, 0 for none.
std::uint64_t last_channel(std::uint32_t count);

// ---- Engine-setting edits

struct DeviceChoice {
    std::string id;
    std::string name;
};

// The input's host, and its first device (none: no device). The transfer view also drops the
// output device.
void set_input_host(const link::SettingsStore& store, bool spl, std::string_view host,
                    const std::optional<DeviceChoice>& first);
// The input's device; its channels (and the transfer view's reference) kept below `channels`.
void set_input_device(const link::SettingsStore& store, bool spl, const DeviceChoice& device,
                      std::uint32_t channels);
void set_mic_channel(const link::SettingsStore& store, bool spl, std::uint64_t channel);
// `in_last`: the highest channel index of the input device at the new rate; `out_count`: the
// output device's channels at that rate (the transfer view's only). None for a device that is
// not known, which limits nothing. Ticked outputs the device lacks at the new rate go, as
// choosing the device does: a run cannot start with them.
void set_sample_rate(const link::SettingsStore& store, bool spl, std::uint32_t rate,
                     std::optional<std::uint64_t> in_last,
                     std::optional<std::uint32_t> out_count = std::nullopt);
// A calibration name of the library, a path, or empty for none.
void set_mic_calibration(const link::SettingsStore& store, bool spl, std::string_view name);
void toggle_mic_invert(const link::SettingsStore& store);
// The generator as the reference keeps the stored channel for later.
void set_ref_input(const link::SettingsStore& store, bool internal, std::uint64_t channel);
// `channels`: the device's output count at the current rate; none for a device that is not
// known, which keeps every ticked channel.
void set_out_device(const link::SettingsStore& store, std::string_view device,
                    std::optional<std::uint32_t> channels);
// Ticks or unticks one output channel; the list stays ascending.
void toggle_out_channel(const link::SettingsStore& store, std::uint64_t channel);
void set_signal(const link::SettingsStore& store, tf::Signal signal);
// Clamped: 10 … 20000 Hz, 0.5 … 30 s, −60 … 0 dBFS. A NaN changes nothing.
void set_sine_hz(const link::SettingsStore& store, double hz);
void set_sweep_secs(const link::SettingsStore& store, double secs);
void set_gen_db(const link::SettingsStore& store, double db);
void set_spl_fft(const link::SettingsStore& store, std::uint64_t size);
void set_average_secs(const link::SettingsStore& store, float secs);
void set_coherence_threshold(const link::SettingsStore& store, float threshold);

// ---- The locked drawing level

inline constexpr double kMaxLockedOffsetDb = 60.0;
// The offset of a locked level, kept within ±kMaxLockedOffsetDb (an offset past the float range
// would pin every curve to an edge); nothing for a value that is not finite or while the level
// is not locked. (The lock itself is the strip edits' toggle_level_lock.)
void set_locked_offset(const Signal<std::optional<LockedLevel>>& locked, double offset_db);

}  // namespace kv::ui::state
