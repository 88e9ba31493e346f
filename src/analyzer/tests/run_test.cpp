// A run's thread on the fake world, one pass at a time: how it ends, its commands, what the
// owner reads of it, and what it measures of a known path.

// GCC 12 at -O2 takes a moved command's reply channel inside the command variant for
// uninitialised (a false positive in the standard library's shared_ptr move).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "analyzer/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <latch>
#include <limits>
#include <numbers>
#include <system_error>

#include "analyzer/capture.hpp"
#include "analyzer/streams.hpp"
#include "analyzer/tests/stepper.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;
using audio::Direction;
using audio::fake::FakeDevice;
using audio::fake::FakeRoute;
using audio::fake::FakeWorld;
using audio::fake::kPulse;

struct Rig {
    FakeWorld world;
    ManualClock clock;
    test::Stepper stepper{world};
    std::optional<AnalyzerHandle> handle;
    std::function<void(RunStreams&)> opened;

    Rig() {
        world.attach_clock(&clock);
        world.add_device(kPulse, FakeDevice::simple("out", Direction::Output, 2, 48000));
        world.add_device(kPulse, FakeDevice::simple("in", Direction::Input, 2, 48000));
        // Output 1 comes back as the reference on input 2 and as the microphone on input 1.
        world.connect({.from = "pulse:out", .from_channel = 0, .to = "pulse:in", .to_channel = 1});
        world.connect({.from = "pulse:out", .from_channel = 0, .to = "pulse:in", .to_channel = 0});
    }
    ~Rig() {
        stepper.release();
        handle.reset();
        world.attach_clock(nullptr);
    }

    static AnalyzerSettings settings() {
        AnalyzerSettings s;
        s.host = "PulseAudio";
        s.device = "pulse:in";
        s.out_device = "pulse:out";
        s.out_channels = {0};
        s.signal = tf::Signal::Pink;
        s.gen_db = -10.0f;
        s.mic_channel = 0;
        s.ref_channel = 1;
        s.average_secs = 1.0f;
        return s;
    }

    RunContext context() {
        RunContext c;
        c.layer = &world.layer();
        c.clock = &clock;
        c.sleep = [this](std::chrono::nanoseconds d) { stepper.sleep(d); };
        c.spawn = stepper.spawner();
        c.opened = opened;
        return c;
    }

    // Starts the run and waits for its set-up; false when it ended during it.
    bool start(AnalyzerSettings s) {
        handle.emplace(analyzer::start(std::move(s), context()));
        return stepper.ready();
    }

    project::Snapshot latest() { return handle->latest(); }
};

struct World : Rig, ::testing::Test {};

struct FinalState {
    std::string status;
    bool warning;
    bool lost;
};

void expect_final(const project::Snapshot& s, const FinalState& f) {
    EXPECT_EQ(s.status, f.status);
    EXPECT_EQ(s.warning, f.warning);
    EXPECT_EQ(s.lost, f.lost);
    EXPECT_FALSE(s.running);
}

TEST_F(World, TheFirstFrameSaysOpeningThenTheInputsRateAndStartDelay) {
    // The set-up waits, once its streams are open, until the first record has been read.
    std::latch read(1);
    opened = [&](RunStreams&) { read.wait(); };
    AnalyzerSettings s = settings();
    s.delay_ms = 10.0f;
    s.coherence_threshold = 0.6f;
    handle.emplace(analyzer::start(s, context()));
    const project::Snapshot first = latest();
    read.count_down();
    EXPECT_EQ(first.status, "Opening input");
    EXPECT_TRUE(first.running);
    EXPECT_EQ(first.gate, 0.6f);
    EXPECT_EQ(first.sample_rate, 0u);
    EXPECT_TRUE(first.points.empty());
    ASSERT_TRUE(stepper.ready());
    // Once open, the rate and the start delay arrive in one write, before any pass.
    const project::Snapshot open = latest();
    EXPECT_EQ(open.sample_rate, 48000u);
    EXPECT_EQ(open.delay_samples, 480u);
    EXPECT_EQ(open.status, "Opening input");
    ASSERT_TRUE(stepper.step());
    EXPECT_EQ(latest().status, "Averaging 0 of 3");
    EXPECT_TRUE(latest().running);
}

