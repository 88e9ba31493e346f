// The fake world: routing, timing, faults and notifications as tests elsewhere rely on them.
#include "audio/hosts/fake/fake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numeric>
#include <vector>

namespace kv::audio::fake {
namespace {

using namespace std::chrono_literals;

// An output that plays a counter on channel 0 (sample n is n / 1e5) and its negative on
// channel 1, and an input that keeps every frame it receives.
struct World : ::testing::Test {
    FakeWorld world;
    std::unique_ptr<Stream> out;
    std::unique_ptr<Stream> in;
    std::vector<std::vector<float>> got{2};
    std::vector<StreamError> errors;
    std::uint64_t played = 0;

    World() {
        world.add_device(kPulse, FakeDevice::simple("out", Direction::Output, 2, 48000));
        world.add_device(kPulse, FakeDevice::simple("in", Direction::Input, 2, 48000));
    }

    DeviceRef device(std::string_view raw) {
        auto host = world.layer().open_host(kPulse);
        auto devices = (*host)->devices();
        for (auto& d : *devices) {
            if (*d->raw_id() == raw) return d;
        }
        return nullptr;
    }

    StreamConfig config(std::uint16_t channels = 2, std::uint32_t rate = 48000,
                        SampleFormat format = SampleFormat::F32) {
        StreamConfig c;
        c.channels = channels;
        c.rate = rate;
        c.format = format;
        return c;
    }

    void open_output(StreamConfig c) {
        auto s = device("out")->build_output(
            c,
            [this](void* data, std::size_t n) {
                auto* f = static_cast<float*>(data);
                for (std::size_t i = 0; i + 1 < n; i += 2) {
                    const float v = static_cast<float>(played++) / 1e5f;
                    f[i] = v;
                    f[i + 1] = -v;
                }
            },
            [this](const StreamError& e) { errors.push_back(e); });
        ASSERT_TRUE(s) << s.error();
        out = std::move(*s);
    }

    void open_input(StreamConfig c) {
        auto s = device("in")->build_input(
            c,
            [this, c](const void* data, std::size_t n) {
                const auto* f = static_cast<const float*>(data);
                for (std::size_t i = 0; i < n; ++i)
                    got[i % c.channels].push_back(f[i]);
            },
            [this](const StreamError& e) { errors.push_back(e); });
        ASSERT_TRUE(s) << s.error();
        in = std::move(*s);
    }

