// The runtime on an audio layer, over the fake world: its device lists, its watcher, and
// measurement runs and meters on its streams.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/hosts/fake/fake.hpp"
#include "audio/testing/gate_layer.hpp"
#include "engine/audio_runtime.hpp"
#include "engine/owner.hpp"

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
              (std::vector<std::string>{"PulseAudio pulse:in", "ALSA alsa:hw"}));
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
    Result<std::unique_ptr<audio::DeviceWatch>> watch_devices(audio::WatchWake wake) override {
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

bool names(const proto::DeviceList& list, const std::string& id) {
    for (const auto& [host, devices] : list) {
        for (const auto& d : devices) {
            if (d.id == id) return true;
        }
    }
    return false;
}

// The device-list thread posts the lists once the watcher has started and after every change: a
// device that comes while the watcher takes its baseline must reach the owner.
TEST(LayerAudio, ADeviceThatComesWhileTheWatcherStartsReachesTheOwner) {
    using namespace std::chrono_literals;
    FakeWorld world;
    kv::test::GateLayer gate(world.layer());
    gate.hold_snapshots(true);
    auto runtime = layer_audio(gate);
    auto [owner_tx, owner_rx] = channel<OwnerMsg>();
    std::thread devices([&gate, &runtime, tx = std::move(owner_tx)]() mutable {
        gate.set_lister(std::this_thread::get_id());
        owner::watch_audio_devices(*runtime, std::move(tx));
    });
    gate.wait_snapshot_waiting();
    // A start that does not wait for its baseline posts the first lists meanwhile.
    auto early = owner_rx.recv_until(std::chrono::steady_clock::now() + 300ms);
    world.add_device(kPulse, FakeDevice::simple("card", audio::Direction::Input, 2, 48000));
    gate.hold_snapshots(false);

    bool reached = early && names(std::get<owner_msg::Devices>(*early).inputs, "pulse:card");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!reached) {
        auto m = owner_rx.recv_until(until);
        if (!m) break;
        reached = names(std::get<owner_msg::Devices>(*m).inputs, "pulse:card");
    }
    EXPECT_TRUE(reached) << "the owner's lists never name the card";

    // The owner goes; the next change ends the thread, which waits for the watcher's threads.
    owner_rx = Receiver<OwnerMsg>();
    world.add_device(kPulse, FakeDevice::simple("later", audio::Direction::Input, 2, 48000));
    devices.join();
}

TEST(LayerAudio, AWatcherThatCannotSubscribeSaysWhy) {
    FakeWorld world;
    world.set_watch_error("refused");
    auto runtime = layer_audio(world.layer());
    auto watcher = runtime->start_watcher();
    ASSERT_FALSE(watcher);
    EXPECT_EQ(watcher.error(), "sound server connection failed: refused");
}

// A world in real time: output 1 comes back on input 2 as the reference and on input 1 as
// the microphone, 48 frames later at half the level.
struct LiveWorld {
    FakeWorld world;
    LiveWorld() {
        world.add_device(kPulse, FakeDevice::simple("out", audio::Direction::Output, 2, 48000));
        world.add_device(kPulse, FakeDevice::simple("in", audio::Direction::Input, 2, 48000));
        world.connect({.from = "pulse:out", .from_channel = 0, .to = "pulse:in", .to_channel = 1});
        world.connect({.from = "pulse:out",
                       .from_channel = 0,
                       .to = "pulse:in",
                       .to_channel = 0,
                       .delay = 48.0,
                       .gain = 0.5f});
        world.start_realtime();
    }
    ~LiveWorld() { world.stop_realtime(); }

    static settings::EngineSettings settings() {
        auto s = settings::EngineSettings::defaults();
        s.host = "PulseAudio";
        s.device = "pulse:in";
        s.out_device = "pulse:out";
        s.out_channels = {0};
        s.mic_channel = 0;
        s.ref_channel = 1;
        s.signal = tf::Signal::Pink;
        s.average_secs = 0.5f;
        s.spl_input.host = "PulseAudio";
        s.spl_input.device = "pulse:in";
        return s;
    }
};

template <class Pred>
bool within_10s(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(LayerAudio, ARunMeasuresTheLoopTakesItsMessagesAndStops) {
    LiveWorld live;
    auto runtime = layer_audio(live.world.layer());
    auto run = runtime->start_analyzer(LiveWorld::settings(), false);
    ASSERT_TRUE(within_10s([&] { return !run->latest().points.empty(); })) << run->latest().status;
    EXPECT_TRUE(run->latest().running);
    EXPECT_EQ(run->latest().sample_rate, 48000u);

    run->send(analyzer_msg::SetDelay{48});
    EXPECT_TRUE(within_10s([&] { return run->latest().delay_samples == 48; }));

    auto [reply, answer] = oneshot<project::Trace>();
    run->send(analyzer_msg::Capture{std::move(reply)});
    auto trace = answer.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(trace);
    EXPECT_FALSE(trace->points.empty());

    run->stop();
    EXPECT_EQ(run->latest().status, "Stopped");
    EXPECT_FALSE(run->latest().running);
}

TEST(LayerAudio, AMeterReadsItsInputAndARunWithoutItsDeviceEndsSayingWhy) {
    LiveWorld live;
    auto runtime = layer_audio(live.world.layer());
    auto meter = runtime->start_meter(LiveWorld::settings());
    ASSERT_TRUE(within_10s([&] { return meter->latest().frames > 0; })) << meter->latest().status;
    meter->send(meter_msg::Reset{});
    meter->stop();
    EXPECT_EQ(meter->latest().status, "Stopped");

    auto s = LiveWorld::settings();
    s.device = "pulse:gone";
    auto run = runtime->start_analyzer(s, false);
    ASSERT_TRUE(within_10s([&] { return !run->latest().running; }));
    EXPECT_TRUE(run->latest().status.starts_with("Cannot open input: ")) << run->latest().status;
    EXPECT_TRUE(run->latest().warning);
}

}  // namespace
}  // namespace kv::engine::test