TEST_F(World, AnInputAtAnotherRateThanAskedWarnsWithBothRatesForTenSeconds) {
    test::LogCapture log("Karvelt::engine::analyzer");
    AnalyzerSettings s = settings();
    s.sample_rate = 96000;
    ASSERT_TRUE(start(s));
    ASSERT_TRUE(stepper.step());
    EXPECT_EQ(latest().sample_rate, 48000u) << "the frames carry the rate in use";
    EXPECT_EQ(latest().status, "Input runs at 48000 Hz, 96000 Hz asked");
    EXPECT_TRUE(latest().warning);
    const auto logged = log.texts();
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "warning input runs at another rate than asked rate=48000 asked=96000"),
              logged.end());
    // 20 ms a pass: past ten seconds the run's own lines show again.
    ASSERT_TRUE(stepper.step(500));
    EXPECT_EQ(latest().status.rfind("Input runs at", 0), std::string::npos) << latest().status;
    EXPECT_TRUE(latest().running);
}

// Auto takes one clock where nothing can drift: a reference recorded beside the microphone, no
// output, or an output on the input's own card; the internal reference played on another device
// is two. The setting, when given, wins.
TEST(RunClocks, AutoReadsTheSetUpAndTheSettingWins) {
    using settings::Clocks;
    struct Case {
        Clocks clocks;
        bool ref_internal;
        const char* output;
        bool one;
    };
    const char* in = "pulse:alsa_input.usb-Interface-00.analog-stereo";
    const char* own = "pulse:alsa_output.usb-Interface-00.analog-stereo";
    const char* other = "pulse:alsa_output.pci-0000_00_1f.3.analog-stereo";
    const Case cases[] = {
        {Clocks::Auto, false, other, true}, {Clocks::Auto, false, "", true},
        {Clocks::Auto, true, own, true},    {Clocks::Auto, true, "", true},
        {Clocks::Auto, true, other, false}, {Clocks::One, true, other, true},
        {Clocks::Two, false, other, false}, {Clocks::Two, true, own, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(on_one_clock(c.clocks, c.ref_internal, in, c.output), c.one)
            << static_cast<int>(c.clocks) << " internal " << c.ref_internal << " to " << c.output;
    }
}

TEST(RunThread, EveryWayARunEnds) {
    struct Case {
        const char* name;
        std::function<void(AnalyzerSettings&, Rig&)> before;  // before the start
        std::function<void(Rig&)> after;                      // after the first pass
        FinalState expect;
    };
    const Case cases[] = {
        {"stop",
         nullptr,
         [](Rig& w) {
             w.stepper.release();  // the stop waits for the pass it lands in
             w.handle->stop();
         },
         {"Stopped", false, false}},
        {"internal reference without an output",
         [](AnalyzerSettings& s, Rig&) {
             s.ref_internal = true;
             s.out_device.clear();
         },
         nullptr,
         {"Cannot open output: pick an output device for the generator", true, false}},
        {"an input that is not there",
         [](AnalyzerSettings& s, Rig&) { s.device = "pulse:gone"; },
         nullptr,
         {"Cannot open input: audio device not found", true, false}},
        {"the input device goes",
         nullptr,
         [](Rig& w) { w.world.remove_device(kPulse, "in"); },
         {"Input device lost", true, true}},
        {"the output goes while it is the reference",
         [](AnalyzerSettings& s, Rig&) { s.ref_internal = true; },
         [](Rig& w) { w.world.remove_device(kPulse, "out"); },
         {"Output device lost", true, true}},
        {"a failed capture buffer",
         [](AnalyzerSettings&, Rig& w) {
             w.opened = [](RunStreams& r) {
                 std::lock_guard lock(r.input.buffer->mutex);
                 r.input.buffer->failed = true;
             };
         },
         nullptr,
         {"Input stream failed, start again", true, false}},
        {"a failed output tap",
         [](AnalyzerSettings& s, Rig& w) {
             s.ref_internal = true;
             w.opened = [](RunStreams& r) {
                 std::lock_guard lock(r.tap->mutex);
                 r.tap->failed = true;
             };
         },
         nullptr,
         {"Output stream failed, start again", true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig w;
        AnalyzerSettings s = Rig::settings();
        if (c.before) c.before(s, w);
        if (w.start(s)) {
            if (c.after) {
                ASSERT_TRUE(w.stepper.step());
                c.after(w);
            }
            EXPECT_FALSE(w.stepper.step()) << "the thread ends";
        }
        EXPECT_TRUE(w.stepper.ended());
        expect_final(w.latest(), c.expect);
        EXPECT_EQ(w.world.running_streams("pulse:in", Direction::Input), 0u);
        EXPECT_EQ(w.world.running_streams("pulse:out", Direction::Output), 0u);
    }
}

TEST_F(World, TheOutputsLossDoesNotMatterWithARecordedReference) {
    ASSERT_TRUE(start(settings()));
    ASSERT_TRUE(stepper.step());
    world.remove_device(kPulse, "out");
    ASSERT_TRUE(stepper.step(3));
    EXPECT_TRUE(latest().running);
    EXPECT_FALSE(latest().lost);
}

TEST_F(World, DropoutsWarnForTenSecondsAndTheFramesCountTheRunsAll) {
    RunStreams* streams = nullptr;
    opened = [&](RunStreams& s) { streams = &s; };
    AnalyzerSettings s = settings();
    s.ref_internal = true;
    ASSERT_TRUE(start(s));
    ASSERT_TRUE(stepper.step(3));
    EXPECT_EQ(latest().dropouts, 0u);
    EXPECT_EQ(latest().status.rfind("Dropouts", 0), std::string::npos) << latest().status;

    // An underflow of the output and an overflow of the input in one pass.
    world.fail("pulse:out", Direction::Output, audio::StreamErrorKind::Xrun, "underflow");
    world.fail("pulse:in", Direction::Input, audio::StreamErrorKind::Xrun, "overflow");
    ASSERT_TRUE(stepper.step());
    EXPECT_EQ(latest().status, "Dropouts: 2 in the last 10 s");
    EXPECT_TRUE(latest().warning);
    EXPECT_EQ(latest().dropouts, 2u);
    EXPECT_EQ(latest().recent_dropouts, 2u);

    // 5 s on, a block the capture could not store: an input gap.
    ASSERT_TRUE(stepper.step(250));
    ASSERT_NE(streams, nullptr);
    {
        std::lock_guard busy(streams->input.buffer->mutex);
        world.advance(20ms);
    }
    ASSERT_TRUE(stepper.step());
    EXPECT_EQ(latest().status, "Dropouts: 3 in the last 10 s");
    EXPECT_EQ(latest().dropouts, 3u);

    // Past 10 s after the first two only the gap is recent; past 10 s after it, none is.
    ASSERT_TRUE(stepper.step(250));
    EXPECT_EQ(latest().status, "Dropouts: 1 in the last 10 s");
    ASSERT_TRUE(stepper.step(260));
    EXPECT_EQ(latest().status.rfind("Dropouts", 0), std::string::npos) << latest().status;
    EXPECT_EQ(latest().recent_dropouts, 0u);
    EXPECT_EQ(latest().dropouts, 3u) << "the frames keep the run's count";
    EXPECT_TRUE(latest().running);
}

// The seconds of "Accumulating m:ss, …", or -1 for another status.
long long accumulated_secs(const std::string& status) {
    int m = 0;
    int s = 0;
    if (std::sscanf(status.c_str(), "Accumulating %d:%d,", &m, &s) != 2) return -1;
    return m * 60LL + s;
}

// An input that delivers nothing (a hung interface, a frozen sound server) says so from its
// first second on, while the accumulation's time holds; when it comes back the run goes on.
TEST_F(World, AStalledInputWarnsAndTheAccumulationsTimeHolds) {
    ASSERT_TRUE(start(settings()));
    ASSERT_TRUE(stepper.step(200));  // 4 s
    const project::Snapshot before = latest();
    const long long measured = accumulated_secs(before.status);
    ASSERT_GE(measured, 3) << before.status;
    EXPECT_EQ(before.no_input_ms, 0u);

    // Five seconds in which the input's callbacks never run.
    world.drop_frames("pulse:in", 5 * 48000);
    ASSERT_TRUE(stepper.step(45));
    EXPECT_EQ(accumulated_secs(latest().status), measured) << "0.9 s is no stall yet";
    ASSERT_TRUE(stepper.step(10));
    EXPECT_EQ(latest().status, "No input for 1 s");
    EXPECT_TRUE(latest().warning);
    EXPECT_GE(latest().no_input_ms, 1000u);
    EXPECT_LT(latest().no_input_ms, 1200u);
    ASSERT_TRUE(stepper.step(175));  // 4.6 s without input
    EXPECT_EQ(latest().status, "No input for 4 s");
    EXPECT_EQ(latest().frames, before.frames) << "nothing came to average";
    EXPECT_TRUE(latest().running);

    // The input is back for about 1.2 s: the first samples after the stall, and the frames that
    // hold them, are left out, so the longest layer's first frame ends up to a frame later.
    ASSERT_TRUE(stepper.step(80));
    const project::Snapshot after = latest();
    EXPECT_FALSE(after.warning) << after.status;
    EXPECT_EQ(after.no_input_ms, 0u);
    const long long resumed = accumulated_secs(after.status);
    EXPECT_GE(resumed, measured) << after.status;
    EXPECT_LE(resumed, measured + 1) << "the stall's five seconds are not counted";
    EXPECT_GT(after.frames, before.frames) << "the layers average again";
    EXPECT_NE(after.points, before.points);
}

TEST_F(World, AnInputThatNeverStartsSaysSo) {
    world.drop_frames("pulse:in", 10 * 48000);
    ASSERT_TRUE(start(settings()));
    ASSERT_TRUE(stepper.step(45));
    EXPECT_EQ(latest().status, "Averaging 0 of 3");
    ASSERT_TRUE(stepper.step(60));
    EXPECT_EQ(latest().status, "No input for 2 s");
    EXPECT_TRUE(latest().warning);
}

// With the internal reference a dropout silences one stream only: the microphone hears nothing
// while the reference plays on (an output underflow), or the capture pads what it could not
// store. The frames holding that silence stay out of the averages, so a flat path still reads
// flat, live and accumulated (before, the live curve sank by up to 0.4 dB for a second). A host
// may learn of an underflow only after the silence was delivered: the frames the layers already
// took of it must not stay in the sums either.
TEST(RunDropout, ItsSilenceStaysOutOfTheMagnitude) {
    struct Case {
        const char* what;
        std::function<void(Rig&, RunStreams&)> drop;
    };
    const Case cases[] = {
        {"output underflow", [](Rig& r, RunStreams&) { r.world.underflow("pulse:out", 1440); }},
        {"output underflow reported after its silence",
         [](Rig& r, RunStreams&) { r.world.underflow("pulse:out", 1440, 0); }},
        {"output underflow reported 5 passes late",
         [](Rig& r, RunStreams&) { r.world.underflow("pulse:out", 1440, 4800); }},
        {"200 ms of underflow reported 300 ms late",
         [](Rig& r, RunStreams&) { r.world.underflow("pulse:out", 9600, 14400); }},
        {"capture gap",
         [](Rig& r, RunStreams& streams) {
             std::lock_guard busy(streams.input.buffer->mutex);
             r.world.advance(30ms);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        RunStreams* streams = nullptr;
        rig.opened = [&](RunStreams& s) { streams = &s; };
        rig.world.clear_routes();
        rig.world.connect({.from = "pulse:out",
                           .from_channel = 0,
                           .to = "pulse:in",
                           .to_channel = 0,
                           .delay = 100.0});
        AnalyzerSettings s = Rig::settings();
        s.ref_internal = true;
        s.delay_ms = 100.0f / 48.0f;
        ASSERT_TRUE(rig.start(s));
        ASSERT_TRUE(rig.stepper.step(200));  // 4 s
        ASSERT_NE(streams, nullptr);
        // The worst magnitude (dB) and phase (degrees) off the flat path's truth.
        struct Worst {
            double db = 0.0;
            double deg = 0.0;
            void take(const std::vector<tf::Point>& points) {
                for (const tf::Point& p : points) {
                    if (p.freq < 100.0f || p.freq > 16000.0f || p.coherence < 0.9f) continue;
                    db = std::max(db, std::fabs(static_cast<double>(p.mag_db)));
                    deg = std::max(deg, std::fabs(static_cast<double>(p.phase_deg)));
                }
            }
        };
        Worst live;
        Worst accumulated;
        live.take(rig.latest().points);
        accumulated.take(rig.latest().accumulated);
        ASSERT_LT(live.db, 0.05);
        c.drop(rig, *streams);
        std::size_t coherent = std::numeric_limits<std::size_t>::max();
        for (int pass = 0; pass < 150; ++pass) {  // 3 s
            ASSERT_TRUE(rig.stepper.step());
            const project::Snapshot snap = rig.latest();
            // Until the report nothing can know of the silence.
            if (snap.dropouts == 0) continue;
            live.take(snap.points);
            accumulated.take(snap.accumulated);
            coherent = std::min<std::size_t>(
                coherent, static_cast<std::size_t>(std::count_if(
                              snap.points.begin(), snap.points.end(), [](const tf::Point& p) {
                                  return p.freq >= 100.0f && p.freq <= 16000.0f &&
                                         p.coherence >= 0.9f;
                              })));
        }
        EXPECT_EQ(rig.latest().dropouts, 1u);
        // The path is flat and noiseless: what a dropout leaves shows in hundredths of a dB
        // (before the late reports were taken back, 0.02-0.1 dB and 0.13-0.43 degrees in the
        // accumulation, 0.06-0.73 dB live).
        EXPECT_LE(live.db, 0.05);
        EXPECT_LE(accumulated.db, 0.01);
        EXPECT_LE(accumulated.deg, 0.1);
        EXPECT_GT(coherent, 150u) << "the band stays coherent";
        EXPECT_LE(coherent, 176u);
    }
}

TEST_F(World, AFailureInsideTheThreadEndsTheRunAndClosesItsStreams) {
    test::LogCapture log("Karvelt::engine::analyzer");
    int passes = 0;
    RunContext c = context();
    c.sleep = [&](std::chrono::nanoseconds d) {
        if (++passes == 3) throw std::runtime_error("injected");
        stepper.sleep(d);
    };
    handle.emplace(analyzer::start(settings(), c));
    ASSERT_TRUE(stepper.ready());
    EXPECT_FALSE(stepper.step(2));
    expect_final(latest(), {"Analyzer failed, start again", true, false});
    EXPECT_EQ(world.running_streams("pulse:in", Direction::Input), 0u);
    EXPECT_EQ(world.running_streams("pulse:out", Direction::Output), 0u);
    const auto texts = log.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "error analyzer failed: injected"),
              texts.end());
}

TEST_F(World, AThreadThatCannotStartLeavesItsReason) {
    test::LogCapture log("Karvelt::engine::analyzer");
    RunContext c = context();
    c.spawn = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    handle.emplace(analyzer::start(settings(), c));
    const std::string why =
        std::make_error_code(std::errc::resource_unavailable_try_again).message();
    expect_final(latest(), {"Cannot start the analyzer: " + why, true, false});
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"error analyzer thread: " + why}));
    // Sends fail, and a capture's reply closes without a trace.
    auto [tx, rx] = oneshot<project::Trace>();
    EXPECT_FALSE(handle->send(command::Capture{std::move(tx), "x"}));
    EXPECT_FALSE(rx.recv());
    handle.reset();  // no thread to join
}

