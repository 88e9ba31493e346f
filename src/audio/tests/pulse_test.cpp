// The PulseAudio host against the private daemon of tools/pulse-harness (label `audio`).
#include "audio/hosts/pulse/pulse.hpp"

#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/devices.hpp"
#include "audio/testing/pulse_daemon.hpp"
#include "audio/tests/fixtures.hpp"
#include "audio/watcher.hpp"
#include "log/testing/log_capture.hpp"
#include "util/testing/scratch.hpp"

namespace kv::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tries of a loop that underran before it counts as failed.
constexpr int kAttempts = 20;

struct Pulse : ::testing::Test {
    void SetUp() override {
        const std::string problem = kv::test::use_pulse_harness();
        ASSERT_TRUE(problem.empty()) << problem;
    }
    Layer& layer() { return system_layer(); }
};

const proto::AudioDevice* find(const proto::DeviceList& list, const std::string& id) {
    for (const auto& [host, devices] : list) {
        for (const auto& d : devices) {
            if (d.id == id) return &d;
        }
    }
    return nullptr;
}

TEST_F(Pulse, ListsTheLoopSinksAndTheirMonitors) {
    using Pairs = std::vector<std::pair<std::uint32_t, std::uint16_t>>;
    const Pairs six{{44100, 2}, {48000, 2}, {88200, 2}, {96000, 2}, {176400, 2}, {192000, 2}};
    const proto::DeviceList outputs = capture::describe_device(false, layer());
    const proto::AudioDevice* sink = find(outputs, "pulse:kv_loop");
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->name, "kv_loop");
    EXPECT_EQ(sink->channels, 2);
    EXPECT_EQ(sink->by_rate, six);
    EXPECT_EQ(find(outputs, "pulse:kv_loop.monitor"), nullptr) << "a monitor is an input";

    const proto::DeviceList inputs = capture::describe_device(true, layer());
    const proto::AudioDevice* monitor = find(inputs, "pulse:kv_loop.monitor");
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->by_rate, six);
    const auto group = std::find_if(inputs.begin(), inputs.end(),
                                    [](const auto& g) { return g.first == "PulseAudio"; });
    ASSERT_NE(group, inputs.end());
    EXPECT_EQ(group->second.size(), 3u) << "the three monitors";
}

// The daemon's default source for one test; kv_loop's monitor again afterwards.
struct DefaultSource {
    explicit DefaultSource(const std::string& name) {
        ok = kv::test::pactl("set-default-source " + name).has_value();
    }
    ~DefaultSource() { kv::test::pactl("set-default-source kv_loop.monitor"); }
    bool ok = false;
};

TEST_F(Pulse, TheServersDefaultSourceIsTheFirstInputListed) {
    DefaultSource chosen("kv_loop_96k.monitor");
    ASSERT_TRUE(chosen.ok);
    const proto::DeviceList inputs = capture::describe_device(true, layer());
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(inputs.front().first, "PulseAudio");
    ASSERT_FALSE(inputs.front().second.empty());
    EXPECT_EQ(inputs.front().second.front().id, "pulse:kv_loop_96k.monitor");
    EXPECT_EQ(inputs.front().second.size(), 3u) << "the others follow";
}

TEST_F(Pulse, DefaultsAndRanges) {
    auto host = pulse::open_host();
    ASSERT_TRUE(host) << host.error();
    auto out = (*host)->default_device(Direction::Output);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ(*(*out)->raw_id(), "kv_loop");
    auto in = (*host)->default_device(Direction::Input);
    ASSERT_TRUE(in && *in);
    EXPECT_EQ(*(*in)->raw_id(), "kv_loop.monitor");

    auto ranges = (*out)->config_ranges(Direction::Output);
    ASSERT_TRUE(ranges);
    std::vector<SampleFormat> formats;
    for (const auto& r : *ranges) {
        EXPECT_EQ(r.channels, 2);
        EXPECT_EQ(r.min_rate, 48000u);
        EXPECT_EQ(r.max_rate, 48000u);
        formats.push_back(r.format);
    }
    using enum SampleFormat;
    EXPECT_EQ(formats, (std::vector<SampleFormat>{F32, I32, I24, I16, U8}));
    EXPECT_TRUE((*out)->config_ranges(Direction::Input)->empty());
}

