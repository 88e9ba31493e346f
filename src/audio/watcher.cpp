/*
 * Turns wake-ups into device events by comparing whole snapshots, since a WatchNote says that
 * something changed but not what. The snapshot compared against is a local of refresh_and_tell, so
 * it needs no lock; the threads share the layer and otherwise talk through channels. A round runs
 * take_snapshot, then compare_snapshots, which first fills in hosts that could not be listed, then
 * send_all. Shutdown is a chain of closing channels: the stop signal ends the subscription, that
 * closes the wake-up channel, the refresh loop ends, and its event sender goes with it.
 */
#include "audio/watcher.hpp"

#include <exception>
#include <memory>

#include "audio/devices.hpp"
#include "log/log.hpp"
#include "proto/records.hpp"

namespace kv::audio::audio_watcher {

namespace {

constexpr std::string_view kTarget = "audio_watcher";
constexpr std::string_view kUnwatchedHost = "ALSA";
// Room for the usual number of devices, so that the maps never grow.
constexpr std::size_t kDeviceRoom = 112;
// Each default map holds one entry per watched host, not one per device.
constexpr std::size_t kDefaultRoom = 3;

// Folds only A to Z, whatever the locale; all other bytes must match exactly. "Pulse" equals
// "pulse".
bool iequal_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// One direction of one host into the snapshot.
void read_direction(Host& host, std::size_t index, Direction direction, DeviceSnapshot& snap) {
    const auto& h = proto::kAudioHosts[index];
    const bool out = direction == Direction::Output;
    auto& devices = out ? snap.outputs : snap.inputs;
    auto& defaults = out ? snap.default_outputs : snap.default_inputs;
    auto& failed = out ? snap.failed_outputs : snap.failed_inputs;
    auto list = host.devices(direction);
    // No default entry is written for a failed host either. carry_direction later fills in both
    // the devices and the default from the previous snapshot.
    if (!list) {
        failed.push_back(FailedHost{std::string(h.id_text) + ":", std::string(h.name)});
        return;
    }
    for (const DeviceRef& d : *list) {
        // A device without a readable id is left out, as the maps have no key for it.
        if (auto info = device_info(index, *d)) {
            // The key is a copy because the info, its own id included, is moved into the value in
            // the same call.
            std::string id = info->id;
            devices.insert_or_assign(std::move(id), std::move(*info));
        }
    }
    // Stays empty when the query fails, when there is no default, or when its id cannot be read.
    // The entry is written all the same: default_events walks the new map, so a missing entry
    // would hide that a default has gone.
    std::optional<std::string> default_id;
    if (auto def = host.default_device(direction); def && *def) {
        if (auto id = capture::device_id(index, **def)) default_id = std::move(*id);
    }
    defaults.insert_or_assign(std::string(h.name), std::move(default_id));
}

void carry_direction(
    const std::vector<FailedHost>& failed,
    const std::unordered_map<std::string, DeviceInfo>& prev_devices,
    const std::unordered_map<std::string, std::optional<std::string>>& prev_defaults,
    std::unordered_map<std::string, DeviceInfo>& devices,
    std::unordered_map<std::string, std::optional<std::string>>& defaults) {
    for (const FailedHost& f : failed) {
        for (const auto& [id, info] : prev_devices) {
            // The prefix ends in ':', so "pulse:" matches "pulse:x" but not an id that starts with
            // "pulse2:".
            if (id.starts_with(f.prefix)) devices.insert_or_assign(id, info);
        }
        // A host that the previous snapshot had no entry for gets none here, and so causes no
        // default event.
        if (auto it = prev_defaults.find(f.host_name); it != prev_defaults.end()) {
            defaults.insert_or_assign(it->first, it->second);
        }
    }
}

// The maps are keyed by id, so a search by name has to walk them.
bool has_name(const std::unordered_map<std::string, DeviceInfo>& devices, const std::string& name) {
    for (const auto& [id, info] : devices) {
        if (info.name == name) return true;
    }
    return false;
}

// Walks the hosts of `next` only; a host that is missing there gives no event. A host missing from
// `prev` counts as having had no default, so its first default is reported, while none to none is
// not.
void default_events(const std::unordered_map<std::string, std::optional<std::string>>& prev,
                    const std::unordered_map<std::string, std::optional<std::string>>& next,
                    const std::unordered_map<std::string, DeviceInfo>& devices,
                    DeviceEvent::Kind kind, Layer& layer, std::vector<DeviceEvent>& events) {
    for (const auto& [host, new_id] : next) {
        std::optional<std::string> old_id;
        if (auto it = prev.find(host); it != prev.end()) old_id = it->second;
        // Compares the optionals themselves: "pulse:a" to none differs and sends an empty info,
        // "pulse:a" to "pulse:a" is skipped.
        if (old_id == new_id) continue;
        if (!new_id) {
            events.push_back(DeviceEvent{kind, DeviceInfo{}});
        } else {
            events.push_back(DeviceEvent{kind, info_for_id(*new_id, devices, layer)});
        }
    }
}

void send_all(std::vector<DeviceEvent> found, Sender<DeviceEvent>& events) {
    for (DeviceEvent& e : found)
        events.send(std::move(e));
}

// What the wake-ups taken for one refresh ask for.
struct Notes {
    bool lost = false;     // the server went away: its devices are gone
    bool changed = false;  // a change (or the server's return) since the last loss: list again