TEST_F(World, AClosedChannelStopsTheRun) {
    auto [tx, rx] = channel<AnalyzerCommand>();
    auto shared = std::make_shared<AnalyzerShared>(0.7f);
    RunContext c = context();
    auto held = std::make_shared<Receiver<AnalyzerCommand>>(std::move(rx));
    std::thread t = c.spawn([&, held] { run(settings(), std::move(*held), shared, context()); });
    ASSERT_TRUE(stepper.ready());
    tx = Sender<AnalyzerCommand>();
    EXPECT_FALSE(stepper.step());
    t.join();
    expect_final(shared->latest(), {"Stopped", false, false});
}

TEST_F(World, NothingQueuedBehindStopIsCarriedOut) {
    ASSERT_TRUE(start(settings()));
    ASSERT_TRUE(stepper.step());
    auto [tx, rx] = oneshot<project::Trace>();
    ASSERT_TRUE(handle->send(command::SetDelay{96}));
    ASSERT_TRUE(handle->send(command::Stop{}));
    handle->send(command::Capture{std::move(tx), "late"});
    EXPECT_FALSE(stepper.step());
    const project::Snapshot s = latest();
    expect_final(s, {"Stopped", false, false});
    EXPECT_FALSE(rx.recv()) << "the capture behind Stop was never answered";
    EXPECT_EQ(s.delay_samples, 0u) << "the final write comes before any pass after SetDelay";
}

