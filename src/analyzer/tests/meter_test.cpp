// The level meter: its readings on plain samples, and its thread on the fake world.
#include "analyzer/meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <system_error>

#include "analyzer/capture.hpp"
#include "analyzer/tests/stepper.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::analyzer::meter {
namespace {

using namespace std::chrono_literals;
// Marks a maximum that has no value yet. Infinity equals itself, so the tests compare against it
// exactly.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Sets the frame length only and leaves the other settings at their defaults. With 8192 samples
// the hop is 2048, the figure that secs_between and the one-second check rely on.
MeterParams params(std::size_t fft = 8192) {
    MeterParams p;
    p.fft = fft;
    return p;
}

// A sine of amplitude `amp` fed in 10 ms blocks, continuing its phase across calls.
struct Tone {
    double f;
    float amp;
    double fs = 48000.0;
    // Counts samples over the tone's whole life, silent ones included, so a test can set `amp` to
    // 0 between calls without disturbing the phase. Two meters that must hear identical samples
    // need a Tone each.
    std::uint64_t n = 0;
    std::vector<float> block(std::size_t len) {
        std::vector<float> out(len);
        for (float& v : out)
            v = amp * static_cast<float>(
                          std::sin(2.0 * std::numbers::pi * f * static_cast<double>(n++) / fs));
        return out;
    }
};

// The grid band nearest to f.
std::size_t band_of(const proto::MeterSnapshot& s, float f) {
    // Distance is taken on a log scale, so a band a given ratio above f counts as far off as one
    // the same ratio below. A tie keeps the lower index, and an empty spectrum gives 0, which the
    // caller must not use as an index.
    std::size_t best = 0;
    for (std::size_t i = 0; i < s.spectrum.size(); ++i)
        if (std::fabs(std::log(s.spectrum[i].freq / f)) <
            std::fabs(std::log(s.spectrum[best].freq / f)))
            best = i;
    return best;
}

// Seconds of audio analysed between two frames of a meter with hop 2048 at 48 kHz.
float secs_between(const proto::MeterSnapshot& a, const proto::MeterSnapshot& b) {
    // The frame counts are unsigned, so `a` must be the earlier one. Rates are divided by this
    // rather than by the time fed, because frames come in whole hops: half a second is 24000
    // samples or 11.7 hops, so 11 or 12 frames, 0.469 or 0.512 s. Dividing by 0.5 s would put a
    // slope off by several per cent, far outside the 0.1 dB a second the tests allow.
    return static_cast<float>(b.frames - a.frames) * 2048.0f / 48000.0f;
}

// Feeds `secs` of the tone (or of silence for amp 0) and returns the meter's frame.
proto::MeterSnapshot feed(MeterCore& m, Tone& t, double secs) {
    // The time is rounded to whole 10 ms blocks, and the block length follows the tone's own rate:
    // 480 samples at 48 kHz, 40 at 4 kHz. The tone's rate therefore has to match the one the meter
    // was built with.
    const auto blocks = static_cast<std::size_t>(std::lround(secs * 100.0));
    for (std::size_t i = 0; i < blocks; ++i)
        m.feed(t.block(static_cast<std::size_t>(t.fs / 100.0)));
    proto::MeterSnapshot s;
    m.fill(s);
    return s;
}

TEST(MeterCore, SilenceReadsTheFloors) {
    MeterCore m(params(), 48000.0f);
    Tone quiet{1000.0, 0.0f};
    const proto::MeterSnapshot s = feed(m, quiet, 1.0);
    ASSERT_EQ(s.spectrum.size(), 240u);
    for (const tf::Point& p : s.spectrum)
        EXPECT_EQ(p.mag_db, -120.0f);
    // The overall level is the power sum of the bands, so 240 of them at -120 dB read -120 +
    // 10·log10(240) = -120 + 23.8 = -96.2 dB.
    EXPECT_NEAR(s.spl_db[0], -96.2f, 0.01f) << "240 bands at the floor";
    EXPECT_NEAR(s.mic_db, -180.0f, 1e-3f);
    EXPECT_EQ(s.frames, m.frames());
    EXPECT_NEAR(s.leq_db[0], s.spl_db[1], 0.01f) << "the A-weighted floor";
}

TEST(MeterCore, AFullScaleSineReadsMinus3AndItsLaeqIsItsLa) {
    MeterCore m(params(), 48000.0f);
    Tone tone{1000.0, 1.0f};
    const proto::MeterSnapshot s = feed(m, tone, 3.0);
    // Entry 0 of spl_db is the unweighted level, 1 the A-weighted and 2 the C-weighted one. A sine
    // of amplitude 1 has a mean square of 0.5, which is -3.01 dB.
    EXPECT_NEAR(s.spl_db[0], -3.01f, 0.05f);
    EXPECT_NEAR(s.spl_db[1], -3.01f, 0.1f) << "A is 0 dB at 1 kHz";
    EXPECT_NEAR(s.spl_db[2], -3.01f, 0.1f);
    EXPECT_NEAR(s.mic_db, -3.01f, 0.05f);
    EXPECT_NEAR(s.leq_db[0], s.spl_db[1], 0.05f);
    EXPECT_NEAR(s.leq_db[1], s.spl_db[1], 0.05f);
    // Seconds are counted on analysed audio, which advances by whole hops: 3 s is 144000 samples
    // or 70.3 hops, so at most 70 × 2048 / 48000 = 2.99 s is in and the third second is still
    // open.
    EXPECT_EQ(s.leq_secs, 2u) << "two whole seconds so far";
}

TEST(MeterCore, AFlatCalibrationLowersEveryReading) {
    MeterParams p = params();
    // One correction in dB for each of the 240 bands. It is subtracted, so +6 lowers the readings
    // by 6.
    p.calibration.assign(240, 6.0f);
    MeterCore plain(params(), 48000.0f);
    MeterCore calibrated(p, 48000.0f);
    // Each meter gets its own tone: a shared one would hand the second meter samples from later in
    // the phase, and the exact comparison of mic_db needs the same input on both sides.
    Tone a{500.0, 0.3f};
    Tone b{500.0, 0.3f};
    const proto::MeterSnapshot x = feed(plain, a, 2.0);
    const proto::MeterSnapshot y = feed(calibrated, b, 2.0);
    for (std::size_t w = 0; w < 3; ++w)
        EXPECT_NEAR(y.spl_db[w], x.spl_db[w] - 6.0f, 1e-3f);
    EXPECT_NEAR(y.leq_db[0], x.leq_db[0] - 6.0f, 1e-3f);
    EXPECT_NEAR(y.spectrum[120].mag_db, x.spectrum[120].mag_db - 6.0f, 1e-3f);
    EXPECT_NEAR(y.spectrum_peak[120].mag_db, x.spectrum_peak[120].mag_db - 6.0f, 1e-3f);
    EXPECT_EQ(y.mic_db, x.mic_db) << "the raw input level is uncalibrated";
}

TEST(MeterCore, MaximaWaitForASecondOfAudio) {
    MeterCore m(params(), 48000.0f);
    Tone tone{1000.0, 0.5f};
    for (int i = 0; i < 150; ++i) {
        m.feed(tone.block(480));
        if (m.frames() == 0) continue;
        proto::MeterSnapshot s;
        m.fill(s);
        // The limit falls between two frames: 23 hops are 0.98 s and still leave the maxima unset,
        // 24 are 1.02 s and must set them. The tone reads about -9 dB, well above the -20 dB asked
        // for.
        const bool second = static_cast<double>(m.frames()) * 2048.0 / 48000.0 >= 1.0;
        for (std::size_t w = 0; w < 3; ++w) {
            if (second) {
                EXPECT_GT(s.max_db[w], -20.0f) << i;
            } else {
                EXPECT_EQ(s.max_db[w], kNegInf) << i;
            }
        }
    }
    // The reset shows in the very next fill, with no audio fed in between: the LAeq seconds are
    // back to none and the held peaks to the floor.
    m.reset();
    proto::MeterSnapshot s;
    m.fill(s);
    EXPECT_EQ(s.leq_secs, 0u);
    EXPECT_EQ(s.spectrum_peak[120].mag_db, -120.0f);
}

// Once a tone stops and the analysis frame holds only silence, each reading falls by its
// time constant: 10·log10(e) / τ dB a second.
TEST(MeterCore, ReadingsFallByTheirTimeConstants) {
    struct Case {
        settings::Response response;
        // From 10·log10(e) = 4.34 dB per time constant: 34.7 dB a second means 0.125 s, 8.7 means
        // 0.5 s and 4.3 means 1 s.
        float rta_db_per_sec;
    };
    const Case cases[] = {{settings::Response::Fast, 34.7f},
                          {settings::Response::Medium, 8.7f},
                          {settings::Response::Slow, 4.3f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.response));
        MeterParams p = params();
        p.response = c.response;
        p.peak_decay = 0.0f;
        MeterCore m(p, 48000.0f);
        Tone tone{1000.0, 0.5f};
        feed(m, tone, 3.0);
        tone.amp = 0.0f;
        // Half a second is 24000 samples, almost three frames of 8192, so no tone is left in the
        // analysis window and only the averaging shapes the fall from `a` to `b`.
        const proto::MeterSnapshot a = feed(m, tone, 0.5);  // the frame has cleared
        const proto::MeterSnapshot b = feed(m, tone, 0.5);
        const std::size_t band = band_of(a, 1000.0f);
        const float dt = secs_between(a, b);
        EXPECT_NEAR((a.spectrum[band].mag_db - b.spectrum[band].mag_db) / dt, c.rta_db_per_sec,
                    0.1f);
        // The overall levels keep a time constant of 1 s whatever the response setting, which
        // governs the bands alone, so all three cases expect the same 4.3 dB a second.
        for (std::size_t w = 0; w < 3; ++w)
            EXPECT_NEAR((a.spl_db[w] - b.spl_db[w]) / dt, 4.3f, 0.1f) << w;
        EXPECT_EQ(b.spectrum_peak[band].mag_db, a.spectrum_peak[band].mag_db)
            << "a peak without decay holds";
    }
}