    void add(WatchNote note) {
        if (note == WatchNote::ServerLost) {
            lost = true;
            // A listing asked for before the loss is out of date. Changed, ServerLost leaves only
            // `lost`; Changed, ServerLost, Changed leaves both, so the devices are reported gone
            // and then listed anew.
            changed = false;
        } else {
            changed = true;
        }
    }
};

// The refresh thread's body; `first_done` is told when the first refresh is over.
void refresh_and_tell(Receiver<WatchNote> wake, Sender<DeviceEvent> events, Layer& layer,
                      OneshotSender<Unit> first_done) {
    // Empty until a listing has succeeded, and again after a comparison threw. While it is empty a
    // loss has nothing to report, and the next listing is stored without events.
    std::optional<DeviceSnapshot> stored;
    // Blocks between bursts of wake-ups. It yields nothing once the channel is closed and drained,
    // which ends the thread's work and drops `events`.
    for (auto first = wake.recv(); first; first = wake.recv()) {
        Notes notes;
        notes.add(*first);
        bool again = true;
        while (again) {
            for (auto more = wake.try_recv(); more.ok(); more = wake.try_recv())
                notes.add(*more);
            try {
                // The loss is handled before the listing, so that the emptied snapshot becomes the
                // one compared against and devices listed afterwards come out as Added.
                if (notes.lost && stored) {
                    // Not listed: a server back already has answered with a Changed behind
                    // this, and one still gone would only carry the old devices over.
                    DeviceSnapshot previous = std::move(*stored);
                    stored.reset();
                    DeviceSnapshot gone = server_gone(previous);
                    // The comparison returns its full list before the first send, so if it throws,
                    // none of its events go out.
                    send_all(compare_snapshots(previous, gone, layer), events);
                    stored = std::move(gone);
                }
                if (notes.changed) {
                    // If this throws, `stored` is untouched and the next listing is compared with
                    // the same snapshot as before.
                    DeviceSnapshot fresh = take_snapshot(layer);
                    if (!stored) {
                        // Stored with its failure lists still filled. A host that failed here has
                        // no devices in the baseline, so they are reported as Added once a later
                        // listing succeeds.
                        stored = std::move(fresh);
                    } else {
                        // Taken out first: should the comparison fail, the next refresh starts
                        // a new baseline.
                        DeviceSnapshot previous = std::move(*stored);
                        stored.reset();
                        send_all(compare_snapshots(previous, fresh, layer), events);
                        stored = std::move(fresh);
                    }
                }
            } catch (...) {
                log::log_target(kTarget).error(
                    "device refresh panicked, the watcher continues: {}",
                    log::escape_control(log::panic_description(std::current_exception())));
            }
            // Stands after the catch, so that a first refresh that threw still releases
            // start_watcher, which waits for this.
            first_done.send(Unit{});
            notes = Notes{};
            // Looks for notes that came in during the refresh before blocking again. With three
            // waiting, one is taken here and the drain above takes the other two, giving one more
            // refresh. The notes must be reset first, or the finished round would be repeated.
            auto next = wake.try_recv();
            again = next.ok();
            if (again) notes.add(*next);
        }
    }
}

}  // namespace

DeviceSnapshot::DeviceSnapshot() {
    outputs.reserve(kDeviceRoom);
    inputs.reserve(kDeviceRoom);
    default_inputs.reserve(kDefaultRoom);
    default_outputs.reserve(kDefaultRoom);
}

std::string WatcherError::text() const {
    if (kind == Kind::ComInit) return "sound server connection failed: " + detail;
    return "audio watcher thread ended before it was ready";
}

WatcherHandle::WatcherHandle(Sender<Unit> stop, std::thread notifications)
    : stop_(std::move(stop)), notifications_(std::move(notifications)) {}

WatcherHandle& WatcherHandle::operator=(WatcherHandle&& other) noexcept {
    if (this != &other) {
        // The thread held so far must be joined first: assigning over a joinable std::thread
        // terminates the process.
        stop();
        stop_ = std::move(other.stop_);
        notifications_ = std::move(other.notifications_);
    }
    return *this;
}

WatcherHandle::~WatcherHandle() {
    stop();
}

// The order matters: server_notifications blocks on the stop channel, so the signal goes out and
// the sender is dropped before the join, which would otherwise wait forever. On a moved-from
// handle the thread is not joinable and the join is skipped.
void WatcherHandle::stop() {
    stop_.send(Unit{});
    stop_ = Sender<Unit>();
    if (notifications_.joinable()) notifications_.join();
}

std::optional<DeviceInfo> device_info(std::size_t host, const Device& device) {
    auto id = capture::device_id(host, device);
    if (!id) return std::nullopt;
    DeviceInfo info;
    info.id = std::move(*id);
    if (auto d = device.description()) {
        info.name = std::move(d->name);
        info.driver = std::move(d->driver);
    } else {
        // Without a description the id serves as the name, so the name search in compare_snapshots
        // still has something to compare.
        info.name = info.id;
    }
    return info;
}

DeviceSnapshot take_snapshot(Layer& layer) {
    DeviceSnapshot snap;
    // The index is the host's identity throughout: open_host, device_id and the id prefix all go
    // by the position in kAudioHosts.
    for (std::size_t i = 0; i < proto::kAudioHosts.size(); ++i) {
        const auto& h = proto::kAudioHosts[i];
        if (h.name == kUnwatchedHost) continue;
        auto host = layer.open_host(i);
        if (!host) {
            // A server that cannot be reached is a failed list of both directions: what the
            // previous snapshot knew is kept, so a passing outage sends no events.
            snap.failed_outputs.push_back(
                FailedHost{std::string(h.id_text) + ":", std::string(h.name)});
            snap.failed_inputs.push_back(
                FailedHost{std::string(h.id_text) + ":", std::string(h.name)});
            continue;
        }
        // The directions are read separately and can fail separately: a failed output list leaves
        // the inputs of the same host fresh.
        read_direction(**host, i, Direction::Output, snap);
        read_direction(**host, i, Direction::Input, snap);
    }
    return snap;
}

// The emptied entries are needed because default_events looks only at hosts in the newer snapshot.
// The failure lists stay empty, so nothing is carried over and the comparison sees each device as
// missing.
DeviceSnapshot server_gone(const DeviceSnapshot& previous) {
    DeviceSnapshot gone;
    for (const auto& [host, id] : previous.default_outputs)
        gone.default_outputs.emplace(host, std::nullopt);
    for (const auto& [host, id] : previous.default_inputs)
        gone.default_inputs.emplace(host, std::nullopt);
    return gone;
}

void carry_over_failed(const DeviceSnapshot& previous, DeviceSnapshot& next) {
    carry_direction(next.failed_outputs, previous.outputs, previous.default_outputs, next.outputs,
                    next.default_outputs);
    carry_direction(next.failed_inputs, previous.inputs, previous.default_inputs, next.inputs,
                    next.default_inputs);
    // The failures are settled now, and a second call would change nothing. The snapshot can then
    // serve as a full `previous` for the next comparison.
    next.failed_outputs.clear();
    next.failed_inputs.clear();
}

std::vector<DeviceEvent> compare_snapshots(const DeviceSnapshot& previous, DeviceSnapshot& next,
                                           Layer& layer) {
    using Kind = DeviceEvent::Kind;
    // Must come before the loops, or each known device of a host that failed to list would be
    // reported as removed. This is why `next` is not const.
    carry_over_failed(previous, next);
    std::vector<DeviceEvent> events;
    for (const auto& [id, info] : next.outputs) {
        // Presence is judged by id alone: a device that keeps its id but changes its name or
        // driver gives no event.
        if (!previous.outputs.contains(id)) events.push_back({Kind::Added, info});
    }
    for (const auto& [id, info] : next.inputs) {
        // A device with both directions is announced once. If output "Headset" and input "Headset"
        // appear together, only the output gives an Added event.
        if (!previous.inputs.contains(id) && !has_name(next.outputs, info.name)) {
            events.push_back({Kind::Added, info});
        }
    }
    for (const auto& [id, info] : previous.outputs) {
        if (!next.outputs.contains(id)) events.push_back({Kind::Removed, info});
    }
    for (const auto& [id, info] : previous.inputs) {
        // Looks in the previous outputs, since a device that went with both directions is no
        // longer among the new ones.
        if (!next.inputs.contains(id) && !has_name(previous.outputs, info.name)) {
            events.push_back({Kind::Removed, info});
        }
    }
    default_events(previous.default_outputs, next.default_outputs, next.outputs,
                   Kind::DefaultOutputChanged, layer, events);
    default_events(previous.default_inputs, next.default_inputs, next.inputs,
                   Kind::DefaultInputChanged, layer, events);
    return events;
}

DeviceInfo info_for_id(std::string_view id,
                       const std::unordered_map<std::string, DeviceInfo>& devices, Layer& layer) {
    // Usually enough; the host is asked only for a default that the snapshot did not list.
    if (auto it = devices.find(std::string(id)); it != devices.end()) return it->second;
    const DeviceInfo fallback{std::string(id), std::string(id), std::nullopt};
    // Splits at the first colon, so the raw id may hold more of them: "pulse:a:b" gives "pulse"
    // and "a:b".
    const auto colon = id.find(':');
    if (colon == std::string_view::npos) return fallback;
    const std::string_view host_text = id.substr(0, colon);
    const std::string_view raw = id.substr(colon + 1);
    for (std::size_t i = 0; i < proto::kAudioHosts.size(); ++i) {
        if (!iequal_ascii(proto::kAudioHosts[i].id_text, host_text)) continue;
        auto host = layer.open_host(i);
        if (!host) return fallback;
        auto all = (*host)->devices();
        if (!all) return fallback;
        for (const DeviceRef& d : *all) {
            auto r = d->raw_id();
            if (r && *r == raw) {
                if (auto info = device_info(i, *d)) return *info;
                return fallback;
            }
        }
        // The host matched but has no such device; the remaining hosts are not tried.
        return fallback;
    }
    return fallback;
}

void refresh_loop(Receiver<WatchNote> wake, Sender<DeviceEvent> events, Layer& layer) {
    // The default-made sender has no one waiting on it, as a direct caller does not need to hear
    // of the first refresh.
    refresh_and_tell(std::move(wake), std::move(events), layer, OneshotSender<Unit>());
}

void server_notifications(Sender<WatchNote> wake, OneshotSender<Status<WatcherError>> ready,
                          Receiver<Unit> stop, Layer& layer) {
    auto watch = layer.watch_devices([wake](WatchNote note) { wake.send(note); });
    if (!watch) {
        // Returning from here also drops `wake`, which lets the refresh thread run out of
        // wake-ups.
        ready.send(Err(WatcherError{WatcherError::Kind::ComInit, watch.error()}));
        return;
    }
    // The subscription holds its own copy of the wake-up sender; this one goes now, so that the
    // wake-up channel closes when the subscription does.
    wake = Sender<WatchNote>();
    ready.send(Unit{});
    stop.recv();
    watch->reset();
}

Result<Watcher, WatcherError> start_watcher(Layer& layer) {
    auto [wake_tx, wake_rx] = channel<WatchNote>();
    auto [event_tx, event_rx] = channel<DeviceEvent>();
    auto [stop_tx, stop_rx] = channel<Unit>();
    auto [ready_tx, ready_rx] = oneshot<Status<WatcherError>>();
    auto [baseline_tx, baseline_rx] = oneshot<Unit>();
    // Queued before either thread exists, so that the refresh thread takes the baseline without
    // waiting for a real change.
    wake_tx.send(WatchNote::Changed);
    std::thread notifications;
    try {
        notifications = std::thread(server_notifications, std::move(wake_tx), std::move(ready_tx),
                                    std::move(stop_rx), std::ref(layer));
    } catch (const std::system_error&) {
        return Err(WatcherError{WatcherError::Kind::ThreadEnded, {}});
    }
    // Empty when the notification thread ended without answering, as opposed to an answer that
    // holds an error.
    auto answer = ready_rx.recv();
    // The baseline is taken only once the subscription stands: a device that went before then
    // would still be in it, and its return would pass unreported.
    try {
        // Takes the event sender with it, so the end of the event stream marks the end of this
        // detached thread's refreshing.
        std::thread(refresh_and_tell, std::move(wake_rx), std::move(event_tx), std::ref(layer),
                    std::move(baseline_tx))
            .detach();
    } catch (const std::system_error&) {
        { WatcherHandle stop(std::move(stop_tx), std::move(notifications)); }
        return Err(WatcherError{WatcherError::Kind::ThreadEnded, {}});
    }
    if (!answer || !*answer) {
        // The notifications thread is ending, and with it the wake-ups; the refresh thread
        // reads the layer until it has seen them end, and the caller may drop the layer next.
        notifications.join();
        while (event_rx.recv()) {
        }
        if (!answer) return Err(WatcherError{WatcherError::Kind::ThreadEnded, {}});
        return Err(std::move(answer->error()));
    }
    WatcherHandle handle(std::move(stop_tx), std::move(notifications));
    // Ready only with the baseline taken: the caller lists the devices next, and a change
    // between that list and the baseline would reach neither.
    if (!baseline_rx.recv()) {
        { auto stop = std::move(handle); }
        // The handle is gone by now, so the wake-ups have ended. Reading until the stream closes
        // discards the events and waits for the refresh thread to finish with the layer.
        while (event_rx.recv()) {
        }
        return Err(WatcherError{WatcherError::Kind::ThreadEnded, {}});
    }
    return Watcher{std::move(event_rx), std::move(handle)};
}

}  // namespace kv::audio::audio_watcher
