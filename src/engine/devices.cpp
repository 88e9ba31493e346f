// The device-list thread: the engine learns which audio devices exist only from here.
#include <string>
#include <utility>

#include "engine/owner.hpp"
#include "log/log.hpp"

namespace kv::engine::owner {

namespace {

// Both lists whole, inputs first, also when only one direction changed.
owner_msg::Devices device_lists(AudioRuntime& audio) {
    proto::DeviceList inputs = audio.describe_devices(Direction::Input);
    proto::DeviceList outputs = audio.describe_devices(Direction::Output);
    return owner_msg::Devices{std::move(inputs), std::move(outputs)};
}

}  // namespace

void watch_audio_devices(AudioRuntime& audio, Sender<OwnerMsg> owner) {
    auto watcher = audio.start_watcher();
    if (!watcher) {
        log::log_target("Karvelt::engine::owner")
            .error("audio device watcher failed: {}", watcher.error());
        // These lists stay for the rest of the run: no later change reaches the engine.
        owner.send(OwnerMsg(device_lists(audio)));
        return;
    }
    // An owner not there yet at the first post loses these lists only; the watching goes on.
    owner.send(OwnerMsg(device_lists(audio)));
    while ((*watcher)->wait_change()) {
        if (!owner.send(OwnerMsg(device_lists(audio)))) break;
    }
    // Dropping the watcher stops its threads and waits for them.
}

}  // namespace kv::engine::owner