TEST_F(Pulse, ChoosesTheSinksOwnRateInF32) {
    auto sink = capture::find_device("PulseAudio", "pulse:kv_loop", false, layer());
    ASSERT_TRUE(sink) << sink.error();
    auto config = capture::choose_config(**sink, false, 96000);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->rate, 48000u);
    EXPECT_EQ(config->format, SampleFormat::F32);
    EXPECT_EQ(config->channels, 2);
    auto none = capture::choose_config(**sink, true, 48000);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "device has no stream configs");
}

// A stereo pattern of exactly representable values, different on the two channels.
float pattern(std::uint64_t frame, int channel) {
    const auto k = static_cast<std::int64_t>((frame * 7919 + 13) % 65521) - 32760;
    return static_cast<float>(channel == 0 ? k : -k / 2) / 32768.0f;
}

struct Recording {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<float> samples;
    std::vector<StreamError> errors;
    Clock::time_point first_written{};
    Clock::time_point first_heard{};
};

// Plays the pattern into a sink and records its monitor: what was heard from the first sound on,
// the time from the first write to the first sound, and the stream errors. With `stall_at`, the
// output's callback holds its thread for `stall` once that frame is due, as a starved thread
// would.
struct Loop {
    std::vector<float> heard;
    Clock::duration latency{};
    std::vector<StreamError> errors;
    bool xrun() const {
        return std::any_of(errors.begin(), errors.end(),
                           [](const StreamError& e) { return e.kind == StreamErrorKind::Xrun; });
    }
};

Loop play_pattern(Layer& layer, const std::string& sink, std::uint32_t rate, std::size_t wanted,
                  std::uint64_t stall_at = 0, Clock::duration stall = {}) {
    Loop result;
    auto out_dev = capture::find_device("PulseAudio", sink, false, layer);
    auto in_dev = capture::find_device("PulseAudio", sink + ".monitor", true, layer);
    EXPECT_TRUE(out_dev && in_dev);
    if (!out_dev || !in_dev) return result;
    auto config = capture::choose_config(**out_dev, false, rate);
    EXPECT_TRUE(config && config->rate == rate);
    if (!config) return result;

    Recording rec;
    std::uint64_t written = 0;
    const auto note = [&](const StreamError& e) {
        std::lock_guard lock(rec.mu);
        rec.errors.push_back(e);
    };
    auto in = (*in_dev)->build_input(
        *config,
        [&](const void* data, std::size_t n) {
            const auto* f = static_cast<const float*>(data);
            std::lock_guard lock(rec.mu);
            if (rec.first_heard == Clock::time_point{}) {
                // Silence comes first; keep from the first sound on.
                std::size_t i = 0;
                while (i < n && f[i] == 0.0f)
                    ++i;
                if (i == n) return;
                rec.first_heard = Clock::now();
                i -= i % 2;
                rec.samples.assign(f + i, f + n);
            } else if (rec.samples.size() < wanted) {
                rec.samples.insert(rec.samples.end(), f, f + n);
            }
            rec.cv.notify_all();
        },
        note);
    EXPECT_TRUE(in) << in.error();
    auto out = (*out_dev)->build_output(
        *config,
        [&](void* data, std::size_t n) {
            auto* f = static_cast<float*>(data);
            if (stall_at != 0 && written <= stall_at && stall_at < written + n / 2) {
                std::this_thread::sleep_for(stall);
            }
            if (written == 0) {
                std::lock_guard lock(rec.mu);
                rec.first_written = Clock::now();
            }
            for (std::size_t i = 0; i + 1 < n; i += 2, ++written) {
                f[i] = pattern(written, 0);
                f[i + 1] = pattern(written, 1);
            }
        },
        note);
    EXPECT_TRUE(out) << out.error();
    if (!in || !out) return result;
    EXPECT_TRUE((*in)->play());
    EXPECT_TRUE((*out)->play());
    {
        std::unique_lock lock(rec.mu);
        rec.cv.wait_for(lock, 10s, [&] { return rec.samples.size() >= wanted; });
    }
    out->reset();
    in->reset();
    std::lock_guard lock(rec.mu);
    result.heard = std::move(rec.samples);
    result.latency = rec.first_heard - rec.first_written;
    result.errors = std::move(rec.errors);
    return result;
}

