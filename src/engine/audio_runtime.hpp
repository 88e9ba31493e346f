#pragma once
// The engine's only way to audio: device lists, the device watcher, and the measurement run
// ("analyzer") and level meter ("meter") threads as handles. `start_engine` is given one
// runtime; the owner starts and stops runs and meters through it, and the device-list thread
// builds the lists through it.
//
// The owner does the steps around a start itself (the view check, the refusal without an input
// device, the automatic find acceptance, the run record, the meter's fallback to the
// measurement input); a runtime only starts the thread it is asked for with the settings given.
//
// Threads: `start_analyzer`, `start_meter` and every handle call come from the owner thread;
// `describe_devices` and `start_watcher` from the device-list thread. A runtime outlives every
// handle it gave out.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "audio/layer.hpp"
#include "project/snapshot.hpp"
#include "project/trace.hpp"
#include "proto/records.hpp"
#include "proto/spl_log.hpp"
#include "settings/engine.hpp"
#include "tf/signal.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace kv::engine {

// Messages to a measurement run's thread.
namespace analyzer_msg {
struct Find {};        // start a delay search
struct CancelFind {};  // end it
struct SetDelay {      // the reference delay becomes this many samples
    std::uint64_t samples = 0;
    bool typed = false;  // asked for by the user, not found: the run keeps it off the arrival
};
struct Clear {};  // drop the accumulated average
struct Capture {  // answer with one trace of the current measurement
    OneshotSender<project::Trace> reply;
};
struct Generator {  // the test signal switches to these
    float sine_hz = 0.0f;
    float sweep_secs = 0.0f;
    float gen_db = 0.0f;
    tf::Signal signal = tf::Signal::Off;
};
struct Accumulate {
    bool on = false;
};
struct Cycles {
    float cycles = 0.0f;
};
}  // namespace analyzer_msg

using AnalyzerMsg =
    std::variant<analyzer_msg::Find, analyzer_msg::CancelFind, analyzer_msg::SetDelay,
                 analyzer_msg::Clear, analyzer_msg::Capture, analyzer_msg::Generator,
                 analyzer_msg::Accumulate, analyzer_msg::Cycles>;

// Messages to the level meter's thread.
namespace meter_msg {
struct Reset {};  // Leq and maxima start over, the spectrum's peak hold empties
struct Response {
    settings::Response response = settings::Response::Fast;
};
struct LeqTimes {
    std::uint32_t short_secs = 0;
    std::uint32_t long_secs = 0;
};
struct PeakDecay {
    float db_per_sec = 0.0f;  // a negative value counts as 0
};
}  // namespace meter_msg

using MeterMsg =
    std::variant<meter_msg::Reset, meter_msg::Response, meter_msg::LeqTimes, meter_msg::PeakDecay>;

// A running measurement. Its record starts as the first frame of a run: status "Opening
// input", `running` true, `gate` the settings' coherence threshold, everything else empty.
class AnalyzerRun {
  public:
    virtual ~AnalyzerRun() = default;
    // Queued for the thread; dropped once the thread has ended.
    virtual void send(AnalyzerMsg message) = 0;
    // The newest frame with the run's own status, copied under the record's lock; an empty
    // frame (every flag false, rate 0, status empty) when the lock is poisoned.
    virtual project::Snapshot latest() = 0;
    // Sends the stop message and waits for the thread to end; the record then says "Stopped",
    // not running, no warning. A second call does nothing.
    virtual void stop() = 0;
};

// A running level meter on the settings' `spl_input`. Its record starts with status "Opening
// input" and `running` true.
class MeterRun {
  public:
    virtual ~MeterRun() = default;
    virtual void send(MeterMsg message) = 0;
    // The newest meter frame, copied under the record's lock (empty when poisoned).
    virtual proto::MeterSnapshot latest() = 0;
    // The seconds the meter closed for the SPL log since the last call, oldest first.
    virtual std::vector<proto::SplEntry> take_seconds() { return {}; }
    // Stops the thread and waits for it; the record then says "Stopped", not running.
    virtual void stop() = 0;
};

enum class Direction { Input, Output };

// Reports that the devices may have changed. Dropping it stops the watcher and waits for its
// threads.
class DeviceWatcher {
  public:
    virtual ~DeviceWatcher() = default;
    // Blocks until the next change; false once the watcher has ended.
    virtual bool wait_change() = 0;
};

class AudioRuntime {
  public:
    virtual ~AudioRuntime() = default;
    // Every device of one direction, grouped by host, the sound server first; hosts without devices
    // have no group. Blocks while it asks the hosts.
    virtual proto::DeviceList describe_devices(Direction direction) = 0;
    // Blocks until the watcher is ready; the error is its start failure's text.
    virtual Result<std::unique_ptr<DeviceWatcher>> start_watcher() = 0;
    // Starts the thread "analyzer" on the settings' measurement input and output, at their delay;
    // `delay_typed` when the user set that delay (the run keeps it where it is set, under drift
    // too), not a run found it. Never fails: a run that cannot open its streams says so in its
    // record and ends.
    virtual std::unique_ptr<AnalyzerRun> start_analyzer(const settings::EngineSettings& s,
                                                        bool delay_typed) = 0;
    // Starts the thread "meter" on the settings' `spl_input` (never empty here), likewise.
    virtual std::unique_ptr<MeterRun> start_meter(const settings::EngineSettings& s) = 0;
};

// The runtime of a program built without audio hosts: no devices, a watcher that never
// reports, and runs and meters that end at once with "Cannot open input: audio device not
// found".
std::unique_ptr<AudioRuntime> no_audio();

// The runtime on an audio layer: the layer's device lists, its device watcher, and the
// analyzer's measurement and meter threads on its streams. The layer outlives the runtime.
std::unique_ptr<AudioRuntime> layer_audio(audio::Layer& layer);

}  // namespace kv::engine
