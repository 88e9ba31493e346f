// The device watcher: comparing snapshots, carrying failed lists over, coalescing wake-ups, and
// the whole watcher on the fake world.
#include "audio/watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/hosts/fake/fake.hpp"
#include "audio/tests/fixtures.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::audio::audio_watcher {
namespace {

using namespace std::chrono_literals;
using fake::FakeDevice;
using fake::FakeWorld;
using fake::kPulse;
using Kind = DeviceEvent::Kind;
using kv::test::CountingLayer;
using kv::test::GateLayer;
using kv::test::StartingEngine;

DeviceInfo info(std::string id, std::string name, std::optional<std::string> driver = {}) {
    return DeviceInfo{std::move(id), std::move(name), std::move(driver)};
}

DeviceSnapshot snapshot(std::vector<DeviceInfo> outputs, std::vector<DeviceInfo> inputs,
                        std::optional<std::optional<std::string>> default_output = {},
                        std::optional<std::optional<std::string>> default_input = {}) {
    DeviceSnapshot s;
    for (auto& d : outputs)
        s.outputs.emplace(d.id, d);
    for (auto& d : inputs)
        s.inputs.emplace(d.id, d);
    if (default_output) s.default_outputs.emplace("PulseAudio", *default_output);
    if (default_input) s.default_inputs.emplace("PulseAudio", *default_input);
    return s;
}

const FailedHost kPulseFailed{"pulse:", "PulseAudio"};

TEST(CompareSnapshots, Cases) {
    FakeWorld world;
    FakeDevice looked_up = FakeDevice::simple("elsewhere", Direction::Output, 2, 48000);
    looked_up.name = "Found on the host";
    looked_up.driver = "USB";
    world.add_device(kPulse, looked_up);

    const DeviceInfo out_a = info("pulse:a", "Speakers", "HDA");
    const DeviceInfo in_b = info("pulse:b", "Microphone");
    const DeviceInfo in_named_like_a = info("pulse:a.monitor", "Speakers");
    struct Case {
        const char* what;
        DeviceSnapshot previous, next;
        std::vector<DeviceEvent> expect;
    };
    std::vector<Case> cases;
    cases.push_back({"an output and an input of other names appear: outputs first",
                     snapshot({}, {}),
                     snapshot({out_a}, {in_b}),
                     {{Kind::Added, out_a}, {Kind::Added, in_b}}});
    cases.push_back({"an input named as an output of the new snapshot is not announced",
                     snapshot({}, {}),
                     snapshot({out_a}, {in_named_like_a}),
                     {{Kind::Added, out_a}}});
    cases.push_back({"an input named as an output of the previous snapshot leaves silently",
                     snapshot({out_a}, {in_named_like_a}),
                     snapshot({}, {}),
                     {{Kind::Removed, out_a}}});
    cases.push_back({"a removal carries the previous info",
                     snapshot({}, {in_b}),
                     snapshot({}, {}),
                     {{Kind::Removed, in_b}}});
    cases.push_back({"a renamed device keeps its id: nothing",
                     snapshot({out_a}, {}),
                     snapshot({info("pulse:a", "Renamed")}, {}),
                     {}});
    cases.push_back({"the default output is gone and none is left",
                     snapshot({out_a}, {}, std::optional<std::string>("pulse:a")),
                     snapshot({}, {}, std::optional<std::string>()),
                     {{Kind::Removed, out_a}, {Kind::DefaultOutputChanged, DeviceInfo{}}}});
    cases.push_back({"a new default from the snapshot",
                     snapshot({out_a}, {in_b}, std::nullopt, std::optional<std::string>()),
                     snapshot({out_a}, {in_b}, std::nullopt, std::optional<std::string>("pulse:b")),
                     {{Kind::DefaultInputChanged, in_b}}});
    cases.push_back({"a first default (no entry before) counts as a change",
                     snapshot({out_a}, {}),
                     snapshot({out_a}, {}, std::optional<std::string>("pulse:a")),
                     {{Kind::DefaultOutputChanged, out_a}}});
    cases.push_back(
        {"a default missing from the map is looked up on its host",
         snapshot({}, {}, std::optional<std::string>()),
         snapshot({}, {}, std::optional<std::string>("pulse:elsewhere")),
         {{Kind::DefaultOutputChanged, info("pulse:elsewhere", "Found on the host", "USB")}}});
    cases.push_back({"a default found nowhere is named by its id",
                     snapshot({}, {}, std::optional<std::string>()),
                     snapshot({}, {}, std::optional<std::string>("pulse:nowhere")),
                     {{Kind::DefaultOutputChanged, info("pulse:nowhere", "pulse:nowhere")}}});
    cases.push_back({"the same default: nothing",
                     snapshot({out_a}, {}, std::optional<std::string>("pulse:a")),
                     snapshot({out_a}, {}, std::optional<std::string>("pulse:a")),
                     {}});
    cases.push_back({"a host gone from the default map: nothing",
                     snapshot({out_a}, {}, std::optional<std::string>("pulse:a")),
                     snapshot({out_a}, {}),
                     {}});
    {
        DeviceSnapshot failed = snapshot({}, {in_b}, std::nullopt, std::optional<std::string>());
        failed.failed_outputs.push_back(kPulseFailed);
        cases.push_back({"a failed output list: no removal, no default change",
                         snapshot({out_a}, {in_b}, std::optional<std::string>("pulse:a"),
                                  std::optional<std::string>()),
                         std::move(failed),
                         {}});
    }
    for (Case& c : cases) {
        EXPECT_EQ(compare_snapshots(c.previous, c.next, world.layer()), c.expect) << c.what;
    }
}

TEST(CarryOverFailed, CopiesWhatTheFailedHostsHadAndClearsTheFailures) {
    DeviceSnapshot previous =
        snapshot({info("pulse:a", "A"), info("alsa:x", "X")}, {info("pulse:m", "M")},
                 std::optional<std::string>("pulse:a"), std::optional<std::string>("pulse:m"));
    DeviceSnapshot next =
        snapshot({info("pulse:new", "New")}, {}, std::nullopt, std::optional<std::string>());
    next.failed_outputs.push_back(kPulseFailed);
    carry_over_failed(previous, next);
    EXPECT_TRUE(next.failed_outputs.empty());
    EXPECT_EQ(next.outputs.size(), 2u);  // its own and the carried pulse:a, not alsa:x
    EXPECT_TRUE(next.outputs.contains("pulse:a"));
    EXPECT_FALSE(next.outputs.contains("alsa:x"));
    EXPECT_EQ(next.default_outputs.at("PulseAudio"), std::optional<std::string>("pulse:a"));
    // Inputs were read: they stay as read.
    EXPECT_TRUE(next.inputs.empty());
    EXPECT_EQ(next.default_inputs.at("PulseAudio"), std::nullopt);

    // A failed list on the baseline has nothing to carry: it stays empty.
    DeviceSnapshot empty;
    DeviceSnapshot failing;
    failing.failed_inputs.push_back(kPulseFailed);
    carry_over_failed(empty, failing);
    EXPECT_TRUE(failing.inputs.empty());
    EXPECT_FALSE(failing.default_inputs.contains("PulseAudio"));
}

TEST(InfoForId, Cases) {
    FakeWorld world;
    FakeDevice d = FakeDevice::simple("sink", Direction::Output, 2, 48000);
    d.name = "Sink";
    d.driver = "Card";
    world.add_device(kPulse, d);
    FakeDevice mute = FakeDevice::simple("mute", Direction::Output, 2, 48000);
    mute.description_unreadable = true;
    world.add_device(kPulse, mute);
    const std::unordered_map<std::string, DeviceInfo> map{
        {"pulse:mapped", info("pulse:mapped", "Mapped")}};
    struct Case {
        std::string id;
        DeviceInfo expect;
    };
    const Case cases[] = {
        {"pulse:mapped", info("pulse:mapped", "Mapped")},
        {"pulse:sink", info("pulse:sink", "Sink", "Card")},
        {"PULSE:sink", info("pulse:sink", "Sink", "Card")},
        {"pulse:mute", info("pulse:mute", "pulse:mute")},
        {"pulse:none", info("pulse:none", "pulse:none")},
        {"wasapi:sink", info("wasapi:sink", "wasapi:sink")},
        {"nocolon", info("nocolon", "nocolon")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(info_for_id(c.id, map, world.layer()), c.expect) << c.id;
    }
    world.set_open_error(kPulse, "down");
    EXPECT_EQ(info_for_id("pulse:sink", map, world.layer()), info("pulse:sink", "pulse:sink"));
}

TEST(TakeSnapshot, ReadsPulseOnlyAndMarksFailures) {
    FakeWorld world;
    world.add_device(fake::kAlsa, FakeDevice::simple("hw", Direction::Output, 2, 48000));
    world.add_device(kPulse, FakeDevice::simple("out", Direction::Output, 2, 48000));
    world.add_device(kPulse, FakeDevice::simple("in", Direction::Input, 2, 48000));
    FakeDevice no_id = FakeDevice::simple("noid", Direction::Input, 2, 48000);
    no_id.id_unreadable = true;
    world.add_device(kPulse, no_id);
    world.set_default(kPulse, Direction::Output, "out");
    DeviceSnapshot s = take_snapshot(world.layer());
    EXPECT_EQ(s.outputs.size(), 1u);
    EXPECT_TRUE(s.outputs.contains("pulse:out"));
    EXPECT_EQ(s.inputs.size(), 1u);
    EXPECT_EQ(s.default_outputs.at("PulseAudio"), std::optional<std::string>("pulse:out"));
    EXPECT_EQ(s.default_inputs.at("PulseAudio"), std::nullopt);
    EXPECT_FALSE(s.default_outputs.contains("ALSA"));

    world.set_list_error(kPulse, Direction::Output, "no sinks");
    s = take_snapshot(world.layer());
    EXPECT_EQ(s.failed_outputs, std::vector<FailedHost>{kPulseFailed});
    EXPECT_TRUE(s.outputs.empty());
    EXPECT_FALSE(s.default_outputs.contains("PulseAudio"));
    EXPECT_EQ(s.inputs.size(), 1u) << "a failed output list does not stop the inputs";
}

TEST(RefreshLoop, BurstsCollapseAndAWakeDuringARefreshGivesExactlyOneMore) {
    FakeWorld world;
    CountingLayer layer(world.layer());
    auto [wake_tx, wake_rx] = channel<WatchNote>();
    auto [event_tx, event_rx] = channel<DeviceEvent>();
    for (int i = 0; i < 5; ++i)
        wake_tx.send(WatchNote::Changed);
    layer.hold(true);
    std::thread loop(refresh_loop, std::move(wake_rx), std::move(event_tx), std::ref(layer));
    layer.wait_opened(1);
    for (int i = 0; i < 3; ++i)
        wake_tx.send(WatchNote::Changed);
    layer.hold(false);
    wake_tx = Sender<WatchNote>();  // the last sender: the loop ends once the queue is empty
    loop.join();
    EXPECT_EQ(layer.opened(), 2);
    EXPECT_EQ(event_rx.try_recv().error(), RecvError::closed) << "no device changed";
}

TEST(RefreshLoop, APanickingRefreshIsLoggedAndTheLoopGoesOn) {
    FakeWorld world;
    CountingLayer layer(world.layer());
    test::LogCapture log("audio_watcher");
    auto [wake_tx, wake_rx] = channel<WatchNote>();
    auto [event_tx, event_rx] = channel<DeviceEvent>();
    layer.throw_next();
    std::thread loop(refresh_loop, std::move(wake_rx), std::move(event_tx), std::ref(layer));
    wake_tx.send(WatchNote::Changed);  // panics: no baseline
    layer.wait_opened(1);
    wake_tx.send(WatchNote::Changed);  // the baseline
    layer.wait_opened(2);
    world.add_device(kPulse, FakeDevice::simple("late", Direction::Output, 2, 48000));
    wake_tx.send(WatchNote::Changed);
    auto e = event_rx.recv_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::Added);
    EXPECT_EQ(e->info.id, "pulse:late");
    wake_tx = Sender<WatchNote>();
    loop.join();
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("error device refresh panicked, the watcher continues"))
        << lines[0];
    EXPECT_NE(lines[0].find("listing exploded"), std::string::npos);
}