TEST(MeterCore, APeakFallsByItsDecay) {
    MeterParams p = params();
    p.peak_decay = 20.0f;
    MeterCore m(p, 48000.0f);
    Tone tone{1000.0, 0.5f};
    feed(m, tone, 2.0);
    tone.amp = 0.0f;
    const proto::MeterSnapshot a = feed(m, tone, 0.5);
    const proto::MeterSnapshot b = feed(m, tone, 0.5);
    const std::size_t band = band_of(a, 1000.0f);
    // The peak falls linearly in dB over the analysed time: across 12 frames, 0.512 s, it drops 20
    // × 0.512 = 10.24 dB.
    EXPECT_NEAR(a.spectrum_peak[band].mag_db - b.spectrum_peak[band].mag_db,
                20.0f * secs_between(a, b), 0.01f);
    // The decay is changed on a running meter. Taken literally, a negative rate would make the
    // held peak climb by 5 dB a second; as 0 it stays exactly where `b` left it.
    m.set_peak_decay(-5.0f);
    const proto::MeterSnapshot c = feed(m, tone, 0.5);
    EXPECT_EQ(c.spectrum_peak[band].mag_db, b.spectrum_peak[band].mag_db) << "negative counts as 0";
}

// The weightings relative to 1 kHz at the exact third-octave frequencies 1000·10^(n/10), against
// the nominal values of IEC 61672-1 and its class-1 limits. 16 and 20 Hz are out of reach by
// design: the bands start at 20 Hz, and that third octave's exact frequency is 19.95 Hz.
TEST(MeterCore, WeightingsStayWithinClassOneLimits) {
    struct Row {
        int n;  // 1000·10^(n/10) Hz
        float a;
        float c;
        float up;
        // The 100 dB in the last row amounts to no lower limit.
        float down;
    };
    // The row for n = 0 is left out because 1 kHz is the reference and its difference is zero by
    // construction.
    const Row rows[] = {
        {-16, -44.7f, -4.4f, 2.0f, 1.5f},  {-15, -39.4f, -3.0f, 1.5f, 1.5f},
        {-14, -34.6f, -2.0f, 1.0f, 1.0f},  {-13, -30.2f, -1.3f, 1.0f, 1.0f},
        {-12, -26.2f, -0.8f, 1.0f, 1.0f},  {-11, -22.5f, -0.5f, 1.0f, 1.0f},
        {-10, -19.1f, -0.3f, 1.0f, 1.0f},  {-9, -16.1f, -0.2f, 1.0f, 1.0f},
        {-8, -13.4f, -0.1f, 1.0f, 1.0f},   {-7, -10.9f, 0.0f, 1.0f, 1.0f},
        {-6, -8.6f, 0.0f, 1.0f, 1.0f},     {-5, -6.6f, 0.0f, 1.0f, 1.0f},
        {-4, -4.8f, 0.0f, 1.0f, 1.0f},     {-3, -3.2f, 0.0f, 1.0f, 1.0f},
        {-2, -1.9f, 0.0f, 1.0f, 1.0f},     {-1, -0.8f, 0.0f, 1.0f, 1.0f},
        {1, 0.6f, 0.0f, 1.0f, 1.0f},       {2, 1.0f, -0.1f, 1.0f, 1.0f},
        {3, 1.2f, -0.2f, 1.0f, 1.0f},      {4, 1.3f, -0.3f, 1.0f, 1.0f},
        {5, 1.2f, -0.5f, 1.0f, 1.0f},      {6, 1.0f, -0.8f, 1.0f, 1.0f},
        {7, 0.5f, -1.3f, 1.5f, 1.5f},      {8, -0.1f, -2.0f, 1.5f, 2.0f},
        {9, -1.1f, -3.0f, 1.5f, 2.5f},     {10, -2.5f, -4.4f, 2.0f, 3.0f},
        {11, -4.3f, -6.2f, 2.0f, 5.0f},    {12, -6.6f, -8.5f, 2.5f, 16.0f},
        {13, -9.3f, -11.2f, 3.0f, 100.0f},
    };
    // A new meter for every frequency, so that no average still holds the tone measured before it.
    auto reading = [](double f) {
        MeterCore m(params(), 48000.0f);
        Tone tone{f, 0.5f};
        return feed(m, tone, 2.0).spl_db;
    };
    const auto at1k = reading(1000.0);
    for (const Row& r : rows) {
        const double f = 1000.0 * std::pow(10.0, r.n / 10.0);
        SCOPED_TRACE(testing::Message() << f << " Hz");
        const auto s = reading(f);
        // Taking off the unweighted level cancels what the bands themselves do to the tone, and
        // taking off the same difference at 1 kHz leaves the weighting relative to that frequency.
        // For n = 6, 3981 Hz, the A value must then lie between 0.0 and 2.0 dB.
        const float a = s[1] - s[0] - (at1k[1] - at1k[0]);
        const float c = s[2] - s[0] - (at1k[2] - at1k[0]);
        EXPECT_LE(a, r.a + r.up);
        EXPECT_GE(a, r.a - r.down);
        EXPECT_LE(c, r.c + r.up);
        EXPECT_GE(c, r.c - r.down);
    }
}