TEST_F(Pulse, AStereoSignalReturnsBitExactFromTheMonitorWithinAThirdOfASecond) {
    const struct {
        const char* sink;
        std::uint32_t rate;
    } loops[] = {{"kv_loop_44k", 44100}, {"kv_loop", 48000}, {"kv_loop_96k", 96000}};
    for (const auto& loop : loops) {
        SCOPED_TRACE(loop.sink);
        const std::size_t wanted = loop.rate / 2;  // a quarter of a second of stereo samples
        // An underrun that the server reports puts silence into the recording, and a busy
        // machine may hold a callback back past the latency bound; only then is the loop tried
        // again (such a machine is busy in bursts). The buffers are sized for a measurement
        // (150 ms), far below the server's own default of about 2 s, which fails every try.
        Loop heard;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            heard = play_pattern(layer(), std::string("pulse:") + loop.sink, loop.rate, wanted);
            if (!heard.xrun() && heard.latency < 330ms) break;
        }
        ASSERT_FALSE(heard.xrun()) << "underruns in every try: the machine is too busy";
        EXPECT_LT(heard.latency, 330ms);
        ASSERT_GE(heard.heard.size(), wanted);
        for (std::size_t i = 0; i < wanted; ++i) {
            ASSERT_EQ(heard.heard[i], pattern(i / 2, static_cast<int>(i % 2))) << "sample " << i;
        }
        for (const StreamError& e : heard.errors)
            EXPECT_FALSE(marks_lost(e.kind)) << e.text;
    }
}

TEST_F(Pulse, AfterAnUnderflowThePlayedSignalKeepsItsPlaceInTime) {
    // Half a second in, the output's thread stalls for far longer than its buffer holds.
    const std::uint32_t rate = 48000;
    const std::size_t wanted = std::size_t{2} * rate * 2;  // two seconds of stereo samples
    const Loop heard = play_pattern(layer(), "pulse:kv_loop", rate, wanted, rate / 2, 500ms);
    ASSERT_TRUE(std::any_of(heard.errors.begin(), heard.errors.end(), [](const StreamError& e) {
        return e.text == "underflow";
    })) << "the stall must run the stream dry";
    ASSERT_GE(heard.heard.size(), wanted);
    // The server played silence while the stream was dry and dropped what came too late for
    // its time: every sample heard is silence or the pattern's sample for that very frame, so
    // an internal reference stays aligned. Played late instead, the rest would be shifted.
    std::size_t silent = 0;
    std::size_t after_gap = 0;
    for (std::size_t i = 0; i < wanted; ++i) {
        if (heard.heard[i] == 0.0f) {
            ++silent;
            continue;
        }
        if (silent > rate / 10) ++after_gap;
        ASSERT_EQ(heard.heard[i], pattern(i / 2, static_cast<int>(i % 2))) << "sample " << i;
    }
    EXPECT_GT(silent, std::size_t{rate} / 5) << "the stall left a gap";
    EXPECT_GT(after_gap, std::size_t{rate} / 2) << "the pattern went on after the gap";
}

