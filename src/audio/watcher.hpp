#pragma once
// The device watcher: notices PulseAudio devices that come and go and changes of the server's
// default devices, and reports each as an event. ALSA is never enumerated here, so its devices
// change without events.
//
// start_watcher starts two threads. The notification thread subscribes to the sound server
// (Layer::watch_devices) and only wakes the refresh thread; the refresh thread takes a snapshot of
// the PulseAudio host's devices and defaults whenever it is woken, compares it with the previous
// one and sends one event per difference. The first snapshot is the baseline and sends nothing.
// Wake-ups already queued when a refresh begins collapse into it; any that arrive during a
// refresh cause exactly one more. Nothing polls. When the subscription reports the server lost,
// the refresh sends the events of every PulseAudio device and default going (a failed listing
// carries the old devices over instead); the subscription's return wakes a listing as any change
// does, which reports them coming back.
//
// Threads: start_watcher blocks its caller until the subscription stands or has failed (the
// layer bounds that at about 5 s), and then until the baseline is taken, which starts only once
// the subscription stands: from the return on, every change of the devices is either in a list
// made after it or reported. Dropping the WatcherHandle stops the notification thread and
// waits for it; the refresh thread then finishes the refresh under way and ends, which ends the
// event stream; nobody waits for it. It uses the layer until then: a layer other than the
// process's must outlive it (wait for the event stream to end).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audio/layer.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace kv::audio::audio_watcher {

struct DeviceInfo {
    std::string id;  // "<host id text>:<raw id>", the key of a snapshot's maps
    std::string name;
    std::optional<std::string> driver;
    bool operator==(const DeviceInfo&) const = default;
};

struct DeviceEvent {
    enum class Kind : std::uint8_t { Added, Removed, DefaultInputChanged, DefaultOutputChanged };
    Kind kind = Kind::Added;
    // Added: as in the new snapshot; Removed: as in the previous one; a default change: the new
    // default, or the empty info when the host has none now.
    DeviceInfo info;
    bool operator==(const DeviceEvent&) const = default;
};

// A host whose list of one direction could not be read: its id text with ':' ("pulse:") and its
// name ("PulseAudio").
struct FailedHost {
    std::string prefix;
    std::string host_name;
    bool operator==(const FailedHost&) const = default;
};

// What one refresh found.
struct DeviceSnapshot {
    std::vector<FailedHost> failed_outputs;
    std::vector<FailedHost> failed_inputs;
    std::unordered_map<std::string, DeviceInfo> outputs;  // by id
    std::unordered_map<std::string, DeviceInfo> inputs;
    // By host name: the default device's id, none when the host has no default. A host whose
    // list of that direction failed has no entry.
    std::unordered_map<std::string, std::optional<std::string>> default_inputs;
    std::unordered_map<std::string, std::optional<std::string>> default_outputs;

    DeviceSnapshot();
};

struct WatcherError {
    enum class Kind : std::uint8_t {
        ComInit,      // the subscription to the sound server failed
        ThreadEnded,  // a watcher thread ended (or could not start) before it was ready
    };
    Kind kind = Kind::ThreadEnded;
    std::string detail;  // the layer's text, for ComInit

    // "sound server connection failed: {detail}" or "audio watcher thread ended before it was
    // ready".
    std::string text() const;
};

// Alive while the watcher runs; dropping it sends the stop signal and joins the notification
// thread.
class WatcherHandle {
  public:
    WatcherHandle(Sender<Unit> stop, std::thread notifications);
    WatcherHandle(WatcherHandle&&) noexcept = default;
    WatcherHandle& operator=(WatcherHandle&& other) noexcept;
    WatcherHandle(const WatcherHandle&) = delete;
    WatcherHandle& operator=(const WatcherHandle&) = delete;
    ~WatcherHandle();

  private:
    void stop();
    Sender<Unit> stop_;
    std::thread notifications_;
};

struct Watcher {
    Receiver<DeviceEvent> events;
    WatcherHandle handle;
};

Result<Watcher, WatcherError> start_watcher(Layer& layer = audio_layer());

// ---- The parts, public for tests ----------------------------------------------------------

// The refresh thread's body: runs until the wake-up channel is closed and empty.
void refresh_loop(Receiver<WatchNote> wake, Sender<DeviceEvent> events, Layer& layer);

// The notification thread's body: subscribes with `wake` as the wake function, reports on
// `ready`, then waits for the stop signal (or for no stop sender being left) and unsubscribes.
void server_notifications(Sender<WatchNote> wake, OneshotSender<Status<WatcherError>> ready,
                          Receiver<Unit> stop, Layer& layer);

// The devices and defaults of every host but ALSA.
DeviceSnapshot take_snapshot(Layer& layer);

// What is left of a snapshot once the sound server has gone: no device and no default of any
// watched host (each host keeps its entry in the default maps, holding none).
DeviceSnapshot server_gone(const DeviceSnapshot& previous);

// A device's info, nothing when its id cannot be read.
std::optional<DeviceInfo> device_info(std::size_t host, const Device& device);

// Copies into `next` what `previous` knew of each host that `next` could not list, and empties
// `next`'s failure lists.
void carry_over_failed(const DeviceSnapshot& previous, DeviceSnapshot& next);

// The events from `previous` to `next`, in the order: outputs added, inputs added (not those
// named as an output of `next`), outputs removed, inputs removed (not those named as an output
// of `previous`), default outputs changed, default inputs changed. Carries failures over first.
std::vector<DeviceEvent> compare_snapshots(const DeviceSnapshot& previous, DeviceSnapshot& next,
                                           Layer& layer);

// The info of a default device's id: from the map, else looked up on its host, else the id as
// its own name without a driver.
DeviceInfo info_for_id(std::string_view id,
                       const std::unordered_map<std::string, DeviceInfo>& devices, Layer& layer);

}  // namespace kv::audio::audio_watcher
