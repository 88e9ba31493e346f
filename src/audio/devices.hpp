#pragma once
// The engine's view of the audio devices: finding a device again from a stored host name and
// device id, listing every device of a direction with its channel counts per rate, and choosing
// the stream configuration for a wanted rate.
//
// A device id is the host's id text, ':' and the backend's own identifier ("pulse:kv_loop",
// "alsa:hw:CARD=PCH,DEV=0"); host names are those of proto::kAudioHosts and compare exactly.
// Nothing here keeps state or logs: each call opens the hosts it needs, so any thread may call
// any of these at any time (the device watcher lists while a run opens its streams).
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "audio/layer.hpp"
#include "proto/records.hpp"
#include "util/result.hpp"

namespace kv::audio::capture {

// The rates a device listing probes, in order.
inline constexpr std::array<std::uint32_t, 6> kProbeRates{44100, 48000,  88200,
                                                          96000, 176400, 192000};

// The device of a direction with this id on the named host. Fails with "audio host {} not
// available", the backend's text when the host cannot be opened or listed, or "audio device
// not found".
Result<DeviceRef> find_device(std::string_view host, std::string_view id, bool input,
                              Layer& layer = audio_layer());

// Every device of a direction on every host, grouped by host in kListingOrder; a host without such
// devices (or that cannot be opened or listed) has no group. Never fails: a device whose id
// cannot be read is left out, an unreadable name becomes the id, missing defaults and ranges
// give 0 channels and no rates.
proto::DeviceList describe_device(bool input, Layer& layer = audio_layer());

// The device's configuration ranges of a direction, as the backend lists them.
Result<std::vector<ConfigRange>> stream_configs(const Device& device, bool input);

// The configuration for a wanted rate: the best range and its fitted rate, which is the wanted
// rate whenever the range holds it. Fails with the backend's text or "device has no stream
// configs".
Result<StreamConfig> choose_config(const Device& device, bool input, std::uint32_t rate);

// The device's id, "<host id text>:<raw id>"; fails as the backend's raw_id fails.
Result<std::string> device_id(std::size_t host, const Device& device);

// Whether an input and an output, by their device ids, are two directions of one card and so run
// on its one clock: the same ALSA card (by its CARD= name or number), or PulseAudio's source and
// sink of one ALSA card, or a sink and its own monitor (a monitor counts as its sink). Ids whose
// card cannot be told (the sound server's default, Bluetooth, a network sink) are not taken for
// one card.
bool same_card(std::string_view input_id, std::string_view output_id);

}  // namespace kv::audio::capture
