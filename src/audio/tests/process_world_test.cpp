// KARVELT_AUDIO=fake (set by CTest for this executable) makes the fake world the process's audio
// layer: its loop plays in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "audio/devices.hpp"
#include "audio/hosts/fake/fake.hpp"

namespace kv::audio {
namespace {

using namespace std::chrono_literals;

TEST(ProcessWorld, TheEnvironmentChoosesTheFakeWorld) {
    ASSERT_EQ(&audio_layer(), &fake::process_world().layer());
    const proto::DeviceList outputs = capture::describe_device(false);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].first, "PulseAudio");
    ASSERT_EQ(outputs[0].second.size(), 1u);
    EXPECT_EQ(outputs[0].second[0].id, "pulse:fake_out");
    EXPECT_EQ(outputs[0].second[0].name, "Fake output");
    const proto::DeviceList inputs = capture::describe_device(true);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].second[0].id, "pulse:fake_in");
}

TEST(ProcessWorld, ItsLoopRunsInRealTime) {
    auto out = capture::find_device("PulseAudio", "pulse:fake_out", false);
    auto in = capture::find_device("PulseAudio", "pulse:fake_in", true);
    ASSERT_TRUE(out && in);
    auto config = capture::choose_config(**out, false, 48000);
    ASSERT_TRUE(config);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<float> mic;
    std::vector<float> ref;
    auto player = (*out)->build_output(
        *config,
        [](void* data, std::size_t n) {
            auto* f = static_cast<float*>(data);
            std::fill(f, f + n, 0.5f);
        },
        nullptr);
    auto recorder = (*in)->build_input(
        *config,
        [&](const void* data, std::size_t n) {
            const auto* f = static_cast<const float*>(data);
            std::lock_guard lock(mu);
            for (std::size_t i = 0; i + 1 < n; i += 2) {
                mic.push_back(f[i]);
                ref.push_back(f[i + 1]);
            }
            cv.notify_all();
        },
        nullptr);
    ASSERT_TRUE(player && recorder);
    ASSERT_TRUE((*player)->play());
    ASSERT_TRUE((*recorder)->play());
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return mic.size() >= 480; }));
    // The reference loop hears the output as it is, the microphone (120 frames later) at half.
    EXPECT_EQ(ref.back(), 0.5f);
    EXPECT_EQ(mic.back(), 0.25f);
}

}  // namespace
}  // namespace kv::audio