// The long window's maximum needs a full window of history; a window longer than the history
// can hold counts as full once the history is.
TEST(MeterCore, ALongLaeqWindowGetsAMaximumOnceTheHistoryIsFull) {
    MeterParams p = params(1024);
    p.leq_short_secs = 2;
    p.leq_long_secs = 7200;
    // The low rate and the short frame keep an hour of audio cheap to run: a twelfth of the
    // samples 48 kHz would need.
    const double fs = 4000.0;
    MeterCore m(p, static_cast<float>(fs));
    Tone tone{300.0, 0.5f, fs};
    proto::MeterSnapshot s = feed(m, tone, 3599.0);
    // Entries 3 and 4 of max_db belong to the short and the long LAeq window, after the three
    // overall levels.
    EXPECT_GT(s.max_db[3], -20.0f) << "the short window filled long ago";
    EXPECT_LT(m.leq_entries(), kLeqHistory);
    EXPECT_EQ(s.max_db[4], kNegInf);
    // This makes 3601 s fed for 3600 entries. The spare second covers the samples at the end that
    // do not yet fill a hop, without which the last entry could still be open.
    s = feed(m, tone, 2.0);
    EXPECT_EQ(m.leq_entries(), kLeqHistory);
    EXPECT_EQ(s.leq_secs, 3600u);
    // The 7200 s window can never fill a history of 3600 one-second entries, so the full history
    // has to do. On a steady tone the maximum then equals the current value.
    EXPECT_NEAR(s.max_db[4], s.leq_db[1], 0.01f);
}

