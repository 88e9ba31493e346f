#include "audio/devices.hpp"

#include <optional>
#include <string>

#include "audio/config.hpp"

namespace kv::audio::capture {

namespace {

Direction direction_of(bool input) {
    return input ? Direction::Input : Direction::Output;
}

// The card an ALSA PCM name opens: "hw:CARD=PCH,DEV=0" and "front:CARD=PCH,DEV=0" give "PCH",
// "hw:1,0" and "plughw:1" give "1". Names without one (default, pulse, dmix) give nothing.
std::optional<std::string_view> alsa_card(std::string_view pcm) {
    const auto colon = pcm.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view args = pcm.substr(colon + 1);
    const auto named = args.find("CARD=");
    if (named != std::string_view::npos) {
        args = args.substr(named + 5);
    } else if (args.find('=') != std::string_view::npos) {
        return std::nullopt;
    }
    args = args.substr(0, args.find(','));
    if (args.empty()) return std::nullopt;
    return args;
}

// The card of a PulseAudio device that the server made of an ALSA card:
// "alsa_input.pci-0000_00_1f.3.analog-stereo" and "alsa_output.pci-0000_00_1f.3.analog-stereo"
// (with ".monitor" for a sink's monitor) give "pci-0000_00_1f.3", the profile after the last dot
// left out.
std::optional<std::string_view> pulse_card(std::string_view name) {
    constexpr std::string_view kMonitor = ".monitor";
    if (name.ends_with(kMonitor)) name.remove_suffix(kMonitor.size());
    for (const std::string_view prefix : {"alsa_input.", "alsa_output."}) {
        if (!name.starts_with(prefix)) continue;
        name.remove_prefix(prefix.size());
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0) return std::nullopt;
        return name.substr(0, dot);
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> device_id(std::size_t host, const Device& device) {
    auto raw = device.raw_id();
    if (!raw) return Err(std::move(raw.error()));
    std::string id(proto::kAudioHosts[host].id_text);
    id += ':';
    id += *raw;
    return id;
}

Result<DeviceRef> find_device(std::string_view host, std::string_view id, bool input,
                              Layer& layer) {
    const auto index = host_index(host);
    if (!index) return Err("audio host " + std::string(host) + " not available");
    auto opened = layer.open_host(*index);
    if (!opened) return Err(std::move(opened.error()));
    auto devices = (*opened)->devices();
    if (!devices) return Err(std::move(devices.error()));
    for (DeviceRef& device : *devices) {
        if (!device->serves(direction_of(input))) continue;
        // An unreadable id is the empty id: it can match only an empty wanted id.
        auto this_id = device_id(*index, *device);
        if ((this_id ? *this_id : std::string()) == id) return std::move(device);
    }
    return Err("audio device not found");
}

proto::DeviceList describe_device(bool input, Layer& layer) {
    const Direction direction = direction_of(input);
    proto::DeviceList list;
    for (const std::size_t h : kListingOrder) {
        auto host = layer.open_host(h);
        if (!host) continue;
        auto devices = (*host)->devices(direction);
        if (!devices) continue;
        std::vector<proto::AudioDevice> described;
        for (const DeviceRef& device : *devices) {
            auto id = device_id(h, *device);
            if (!id) continue;
            proto::AudioDevice d;
            d.id = std::move(*id);
            auto description = device->description();
            d.name = description ? std::move(description->name) : d.id;
            d.channels = device->default_channels(direction).value_or(0);
            auto ranges = stream_configs(*device, input);
            if (ranges) {
                for (const std::uint32_t rate : kProbeRates) {
                    if (auto fit = audio_watcher::best_config(*ranges, rate)) {
                        d.by_rate.emplace_back(rate, fit->range->channels);
                    }
                }
            }
            described.push_back(std::move(d));
        }
        if (!described.empty()) {
            list.emplace_back(std::string(proto::kAudioHosts[h].name), std::move(described));
        }
    }
    return list;
}

Result<std::vector<ConfigRange>> stream_configs(const Device& device, bool input) {
    return device.config_ranges(direction_of(input));
}

Result<StreamConfig> choose_config(const Device& device, bool input, std::uint32_t rate) {
    auto ranges = stream_configs(device, input);
    if (!ranges) return Err(std::move(ranges.error()));
    const auto fit = audio_watcher::best_config(*ranges, rate);
    if (!fit) return Err("device has no stream configs");
    StreamConfig config;
    config.channels = fit->range->channels;
    config.rate = fit->rate;
    config.buffer_size = fit->range->buffer_size;
    config.format = fit->range->format;
    config.format_name = fit->range->format_name;
    return config;
}

bool same_card(std::string_view input_id, std::string_view output_id) {
    const auto in_colon = input_id.find(':');
    const auto out_colon = output_id.find(':');
    if (in_colon == std::string_view::npos || out_colon == std::string_view::npos) return false;
    const std::string_view host = input_id.substr(0, in_colon);
    if (host != output_id.substr(0, out_colon)) return false;
    const std::string_view in = input_id.substr(in_colon + 1);
    const std::string_view out = output_id.substr(out_colon + 1);
    std::optional<std::string_view> a;
    std::optional<std::string_view> b;
    if (host == "alsa") {
        a = alsa_card(in);
        b = alsa_card(out);
    } else if (host == "pulse") {
        // A sink's monitor runs on the sink's clock, whatever made the sink.
        if (in.ends_with(".monitor") && in.substr(0, in.size() - 8) == out) return true;
        a = pulse_card(in);
        b = pulse_card(out);
    }
    return a && b && *a == *b;
}

}  // namespace kv::audio::capture