// Waits for the next event, failing after a generous bound (the threads are real).
std::optional<DeviceEvent> next_event(Receiver<DeviceEvent>& events) {
    auto e = events.recv_until(std::chrono::steady_clock::now() + 10s);
    if (!e) return std::nullopt;
    return std::move(*e);
}

TEST(StartWatcher, ReportsChangesOfTheFakeWorldAndEndsWhenDropped) {
    FakeWorld world;
    world.add_device(kPulse, FakeDevice::simple("out", Direction::Output, 2, 48000));
    CountingLayer layer(world.layer());
    auto started = start_watcher(layer);
    ASSERT_TRUE(started) << started.error().text();
    Receiver<DeviceEvent> events = std::move(started->events);
    std::optional<WatcherHandle> handle(std::move(started->handle));
    layer.wait_opened(1);  // the baseline

    // A wake without a change, then a change: the first event is the change's, so the start
    // and the empty refresh sent nothing.
    world.notify();
    FakeDevice card = FakeDevice::simple("card", Direction::Output, 2, 48000);
    card.name = "Card";
    world.add_device(kPulse, card);
    auto e = next_event(events);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (DeviceEvent{Kind::Added, info("pulse:card", "Card")}));

    world.set_default(kPulse, Direction::Output, "card");
    e = next_event(events);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (DeviceEvent{Kind::DefaultOutputChanged, info("pulse:card", "Card")}));

    world.remove_device(kPulse, "card");
    e = next_event(events);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (DeviceEvent{Kind::Removed, info("pulse:card", "Card")}));
    e = next_event(events);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (DeviceEvent{Kind::DefaultOutputChanged, DeviceInfo{}}));

    handle.reset();
    // The refresh thread ends with the subscription: the stream ends.
    EXPECT_FALSE(events.recv());
}

