// Opening and closing a run's streams on the fake world.
#include "analyzer/streams.hpp"

#include <gtest/gtest.h>

#include "audio/hosts/fake/fake.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;
using audio::Direction;
using audio::SampleFormat;
using audio::fake::FakeDevice;
using audio::fake::FakeWorld;
using audio::fake::kPulse;

// Streams whose destruction is written down, over the fake world's layer.
class RecordingLayer final : public audio::Layer {
  public:
    // Both references must outlive this layer and the streams opened through it, because a stream
    // writes to closed from its destructor.
    RecordingLayer(audio::Layer& inner, std::vector<std::string>& closed)
        : inner_(inner), closed_(closed) {}

    // The wrapping goes down level by level: this host wraps the devices it lists, and those wrap
    // the streams they build, all handing on the same closed list. A failure of the inner layer is
    // passed on as it came.
    Result<std::unique_ptr<audio::Host>> open_host(std::size_t index) override {
        auto host = inner_.open_host(index);
        if (!host) return host;
        return std::unique_ptr<audio::Host>(new Host(std::move(*host), closed_));
    }
    Result<std::unique_ptr<audio::DeviceWatch>> watch_devices(audio::WatchWake w) override {
        return inner_.watch_devices(std::move(w));
    }

  private:
    struct Stream final : audio::Stream {
        Stream(std::unique_ptr<audio::Stream> s, std::string what, std::vector<std::string>& c)
            : inner(std::move(s)), what(std::move(what)), closed(c) {}
        ~Stream() override {
            // The inner stream goes first, so the entry is written only once it is gone. Left to
            // the member's own destruction, it would end after the entry.
            inner.reset();
            closed.push_back(what);
        }
        Status<> play() override { return inner->play(); }
        std::unique_ptr<audio::Stream> inner;
        std::string what;
        std::vector<std::string>& closed;
    };
    struct Device final : audio::Device {
        Device(audio::DeviceRef d, std::vector<std::string>& c) : inner(std::move(d)), closed(c) {}
        Result<std::string> raw_id() const override { return inner->raw_id(); }
        Result<audio::DeviceDescription> description() const override {
            return inner->description();
        }
        bool serves(Direction d) const override { return inner->serves(d); }
        std::optional<std::uint16_t> default_channels(Direction d) const override {
            return inner->default_channels(d);
        }
        Result<std::vector<audio::ConfigRange>> config_ranges(Direction d) const override {
            return inner->config_ranges(d);
        }
        Result<std::unique_ptr<audio::Stream>> build_input(const audio::StreamConfig& c,
                                                           audio::InputData data,
                                                           audio::ErrorCallback e) override {
            auto s = inner->build_input(c, std::move(data), std::move(e));
            // A build that fails makes no wrapper and so leaves no entry in closed; a stream that
            // was built but never played does leave one.
            if (!s) return s;
            return std::unique_ptr<audio::Stream>(new Stream(std::move(*s), "input", closed));
        }
        Result<std::unique_ptr<audio::Stream>> build_output(const audio::StreamConfig& c,
                                                            audio::OutputData data,
                                                            audio::ErrorCallback e) override {
            auto s = inner->build_output(c, std::move(data), std::move(e));
            if (!s) return s;
            return std::unique_ptr<audio::Stream>(new Stream(std::move(*s), "output", closed));
        }
        audio::DeviceRef inner;
        std::vector<std::string>& closed;
    };
    struct Host final : audio::Host {
        Host(std::unique_ptr<audio::Host> h, std::vector<std::string>& c)
            : inner(std::move(h)), closed(c) {}
        Result<std::vector<audio::DeviceRef>> devices() override {
            auto all = inner->devices();
            if (!all) return all;
            // The wrapper takes its own copy of d before the assignment replaces it, so the real
            // device stays alive inside the slot it gave up.
            for (auto& d : *all)
                d = std::make_shared<Device>(d, closed);
            return all;
        }
        // Passed through unwrapped: a stream built on this device leaves no entry in closed. The
        // tests here name their devices instead.
        Result<audio::DeviceRef> default_device(Direction d) override {
            return inner->default_device(d);
        }
        std::unique_ptr<audio::Host> inner;
        std::vector<std::string>& closed;
    };

    audio::Layer& inner_;
    std::vector<std::string>& closed_;
};