TEST_F(Pulse, UnloadingASinkFailsItsStreamsAsDeviceNotAvailable) {
    kv::test::LoadedSink sink("kv_test_unload", 48000);
    ASSERT_TRUE(sink.loaded());
    auto out_dev = capture::find_device("PulseAudio", "pulse:kv_test_unload", false, layer());
    auto in_dev = capture::find_device("PulseAudio", "pulse:kv_test_unload.monitor", true, layer());
    ASSERT_TRUE(out_dev && in_dev);
    auto config = capture::choose_config(**out_dev, false, 48000);
    Recording rec;
    const auto note = [&](const StreamError& e) {
        std::lock_guard lock(rec.mu);
        rec.errors.push_back(e);
        rec.cv.notify_all();
    };
    auto in = (*in_dev)->build_input(
        *config, [](const void*, std::size_t) {}, note);
    auto out = (*out_dev)->build_output(
        *config, [](void* d, std::size_t n) { std::fill_n(static_cast<float*>(d), n, 0.0f); },
        note);
    ASSERT_TRUE(in && out);
    ASSERT_TRUE((*in)->play());
    ASSERT_TRUE((*out)->play());
    ASSERT_TRUE(sink.unload());
    std::unique_lock lock(rec.mu);
    const auto lost = [&] {
        return std::count_if(rec.errors.begin(), rec.errors.end(), [](const StreamError& e) {
                   return e.kind == StreamErrorKind::DeviceNotAvailable;
               }) == 2;
    };
    EXPECT_TRUE(rec.cv.wait_for(lock, 10s, lost)) << rec.errors.size() << " errors";
}

TEST_F(Pulse, BuildingOnAMissingDeviceFailsWithTheServersText) {
    auto host = pulse::open_host();
    ASSERT_TRUE(host);
    kv::test::LoadedSink sink("kv_test_gone", 48000);
    ASSERT_TRUE(sink.loaded());
    auto again = pulse::open_host();
    auto devices = (*again)->devices(Direction::Output);
    ASSERT_TRUE(devices);
    DeviceRef gone;
    for (auto& d : *devices) {
        if (*d->raw_id() == "kv_test_gone") gone = d;
    }
    ASSERT_TRUE(gone);
    ASSERT_TRUE(sink.unload());
    StreamConfig config;
    config.channels = 2;
    config.rate = 48000;
    auto s = gone->build_output(
        config, [](void*, std::size_t) {}, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "No such entity");
}

TEST(PulseClassify, ErrorCodesToKinds) {
    const std::pair<int, StreamErrorKind> table[] = {
        {PA_ERR_NOENTITY, StreamErrorKind::DeviceNotAvailable},
        {PA_ERR_KILLED, StreamErrorKind::DeviceNotAvailable},
        {PA_ERR_CONNECTIONTERMINATED, StreamErrorKind::HostNotAvailable},
        {PA_ERR_BUSY, StreamErrorKind::DeviceBusy},
        {PA_ERR_ACCESS, StreamErrorKind::PermissionDenied},
        {PA_ERR_AUTHKEY, StreamErrorKind::PermissionDenied},
        {PA_ERR_INVALID, StreamErrorKind::InvalidInput},
        {PA_ERR_TOOLARGE, StreamErrorKind::ResourceLimit},
        {PA_ERR_NOTSUPPORTED, StreamErrorKind::UnsupportedConfig},
        {PA_ERR_NOTIMPLEMENTED, StreamErrorKind::UnsupportedOperation},
        {PA_ERR_PROTOCOL, StreamErrorKind::BackendUnclassified},
    };
    for (const auto& [code, kind] : table) {
        EXPECT_EQ(pulse::classify(code), kind) << pa_strerror(code);
    }
}