TEST(StartWatcher, ALostServerTakesItsDevicesAlongAndItsReturnBringsThemBack) {
    const struct {
        const char* name;
        bool down_while_refreshing;  // else it answers again before the refresh lists
    } cases[] = {{"down for a while", true}, {"back at once", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        FakeDevice out = FakeDevice::simple("out", Direction::Output, 2, 48000);
        out.name = "Out";
        FakeDevice in = FakeDevice::simple("in", Direction::Input, 2, 48000);
        in.name = "In";
        world.add_device(kPulse, out);
        world.add_device(kPulse, in);
        world.set_default(kPulse, Direction::Output, "out");
        CountingLayer layer(world.layer());
        auto started = start_watcher(layer);
        ASSERT_TRUE(started) << started.error().text();
        Receiver<DeviceEvent> events = std::move(started->events);
        std::optional<WatcherHandle> handle(std::move(started->handle));

        if (c.down_while_refreshing) world.set_open_error(kPulse, "Connection refused");
        world.notify(WatchNote::ServerLost);
        const std::vector<DeviceEvent> gone = {
            {Kind::Removed, info("pulse:out", "Out")},
            {Kind::Removed, info("pulse:in", "In")},
            {Kind::DefaultOutputChanged, DeviceInfo{}},
        };
        for (const DeviceEvent& want : gone) {
            auto e = next_event(events);
            ASSERT_TRUE(e);
            EXPECT_EQ(*e, want);
        }
        world.set_open_error(kPulse, std::nullopt);
        world.notify();  // the subscription stands again
        const std::vector<DeviceEvent> back = {
            {Kind::Added, info("pulse:out", "Out")},
            {Kind::Added, info("pulse:in", "In")},
            {Kind::DefaultOutputChanged, info("pulse:out", "Out")},
        };
        for (const DeviceEvent& want : back) {
            auto e = next_event(events);
            ASSERT_TRUE(e);
            EXPECT_EQ(*e, want);
        }
        handle.reset();
        EXPECT_FALSE(events.recv()) << "nothing more";
    }
}

TEST(StartWatcher, ASubscriptionThatFailsIsAnError) {
    // The refresh thread outlives the failed start by a little, and nobody waits for it: the
    // layer it reads must outlive the test.
    static FakeWorld world;
    static CountingLayer layer(world.layer());
    world.set_watch_error("Connection refused");
    auto started = start_watcher(layer);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, WatcherError::Kind::ComInit);
    EXPECT_EQ(started.error().text(), "sound server connection failed: Connection refused");
    // The refresh thread still takes its one baseline snapshot, then ends on its own.
    layer.wait_opened(1);
    EXPECT_EQ((WatcherError{WatcherError::Kind::ThreadEnded, ""}).text(),
              "audio watcher thread ended before it was ready");
}