// The order of the members matters: layer is built from world and closed, so it comes after both
// and is destroyed before them.
struct Run : ::testing::Test {
    FakeWorld world;
    std::vector<std::string> closed;
    RecordingLayer layer{world.layer(), closed};

    Run() {
        world.add_device(kPulse, FakeDevice::simple("out", Direction::Output, 2, 48000));
        world.add_device(kPulse, FakeDevice::simple("in", Direction::Input, 2, 48000));
        world.add_device(kPulse, FakeDevice::simple("out44", Direction::Output, 2, 44100));
        // A loop: output channel 1 comes back on input channel 2.
        world.connect({.from = "pulse:out", .from_channel = 0, .to = "pulse:in", .to_channel = 1});
    }

    // A run that opens as it stands: a sine on the first output channel, with the reference on the
    // looped input channel. Each test changes only what it is about. Channels are counted from 0
    // here, but from 1 in the messages.
    RunStreamSettings settings() {
        RunStreamSettings s;
        s.host = "PulseAudio";
        s.device = "pulse:in";
        s.out_device = "pulse:out";
        s.out_channels = {0};
        s.signal = tf::Signal::Sine;
        s.gen_db = -6.0f;
        return s;
    }

    std::size_t running(const char* id, Direction d) { return world.running_streams(id, d); }
};

// The inner block ends the run's life, so the order of closing can be read from closed afterwards,
// while the log capture outlives both.
TEST_F(Run, OpensTheOutputThenTheInputAndClosesTheInputFirst) {
    test::LogCapture log("Karvelt::engine::generator");
    RunStreamSettings s = settings();
    s.out_channels = {0, 1};
    {
        auto run = open_run_streams(s, layer);
        ASSERT_TRUE(run) << run.error().error;
        EXPECT_TRUE(run->output);
        EXPECT_FALSE(run->tap);
        EXPECT_EQ(run->fs, 48000.0f);
        EXPECT_FALSE(run->rate_mismatch);
        EXPECT_EQ(running("pulse:out", Direction::Output), 1u);
        EXPECT_EQ(running("pulse:in", Direction::Input), 1u);
        // The generator plays into the loop and the reference channel hears it.
        world.advance(10ms);
        std::vector<float> mic;
        std::vector<float> ref;
        run->input.buffer->take(mic, &ref);
        // 10 ms at 48000 Hz is 480 samples.
        ASSERT_EQ(ref.size(), 480u);
        EXPECT_EQ(ref, world.played("pulse:out", 0, 480));
        // The peak of a sine at -6 dB: 10^(-6/20) = 0.501.
        EXPECT_NEAR(*std::max_element(ref.begin(), ref.end()), 0.501f, 0.001f);
    }
    // The order in which the streams were destroyed, written down by the wrappers as the run left
    // the block.
    EXPECT_EQ(closed, (std::vector<std::string>{"input", "output"}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "info output started rate=48000 channels=2 fmt=f32 outs=[0, 1]"}));
}

TEST_F(Run, WithoutAnOutputDeviceOnlyTheInputRuns) {
    RunStreamSettings s = settings();
    s.out_device.clear();
    s.signal = tf::Signal::Sweep;
    auto run = open_run_streams(s, layer);
    ASSERT_TRUE(run) << run.error().error;
    EXPECT_FALSE(run->output);
    EXPECT_EQ(running("pulse:in", Direction::Input), 1u);
    // The generator's parameters exist even with no output to play them, and carry the signal from
    // the settings: Sweep here, where settings() says Sine.
    ASSERT_TRUE(run->params);
    EXPECT_EQ(run->params->params.signal, tf::Signal::Sweep);
}

// With an internal reference the output may run on its own rate, because what was played is read
// from the tap and not from an input channel. The run's fs stays the input's, and the mismatch is
// reported as text, not as a failure.
TEST_F(Run, TheInternalReferenceGetsATapAndMayRunAtAnotherRate) {
    RunStreamSettings s = settings();
    s.ref_internal = true;
    s.out_device = "pulse:out44";
    auto run = open_run_streams(s, layer);
    ASSERT_TRUE(run) << run.error().error;
    ASSERT_TRUE(run->tap);
    EXPECT_EQ(run->rate_mismatch, "Output runs at 44100 Hz, input at 48000 Hz");
    EXPECT_EQ(run->fs, 48000.0f);
    world.advance(20ms);
    std::vector<float> tapped;
    ASSERT_TRUE(run->tap->take(tapped));
    // The same 20 ms give different counts on the two sides: 882 samples at 44100 Hz from the tap,
    // 960 at 48000 Hz from the microphone.
    EXPECT_EQ(tapped, world.played("pulse:out44", 0, 882));
    std::vector<float> mic;
    run->input.buffer->take(mic, nullptr);
    EXPECT_EQ(mic.size(), 960u);
    EXPECT_TRUE(run->input.buffer->reference.empty()) << "no reference channel is captured";
}