TEST_F(Pulse, TheSubscriptionWakesForDevicesAndDefaultsNotForVolumes) {
    std::mutex mu;
    std::condition_variable cv;
    int wakes = 0;
    auto watch = pulse::watch_devices([&](WatchNote) {
        std::lock_guard lock(mu);
        ++wakes;
        cv.notify_all();
    });
    ASSERT_TRUE(watch) << watch.error();
    ASSERT_TRUE(kv::test::pactl("set-sink-volume kv_loop 50%"));
    ASSERT_TRUE(kv::test::pactl("set-sink-volume kv_loop 100%"));
    {
        kv::test::LoadedSink sink("kv_test_wake", 48000);  // a sink and its monitor come
        ASSERT_TRUE(sink.loaded());
        ASSERT_TRUE(kv::test::pactl("set-default-source kv_test_wake.monitor"));
        ASSERT_TRUE(kv::test::pactl("set-default-source kv_loop.monitor"));
    }  // and go
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return wakes >= 6; })) << wakes;
    // Whatever else was on its way has arrived by now.
    cv.wait_for(lock, 200ms, [&] { return wakes > 6; });
    EXPECT_EQ(wakes, 6) << "two additions, two default changes, two removals; no volume";
    lock.unlock();
    watch->reset();
}

// Waits for the next watcher event, bounded: the threads and the server are real.
std::optional<audio_watcher::DeviceEvent> next_event(Receiver<audio_watcher::DeviceEvent>& r) {
    auto e = r.recv_until(Clock::now() + 10s);
    if (!e) return std::nullopt;
    return std::move(*e);
}

TEST_F(Pulse, TheWatcherReportsSinksComingGoingAndANewDefault) {
    using audio_watcher::DeviceEvent;
    using Kind = DeviceEvent::Kind;
    kv::test::CountingLayer counting(layer());
    auto started = audio_watcher::start_watcher(counting);
    ASSERT_TRUE(started) << started.error().text();
    counting.wait_opened(1);  // the baseline is taken

    {
        kv::test::LoadedSink sink("kv_test_watch", 48000);
        ASSERT_TRUE(sink.loaded());
        // The first events are the new sink's: the start and the baseline sent nothing.
        auto e = next_event(started->events);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, Kind::Added);
        EXPECT_EQ(e->info.id, "pulse:kv_test_watch");
        EXPECT_EQ(e->info.name, "kv_test_watch");
        e = next_event(started->events);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, Kind::Added);
        EXPECT_EQ(e->info.id, "pulse:kv_test_watch.monitor");

        ASSERT_TRUE(kv::test::pactl("set-default-sink kv_test_watch"));
        e = next_event(started->events);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, Kind::DefaultOutputChanged);
        EXPECT_EQ(e->info.id, "pulse:kv_test_watch");
        ASSERT_TRUE(kv::test::pactl("set-default-sink kv_loop"));
        e = next_event(started->events);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, Kind::DefaultOutputChanged);
        EXPECT_EQ(e->info.id, "pulse:kv_loop");
        ASSERT_TRUE(sink.unload());
        e = next_event(started->events);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, Kind::Removed);
        EXPECT_EQ(e->info.id, "pulse:kv_test_watch");
        e = next_event(started->events);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, Kind::Removed);
        EXPECT_EQ(e->info.id, "pulse:kv_test_watch.monitor");
    }
    Receiver<DeviceEvent> events = std::move(started->events);
    { auto drop = std::move(started->handle); }
    EXPECT_FALSE(events.recv()) << "nothing more after the unloading, and the stream ends";
}

// The engine lists the devices once the watcher's start returns: a sink that comes or goes during
// the start must be in that list or reported after it.
TEST_F(Pulse, ASinkLoadedWhileTheBaselineIsTakenIsListedOrReported) {
    using audio_watcher::DeviceEvent;
    kv::test::GateLayer gate(layer());
    gate.hold_snapshots(true);
    kv::test::StartingEngine engine(gate);
    gate.wait_snapshot_waiting();
    // A start that does not wait for its baseline lists meanwhile.
    engine.listed_within(300ms);
    kv::test::LoadedSink sink("kv_test_start", 48000);
    gate.hold_snapshots(false);
    ASSERT_TRUE(sink.loaded());
    const bool listed = engine.first_list_names("pulse:kv_test_start");
    ASSERT_NE(engine.watcher(), nullptr);
    if (!listed) {
        auto e = next_event(engine.watcher()->events);
        ASSERT_TRUE(e) << "the sink is in no list";
        EXPECT_EQ(e->kind, DeviceEvent::Kind::Added);
        EXPECT_EQ(e->info.id, "pulse:kv_test_start");
    }
}

