#pragma once
// An audio runtime for tests: scripted device lists and watcher, and runs and meters without
// threads whose records the test writes (frames, losses) and whose messages it reads back.
// Every method may be called from any thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio_runtime.hpp"

namespace kv::engine::test {

// A device list of one host: {"PulseAudio", {"pulse:a", ...}}, each device named after its id
// with two channels at 48 kHz.
proto::DeviceList devices_of(std::string host, std::vector<std::string> ids);

// One run as the owner started it.
class FakeAnalyzer {
  public:
    FakeAnalyzer(settings::EngineSettings settings, bool delay_typed);

    // The run's newest frame, replaced whole or changed in place.
    void publish(project::Snapshot frame);
    void update(const std::function<void(project::Snapshot&)>& change);
    // The run ends by itself as a vanished device makes it.
    void lose(std::string status = "Input device lost");
    // `Capture` messages are answered with this trace; without one the reply is dropped.
    void answer_captures(project::Trace trace);

    // What the owner sent, as text: "find", "cancel find", "set delay 120" (with " typed" for the
    // user's own), "clear", "capture", "generator 1000 4 -20 <signal number>", "accumulate 1",
    // "cycles 8".
    std::vector<std::string> messages() const;
    bool stopped() const;
    const settings::EngineSettings& settings() const { return settings_; }
    // The run was started at a delay the user set, not one found.
    bool delay_typed() const { return delay_typed_; }

    void send(AnalyzerMsg message);
    project::Snapshot latest() const;
    void stop();

  private:
    mutable std::mutex mu_;
    const settings::EngineSettings settings_;
    const bool delay_typed_;
    project::Snapshot record_;
    std::vector<std::string> messages_;
    std::optional<project::Trace> capture_;
    bool stopped_ = false;
};

class FakeMeter {
  public:
    explicit FakeMeter(settings::EngineSettings settings);

    void publish(proto::MeterSnapshot frame);
    // Seconds for the SPL log, taken by the owner's next tick.
    void log_seconds(std::vector<proto::SplEntry> seconds);
    std::vector<proto::SplEntry> take_seconds();
    // The meter ends by itself on a vanished input.
    void lose(std::string status = "Input device lost");

    // "reset", "response <n>", "leq 60 900", "peak decay 6".
    std::vector<std::string> messages() const;
    bool stopped() const;
    const settings::EngineSettings& settings() const { return settings_; }

    void send(MeterMsg message);
    proto::MeterSnapshot latest() const;
    void stop();

  private:
    mutable std::mutex mu_;
    const settings::EngineSettings settings_;
    proto::MeterSnapshot record_;
    std::vector<proto::SplEntry> seconds_;
    std::vector<std::string> messages_;
    bool stopped_ = false;
};

class FakeAudio final : public AudioRuntime {
  public:
    FakeAudio();
    ~FakeAudio() override;

    // What `describe_devices` answers from now on; a watcher reports a change.
    void set_devices(proto::DeviceList inputs, proto::DeviceList outputs);
    // The next `start_watcher` fails with this text.
    void fail_watcher(std::string text);
    // Every watcher reports its end from now on, as when the sound server goes away.
    void end_watchers();
    // The next `start_analyzer` throws, as a broken invariant in the owner would.
    void throw_on_next_start();

    // The newest run or meter started; null before the first.
    std::shared_ptr<FakeAnalyzer> analyzer() const;
    std::shared_ptr<FakeMeter> meter() const;
    int analyzer_starts() const;
    int meter_starts() const;

    proto::DeviceList describe_devices(Direction direction) override;
    Result<std::unique_ptr<DeviceWatcher>> start_watcher() override;
    std::unique_ptr<AnalyzerRun> start_analyzer(const settings::EngineSettings& s,
                                                bool delay_typed) override;
    std::unique_ptr<MeterRun> start_meter(const settings::EngineSettings& s) override;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kv::engine::test
