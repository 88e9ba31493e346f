#pragma once
// Building a PulseAudio stream on a sink or source, for the devices of pulse.cpp.
#include <pulse/pulseaudio.h>

#include <memory>
#include <string>

#include "audio/layer.hpp"
#include "util/result.hpp"

namespace kv::audio::pulse::detail {

// The device's own channel map is used when the stream has its channel count, so that channels
// pass unmixed; other counts get libpulse's default map. Exactly one of `input` and `output` is
// set, matching `direction`.
Result<std::unique_ptr<Stream>> build_stream(const std::string& device, Direction direction,
                                             const StreamConfig& config,
                                             const pa_channel_map& device_map, InputData input,
                                             OutputData output, ErrorCallback error);

}  // namespace kv::audio::pulse::detail