TEST_F(Pulse, ASinkUnloadedBeforeTheSubscriptionStandsAndLoadedAgainIsReported) {
    using audio_watcher::DeviceEvent;
    std::optional<kv::test::LoadedSink> sink(std::in_place, "kv_test_back", 48000);
    ASSERT_TRUE(sink->loaded());
    kv::test::GateLayer gate(layer());
    gate.hold_watch(true);
    kv::test::StartingEngine engine(gate);
    gate.wait_watch_waiting();
    // A baseline taken before the subscription stands reads the server meanwhile.
    gate.snapshot_read_within(300ms);
    const bool unloaded = sink->unload();  // nobody is subscribed yet: no wake-up
    gate.hold_watch(false);
    ASSERT_TRUE(unloaded);
    EXPECT_FALSE(engine.first_list_names("pulse:kv_test_back"));
    ASSERT_NE(engine.watcher(), nullptr);
    sink.emplace("kv_test_back", 48000);
    ASSERT_TRUE(sink->loaded());
    auto e = next_event(engine.watcher()->events);
    ASSERT_TRUE(e) << "the sink is back in no list";
    EXPECT_EQ(e->kind, DeviceEvent::Kind::Added);
    EXPECT_EQ(e->info.id, "pulse:kv_test_back");
}

// Waits for an event of that kind about that device, skipping others; false when none came
// within the bound.
bool event_about(Receiver<audio_watcher::DeviceEvent>& events,
                 audio_watcher::DeviceEvent::Kind kind, const std::string& id) {
    const auto until = Clock::now() + 15s;
    while (auto e = events.recv_until(until)) {
        if (e->kind == kind && e->info.id == id) return true;
    }
    return false;
}

TEST_F(Pulse, AfterTheServerRestartsTheWatcherReportsItsDevicesGoneAndBackAndLogsBoth) {
    using Kind = audio_watcher::DeviceEvent::Kind;
    kv::test::ScratchDir scratch;
    kv::test::PrivateDaemon daemon(KV_PULSE_HARNESS, scratch / "pulse");
    ASSERT_EQ(daemon.start(), "");
    std::vector<std::string> logged;
    {
        test::LogCapture log("audio_watcher");
        auto started = audio_watcher::start_watcher(layer());
        ASSERT_TRUE(started) << started.error().text();
        ASSERT_TRUE(daemon.stop());
        EXPECT_TRUE(event_about(started->events, Kind::Removed, "pulse:kv_loop"));
        ASSERT_EQ(daemon.start(), "");
        EXPECT_TRUE(event_about(started->events, Kind::Added, "pulse:kv_loop"));
        // Lost again and back again: the watch keeps following its server.
        ASSERT_EQ(daemon.start(), "");
        EXPECT_TRUE(event_about(started->events, Kind::Removed, "pulse:kv_loop"));
        EXPECT_TRUE(event_about(started->events, Kind::Added, "pulse:kv_loop"));
        Receiver<audio_watcher::DeviceEvent> events = std::move(started->events);
        { auto drop = std::move(started->handle); }
        while (events.recv()) {
        }
        logged = log.texts();
    }
    ASSERT_EQ(logged.size(), 4u);
    for (std::size_t i = 0; i < logged.size(); i += 2) {
        EXPECT_TRUE(logged[i].starts_with("warning sound server connection lost: ")) << logged[i];
        EXPECT_TRUE(logged[i + 1].starts_with("info sound server connection back tries="))
            << logged[i + 1];
    }
}

}  // namespace
}  // namespace kv::audio