TEST_F(World, CommandsReachTheNextPass) {
    ASSERT_TRUE(start(settings()));
    ASSERT_TRUE(stepper.step());
    handle->send(command::FindDelay{});
    handle->send(command::SetDelay{240});
    handle->send(command::SetAccumulate{false});
    // The pass after the one that takes them shows them.
    ASSERT_TRUE(stepper.step(2));
    project::Snapshot s = latest();
    EXPECT_EQ(s.delay_samples, 240u);
    EXPECT_FALSE(s.accumulating);
    EXPECT_NE(s.status, "Finding delay") << "SetDelay ends a find";

    handle->send(command::FindDelay{});
    ASSERT_TRUE(stepper.step(2));
    EXPECT_EQ(latest().status, "Finding delay");

    // A capture is answered at once with what the run holds.
    auto [tx, rx] = oneshot<project::Trace>();
    handle->send(command::Capture{std::move(tx), "snap"});
    ASSERT_TRUE(stepper.step());
    auto trace = rx.recv();
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->name, "snap");
    EXPECT_EQ(trace->delay_samples, 240u);
    EXPECT_EQ(trace->gate, 0.7f) << "a live capture's floor is the coherence threshold";
}

TEST_F(World, ASweepTooLongForTheFasterStreamIsShortenedForBoth) {
    world.add_device(kPulse, FakeDevice::simple("out96", Direction::Output, 2, 96000));
    std::shared_ptr<generator::SharedParams> params;
    opened = [&](RunStreams& r) { params = r.params; };
    AnalyzerSettings s = settings();
    s.out_device = "pulse:out96";
    s.signal = tf::Signal::Sweep;
    s.sweep_secs = 30.0f;
    ASSERT_TRUE(start(s));
    ASSERT_TRUE(params);
    generator::GeneratorParams now;
    ASSERT_TRUE(params->load(now));
    EXPECT_EQ(now.sweep_secs, settings::max_sweep_secs(96000));
    EXPECT_LE(96000.0f * now.sweep_secs, 1'440'000.0f);
    ASSERT_TRUE(stepper.step());
    EXPECT_EQ(latest().frame, static_cast<std::uint64_t>(48000.0f * now.sweep_secs));

    // A new generator is bounded the same way.
    handle->send(command::SetGenerator{{.sweep_secs = 40.0f, .signal = tf::Signal::Sweep}});
    ASSERT_TRUE(stepper.step());
    ASSERT_TRUE(params->load(now));
    EXPECT_EQ(now.sweep_secs, settings::max_sweep_secs(96000));
}