    void open_both() {
        open_output(config());
        open_input(config());
        ASSERT_TRUE(out->play());
        ASSERT_TRUE(in->play());
    }
};

TEST_F(World, CallbacksRunForTheTimeThatPassedInBlocks) {
    std::vector<std::size_t> blocks;
    const auto count = [&](const void*, std::size_t n) { blocks.push_back(n); };
    world.set_block(20ms);
    auto s = device("in")->build_input(config(), count, nullptr);
    ASSERT_TRUE(s);
    world.advance(50ms);
    EXPECT_TRUE(blocks.empty()) << "nothing runs before play()";
    ASSERT_TRUE((*s)->play());
    world.advance(50ms);
    // 2400 frames (4800 samples) in blocks of 20 ms, the rest in a last one.
    EXPECT_EQ(blocks, (std::vector<std::size_t>{1920, 1920, 960}));
    EXPECT_EQ(world.running_streams("pulse:in", Direction::Input), 1u);
    s->reset();
    EXPECT_EQ(world.running_streams("pulse:in", Direction::Input), 0u);

    world.set_block(1s);
    auto big = device("in")->build_input(config(), count, nullptr);
    ASSERT_TRUE((*big)->play());
    blocks.clear();
    world.advance(250ms);
    EXPECT_EQ(blocks, (std::vector<std::size_t>{9600, 9600, 4800})) << "never more than 100 ms";
}

TEST_F(World, RoutesCarrySamplesWithWholeDelaysBitForBit) {
    world.connect(
        {.from = "pulse:out", .from_channel = 0, .to = "pulse:in", .to_channel = 1, .delay = 3});
    world.connect({.from = "pulse:out", .from_channel = 1, .to = "pulse:in", .to_channel = 0});
    open_both();
    world.advance(10ms);
    ASSERT_EQ(got[0].size(), 480u);
    for (std::size_t i = 0; i < 480; ++i) {
        EXPECT_EQ(got[0][i], -static_cast<float>(i) / 1e5f) << i;
        const float delayed = i < 3 ? 0.0f : static_cast<float>(i - 3) / 1e5f;
        EXPECT_EQ(got[1][i], delayed) << i;
    }
    EXPECT_EQ(world.played("pulse:out", 0, 2), (std::vector<float>{478e-5f, 479e-5f}));
}

TEST_F(World, GainFilterAndNoise) {
    // Two-tap average at half the level on channel 0; pure noise on channel 1.
    world.connect(
        {.from = "pulse:out", .to = "pulse:in", .to_channel = 0, .gain = 0.5f, .b = {0.5, 0.5}});
    world.connect(
        {.from = "pulse:out", .to = "pulse:in", .to_channel = 1, .gain = 0.0f, .noise_rms = 0.1f});
    open_both();
    world.advance(1s);
    ASSERT_EQ(got[0].size(), 48000u);
    for (std::size_t i = 1; i < 1000; ++i) {
        const float expect =
            0.5f * 0.5f * (static_cast<float>(i) + static_cast<float>(i - 1)) / 1e5f;
        EXPECT_NEAR(got[0][i], expect, 1e-7f) << i;
    }
    const double power = std::inner_product(got[1].begin(), got[1].end(), got[1].begin(), 0.0);
    EXPECT_NEAR(std::sqrt(power / got[1].size()), 0.1, 0.003);
    const double mean = std::accumulate(got[1].begin(), got[1].end(), 0.0) / got[1].size();
    EXPECT_NEAR(mean, 0.0, 0.003);
}

TEST_F(World, RecursiveFilterRunsAtTheInputsRate) {
    // y[n] = x[n] + 0.5 y[n−1]: an impulse decays by halves.
    open_input(config());
    auto pulse = device("out")->build_output(
        config(),
        [first = true](void* data, std::size_t n) mutable {
            auto* f = static_cast<float*>(data);
            std::fill(f, f + n, 0.0f);
            if (first) f[0] = 1.0f;
            first = false;
        },
        nullptr);
    world.connect({.from = "pulse:out", .to = "pulse:in", .b = {1.0}, .a = {1.0, -0.5}});
    ASSERT_TRUE((*pulse)->play());
    ASSERT_TRUE(in->play());
    world.advance(1ms);
    ASSERT_GE(got[0].size(), 5u);
    EXPECT_EQ(got[0][0], 1.0f);
    EXPECT_EQ(got[0][1], 0.5f);
    EXPECT_EQ(got[0][4], 0.0625f);
}

TEST_F(World, ClockOffsetDropsAndJumps) {
    world.connect({.from = "pulse:out", .to = "pulse:in"});
    world.set_clock_ppm("pulse:in", 1000.0);  // fast by 0.1 %: 48 frames more a second
    open_both();
    world.advance(1s);
    ASSERT_EQ(got[0].size(), 48048u);
    // The input reads the output's counter 1000 ppm slower than its own frames.
    EXPECT_NEAR(got[0][48000] * 1e5f, 48000.0f / 1.001f, 0.01f);

    got[0].clear();
    world.drop_frames("pulse:in", 100);
    world.advance(10ms);
    EXPECT_EQ(got[0].size(), 480u - 100u) << "dropped frames never reach the callback";

    world.set_clock_ppm("pulse:in", 0.0);  // for streams started from now on
    in.reset();
    got[0].clear();
    open_input(config());
    ASSERT_TRUE(in->play());
    world.advance(10ms);
    const float before = got[0].back();
    world.jump("pulse:in", 50);
    world.advance(1ms);
    // The input now reads 50 frames further back: its counter steps back by 49.
    EXPECT_NEAR((got[0][480] - before) * 1e5f, 1.0f - 50.0f, 0.01f);
}

// A clock that moves while its streams run: evenly over a second from 0 to +1000 ppm, then at
// once to −500 ppm. The input's frames and the output frame each one hears follow the rate of
// each moment (the counter reads the output frame heard, to a hundredth of a frame).
TEST_F(World, AClockBendsWhileItsStreamsRun) {
    world.connect({.from = "pulse:out", .to = "pulse:in"});
    open_both();
    world.advance(1s);
    world.bend_clock("pulse:in", 1000.0, 1s);
    world.advance(2s);
    world.bend_clock("pulse:in", -500.0);
    world.advance(1s);
    // 48000 at 0 ppm; 48000 × (1 + 0.0005) over the ramp; 48048; 48000 × (1 − 0.0005).
    ASSERT_EQ(got[0].size(), 48000u + 48024u + 48048u + 47976u);
    struct Heard {
        std::size_t frame;
        double output;
    };
    // Halfway up the ramp 48000 × (1.5 + 1e-3 × 0.5²/2) frames have passed, at 1.5 s.
    for (const Heard h :
         {Heard{48000, 48000.0}, Heard{72006, 72000.0}, Heard{96024, 96000.0},
          Heard{120048, 120000.0}, Heard{144072, 144000.0}, Heard{168060, 168000.0}}) {
        EXPECT_NEAR(got[0][h.frame] * 1e5, h.output, 0.02) << h.frame;
    }
    world.set_clock_ppm("pulse:in", 0.0);
    in.reset();
    got[0].clear();
    open_input(config());
    ASSERT_TRUE(in->play());
    world.advance(1s);
    EXPECT_EQ(got[0].size(), 48000u) << "a stream started later runs at the rate set for it";
}

// A path that moves lengthens evenly, a fraction of a frame at a time, then stays: input frame m
// reads the output's counter at m less the delay and what the path has moved by then.
TEST_F(World, APathMovesEvenlyThenStays) {
    world.connect({.from = "pulse:out", .to = "pulse:in", .delay = 100});
    open_both();
    world.advance(1s);
    world.move_path("pulse:in", 6.0, 2s);  // 3 frames a second
    world.advance(3s);
    ASSERT_EQ(got[0].size(), 4u * 48000u);
    struct Point {
        std::size_t frame;
        double moved;
    };
    for (const Point p : {Point{48000 - 1, 0.0}, Point{48000 + 4800, 0.3},
                          Point{48000 + 24000 + 7, 1.5 + 7.0 / 16000.0}, Point{3 * 48000, 6.0},
                          Point{4 * 48000 - 1, 6.0}}) {
        SCOPED_TRACE(p.frame);
        // Within the counter's float resolution, 0.012 frames at 1.9.
        EXPECT_NEAR(got[0][p.frame] * 1e5, static_cast<double>(p.frame) - 100.0 - p.moved, 0.02);
    }
}

TEST_F(World, FormatsAreEncodedAndDecoded) {
    world.connect({.from = "pulse:out", .to = "pulse:in"});
    world.change_device(kPulse, "in",
                        [](FakeDevice& d) { d.ranges[0].format = SampleFormat::I16; });
    world.change_device(kPulse, "out",
                        [](FakeDevice& d) { d.ranges[0].format = SampleFormat::U8; });
    std::vector<std::int16_t> raw;
    auto o = device("out")->build_output(
        config(2, 48000, SampleFormat::U8),
        [](void* data, std::size_t n) {
            auto* u = static_cast<std::uint8_t*>(data);
            for (std::size_t i = 0; i < n; ++i)
                u[i] = 192;  // +0.5
        },
        nullptr);
    ASSERT_TRUE(o) << o.error();
    auto i = device("in")->build_input(
        config(2, 48000, SampleFormat::I16),
        [&](const void* data, std::size_t n) {
            const auto* s = static_cast<const std::int16_t*>(data);
            raw.insert(raw.end(), s, s + n);
        },
        nullptr);
    ASSERT_TRUE(i) << i.error();
    ASSERT_TRUE((*o)->play());
    ASSERT_TRUE((*i)->play());
    world.advance(1ms);
    ASSERT_EQ(raw.size(), 96u);
    EXPECT_EQ(raw[0], 16384);  // input channel 0 from output channel 0
    EXPECT_EQ(raw[1], 0);      // nothing routed to channel 1
}

TEST_F(World, BuildAndPlayFaults) {
    EXPECT_FALSE(device("out")->build_output(config(2, 44100), nullptr, nullptr))
        << "a rate outside the ranges";
    EXPECT_FALSE(device("out")->build_output(config(1), nullptr, nullptr));
    EXPECT_FALSE(device("out")->build_input(config(), nullptr, nullptr)) << "wrong direction";
    world.change_device(kPulse, "out", [](FakeDevice& d) { d.build_error = "Device busy"; });
    auto b = device("out")->build_output(config(), nullptr, nullptr);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "Device busy");
    world.change_device(kPulse, "out", [](FakeDevice& d) {
        d.build_error.reset();
        d.play_error = "cannot start";
    });
    auto p = device("out")->build_output(config(), nullptr, nullptr);
    ASSERT_TRUE(p);
    auto started = (*p)->play();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "cannot start");
}