// The engine lists the devices once the start returns and again after every event: a change
// during the start must reach that first list or be reported after it.
TEST(StartWatcher, ADeviceThatComesWhileTheBaselineIsTakenIsListedOrReported) {
    FakeWorld world;
    GateLayer layer(world.layer());
    layer.hold_snapshots(true);
    StartingEngine engine(layer);
    layer.wait_snapshot_waiting();
    // A start that does not wait for its baseline lists meanwhile.
    engine.listed_within(300ms);
    world.add_device(kPulse, FakeDevice::simple("card", Direction::Output, 2, 48000));
    layer.hold_snapshots(false);
    const bool listed = engine.first_list_names("pulse:card");
    ASSERT_NE(engine.watcher(), nullptr);
    if (!listed) {
        auto e = next_event(engine.watcher()->events);
        ASSERT_TRUE(e) << "the card is in no list";
        EXPECT_EQ(*e, (DeviceEvent{Kind::Added, info("pulse:card", "card")}));
    }
}

TEST(StartWatcher, ADeviceThatLeavesBeforeTheSubscriptionStandsAndComesBackIsReported) {
    FakeWorld world;
    world.add_device(kPulse, FakeDevice::simple("card", Direction::Output, 2, 48000));
    GateLayer layer(world.layer());
    layer.hold_watch(true);
    StartingEngine engine(layer);
    layer.wait_watch_waiting();
    // A baseline taken before the subscription stands reads the world meanwhile.
    layer.snapshot_read_within(300ms);
    world.remove_device(kPulse, "card");  // nobody is subscribed yet: no wake-up
    layer.hold_watch(false);
    EXPECT_FALSE(engine.first_list_names("pulse:card"));
    ASSERT_NE(engine.watcher(), nullptr);
    world.add_device(kPulse, FakeDevice::simple("card", Direction::Output, 2, 48000));
    auto e = next_event(engine.watcher()->events);
    ASSERT_TRUE(e) << "the card is back in no list";
    EXPECT_EQ(*e, (DeviceEvent{Kind::Added, info("pulse:card", "card")}));
}

}  // namespace
}  // namespace kv::audio::audio_watcher
