/*
 * Two sets of classes stand behind the runtime interface. The first works without any audio: its
 * runs and meters are finished records that carry a warning from the moment they are made, and its
 * watcher only waits to be dropped. The second forwards to an audio layer, turning each engine
 * message into the analyzer's or meter's own command type and passing handle calls straight
 * through. The two factory functions at the end choose the set, so callers hold nothing but the
 * interfaces.
 */
#include "engine/audio_runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "analyzer/meter.hpp"
#include "analyzer/run.hpp"
#include "audio/devices.hpp"
#include "audio/watcher.hpp"

namespace kv::engine {

namespace {

constexpr std::string_view kNoDevice = "Cannot open input: audio device not found";

// Stands in for a run whose input could not be opened. No thread is behind it: the constructor
// fills the record once and `latest` hands out copies of it, with the gate kept from the settings
// as a real run's first frame would have it.
class EndedRun final : public AnalyzerRun {
  public:
    EndedRun(float gate, std::string_view status) {
        record_.gate = gate;
        record_.status = status;
        record_.warning = true;
    }
    // Nothing is queued. A `Capture` message is destroyed here with its reply sender unused, so
    // the asker gets no trace.
    void send(AnalyzerMsg) override {}
    project::Snapshot latest() override { return record_; }
    // Leaves the same end state as a stopped real run: the warning goes and the status text is
    // replaced. Repeating it changes nothing.
    void stop() override {
        record_.running = false;
        record_.warning = false;
        record_.status = "Stopped";
    }

  private:
    project::Snapshot record_;
};

class EndedMeter final : public MeterRun {
  public:
    explicit EndedMeter(std::string_view status) {
        record_.status = status;
        record_.warning = true;
    }
    void send(MeterMsg) override {}
    proto::MeterSnapshot latest() override { return record_; }
    void stop() override {
        record_.running = false;
        record_.warning = false;
        record_.status = "Stopped";
    }

