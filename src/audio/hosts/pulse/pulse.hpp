#pragma once
// The PulseAudio host (also PipeWire through pipewire-pulse): sinks are output devices, sources
// (monitors included) input devices, the server's defaults are the defaults. A device's raw id is
// its sink or source name, its name the description, its driver the product name when the
// server knows one.
//
// Each device offers one range per sample format the server converts for clients (f32, i32,
// i24 in 32 bits, i16, u8), all at the device's own rate and channel count, so the fit takes f32
// and nothing resamples. Each stream has its own threaded main loop and context; it never moves
// to another device (its device leaving fails it), plays with 40 ms of target buffer (10 ms
// requests) and records in 10 ms fragments. Thread rules: those of audio/layer.hpp; callbacks
// run on the stream's main-loop thread.
#include <memory>

#include "audio/layer.hpp"
#include "util/result.hpp"

namespace kv::audio::pulse {

// A snapshot of the server's sinks, sources and defaults, each list led by its default device (a
// desktop's first source is often a sink's monitor, not its microphone); fails with libpulse's
// text when the server cannot be reached within 5 s.
Result<std::unique_ptr<Host>> open_host();

// Whether a sound server answers now (within 2 s); a missing socket answers no at once.
bool server_answers();

// Subscribes to sink and source additions and removals and to server changes (a new default);
// `wake` runs on the subscription's own main-loop thread, or on its keeper's thread when the
// connection is lost and when it stands again. The loss and the return are logged (target
// audio_watcher). Fails with libpulse's text when the first subscription cannot be made.
Result<std::unique_ptr<DeviceWatch>> watch_devices(WatchWake wake);

// The stream error kind of a libpulse error code that failed a stream.
StreamErrorKind classify(int pa_error);

}  // namespace kv::audio::pulse