// The microphone path: a peak of +6 dB at 1 kHz and a second-order high-pass at 80 Hz, both
// bilinear biquads at 48 kHz, then 100 samples of delay.
struct Biquad {
    std::vector<double> b;
    std::vector<double> a;
    std::complex<double> at(double f, double fs) const {
        const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
        const std::complex<double> num = b[0] + b[1] * z1 + b[2] * z1 * z1;
        const std::complex<double> den = a[0] + a[1] * z1 + a[2] * z1 * z1;
        return num / den;
    }
};

Biquad peak(double f0, double q, double db, double fs) {
    const double big_a = std::pow(10.0, db / 40.0);
    const double w = 2.0 * std::numbers::pi * f0 / fs;
    const double alpha = std::sin(w) / (2.0 * q);
    return {{1 + alpha * big_a, -2 * std::cos(w), 1 - alpha * big_a},
            {1 + alpha / big_a, -2 * std::cos(w), 1 - alpha / big_a}};
}

Biquad high_pass(double f0, double q, double fs) {
    const double w = 2.0 * std::numbers::pi * f0 / fs;
    const double alpha = std::sin(w) / (2.0 * q);
    const double c = std::cos(w);
    return {{(1 + c) / 2, -(1 + c), (1 + c) / 2}, {1 + alpha, -2 * c, 1 - alpha}};
}