// ---- The thread ------------------------------------------------------------------------------

using audio::Direction;
using audio::fake::FakeDevice;
using audio::fake::FakeWorld;
using audio::fake::kPulse;

// The fake world, the clock and the stepper that a meter's thread runs on. The context handed to
// the thread points into this object, so a Rig must stay in place and outlive its handle.
struct Rig {
    FakeWorld world;
    ManualClock clock;
    test::Stepper stepper{world};
    std::optional<MeterHandle> handle;
    std::shared_ptr<capture::CaptureBuffer> buffer;
    // Keeps a share of the capture buffer so that tests can raise a peak or a failure in it
    // directly. The context copies this function, so a replacement counts only if it is made
    // before start.
    std::function<void(capture::CaptureHandle&)> opened = [this](capture::CaptureHandle& h) {
        buffer = h.buffer;
    };

    Rig() {
        world.attach_clock(&clock);
        world.add_device(kPulse, FakeDevice::simple("in", Direction::Input, 2, 48000));
    }
    // The order matters. The thread is let out of its sleep first, then the handle goes while
    // everything its context points to still exists, and last the world lets go of the clock,
    // which as a later member is destroyed before it.
    ~Rig() {
        stepper.release();
        handle.reset();
        world.attach_clock(nullptr);
    }

