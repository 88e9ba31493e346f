/*
 * Chooses which audio backends the process uses and holds the small helpers they share.
 * audio_layer() settles once on the fake world or the system layer; the system layer then opens a
 * host by index and takes device changes from PulseAudio alone. The helpers name formats and
 * errors, decide which errors end a stream and filter a host's devices by direction.
 */
#include "audio/layer.hpp"

#include <cstdlib>
#include <string>

#include "audio/hosts/alsa/alsa.hpp"
#include "audio/hosts/fake/fake.hpp"
#include "audio/hosts/pulse/pulse.hpp"
#include "proto/records.hpp"

namespace kv::audio {

namespace {

class SystemLayer final : public Layer {
  public:
    Result<std::unique_ptr<Host>> open_host(std::size_t index) override {
        switch (index) {
            // The server is asked anew at each opening, so the ALSA list depends on whether it
            // answers at that moment.
            case 0:
                // ALSA's plugin PCMs that lead back to the sound server list its devices again.
                return alsa::open_host(pulse::server_answers());
            case 1:
                return pulse::open_host();
            default:
                return Err("no audio host " + std::to_string(index));
        }
    }

    Result<std::unique_ptr<DeviceWatch>> watch_devices(WatchWake wake) override {
        return pulse::watch_devices(std::move(wake));
    }
};

}  // namespace

std::string config_format_name(const StreamConfig& config) {
    if (config.format == SampleFormat::Other) return config.format_name;
    return std::string(format_name(config.format));
}

// Lists the survivable kinds, so a kind added later counts as fatal until it is named here.
bool marks_lost(StreamErrorKind kind) {
    return kind != StreamErrorKind::Rerouted && kind != StreamErrorKind::RealtimeRefused &&
           kind != StreamErrorKind::Xrun;
}

std::string_view kind_name(StreamErrorKind kind) {
    using enum StreamErrorKind;
    switch (kind) {
        case DeviceBusy:
            return "device busy";
        case Rerouted:
            return "rerouted";
        case DeviceNotAvailable:
            return "device not available";
        case HostNotAvailable:
            return "host not available";
        case InvalidInput:
            return "invalid input";
        case PermissionDenied:
            return "permission denied";
        case RealtimeRefused:
            return "real-time refused";
        case ResourceLimit:
            return "resource limit";
        case ConfigInvalidated:
            return "configuration invalidated";
        case UnsupportedConfig:
            return "unsupported configuration";
        case UnsupportedOperation:
            return "unsupported operation";
        case Xrun:
            return "xrun";
        case BackendUnclassified:
            return "backend unclassified";
        case Other:
            return "other";
    }
    // Reached only by a value outside the enumerators.
    return "other";
}

// Keeps the order of the full list and passes its failure on. A device serving both directions
// appears in either list.
Result<std::vector<DeviceRef>> Host::devices(Direction direction) {
    auto all = devices();
    if (!all) return all;
    std::vector<DeviceRef> some;
    for (DeviceRef& d : *all) {
        if (d->serves(direction)) some.push_back(std::move(d));
    }
    return some;
}

std::optional<std::size_t> host_index(std::string_view name) {
    for (std::size_t i = 0; i < proto::kAudioHosts.size(); ++i) {
        // The position in the table is the index open_host() switches on, so the two must keep the
        // same order.
        if (proto::kAudioHosts[i].name == name) return i;
    }
    return std::nullopt;
}

Layer& system_layer() {
    static SystemLayer layer;
    return layer;
}

Layer& audio_layer() {
    // Initialised once, even when threads race to the first call; changing the variable later has
    // no effect. Unset or any other text, "Fake" included, selects the real backends.
    static Layer& chosen = []() -> Layer& {
        const char* choice = std::getenv("KARVELT_AUDIO");
        if (choice && std::string_view(choice) == "fake") return fake::process_world().layer();
        return system_layer();
    }();
    return chosen;
}

}  // namespace kv::audio