TEST_F(World, ErrorsReachStartedStreamsAndLostOnesStop) {
    open_both();
    world.fail("pulse:in", Direction::Input, StreamErrorKind::Xrun, "overflow");
    EXPECT_EQ(world.running_streams("pulse:in", Direction::Input), 1u);
    world.fail("pulse:in", Direction::Input, StreamErrorKind::BackendUnclassified, "broken");
    EXPECT_EQ(world.running_streams("pulse:in", Direction::Input), 0u);
    world.advance(10ms);
    EXPECT_TRUE(got[0].empty());
    world.remove_device(kPulse, "out");
    EXPECT_EQ(world.running_streams("pulse:out", Direction::Output), 0u);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], (StreamError{StreamErrorKind::Xrun, "overflow"}));
    EXPECT_EQ(errors[1].kind, StreamErrorKind::BackendUnclassified);
    EXPECT_EQ(errors[2].kind, StreamErrorKind::DeviceNotAvailable);
}

TEST_F(World, WatchesWakeOnPulseChangesOnly) {
    std::atomic<int> wakes{0};
    auto watch = world.layer().watch_devices([&](WatchNote) { ++wakes; });
    ASSERT_TRUE(watch);
    world.add_device(kPulse, FakeDevice::simple("new", Direction::Output, 2, 48000));
    EXPECT_EQ(wakes, 1);
    world.set_default(kPulse, Direction::Output, "new");
    EXPECT_EQ(wakes, 2);
    world.change_device(kPulse, "new", [](FakeDevice& d) { d.name = "renamed"; });
    EXPECT_EQ(wakes, 2) << "a change of properties wakes nobody";
    world.add_device(kAlsa, FakeDevice::simple("hw", Direction::Output, 2, 48000));
    EXPECT_EQ(wakes, 2) << "ALSA has no notifications";
    world.remove_device(kPulse, "new");
    EXPECT_EQ(wakes, 3);
    watch->reset();
    world.notify();
    EXPECT_EQ(wakes, 3);

    world.set_watch_error("Connection refused");
    auto failed = world.layer().watch_devices([](WatchNote) {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Connection refused");
}

TEST(FakeWorldClock, AttachedClockMovesWithTheWorld) {
    FakeWorld world;
    ManualClock clock;
    const auto start = clock.now();
    world.attach_clock(&clock);
    world.advance(20ms);
    EXPECT_EQ(clock.now() - start, 20ms);
    EXPECT_EQ(world.now(), 20ms);
}

}  // namespace
}  // namespace kv::audio::fake
