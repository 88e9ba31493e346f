#pragma once
// A measurement run: the thread "analyzer" that owns the run's streams and its analysis, the
// command channel that reaches it, and the shared record from which the engine reads the newest
// snapshot (which also says how the run ended).
//
// Using it (the engine's owner does this): `start` with the engine settings gives an
// AnalyzerHandle; `send` queues commands (taken at the start of the thread's next pass, within
// about 20 ms); `latest` copies the newest snapshot on every tick; `stop` (or dropping the
// handle) sends Stop and waits for the thread. A run that ends by itself (open failure, lost
// device, failed stream, failed thread) leaves `running` false with `warning` (and `lost` for a
// lost device) in its snapshot; the owner then drops the handle, whose join returns at once.
//
// Threads: the handle is the owner thread's. The thread body runs the passes; the audio
// callbacks touch only the capture buffer, the generator parameters, the output tap and the lost
// flags. The shared record's mutex is held only to copy or swap in values computed outside it.
// Every sleep and time of the run comes from the RunContext, so tests drive the thread with a
// manual clock and a fake host instead of waiting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "analyzer/generator.hpp"
#include "analyzer/run_core.hpp"
#include "analyzer/thread_handle.hpp"
#include "audio/layer.hpp"
#include "project/snapshot.hpp"
#include "project/trace.hpp"
#include "settings/engine.hpp"
#include "tf/signal.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"

namespace kv::analyzer {

// The run's own copy of the measurement settings, taken once at the start.
struct AnalyzerSettings {
    std::string host;        // host name of the input, also used for the output
    std::string device;      // input device id
    std::string out_device;  // output device id; empty: no generator output
    std::vector<std::uint64_t> out_channels;
    std::vector<float> calibration;  // dB on the grid, or empty
    float sine_hz = 1000.0f;
    float sweep_secs = 4.0f;
    float gen_db = -20.0f;
    tf::Signal signal = tf::Signal::Off;
    std::uint64_t mic_channel = 0;
    std::uint64_t ref_channel = 1;
    float average_secs = 3.0f;
    float coherence_threshold = 0.7f;
    float cycles = 0.0f;
    std::uint32_t sample_rate = 48000;  // wanted; the devices may run at another
    float delay_ms = 0.0f;              // the delay to start with
    // `delay_ms` is the user's own, not a found one: the run keeps it where it is set, as a
    // typed `SetDelay` does.
    bool delay_typed = false;
    bool mic_invert = false;
    bool ref_internal = false;  // the reference is the generator's own output
    bool accumulate = true;
    settings::Clocks clocks = settings::Clocks::Auto;

    // The settings' measurement fields, with the calibration of `mic_cal_path` loaded from the
    // calibration library (empty when there is none or it cannot be read).
    static AnalyzerSettings from(const settings::EngineSettings& s);
};

// Whether the run's input and output run on one clock: as `clocks` says, or for `Auto` from the
// set-up: an external reference (a channel of the microphone's own device), no output, or an
// output on the input's own card. `out_device` is empty when nothing plays.
bool on_one_clock(settings::Clocks clocks, bool ref_internal, std::string_view device,
                  std::string_view out_device);

// The commands of a run, in the order the engine may send them.
namespace command {
struct FindDelay {};
struct CancelFind {};
struct SetGenerator {
    generator::GeneratorParams params;
};
struct SetDelay {
    std::uint64_t samples = 0;
    // The user's own delay, not a found one: kept where it was set under drift too.
    bool typed = false;
};
struct SetAccumulate {
    bool on = false;
};
struct ClearAccumulated {};
struct SetCycles {
    float cycles = 0.0f;
};
// Answered at once with the trace of what the run has averaged; the reply closes without a
// trace when the run has ended.
struct Capture {
    OneshotSender<project::Trace> reply;
    std::string name;
};
struct Stop {};
}  // namespace command

using AnalyzerCommand =
    std::variant<command::FindDelay, command::CancelFind, command::SetGenerator, command::SetDelay,
                 command::SetAccumulate, command::ClearAccumulated, command::SetCycles,
                 command::Capture, command::Stop>;

// The newest snapshot of a run behind one mutex.
class AnalyzerShared {
  public:
    // The first frame of a run: "Opening input", running, the gate, everything else empty.
    explicit AnalyzerShared(float gate);

    // A copy of the whole snapshot.
    project::Snapshot latest() const;

    // The input is open: its rate, and the delay the layers start at.
    void set_input(std::uint32_t sample_rate, std::uint64_t delay_samples);
    // A full store: the vectors swapped in (accumulated and fill only with accumulation on).
    void store(SnapshotParts parts, bool accumulate);
    // The status-only update of every pass.
    void update(StatusUpdate u);
    // A final state: not running any more.
    void end(std::string status, bool warning, bool lost);
    // The final state of a stop: "Stopped", no warning.
    void mark_stopped();

  private:
    mutable std::mutex mu_;
    project::Snapshot snap_;
};

// Logs "{what} open failed: {error}" and ends the run with "Cannot open {what}: {error}".
void report_open_failure(AnalyzerShared& shared, std::string_view what, std::string_view error);
// Logs "{what} callback panicked" and ends the run with "{what} stream failed, start again".
void report_stream_failure(AnalyzerShared& shared, std::string_view what);

struct RunStreams;

// How a run meets the world. Empty members take the real thing.
struct RunContext {
    audio::Layer* layer = nullptr;  // audio::audio_layer()
    Clock* clock = nullptr;         // the system's clock
    // Called once per pass with 20 ms; the system sleeps.
    std::function<void(std::chrono::nanoseconds)> sleep;
    // Starts the thread's body; a std::thread. Throwing std::system_error is a failed spawn.
    std::function<std::thread(std::function<void()>)> spawn;
    // Called on the run's thread once its streams are open; lets tests reach the buffers.
    std::function<void(RunStreams&)> opened;
    // Called on the run's thread after every pass; lets tests read the analysis' own state.
    std::function<void(const RunCore&)> passed;
};

// The owner's hold on a run. Dropping it stops the run. `send` queues a command for the next
// pass, false when the thread has ended (the command is dropped; a Capture's reply then closes
// without a trace). `stop` sends Stop and waits for the thread; the record then holds "Stopped"
// unless the run had already ended otherwise. A second call does nothing.
class AnalyzerHandle : public ThreadHandle<AnalyzerCommand, command::Stop, AnalyzerShared> {
  public:
    AnalyzerHandle(AnalyzerHandle&&) noexcept = default;
    AnalyzerHandle& operator=(AnalyzerHandle&&) noexcept = default;

    // The newest snapshot.
    project::Snapshot latest() const;

  private:
    friend AnalyzerHandle start(AnalyzerSettings settings, RunContext context);
    AnalyzerHandle() = default;
};

// Starts the thread "analyzer" on the settings. Never fails: a thread that cannot be spawned
// logs "analyzer thread: {}" and leaves the final state "Cannot start the analyzer: {}".
AnalyzerHandle start(AnalyzerSettings settings, RunContext context = {});
AnalyzerHandle start(const settings::EngineSettings& s, RunContext context = {});

// The thread's body: set-up, passes until the run ends, the streams closed input first. Every
// failure ends in a final state; nothing escapes.
void run(AnalyzerSettings settings, Receiver<AnalyzerCommand> commands,
         std::shared_ptr<AnalyzerShared> shared, RunContext context);

}  // namespace kv::analyzer
