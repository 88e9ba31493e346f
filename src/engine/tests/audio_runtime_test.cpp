// The runtime on an audio layer, over the fake world: its device lists and its watcher.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "audio/hosts/fake/fake.hpp"
#include "engine/audio_runtime.hpp"

namespace kv::engine::test {
namespace {

using audio::fake::FakeDevice;
using audio::fake::FakeWorld;
using audio::fake::kAlsa;
using audio::fake::kPulse;

std::vector<std::string> ids(const proto::DeviceList& list) {
    std::vector<std::string> out;
    for (const auto& [host, devices] : list) {
        for (const auto& d : devices)
            out.push_back(host + " " + d.id);
    }
    return out;
}

TEST(LayerAudio, ListsEachDirectionByHost) {
    FakeWorld world;
    world.add_device(kAlsa, FakeDevice::simple("hw", audio::Direction::Input, 2, 48000));
    world.add_device(kPulse, FakeDevice::simple("in", audio::Direction::Input, 2, 48000));
    world.add_device(kPulse, FakeDevice::simple("out", audio::Direction::Output, 2, 48000));
    auto runtime = layer_audio(world.layer());
    EXPECT_EQ(ids(runtime->describe_devices(Direction::Input)),
              (std::vector<std::string>{"ALSA alsa:hw", "PulseAudio pulse:in"}));
    EXPECT_EQ(ids(runtime->describe_devices(Direction::Output)),
              (std::vector<std::string>{"PulseAudio pulse:out"}));
}

// Tells when the watcher's first listing has read the world: a device added after that is a
// change, one added before is part of the baseline.
class BaselineLayer final : public audio::Layer {
  public:
    explicit BaselineLayer(audio::Layer& inner) : inner_(inner) {}
    Result<std::unique_ptr<audio::Host>> open_host(std::size_t index) override {
        auto host = inner_.open_host(index);
        if (index == kPulse && !told_) {
            told_ = true;
            read_.set_value();
        }
        return host;
    }
    Result<std::unique_ptr<audio::DeviceWatch>> watch_devices(std::function<void()> wake) override {
        return inner_.watch_devices(std::move(wake));
    }
    std::future<void> read() { return read_.get_future(); }

  private:
    audio::Layer& inner_;
    std::promise<void> read_;
    bool told_ = false;  // only the refresh thread opens hosts here
};

TEST(LayerAudio, TheWatcherReportsAChangeAndStopsWithItsThreads) {
    FakeWorld world;
    BaselineLayer layer(world.layer());
    auto baseline = layer.read();
    auto runtime = layer_audio(layer);
    auto watcher = runtime->start_watcher();
    ASSERT_TRUE(watcher) << watcher.error();
    baseline.wait();
    world.add_device(kPulse, FakeDevice::simple("card", audio::Direction::Input, 2, 48000));
    EXPECT_TRUE((*watcher)->wait_change());
    // Dropping it waits for the thread that reads the layer, which the world outlives here.
    watcher->reset();
}

TEST(LayerAudio, AWatcherThatCannotSubscribeSaysWhy) {
    FakeWorld world;
    world.set_watch_error("refused");
    auto runtime = layer_audio(world.layer());
    auto watcher = runtime->start_watcher();
    ASSERT_FALSE(watcher);
    EXPECT_EQ(watcher.error(), "sound server connection failed: refused");
}

TEST(LayerAudio, RunsAndMetersEndAtOnceSayingWhy) {
    FakeWorld world;
    auto runtime = layer_audio(world.layer());
    settings::EngineSettings s;
    auto run = runtime->start_analyzer(s);
    auto meter = runtime->start_meter(s);
    const project::Snapshot r = run->latest();
    const proto::MeterSnapshot m = meter->latest();
    for (const auto& [status, running, warning] :
         {std::tuple{r.status, r.running, r.warning}, std::tuple{m.status, m.running, m.warning}}) {
        EXPECT_EQ(status, "Cannot open input: measurement not in this build");
        EXPECT_FALSE(running);
        EXPECT_TRUE(warning);
    }
    run->stop();
    EXPECT_EQ(run->latest().status, "Stopped");
}

}  // namespace
}  // namespace kv::engine::test
