#include "audio/devices.hpp"

#include <string>

#include "audio/config.hpp"

namespace kv::audio::capture {

namespace {

Direction direction_of(bool input) {
    return input ? Direction::Input : Direction::Output;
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

}  // namespace kv::audio::capture