    MeterContext context() {
        MeterContext c;
        c.layer = &world.layer();
        c.clock = &clock;
        c.sleep = [this](std::chrono::nanoseconds d) { stepper.sleep(d); };
        c.spawn = stepper.spawner();
        c.opened = opened;
        return c;
    }

    static MeterParams meter_params() {
        MeterParams p = params();
        p.host = "PulseAudio";
        p.device = "pulse:in";
        return p;
    }

    // False means that the meter ended before its first sleep. The handle is there all the same,
    // and its last snapshot tells why.
    bool start(MeterParams p) {
        handle.emplace(meter::start(std::move(p), context()));
        return stepper.ready();
    }
};

// Rig comes first among the bases, so it is built before the test base and destroyed after it.
struct MeterThread : Rig, ::testing::Test {};

TEST_F(MeterThread, MetersAndFlagsAClipForTwoSeconds) {
    test::LogCapture log("Karvelt::engine::meter");
    ASSERT_TRUE(start(meter_params()));
    proto::MeterSnapshot s = handle->latest();
    EXPECT_EQ(s.status, "Metering");
    EXPECT_EQ(s.sample_rate, 48000u);
    EXPECT_FLOAT_EQ(s.hop_secs, 2048.0f / 48000.0f);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"info meter started fs=48000 n=8192 hop=2048"}));
    ASSERT_TRUE(stepper.step(100));
    s = handle->latest();
    EXPECT_GT(s.frames, 0u);
    EXPECT_EQ(s.spectrum.size(), 240u);

    // Written between steps, while the thread sleeps, so the next pass is the one that finds it.
    // Each step is 10 ms of world time: the flag still stands after 199 more and is gone after the
    // 200th, 2 s on.
    capture::raise_peak(buffer->mic_peak, 0.999f);
    ASSERT_TRUE(stepper.step());
    s = handle->latest();
    EXPECT_TRUE(s.clipping);
    EXPECT_TRUE(s.warning);
    EXPECT_EQ(s.status, "Microphone clipping");
    ASSERT_TRUE(stepper.step(199));  // 1.99 s after the clip
    EXPECT_TRUE(handle->latest().clipping);
    ASSERT_TRUE(stepper.step());
    s = handle->latest();
    EXPECT_FALSE(s.clipping);
    EXPECT_FALSE(s.warning);
    EXPECT_EQ(s.status, "Metering");
}

