// The capture stream: the callback's storing, dropping and peaks, the reader's exchange, the
// error kinds, and opening on the fake world.
#include "analyzer/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "audio/hosts/fake/fake.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::analyzer::capture {
namespace {

using namespace std::chrono_literals;
using audio::SampleFormat;
using audio::StreamErrorKind;
using audio::fake::FakeDevice;
using audio::fake::FakeWorld;
using audio::fake::kPulse;

// Builds by hand the state the callback works on, so the tests can call `on_input` directly with
// no device or stream. The presence of `ref` decides both whether the buffer has a reference and
// whether the state reads one. Without it `ref_ch` is 0, a value that means nothing unless
// `has_reference` is set.
CaptureState state_for(std::uint32_t rate, std::size_t channels, std::size_t mic,
                       std::optional<std::size_t> ref) {
    CaptureState s;
    s.buffer = std::make_shared<CaptureBuffer>(rate, ref.has_value());
    s.channels = channels;
    s.mic_ch = mic;
    s.has_reference = ref.has_value();
    s.ref_ch = ref.value_or(0);
    // The limit counts samples of one channel, ten times the rate: 480000 at 48000 Hz. The
    // `std::size_t` operand keeps the product out of 32-bit arithmetic where `std::size_t` is
    // wider.
    s.limit = std::size_t{10} * rate;
    return s;
}

TEST(OnInput, StoresWholeFramesOfTheTwoChannels) {
    CaptureState s = state_for(48000, 2, 1, 0);
    // Seven values at two channels are three whole frames and one value over. The last 0.7f
    // belongs to no whole frame, so it is neither stored nor counted as dropped.
    const float block[7] = {0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f, 0.7f};
    on_input<SampleFormat::F32>(s, block, 7);
    EXPECT_EQ(s.buffer->mic, (std::vector<float>{-0.2f, -0.4f, -0.6f}));
    EXPECT_EQ(s.buffer->reference, (std::vector<float>{0.1f, 0.3f, 0.5f}));
    EXPECT_EQ(s.buffer->dropped.load(), 0u);
}

TEST(OnInput, ABusyLockDropsTheBlockInFrames) {
    CaptureState s = state_for(48000, 2, 0, 1);
    const float block[7] = {};
    s.buffer->mutex.lock();  // the reader holds it
    // The callback runs on a second thread because the lock must be held by somebody else, as it
    // is when the reader is busy. The join comes before the unlock, so a callback that waited for
    // the lock would hang the test here.
    std::thread([&] { on_input<SampleFormat::F32>(s, block, 7); }).join();
    s.buffer->mutex.unlock();
    // Drops are counted in frames, not in values: 7 / 2 gives 3.
    EXPECT_EQ(s.buffer->dropped.load(), 3u);
    EXPECT_TRUE(s.buffer->mic.empty());
}

TEST(OnInput, AFailedBufferDropsEveryBlock) {
    CaptureState s = state_for(48000, 2, 0, 1);
    // The flag is set by hand and outlasts both blocks. Each block of 4 values is 2 frames, so the
    // two add up to 4 dropped, and the flag still reaches the reader through `take`.
    s.buffer->failed = true;
    const float block[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    on_input<SampleFormat::F32>(s, block, 4);
    on_input<SampleFormat::F32>(s, block, 4);
    EXPECT_EQ(s.buffer->dropped.load(), 4u);
    EXPECT_TRUE(s.buffer->mic.empty());
    std::vector<float> mic;
    std::vector<float> ref;
    EXPECT_TRUE(s.buffer->take(mic, &ref).failed);
}

TEST(OnInput, AnUndrainedBufferIsEmptiedPastTheLimitAndCounted) {
    // 10 Hz: a limit of 100 mic samples, room for 110.
    CaptureState s = state_for(10, 1, 0, std::nullopt);
    std::vector<float> block(30, 0.25f);
    // Three blocks of 30 bring 90 samples, still under the limit of 100, so nothing has been
    // emptied or dropped yet.
    for (int i = 0; i < 3; ++i)
        on_input<SampleFormat::F32>(s, block.data(), block.size());
    EXPECT_EQ(s.buffer->mic.size(), 90u);
    // The 90 held are not past the limit, so this block is appended as far as the room goes: 20
    // samples fit up to 110 and the other 10 are counted as dropped.
    on_input<SampleFormat::F32>(s, block.data(), block.size());
    EXPECT_EQ(s.buffer->mic.size(), 110u) << "filled to the room; the rest is dropped";
    EXPECT_EQ(s.buffer->dropped.load(), 10u);
    // More than the limit is held: the next block empties it, counts it, and is stored itself.
    on_input<SampleFormat::F32>(s, block.data(), block.size());
    // The count adds up rather than starting again: the 10 cut off before, plus the 110 thrown
    // away now, give 120.
    EXPECT_EQ(s.buffer->dropped.load(), 10u + 110u);
    EXPECT_EQ(s.buffer->mic.size(), 30u);
    // An unchanged capacity shows that the vector never grew, so the callback did not allocate for
    // its samples.
    EXPECT_EQ(s.buffer->mic.capacity(), 110u) << "no append went past the room";
}

TEST(OnInput, NonFiniteSamplesAreZeroAndRaiseNoPeak) {
    CaptureState s = state_for(48000, 2, 0, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The frames are (nan, -0.25), (inf, 0.5) and (-0.125, -inf), so each channel has bad and good
    // samples. A bad sample becomes zero in its place instead of being left out, which keeps the
    // two channels aligned.
    const float block[6] = {nan, -0.25f, inf, 0.5f, -0.125f, -inf};
    on_input<SampleFormat::F32>(s, block, 6);
    EXPECT_EQ(s.buffer->mic, (std::vector<float>{0.0f, 0.0f, -0.125f}));
    EXPECT_EQ(s.buffer->reference, (std::vector<float>{-0.25f, 0.5f, 0.0f}));
    std::vector<float> mic;
    std::vector<float> ref;
    const auto taken = s.buffer->take(mic, &ref);
    // Peaks are magnitudes: the only nonzero microphone sample is -0.125, and the peak is 0.125.
    // An infinity let through would have become the peak.
    EXPECT_EQ(taken.mic_peak, 0.125f);
    EXPECT_EQ(taken.ref_peak, 0.5f);
}

TEST(OnInput, ConvertsEachFormatsSamples) {
    {
        CaptureState s = state_for(48000, 1, 0, std::nullopt);
        // Unsigned samples are centred on 32768: 0 gives (0 - 32768) / 32768 = -1, the middle
        // gives 0, and 65535 gives 32767 / 32768, just short of 1.
        const std::uint16_t block[3] = {0, 32768, 65535};
        on_input<SampleFormat::U16>(s, block, 3);
        EXPECT_EQ(s.buffer->mic, (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f}));
    }
    {
        // 24 bits in 32 with a dirty top byte: bit 23 is the sign.
        CaptureState s = state_for(48000, 1, 0, std::nullopt);
        // The low 24 bits of the first value are 0x400000, and 4194304 / 8388608 is 0.5. The
        // second has bit 23 set, so 0xC00000 stands for 12582912 - 16777216 = -4194304, or -0.5,
        // although its top byte is zero and the 32-bit value is positive.
        const std::int32_t block[2] = {static_cast<std::int32_t>(0x5A400000),
                                       static_cast<std::int32_t>(0x00C00000)};
        on_input<SampleFormat::I24>(s, block, 2);
        EXPECT_EQ(s.buffer->mic, (std::vector<float>{0.5f, -0.5f}));
    }
    {
        CaptureState s = state_for(48000, 1, 0, std::nullopt);
        // 1e300 is finite as a double but beyond the range of a float, so it is stored as zero
        // like the other samples with no finite value.
        const double block[2] = {0.25, 1e300};
        on_input<SampleFormat::F64>(s, block, 2);
        EXPECT_EQ(s.buffer->mic, (std::vector<float>{0.25f, 0.0f}));
    }
}

TEST(OnInput, AMonoDeviceMayServeAsBothChannels) {
    // Both roles read channel 0, so each value is a whole frame and lands in both vectors.
    CaptureState s = state_for(48000, 1, 0, 0);
    const float block[2] = {0.5f, -0.75f};
    on_input<SampleFormat::F32>(s, block, 2);
    EXPECT_EQ(s.buffer->mic, s.buffer->reference);
}

TEST(CaptureBufferTake, ExchangesTheSamplesAndTheCounters) {
    CaptureState s = state_for(100, 2, 0, 1);
    const float block[4] = {0.5f, -0.25f, -0.75f, 0.125f};
    on_input<SampleFormat::F32>(s, block, 4);
    // Set by hand because the block above drops nothing; a count of 7 can only come back if `take`
    // hands over the counter itself.
    s.buffer->dropped = 7;
    // A stale sample in the reader's vector must turn up neither in what it receives nor in the
    // buffer that gets this vector in exchange.
    std::vector<float> mic{9.0f};
    std::vector<float> ref;
    const auto taken = s.buffer->take(mic, &ref);
    EXPECT_FALSE(taken.failed);
    EXPECT_EQ(taken.dropped, 7u);
    EXPECT_EQ(taken.mic_peak, 0.75f);
    EXPECT_EQ(taken.ref_peak, 0.25f);
    EXPECT_EQ(mic, (std::vector<float>{0.5f, -0.75f}));
    EXPECT_EQ(ref, (std::vector<float>{-0.25f, 0.125f}));
    // The buffer got the reader's cleared vectors, with the full room.
    EXPECT_TRUE(s.buffer->mic.empty());
    // The reader's vectors arrive with too little room, so the exchange has to make room in them.
    // Otherwise the next callback would have to allocate while appending.
    EXPECT_GE(s.buffer->mic.capacity(), s.buffer->capacity());
    EXPECT_GE(s.buffer->reference.capacity(), s.buffer->capacity());
    // Taking also resets the counters and peaks, so a second take with no block in between reports
    // zeros rather than the same drops again.
    const auto again = s.buffer->take(mic, &ref);
    EXPECT_EQ(again.dropped, 0u);
    EXPECT_EQ(again.mic_peak, 0.0f);

    // A reader without a reference (the meter) discards the reference samples.
    on_input<SampleFormat::F32>(s, block, 4);
    // The reference is emptied even when nobody wants it. Left in place, it would grow out of step
    // with the microphone, which restarts from empty.
    s.buffer->take(mic, nullptr);
    EXPECT_EQ(mic.size(), 2u);
    EXPECT_TRUE(s.buffer->reference.empty());
}

TEST(OnInputError, OnlyLosingKindsSetLost) {
    test::LogCapture log("Karvelt::engine::capture");
    struct Case {
        StreamErrorKind kind;
        bool lost;
    };
    const Case cases[] = {
        {StreamErrorKind::Rerouted, false},
        {StreamErrorKind::RealtimeRefused, false},
        {StreamErrorKind::Xrun, false},
        {StreamErrorKind::DeviceNotAvailable, true},
        {StreamErrorKind::DeviceBusy, true},
        {StreamErrorKind::HostNotAvailable, true},
        {StreamErrorKind::InvalidInput, true},
        {StreamErrorKind::PermissionDenied, true},
        {StreamErrorKind::ResourceLimit, true},
        {StreamErrorKind::ConfigInvalidated, true},
        {StreamErrorKind::UnsupportedConfig, true},
        {StreamErrorKind::UnsupportedOperation, true},
        {StreamErrorKind::BackendUnclassified, true},
        {StreamErrorKind::Other, true},
    };
    for (const Case& c : cases) {
        // A fresh buffer for each kind, since a `lost` flag set by one case would otherwise carry
        // over into the next.
        CaptureBuffer b(48000, false);
        on_input_error(b, {c.kind, "what happened"});
        EXPECT_EQ(b.lost.load(), c.lost) << audio::kind_name(c.kind);
        // An overflow or a gap is counted for the run's dropouts, and taken once.
        const std::uint64_t xrun = c.kind == StreamErrorKind::Xrun ? 1 : 0;
        std::vector<float> mic;
        EXPECT_EQ(b.take(mic, nullptr).xruns, xrun) << audio::kind_name(c.kind);
        EXPECT_EQ(b.take(mic, nullptr).xruns, 0u);
    }
    const auto lines = log.texts();
    // Every kind writes exactly one line, including those that leave the stream usable.
    ASSERT_EQ(lines.size(), std::size(cases));
    EXPECT_EQ(lines[0], "warning input stream error err=what happened");
}

// ---- Opening on the fake world -------------------------------------------------------------

struct Open : ::testing::Test {
    // The handles are locals of the test bodies, so they are destroyed before this world that
    // their streams run on.
    FakeWorld world;
    Open() {
        world.add_device(kPulse, FakeDevice::simple("mono", audio::Direction::Input, 1, 48000));
        world.add_device(kPulse, FakeDevice::simple("stereo", audio::Direction::Input, 2, 48000));
        world.add_device(kPulse, FakeDevice::simple("out", audio::Direction::Output, 2, 48000));
    }
    // Channels are counted from zero here, as in `start_input`. The host is fixed; a test that
    // needs another one calls `start_input` itself.
    Result<CaptureHandle> open(std::string id, std::uint64_t mic, std::optional<std::uint64_t> ref,
                               std::uint32_t rate = 48000) {
        return start_input("PulseAudio", id, mic, ref, rate, world.layer());
    }
};

TEST_F(Open, ChannelChecksComeBeforeAnyStream) {
    struct Case {
        std::string id;
        std::uint64_t mic;
        std::optional<std::uint64_t> ref;
        std::string error;  // empty: opens
    };
    // The error texts count channels from one, so reference 1 is reported as "reference 2". With
    // no reference given the text still names one, "reference 1".
    const Case cases[] = {
        {"pulse:mono", 0, std::nullopt, ""},
        {"pulse:mono", 0, 0, ""},
        {"pulse:mono", 0, 1, "device has 1 channels, mic 1 / reference 2 not available"},
        {"pulse:mono", 1, std::nullopt, "device has 1 channels, mic 2 / reference 1 not available"},
        {"pulse:stereo", 2, 0, "device has 2 channels, mic 3 / reference 1 not available"},
        {"pulse:stereo", 1, 0, ""},
    };
    for (const Case& c : cases) {
        auto h = open(c.id, c.mic, c.ref);
        if (c.error.empty()) {
            EXPECT_TRUE(h) << c.id << ": " << h.error();
        } else {
            // Stops the test on an unexpected success, because the next line reads an error that
            // would not be there.
            ASSERT_FALSE(h) << c.id;
            EXPECT_EQ(h.error(), c.error);
            EXPECT_EQ(world.running_streams(c.id, audio::Direction::Input), 0u);
        }
    }
}

TEST_F(Open, FailuresPassTheirTextsOnAndLeaveNothingRunning) {
    FakeDevice odd =
        FakeDevice::simple("odd", audio::Direction::Input, 2, 48000, SampleFormat::Other);
    // The format has no kind of its own in `SampleFormat`, so the error text has to take its name
    // from the device's range.
    odd.ranges[0].format_name = "S24_3LE";
    world.add_device(kPulse, odd);
    FakeDevice busy = FakeDevice::simple("busy", audio::Direction::Input, 2, 48000);
    busy.build_error = "Device or resource busy";
    world.add_device(kPulse, busy);
    FakeDevice stuck = FakeDevice::simple("stuck", audio::Direction::Input, 2, 48000);
    // This device fails later than the busy one: the stream is built and only starting it fails,
    // so the built stream has to be released again.
    stuck.play_error = "cannot start";
    world.add_device(kPulse, stuck);
    FakeDevice empty = FakeDevice::simple("empty", audio::Direction::Input, 2, 48000);
    empty.ranges.clear();
    world.add_device(kPulse, empty);
    struct Case {
        std::string host, id, error;
    };
    // The output is reported as not found because only inputs are searched. The last case shows
    // that the host goes by its full name, although the ids begin with "pulse".
    const Case cases[] = {
        {"PulseAudio", "pulse:odd", "unsupported input sample format S24_3LE"},
        {"PulseAudio", "pulse:busy", "Device or resource busy"},
        {"PulseAudio", "pulse:stuck", "cannot start"},
        {"PulseAudio", "pulse:empty", "device has no stream configs"},
        {"PulseAudio", "pulse:out", "audio device not found"},
        {"pulse", "pulse:mono", "audio host pulse not available"},
    };
    for (const Case& c : cases) {
        auto h = start_input(c.host, c.id, 0, 1, 48000, world.layer());
        ASSERT_FALSE(h) << c.id;
        EXPECT_EQ(h.error(), c.error);
        EXPECT_EQ(world.running_streams(c.id, audio::Direction::Input), 0u) << c.id;
    }
}

TEST_F(Open, CapturesWhatTheRoutesBringAndLogsTheStart) {
    test::LogCapture log("Karvelt::engine::capture");
    // Only the input's channel 1 is fed, at half gain: the player's 0.5 arrives as 0.25 on the
    // reference, while channel 0, the microphone, stays at exact zeros.
    world.connect({.from = "pulse:out", .to = "pulse:stereo", .to_channel = 1, .gain = 0.5f});
    auto out = find_device("PulseAudio", "pulse:out", false, world.layer());
    ASSERT_TRUE(out);
    audio::StreamConfig config;
    config.channels = 2;
    config.rate = 48000;
    auto player = (*out)->build_output(
        config,
        [](void* data, std::size_t n) {
            std::fill(static_cast<float*>(data), static_cast<float*>(data) + n, 0.5f);
        },
        nullptr);
    ASSERT_TRUE(player) << player.error();
    ASSERT_TRUE((*player)->play());
    auto h = open("pulse:stereo", 0, 1, 96000);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->sample_rate, 48000u) << "the device's rate, fitted for 96000";
    // 20 ms at 48000 Hz are 960 frames; at the 96000 asked for they would have been 1920.
    world.advance(20ms);
    std::vector<float> mic;
    std::vector<float> ref;
    const auto taken = h->buffer->take(mic, &ref);
    EXPECT_EQ(mic, std::vector<float>(960, 0.0f));
    EXPECT_EQ(ref, std::vector<float>(960, 0.25f));
    EXPECT_EQ(taken.ref_peak, 0.25f);
    // Comparing the whole list also shows that nothing else was logged. Channels are counted from
    // zero here, unlike in the error texts.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "info input started rate=48000 channels=2 fmt=f32 mic_ch=0 ref_ch=1"}));
}

TEST_F(Open, ReroutesAndXrunsOnlyLogButARemovalLosesTheDevice) {
    test::LogCapture log("Karvelt::engine::capture");
    auto h = open("pulse:stereo", 0, std::nullopt);
    ASSERT_TRUE(h);
    world.fail("pulse:stereo", audio::Direction::Input, StreamErrorKind::Rerouted, "moved");
    world.fail("pulse:stereo", audio::Direction::Input, StreamErrorKind::Xrun, "overflow");
    EXPECT_FALSE(h->buffer->lost.load());
    world.remove_device(kPulse, "stereo");
    EXPECT_TRUE(h->buffer->lost.load());
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 4u);  // the start and three errors
    EXPECT_EQ(lines[3], "warning input stream error err=device removed");
}

TEST_F(Open, DroppingTheHandleStopsTheCallbacks) {
    auto h = open("pulse:stereo", 0, 1);
    ASSERT_TRUE(h);
    // A weak pointer watches the buffer without keeping it alive, so it expires only once the
    // handle and the callbacks have all let go.
    std::weak_ptr<CaptureBuffer> buffer = h->buffer;
    EXPECT_EQ(world.running_streams("pulse:stereo", audio::Direction::Input), 1u);
    // Assigning an error destroys the handle held in the result, and that alone must stop the
    // stream.
    h = Err(std::string("gone"));
    EXPECT_EQ(world.running_streams("pulse:stereo", audio::Direction::Input), 0u);
    EXPECT_TRUE(buffer.expired()) << "the callbacks released their holds";
    // Time runs on after the buffer is gone, so a callback still registered would be called now.
    world.advance(10ms);
}

}  // namespace
}  // namespace kv::analyzer::capture