  private:
    proto::MeterSnapshot record_;
};

// A watcher for a runtime whose device list cannot change. Returning false at once would tell the
// caller that the watcher had ended, so `wait_change` sleeps until `stopped_` is set.
class SilentWatcher final : public DeviceWatcher {
  public:
    ~SilentWatcher() override {
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
    }
    bool wait_change() override {
        std::unique_lock lock(mu_);
        // The predicate sends the thread back to sleep after a spurious wake-up; only `stopped_`
        // ends the wait.
        cv_.wait(lock, [&] { return stopped_; });
        return false;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

class NoAudio final : public AudioRuntime {
  public:
    proto::DeviceList describe_devices(Direction) override { return {}; }
    Result<std::unique_ptr<DeviceWatcher>> start_watcher() override {
        // The conversion to the base pointer is spelled out so that the result is built from
        // exactly the type it holds.
        return std::unique_ptr<DeviceWatcher>(std::make_unique<SilentWatcher>());
    }
    std::unique_ptr<AnalyzerRun> start_analyzer(const settings::EngineSettings& s, bool) override {
        return std::make_unique<EndedRun>(s.coherence_threshold, kNoDevice);
    }
    std::unique_ptr<MeterRun> start_meter(const settings::EngineSettings&) override {
        return std::make_unique<EndedMeter>(kNoDevice);
    }
};

// Every event of the layer's watcher is a possible change; the device-list thread lists again.
class LayerWatcher final : public DeviceWatcher {
  public:
    explicit LayerWatcher(audio::audio_watcher::Watcher watcher) : watcher_(std::move(watcher)) {}
    ~LayerWatcher() override {
        // Stopping the notifications ends the refresh thread, and with it the events; it uses
        // the layer until then, so it is waited for.
        { [[maybe_unused]] auto stopped = std::move(watcher_.handle); }
        // Discards the events still queued until the channel closes. The block above matters:
        // `stopped` is destroyed at its closing brace. If it lived to the end of the destructor,
        // this loop would wait for a channel that its own handle keeps open.
        while (watcher_.events.recv()) {
        }
    }
    LayerWatcher(const LayerWatcher&) = delete;
    LayerWatcher& operator=(const LayerWatcher&) = delete;
    // The event's content is dropped; an empty result means that the channel has closed, and
    // becomes the false that ends the caller's loop.
    bool wait_change() override { return watcher_.events.recv().has_value(); }

  private:
    audio::audio_watcher::Watcher watcher_;
};

// Merges several lambdas into one object whose call operator is overloaded by message type.
// `std::visit` must be able to call it with every alternative, so a new message type without a
// fitting lambda fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A measurement run on the analyzer's thread; the engine's messages become its commands.
class LayerRun final : public AnalyzerRun {
  public:
    explicit LayerRun(analyzer::AnalyzerHandle handle) : handle_(std::move(handle)) {}
    void send(AnalyzerMsg message) override {
        namespace cmd = analyzer::command;
        // Each lambda names its return type because `std::visit` needs the same type from every
        // alternative, while the commands built here are all different types.
        handle_.send(std::visit(
            Overloaded{
                [](analyzer_msg::Find) -> analyzer::AnalyzerCommand { return cmd::FindDelay{}; },
                [](analyzer_msg::CancelFind) -> analyzer::AnalyzerCommand {
                    return cmd::CancelFind{};
                },
                [](analyzer_msg::SetDelay m) -> analyzer::AnalyzerCommand {
                    return cmd::SetDelay{m.samples, m.typed};
                },
                [](analyzer_msg::Clear) -> analyzer::AnalyzerCommand {
                    return cmd::ClearAccumulated{};
                },
                [](analyzer_msg::Capture& m) -> analyzer::AnalyzerCommand {
                    // Taken by reference, unlike the small messages, so that the reply sender is
                    // moved out of the message this call owns and into the command.
                    return cmd::Capture{std::move(m.reply), {}};
                },
                [](analyzer_msg::Generator m) -> analyzer::AnalyzerCommand {
                    // The values are matched by position. Three of them are floats, so exchanging
                    // two would still compile and send the wrong level or frequency.
                    return cmd::SetGenerator{{m.sine_hz, m.sweep_secs, m.gen_db, m.signal}};
                },
                [](analyzer_msg::Accumulate m) -> analyzer::AnalyzerCommand {
                    return cmd::SetAccumulate{m.on};
                },
                [](analyzer_msg::Cycles m) -> analyzer::AnalyzerCommand {
                    return cmd::SetCycles{m.cycles};
                },
            },
            message));
    }
    project::Snapshot latest() override { return handle_.latest(); }
    void stop() override { handle_.stop(); }

  private:
    analyzer::AnalyzerHandle handle_;
};

class LayerMeter final : public MeterRun {
  public:
    explicit LayerMeter(analyzer::meter::MeterHandle handle) : handle_(std::move(handle)) {}
    void send(MeterMsg message) override {
        namespace cmd = analyzer::meter::command;
        handle_.send(std::visit(
            Overloaded{
                [](meter_msg::Reset) -> analyzer::meter::MeterCommand { return cmd::Reset{}; },
                [](meter_msg::Response m) -> analyzer::meter::MeterCommand {
                    return cmd::SetResponse{m.response};
                },
                [](meter_msg::LeqTimes m) -> analyzer::meter::MeterCommand {
                    // Both times are plain integers matched by position: short first, then long.
                    return cmd::SetLeq{m.short_secs, m.long_secs};
                },
                [](meter_msg::PeakDecay m) -> analyzer::meter::MeterCommand {
                    return cmd::SetPeakDecay{m.db_per_sec};
                },
            },
            message));
    }
    proto::MeterSnapshot latest() override { return handle_.latest(); }
    std::vector<proto::SplEntry> take_seconds() override { return handle_.take_seconds(); }
    void stop() override { handle_.stop(); }

  private:
    analyzer::meter::MeterHandle handle_;
};

class LayerAudio final : public AudioRuntime {
  public:
    explicit LayerAudio(audio::Layer& layer) : layer_(layer) {}
    proto::DeviceList describe_devices(Direction direction) override {
        // The layer's function takes a flag, true for inputs; any other direction is listed as
        // outputs.
        return audio::capture::describe_device(direction == Direction::Input, layer_);
    }
    Result<std::unique_ptr<DeviceWatcher>> start_watcher() override {
        auto watcher = audio::audio_watcher::start_watcher(layer_);
        if (!watcher) return Err(watcher.error().text());
        return std::unique_ptr<DeviceWatcher>(std::make_unique<LayerWatcher>(std::move(*watcher)));
    }
    std::unique_ptr<AnalyzerRun> start_analyzer(const settings::EngineSettings& s,
                                                bool delay_typed) override {
        analyzer::AnalyzerSettings run = analyzer::AnalyzerSettings::from(s);
        // The settings do not say where the delay came from, so the caller's flag is added after
        // the conversion.
        run.delay_typed = delay_typed;
        analyzer::RunContext context;
        context.layer = &layer_;
        return std::make_unique<LayerRun>(analyzer::start(std::move(run), std::move(context)));
    }
    std::unique_ptr<MeterRun> start_meter(const settings::EngineSettings& s) override {
        analyzer::meter::MeterContext context;
        context.layer = &layer_;
        return std::make_unique<LayerMeter>(analyzer::meter::start(s, std::move(context)));
    }

  private:
    // Not owned. The device lists, the watcher and the contexts of runs and meters all use this
    // one layer.
    audio::Layer& layer_;
};

}  // namespace

std::unique_ptr<AudioRuntime> no_audio() {
    return std::make_unique<NoAudio>();
}

std::unique_ptr<AudioRuntime> layer_audio(audio::Layer& layer) {
    return std::make_unique<LayerAudio>(layer);
}

}  // namespace kv::engine