TEST_F(MeterThread, CommandsReachTheMeter) {
    ASSERT_TRUE(start(meter_params()));
    ASSERT_TRUE(stepper.step(150));
    // Without a second in the history beforehand, the zero read after the reset would prove
    // nothing.
    ASSERT_EQ(handle->latest().leq_secs, 1u);
    handle->send(command::Reset{});
    // Ten steps are 100 ms, over two hops of 42.7 ms, yet far too short to complete another
    // second.
    ASSERT_TRUE(stepper.step(10));  // a frame comes within a hop
    EXPECT_EQ(handle->latest().leq_secs, 0u) << "the LAeq history starts again";
}

TEST(MeterRun, EveryWayAMeterEnds) {
    struct Case {
        const char* name;
        // Runs ahead of start and may change the settings or the rig; `after` acts on a meter that
        // has made one good pass. A null entry is skipped.
        std::function<void(MeterParams&, Rig&)> before;
        std::function<void(Rig&)> after;
        std::string status;
        bool warning;
        // Tells a device that went away while metering from one that was never there or a stream
        // that failed: those only warn.
        bool lost;
    };
    const Case cases[] = {
        {"stop", nullptr,
         [](Rig& r) {
             // Released first, so that the thread is not held in its stepped sleep when the stop
             // comes.
             r.stepper.release();
             r.handle->stop();
         },
         "Stopped", false, false},
        {"an input that is not there", [](MeterParams& p, Rig&) { p.device = "pulse:gone"; },
         nullptr, "Cannot open input: audio device not found", true, false},
        {"the device goes", nullptr, [](Rig& r) { r.world.remove_device(kPulse, "in"); },
         "Input device lost", true, true},
        {"a failed capture buffer", nullptr,
         [](Rig& r) {
             // The meter's side shares this buffer, so the flag is set under the buffer's own
             // mutex.
             std::lock_guard lock(r.buffer->mutex);
             r.buffer->failed = true;
         },
         "Input stream failed, start again", true, false},
        {"a failure inside the thread",
         [](MeterParams&, Rig& r) {
             // Thrown from inside the meter's start-up. The exception has to end in a status, and
             // its own text does not appear there.
             r.opened = [](capture::CaptureHandle&) { throw std::runtime_error("injected"); };
         },
         nullptr, "Meter failed, start again", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        MeterParams p = Rig::meter_params();
        if (c.before) c.before(p, r);
        // Both ways meet below: a meter that never got to its first sleep skips the steps but owes
        // the same final snapshot as one that ran.
        if (r.start(p)) {
            ASSERT_TRUE(r.stepper.step());
            if (c.after) c.after(r);
            EXPECT_FALSE(r.stepper.step()) << "the thread ends";
        }
        EXPECT_TRUE(r.stepper.ended());
        const proto::MeterSnapshot s = r.handle->latest();
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.warning, c.warning);
        EXPECT_EQ(s.lost, c.lost);
        EXPECT_FALSE(s.running);
        // However the meter ended, it must not leave its input stream running.
        EXPECT_EQ(r.world.running_streams("pulse:in", Direction::Input), 0u);
    }
}

TEST(MeterRun, AThreadThatCannotStartLeavesItsReason) {
    test::LogCapture log("Karvelt::engine::meter");
    // Only the spawner is set: it throws before any thread exists that could need the layer, the
    // clock or the sleep.
    MeterContext c;
    c.spawn = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    MeterHandle h = meter::start(Rig::meter_params(), c);
    // The wording of the error depends on the platform, so it is taken from the same error code
    // instead of being spelled out.
    const std::string why =
        std::make_error_code(std::errc::resource_unavailable_try_again).message();
    const proto::MeterSnapshot s = h.latest();
    EXPECT_EQ(s.status, "Cannot start the meter: " + why);
    EXPECT_TRUE(s.warning);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"error meter thread: " + why}));
    // With no thread to take it, a command is refused rather than queued.
    EXPECT_FALSE(h.send(command::Reset{}));
}

}  // namespace
}  // namespace kv::analyzer::meter
