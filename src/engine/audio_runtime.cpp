#include "engine/audio_runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace kv::engine {

namespace {

constexpr std::string_view kNoDevice = "Cannot open input: audio device not found";

class EndedRun final : public AnalyzerRun {
  public:
    explicit EndedRun(float gate) {
        record_.gate = gate;
        record_.status = kNoDevice;
        record_.warning = true;
    }
    void send(AnalyzerMsg) override {}
    project::Snapshot latest() override { return record_; }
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
    EndedMeter() {
        record_.status = kNoDevice;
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
        return std::unique_ptr<DeviceWatcher>(std::make_unique<SilentWatcher>());
    }
    std::unique_ptr<AnalyzerRun> start_analyzer(const settings::EngineSettings& s) override {
        return std::make_unique<EndedRun>(s.coherence_threshold);
    }
    std::unique_ptr<MeterRun> start_meter(const settings::EngineSettings&) override {
        return std::make_unique<EndedMeter>();
    }
};

}  // namespace

std::unique_ptr<AudioRuntime> no_audio() {
    return std::make_unique<NoAudio>();
}

}  // namespace kv::engine