// Two biquads as one filter of order four.
std::vector<double> convolve(const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> out(x.size() + y.size() - 1, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i)
        for (std::size_t j = 0; j < y.size(); ++j)
            out[i + j] += x[i] * y[j];
    return out;
}

TEST_F(World, ALiveSnapshotMeasuresAKnownPath) {
    const double fs = 48000.0;
    const Biquad p = peak(1000.0, 1.0, 6.0, fs);
    const Biquad h = high_pass(80.0, 0.707, fs);
    world.clear_routes();
    world.connect({.from = "pulse:out", .from_channel = 0, .to = "pulse:in", .to_channel = 1});
    world.connect({.from = "pulse:out",
                   .from_channel = 0,
                   .to = "pulse:in",
                   .to_channel = 0,
                   .delay = 100.0,
                   .b = convolve(p.b, h.b),
                   .a = convolve(p.a, h.a)});
    AnalyzerSettings s = settings();
    s.delay_ms = 100.0f / 48.0f;
    s.accumulate = false;
    ASSERT_TRUE(start(s));
    ASSERT_TRUE(stepper.step(200));  // 4 s
    const project::Snapshot snap = latest();
    EXPECT_EQ(snap.delay_samples, 100u);
    ASSERT_EQ(snap.points.size(), 240u);
    std::size_t checked = 0;
    for (const tf::Point& pt : snap.points) {
        // Below 50 Hz a grid band is about one bin wide, and the bin lies off the grid frequency.
        if (pt.coherence < 0.9f || pt.freq < 50.0f || pt.freq > 15000.0f) continue;
        ++checked;
        const std::complex<double> want = p.at(pt.freq, fs) * h.at(pt.freq, fs);
        EXPECT_NEAR(pt.mag_db, 20.0 * std::log10(std::abs(want)), 0.2) << pt.freq << " Hz";
        EXPECT_NEAR(std::remainder(pt.phase_deg - std::arg(want) * 180.0 / std::numbers::pi, 360.0),
                    0.0, 2.0)
            << pt.freq << " Hz";
    }
    EXPECT_GT(checked, 180u) << "most of the band is coherent";
    EXPECT_EQ(snap.spectrum.size(), 240u);
    EXPECT_FALSE(snap.ir.empty());
    EXPECT_TRUE(snap.accumulated.empty()) << "nothing accumulated with accumulation off";

    // A snap's trace agrees with the live points where they are coherent.
    auto [tx, rx] = oneshot<project::Trace>();
    handle->send(command::Capture{std::move(tx), "path"});
    ASSERT_TRUE(stepper.step());
    auto trace = rx.recv();
    ASSERT_TRUE(trace);
    ASSERT_EQ(trace->points.size(), 240u);
    for (std::size_t i = 0; i < 240; ++i) {
        if (snap.points[i].coherence < 0.9f) continue;
        EXPECT_NEAR(trace->points[i].mag_db, snap.points[i].mag_db, 0.3) << i;
    }
}

// With the internal reference the microphone runs on the input's clock and the reference on the
// output's: an input 20 ppm fast makes the arrival drift later by 20 µs a second.
TEST_F(World, ClocksApartShowAsDrift) {
    world.clear_routes();
    world.connect({.from = "pulse:out",
                   .from_channel = 0,
                   .to = "pulse:in",
                   .to_channel = 0,
                   .delay = 200.0});
    world.set_clock_ppm("pulse:in", 20.0);
    AnalyzerSettings s = settings();
    s.ref_internal = true;
    s.delay_ms = 200.0f / 48.0f;
    ASSERT_TRUE(start(s));
    ASSERT_TRUE(stepper.step(3000));  // 60 s
    const std::string status = latest().status;
    ASSERT_TRUE(status.starts_with("Clocks drift +")) << status;
    const float ppm = std::stof(status.substr(std::string("Clocks drift ").size()));
    EXPECT_NEAR(ppm, 20.0f, 1.0f);
    EXPECT_TRUE(latest().warning);
}

}  // namespace
}  // namespace kv::analyzer