// Each case breaks one setting and expects the failing side with its message, and nothing left
// running.
TEST_F(Run, FailuresSayWhichSideAndWhy) {
    FakeDevice odd = FakeDevice::simple("odd", Direction::Output, 2, 48000, SampleFormat::Other);
    // The message for an unsupported format quotes this name, so it has to match the text expected
    // below.
    odd.ranges[0].format_name = "S24_3LE";
    world.add_device(kPulse, odd);
    struct Case {
        const char* what_for;
        std::function<void(RunStreamSettings&)> change;
        OpenFailure expect;
    };
    // The output is opened first, so an unknown host shows up as an output failure. Channels in
    // the messages are one higher than in the settings: index 5 reads as channel 6, and
    // ref_channel 2 as reference 3.
    const Case cases[] = {
        {"internal reference without an output",
         [](RunStreamSettings& s) {
             s.out_device.clear();
             s.ref_internal = true;
         },
         {"output", "pick an output device for the generator"}},
        {"an output channel beyond the device",
         [](RunStreamSettings& s) {
             s.out_channels = {0, 5};
         },
         {"output", "output has 2 channels, channel 6 not available"}},
        {"an unknown output device",
         [](RunStreamSettings& s) { s.out_device = "pulse:gone"; },
         {"output", "audio device not found"}},
        {"an output format outside the twelve",
         [](RunStreamSettings& s) { s.out_device = "pulse:odd"; },
         {"output", "unsupported output sample format S24_3LE"}},
        {"an unknown host",
         [](RunStreamSettings& s) { s.host = "WASAPI"; },
         {"output", "audio host WASAPI not available"}},
        {"an input channel beyond the device",
         [](RunStreamSettings& s) { s.ref_channel = 2; },
         {"input", "device has 2 channels, mic 1 / reference 3 not available"}},
    };
    for (const Case& c : cases) {
        // Fresh settings for each case, so that one case's change does not reach the next.
        RunStreamSettings s = settings();
        c.change(s);
        auto run = open_run_streams(s, layer);
        ASSERT_FALSE(run) << c.what_for;
        EXPECT_EQ(run.error(), c.expect) << c.what_for;
        // No stream may outlive a failed open, whichever side failed; the input cases would show
        // an output left behind.
        EXPECT_EQ(running("pulse:out", Direction::Output), 0u) << c.what_for;
        EXPECT_EQ(running("pulse:in", Direction::Input), 0u) << c.what_for;
    }
}

TEST_F(Run, AnInputThatFailsAfterTheOutputStartedClosesTheOutput) {
    // The input can still be built and fails only on play, by which time the output is already
    // running.
    world.change_device(kPulse, "in", [](FakeDevice& d) { d.play_error = "cannot start"; });
    auto run = open_run_streams(settings(), layer);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), (OpenFailure{"input", "cannot start"}));
    // The input is listed too, since it was built before its play failed. The order is the same as
    // for a normal close.
    EXPECT_EQ(closed, (std::vector<std::string>{"input", "output"}));
    EXPECT_EQ(running("pulse:out", Direction::Output), 0u);
}

TEST_F(Run, LostDevicesShowInTheirFlags) {
    RunStreamSettings s = settings();
    auto run = open_run_streams(s, layer);
    ASSERT_TRUE(run);
    world.fail("pulse:out", Direction::Output, audio::StreamErrorKind::Xrun, "underflow");
    // An underflow is an error the stream survives, so it must not raise the flag; removing the
    // device must.
    EXPECT_FALSE(run->output->output_lost->load());
    world.remove_device(kPulse, "out");
    EXPECT_TRUE(run->output->output_lost->load());
    // Each side has its own flag: losing the output leaves the input's untouched.
    EXPECT_FALSE(run->input.buffer->lost.load());
    world.remove_device(kPulse, "in");
    EXPECT_TRUE(run->input.buffer->lost.load());
    run->close();
    // Closing twice must do no harm, even with both devices gone.
    run->close();
}

}  // namespace
}  // namespace kv::analyzer
