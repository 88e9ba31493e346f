#pragma once
// The audio device layer: hosts, their devices, the configurations a device supports, and the
// input and output streams built on it. Two backends stand behind it, ALSA (host 0) and
// PulseAudio (host 1, which also serves PipeWire), indexed as in proto::kAudioHosts; the fake
// world (audio/hosts/fake/fake.hpp) stands in for both in tests and whenever the environment
// variable KARVELT_AUDIO is "fake".
//
// Threads. A Layer, and every Host and Device it gives, may be used from any thread; two threads
// may list or open devices at the same time. A Host is a snapshot taken when it was opened: it
// does not follow later changes; its devices stay usable after the Host is gone.
//
// Streams. A stream's callbacks run on a thread of the backend (never the thread that built the
// stream), one call at a time: the data callback with each block, the error callback with each
// stream error. A block never holds more than 100 ms of frames. The callbacks must not throw and
// must not block: the data callback runs in the audio path. Destroying the Stream stops it; once
// the destructor has returned no callback runs any more and both callbacks have been destroyed
// (so whatever they hold is released).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/format.hpp"
#include "util/result.hpp"

namespace kv::audio {

enum class Direction : std::uint8_t { Input, Output };

// Frames per buffer that a backend accepts.
struct BufferSizeRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    bool operator==(const BufferSizeRange&) const = default;
};

// One kind of stream a device can run: a channel count, a rate range and a sample format.
struct ConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_rate = 0;  // Hz, never above max_rate
    std::uint32_t max_rate = 0;
    std::optional<BufferSizeRange> buffer_size;
    SampleFormat format = SampleFormat::F32;
    std::string format_name;  // the backend's name when `format` is Other, else empty
    bool operator==(const ConfigRange&) const = default;
};

// What a stream is built with: one range's channels, buffer sizes and format at one rate.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::optional<BufferSizeRange> buffer_size;
    SampleFormat format = SampleFormat::F32;
    std::string format_name;  // as in ConfigRange
    bool operator==(const StreamConfig&) const = default;
};

// The name of a config's format: format_name() for the known ones, the backend's for Other.
std::string config_format_name(const StreamConfig& config);

enum class StreamErrorKind : std::uint8_t {
    DeviceBusy,
    Rerouted,  // the system moved the stream to another device
    DeviceNotAvailable,
    HostNotAvailable,
    InvalidInput,
    PermissionDenied,
    RealtimeRefused,
    ResourceLimit,
    ConfigInvalidated,
    UnsupportedConfig,
    UnsupportedOperation,
    Xrun,  // an underrun or overrun
    BackendUnclassified,
    Other,
};

struct StreamError {
    StreamErrorKind kind = StreamErrorKind::Other;
    std::string text;  // the backend's words, for the log
    bool operator==(const StreamError&) const = default;
};

// False for the three kinds a stream lives through (a reroute, a refused real-time priority, an
// xrun); true for every kind that means the device is gone for this stream.
bool marks_lost(StreamErrorKind kind);

// "device busy", "rerouted", … a short name of the kind for logs and tests.
std::string_view kind_name(StreamErrorKind kind);

// `count` interleaved samples of the stream's format, whole frames.
using InputData = std::function<void(const void* samples, std::size_t count)>;
// Fill `count` interleaved samples of the stream's format, whole frames.
using OutputData = std::function<void(void* samples, std::size_t count)>;
using ErrorCallback = std::function<void(const StreamError& error)>;

class Stream {
  public:
    virtual ~Stream() = default;
    // Starts the callbacks. Fails with the backend's text.
    virtual Status<> play() = 0;
};

// The display name and driver text of a device.
struct DeviceDescription {
    std::string name;
    std::optional<std::string> driver;
};

class Device {
  public:
    virtual ~Device() = default;
    // The backend's own identifier (a sink or source name, a PCM name); the device id is the
    // host's id text, ':' and this. May fail.
    virtual Result<std::string> raw_id() const = 0;
    virtual Result<DeviceDescription> description() const = 0;
    virtual bool serves(Direction direction) const = 0;
    // Channel count of the device's default configuration, absent when it has none.
    virtual std::optional<std::uint16_t> default_channels(Direction direction) const = 0;
    // The supported configurations in the backend's order; empty for a direction the device
    // does not serve. Fails with the backend's text.
    virtual Result<std::vector<ConfigRange>> config_ranges(Direction direction) const = 0;
    virtual Result<std::unique_ptr<Stream>> build_input(const StreamConfig& config, InputData data,
                                                        ErrorCallback error) = 0;
    virtual Result<std::unique_ptr<Stream>> build_output(const StreamConfig& config,
                                                         OutputData data, ErrorCallback error) = 0;
};

using DeviceRef = std::shared_ptr<Device>;

class Host {
  public:
    virtual ~Host() = default;
    // Every device, in the backend's enumeration order. Fails with the backend's text.
    virtual Result<std::vector<DeviceRef>> devices() = 0;
    // The devices that serve one direction; this list may fail on its own.
    virtual Result<std::vector<DeviceRef>> devices(Direction direction);
    // The default device of a direction; a null reference when there is none.
    virtual Result<DeviceRef> default_device(Direction direction) = 0;
};

// A device-change subscription; destroying it ends the calls of its wake function.
class DeviceWatch {
  public:
    virtual ~DeviceWatch() = default;
};

// Why a subscription wakes its owner.
enum class WatchNote : std::uint8_t {
    Changed,     // the devices or defaults may have changed (also: the server answers again)
    ServerLost,  // the sound server went away; its devices with it
};

using WatchWake = std::function<void(WatchNote)>;

class Layer {
  public:
    virtual ~Layer() = default;
    // Opens the host at `index` of proto::kAudioHosts. Fails with the backend's text.
    virtual Result<std::unique_ptr<Host>> open_host(std::size_t index) = 0;
    // Subscribes to device changes of the PulseAudio host: `wake` is called, on a thread of the
    // layer, with Changed when a device comes or goes or the server's default devices change
    // (not when only a device's properties or volume change). When the server goes away (a
    // restart, a user logging out) it is called with ServerLost, and the subscription connects
    // again by itself with back-off and wakes with Changed once it stands again. Blocks until
    // the subscription stands, at most about 5 s; fails with the backend's text.
    virtual Result<std::unique_ptr<DeviceWatch>> watch_devices(WatchWake wake) = 0;
};

// The process's layer: the fake world's when KARVELT_AUDIO is "fake" (read once), else the real
// backends'.
Layer& audio_layer();

// The real backends, whatever the environment says.
Layer& system_layer();

// The hosts in the order a device listing shows them: PulseAudio first, since the sound server is
// how a desktop reaches its cards (PipeWire answers as PulseAudio) and a fresh engine takes the
// first input listed. The indices, ids and names stay those of proto::kAudioHosts.
inline constexpr std::array<std::size_t, 2> kListingOrder{1, 0};

// The index in proto::kAudioHosts of a host name, compared exactly; nothing for other names.
std::optional<std::size_t> host_index(std::string_view name);

// Every host hands its data callback at most this many frames at once.
inline std::size_t max_block_frames(std::uint32_t rate) {
    return rate >= 10 ? rate / 10 : 1;
}

}  // namespace kv::audio
