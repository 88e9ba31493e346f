// The device-list thread on the scripted runtime's watcher: the first post, one post of both
// lists per change, the failed start, and its end once the owner has gone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/owner.hpp"
#include "engine/tests/fixtures.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::engine::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Waits at most `limit` for one message and gives nothing when none comes. A message of another
// kind makes std::get throw, so the calling test fails instead of skipping it.
std::optional<owner_msg::Devices> next_devices(Receiver<OwnerMsg>& owner,
                                               std::chrono::milliseconds limit = 5s) {
    auto m = owner.recv_until(std::chrono::steady_clock::now() + limit);
    if (!m) return std::nullopt;
    return std::get<owner_msg::Devices>(std::move(*m));
}

TEST(DeviceListThread, PostsBothListsAtStartAndOnEveryChange) {
    FakeAudio audio;
    audio.set_devices(devices_of("PulseAudio", {"pulse:mic"}), devices_of("PulseAudio", {"out"}));
    auto [tx, rx] = channel<OwnerMsg>();
    // The thread holds its own copy of the sender but only a reference to `audio`, so the join has
    // to come before `audio` goes out of scope.
    std::thread t([&audio, tx = tx]() mutable { owner::watch_audio_devices(audio, tx); });

    auto first = next_devices(rx);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->inputs, devices_of("PulseAudio", {"pulse:mic"}));
    EXPECT_EQ(first->outputs, devices_of("PulseAudio", {"out"}));

    // Only an input changed: both lists come whole.
    audio.set_devices(devices_of("PulseAudio", {"pulse:mic", "pulse:usb"}),
                      devices_of("PulseAudio", {"out"}));
    auto second = next_devices(rx);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->inputs, devices_of("PulseAudio", {"pulse:mic", "pulse:usb"}));
    EXPECT_EQ(second->outputs, devices_of("PulseAudio", {"out"}));
    // A change that touches one list still makes a single post; a second one, say one per list,
    // would turn up within these 50 ms.
    EXPECT_FALSE(next_devices(rx, 50ms));

    // The owner has gone: the next change ends the thread.
    rx = Receiver<OwnerMsg>();
    // This has to follow the replacement of the receiver: the thread learns that the owner has
    // gone when it has a change to post, and the join waits for that.
    audio.set_devices({}, {});
    t.join();
}

TEST(DeviceListThread, AFailedStartPostsOnceAndEnds) {
    kv::test::LogCapture log("Karvelt::engine::owner");
    FakeAudio audio;
    audio.set_devices(devices_of("PulseAudio", {"pulse:mic"}), {});
    audio.fail_watcher("sound server connection failed: Connection refused");
    auto [tx, rx] = channel<OwnerMsg>();
    std::thread t([&audio, tx = tx]() mutable { owner::watch_audio_devices(audio, tx); });
    t.join();
    // The thread has already been joined, so its post is in the channel and no waiting time is
    // needed.
    auto only = next_devices(rx, 0ms);
    ASSERT_TRUE(only);
    EXPECT_EQ(only->inputs, devices_of("PulseAudio", {"pulse:mic"}));
    EXPECT_FALSE(rx.try_recv().ok());
    EXPECT_EQ(log.texts(), Strings{"error audio device watcher failed: sound server connection "
                                   "failed: Connection refused"});
}

TEST(DeviceListThread, EqualListsMakeNoDevicesChange) {
    OwnerFixture f;
    const auto inputs = devices_of("PulseAudio", {"pulse:mic"});
    owner::handle_message(f.state, owner_msg::Devices{inputs, {}});
    owner::publish_changes(f.state, Origin{});
    // Counts Devices deltas alone, since a first input may also change the settings.
    EXPECT_EQ(f.sent_of<proto::delta::Devices>().size(), 1u);
    owner::handle_message(f.state, owner_msg::Devices{inputs, {}});
    owner::publish_changes(f.state, Origin{});
    // Looks at deltas of every kind: the same lists again must cause none at all.
    EXPECT_TRUE(f.sent().empty());
}

}  // namespace
}  // namespace kv::engine::test
