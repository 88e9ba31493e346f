#pragma once
// A measurement run's audio: one call opens the generator's output stream (when the run has an
// output device) and then the capture stream; closing stops the input first, then the output.
// The generator parameters and, with an internal reference, the output tap are created here and
// shared with the run.
//
// Threads: open_run_streams and close run on the run's own thread (it blocks while the
// backends connect). From the moment the output plays, its callback reads `params` and fills
// `tap`; from the moment the input runs, its callback fills the capture buffer (see
// analyzer/generator.hpp and analyzer/capture.hpp for their lock rules). `output_lost`,
// `tap_dropped`, `xruns` and the capture buffer's counters are atomics the run reads at any
// time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/capture.hpp"
#include "analyzer/generator.hpp"
#include "audio/layer.hpp"
#include "tf/signal.hpp"
#include "util/result.hpp"

namespace kv::analyzer {

// What a run opens its streams with; the names are those of the engine settings.
struct RunStreamSettings {
    std::string host;                         // host name of the input, also used for the output
    std::string device;                       // input device id
    std::string out_device;                   // output device id; empty: no generator output
    std::vector<std::uint64_t> out_channels;  // zero-based output channels that play
    float sine_hz = 1000.0f;
    float sweep_secs = 4.0f;
    float gen_db = -20.0f;
    tf::Signal signal = tf::Signal::Off;
    std::uint64_t mic_channel = 0;
    std::uint64_t ref_channel = 1;
    std::uint32_t sample_rate = 48000;  // wanted; the devices may run at another rate
    bool ref_internal = false;          // the reference is the generator's own output
};

struct OutputStream {
    std::shared_ptr<std::atomic<bool>> output_lost;           // set by the error callback
    std::shared_ptr<std::atomic<std::uint64_t>> tap_dropped;  // samples the tap did not get
    std::shared_ptr<std::atomic<std::uint64_t>> xruns;        // underflows the stream reported
    std::uint32_t sample_rate = 0;
    audio::StreamConfig config;
    std::unique_ptr<audio::Stream> stream;  // last: destroyed first
};

struct RunStreams {
    RunStreams() = default;
    RunStreams(RunStreams&&) noexcept = default;
    RunStreams& operator=(RunStreams&& other) noexcept;
    ~RunStreams();

    std::shared_ptr<generator::SharedParams> params;
    std::shared_ptr<generator::OutputTap> tap;  // only with an internal reference
    std::optional<OutputStream> output;         // absent without an output device
    capture::CaptureHandle input;
    // "Output runs at {} Hz, input at {} Hz" when the internal reference's output and the input
    // run at different rates: a warning for the run, not a failure.
    std::optional<std::string> rate_mismatch;
    float fs = 0.0f;  // the input's rate: every sample count of the analysis is at this rate

    // Stops the input, then the output; the callbacks' holds go with them. Safe to repeat.
    void close();
};

// Why the streams could not be opened: "output" or "input", and the text for the status.
struct OpenFailure {
    std::string what;
    std::string error;
    bool operator==(const OpenFailure&) const = default;
};

// Opens the output (when `out_device` is set), then the input. An input that fails closes the
// output again. Logs "output started" (target Karvelt::engine::generator) and, through
// start_input, "input started".
Result<RunStreams, OpenFailure> open_run_streams(const RunStreamSettings& settings,
                                                 audio::Layer& layer = audio::audio_layer());

}  // namespace kv::analyzer
