// The test-signal generator: its signals, the parameter hand-over, the channel mask and
// conversion, the output tap and the error kinds.
#include "analyzer/generator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "log/testing/log_capture.hpp"
#include "tf/fft.hpp"

namespace kv::analyzer::generator {
namespace {

using audio::SampleFormat;
using tf::Signal;

// Both copies of the settings start equal: next_sample reads current, while on_output first loads
// params into it. The gain is set here because a test that calls next_sample directly has no
// parameter load to compute it.
Generator make(Signal signal, float rate = 48000.0f, float gen_db = 0.0f,
               std::size_t channels = 1) {
    Generator g;
    g.current =
        GeneratorParams{.sine_hz = 1000.0f, .sweep_secs = 4.0f, .gen_db = gen_db, .signal = signal};
    g.params = std::make_shared<SharedParams>(g.current);
    g.gain = gain_of(gen_db);
    g.rate = rate;
    g.channels = channels;
    g.mask.assign(channels, 1);
    g.tap_dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    return g;
}

// Draws samples straight from next_sample, past the shared parameters, mask, format conversion and
// tap. A test that uses it therefore changes g.current, not g.params.
std::vector<float> run(Generator& g, std::size_t n) {
    std::vector<float> out(n);
    for (float& v : out)
        v = g.next_sample();
    return out;
}

TEST(Gain, FromDecibels) {
    EXPECT_FLOAT_EQ(gain_of(-20.0f), 0.1f);
    EXPECT_FLOAT_EQ(gain_of(0.0f), 1.0f);
    EXPECT_EQ(gain_of(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    // 1e9 dB is 10 to the power 5e7, which overflows a float to infinity; the result is 0, as for
    // NaN.
    EXPECT_EQ(gain_of(1e9f), 0.0f) << "an infinite gain plays silence";
}

TEST(Sine, OneKilohertzAt48kRepeatsEvery48SamplesAtItsLevel) {
    Generator g = make(Signal::Sine, 48000.0f, -20.0f);
    const auto s = run(g, 480);
    float peak = 0.0f;
    // Stops at 432 = 480 - 48 so that s[i + 48] stays inside the run.
    for (std::size_t i = 0; i < 432; ++i) {
        EXPECT_NEAR(s[i + 48], s[i], 2e-6f) << i;
        peak = std::max(peak, std::abs(s[i]));
    }
    EXPECT_NEAR(peak, 0.1f, 1e-6f);
    // The phase advances by 1/48 a sample and is taken after advancing.
    EXPECT_NEAR(s[0], 0.1f * std::sin(2.0f * std::numbers::pi_v<float> / 48.0f), 1e-7f);
    EXPECT_NEAR(s[11], 0.1f, 1e-6f);  // phase 12/48 = a quarter
}

TEST(Sine, AFrequencyChangeKeepsThePhaseContinuous) {
    Generator g = make(Signal::Sine);
    // Seven samples bring the phase to 7/48, and one at 2000 Hz adds 2/48. The sum, 9/48, is below
    // one cycle, so the check needs no wrap.
    run(g, 7);
    const float phase = g.phase;
    g.current.sine_hz = 2000.0f;
    const float next = g.next_sample();
    EXPECT_NEAR(g.phase, phase + 2000.0f / 48000.0f, 1e-6f);
    EXPECT_NEAR(next, std::sin(2.0f * std::numbers::pi_v<float> * g.phase), 1e-6f);
}

TEST(Chirp, At48kSweepsFor4800SamplesWithFadesThenIsSilent) {
    Generator g = make(Signal::Chirp);
    const auto s = run(g, 48000);
    for (std::size_t i = 4800; i < 24000; ++i)
        ASSERT_EQ(s[i], 0.0f) << i;
    // Fades: the first and last 240 samples rise from and fall to nothing.
    for (std::size_t i = 0; i < 240; ++i) {
        // The sine inside the fade is at most 1, so the fade itself bounds each sample. The end
        // mirrors the start one step later: sample 4799 - i lies i + 1 steps before 4800. For i =
        // 0 the first sample must be 0, and the last may reach about 0.00004.
        const double h = static_cast<double>(i) / 240.0;
        const double fade = 0.5 - 0.5 * std::cos(std::numbers::pi * h);
        EXPECT_LE(std::abs(s[i]), fade + 1e-6) << i;
        EXPECT_LE(std::abs(s[4799 - i]),
                  0.5 - 0.5 * std::cos(std::numbers::pi * (i + 1) / 240.0) + 1e-6)
            << i;
    }
    float middle_peak = 0.0f;
    for (std::size_t i = 240; i < 4560; ++i)
        middle_peak = std::max(middle_peak, std::abs(s[i]));
    EXPECT_GT(middle_peak, 0.999f);
    // Every half second it starts again from the same samples.
    for (std::size_t i = 0; i < 24000; ++i)
        ASSERT_EQ(s[24000 + i], s[i]) << i;
}

// Instantaneous frequency at sample n of a sinusoid: x[n−1] + x[n+1] = 2 cos(ω) x[n].
double frequency_at(const std::vector<float>& s, std::size_t n, double rate) {
    double best = 0.0;
    // The best-conditioned of a few neighbours (largest |x[n]|).
    std::size_t at = n;
    // Near a zero crossing the division by x[n] would magnify rounding errors, so the largest of
    // four samples is used. The caller must leave s[n - 1] to s[n + 4] inside the vector, and at
    // least one of the four must not be 0.
    for (std::size_t k = n; k < n + 4; ++k) {
        if (std::abs(s[k]) > best) {
            best = std::abs(s[k]);
            at = k;
        }
    }
    const double c = (static_cast<double>(s[at - 1]) + s[at + 1]) / (2.0 * s[at]);
    // Rounding can push the cosine just past 1 at low frequencies, where acos would give NaN. The
    // identity is exact for a steady tone; a sweep changes slightly over three samples, which the
    // 1 % tolerance of the caller covers.
    return std::acos(std::clamp(c, -1.0, 1.0)) * rate / (2.0 * std::numbers::pi);
}

TEST(Sweep, RisesExponentiallyToTheTopOfTheRate) {
    struct Case {
        float rate;
        double top;
    };
    // The sweep ends at 20 kHz or at half the rate, whichever is lower: 32000 Hz gives 16000.
    for (const Case c : {Case{48000.0f, 20000.0}, Case{32000.0f, 16000.0}}) {
        Generator g = make(Signal::Sweep, c.rate);
        g.current.sweep_secs = 1.0f;
        const auto s = run(g, static_cast<std::size_t>(c.rate));
        // Frequency grows as 20 * exp(l * t) over the 1 s sweep. At 48 kHz l is ln 1000, so
        // halfway, at t = 0.5, the tone is at 20 * sqrt(1000), about 632 Hz.
        const double l = std::log(c.top / 20.0);
        for (const double t : {0.25, 0.5, 0.75, 0.9}) {
            const auto n = static_cast<std::size_t>(t * c.rate);
            const double expect = 20.0 * std::exp(l * t);
            EXPECT_NEAR(frequency_at(s, n, c.rate), expect, expect * 0.01)
                << c.rate << " Hz at " << t << " s";
        }
    }
}

TEST(Sweep, PeriodsAndTheShortestSweep) {
    Generator four = make(Signal::Sweep);
    // 4 s at 48 kHz is 192000 samples; the one extra is the first of the next sweep, so
    // sweep_index, which counts the samples played in the current period, reads 1.
    const auto s = run(four, 192001);
    // Sweeps without a gap: the last sample of the period still plays, the next begins anew.
    EXPECT_NE(s[191990], 0.0f);
    EXPECT_EQ(s[192000], s[0]);
    EXPECT_EQ(four.sweep_index, 1u);

    Generator short_one = make(Signal::Sweep);
    short_one.current.sweep_secs = 0.05f;
    run(short_one, 4799);
    EXPECT_EQ(short_one.sweep_index, 4799u);
    short_one.next_sample();
    EXPECT_EQ(short_one.sweep_index, 0u) << "a 0.05 s sweep plays as 0.1 s: 4800 samples";
}

TEST(Pink, FallsThreeDecibelsAnOctave) {
    // Welch averages of 8192-point spectra of 2^22 samples; power × f is flat for 1/f noise.
    // Octave bands from 50 Hz, the last one ending at 10 kHz: the three-pole filter's own
    // ripple is close to ±0.5 dB in narrower bands.
    Generator g = make(Signal::Pink, 48000.0f, -6.0f);
    const std::size_t n = 8192;
    const std::size_t frames = 512;
    std::vector<double> psd(n / 2, 0.0);
    std::vector<tf::Complex> buf(n);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t i = 0; i < n; ++i) {
            // A Hann window keeps the strong low frequencies from leaking into the much weaker
            // high bins, which would flatten the measured slope.
            const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n);
            buf[i] = {static_cast<float>(g.next_sample() * w), 0.0f};
        }
        tf::fft::forward(buf);
        for (std::size_t k = 0; k < n / 2; ++k)
            psd[k] += std::norm(buf[k]);
    }
    const double bin = 48000.0 / n;
    std::vector<double> level;
    // Eight bands start at 50, 100, 200 and so on up to 6400 Hz; the last is cut at 10 kHz instead
    // of 12.8 kHz.
    for (double lo = 50.0; lo < 10000.0; lo *= 2.0) {
        const double hi = std::min(lo * 2.0, 10000.0);
        double sum = 0.0;
        int count = 0;
        // Bins are 5.86 Hz wide, so the band from 50 Hz takes bins 9 (52.7 Hz) to 17 (99.6 Hz).
        // The upper edge is excluded, so no bin counts in two bands.
        for (auto k = static_cast<std::size_t>(std::ceil(lo / bin)); k * bin < hi; ++k) {
            sum += psd[k] * k * bin;
            ++count;
        }
        // Each full octave holds about twice the bins of the one below, so the sum is divided by
        // the count. The absolute scale doesn't matter, as the levels are compared with their own
        // mean.
        level.push_back(10.0 * std::log10(sum / count));
    }
    ASSERT_EQ(level.size(), 8u);
    double mean = 0.0;
    for (double v : level)
        mean += v;
    mean /= static_cast<double>(level.size());
    for (std::size_t i = 0; i < level.size(); ++i) {
        EXPECT_NEAR(level[i], mean, 0.5) << "octave " << i << " from 50 Hz";
    }
}

TEST(Pink, LimitedToFullScale) {
    Generator g = make(Signal::Pink, 48000.0f, 6.0f);
    const auto s = run(g, 480000);
    float peak = 0.0f;
    for (float v : s)
        peak = std::max(peak, std::abs(v));
    EXPECT_EQ(peak, 1.0f) << "+6 dB pink noise reaches the limit and stops there";
}

TEST(Params, ChangesArePickedUpAtTheNextBufferAndStateCarriesOn) {
    // Pink, then a sweep, then pink again continues the noise as if it had never stopped.
    Generator a = make(Signal::Pink);
    // The reference plays pink without a break. The third buffer of a must equal samples 64 to 127
    // of b, which holds only if the sweep in between leaves the noise state alone.
    Generator b = make(Signal::Pink);
    float buf[64];
    on_output<SampleFormat::F32>(a, buf, 64);
    a.params->store({.gen_db = 0.0f, .signal = Signal::Sweep});
    on_output<SampleFormat::F32>(a, buf, 64);
    EXPECT_EQ(a.sweep_index, 64u);
    a.params->store({.gen_db = 0.0f, .signal = Signal::Pink});
    on_output<SampleFormat::F32>(a, buf, 64);
    float expect[128];
    on_output<SampleFormat::F32>(b, expect, 128);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(buf[i], expect[64 + i]) << i;

    // Sweep to chirp restarts at the beginning.
    a.params->store({.gen_db = 0.0f, .signal = Signal::Sweep});
    on_output<SampleFormat::F32>(a, buf, 64);
    // The earlier sweep also stopped at 64, so a sweep that resumed there would now read 128;
    // going back to it starts it anew.
    EXPECT_EQ(a.sweep_index, 64u);
    a.params->store({.gen_db = 0.0f, .signal = Signal::Chirp});
    on_output<SampleFormat::F32>(a, buf, 10);
    // Ten samples from 0. Had the chirp carried on from the sweep, this would be 74.
    EXPECT_EQ(a.sweep_index, 10u);

    // A new level recomputes the gain; one that is not a number plays silence.
    a.params->store({.gen_db = -20.0f, .signal = Signal::Sine});
    on_output<SampleFormat::F32>(a, buf, 1);
    EXPECT_FLOAT_EQ(a.gain, 0.1f);
    a.params->store({.gen_db = std::numeric_limits<float>::quiet_NaN(), .signal = Signal::Sine});
    on_output<SampleFormat::F32>(a, buf, 64);
    EXPECT_EQ(a.gain, 0.0f);
    for (float v : buf)
        EXPECT_EQ(v, 0.0f);
}

TEST(Params, ABusyOrFailedLockPlaysTheLastCopy) {
    Generator g = make(Signal::Sine);
    g.params->store({.gen_db = 0.0f, .signal = Signal::Off});
    float buf[8];
    g.params->mutex.lock();
    // The callback needs its own thread, since a thread may not try a std::mutex it already holds.
    // It is joined before the unlock, so an on_output that waited for the lock would hang here.
    std::thread([&] { on_output<SampleFormat::F32>(g, buf, 8); }).join();
    g.params->mutex.unlock();
    EXPECT_EQ(g.current.signal, Signal::Sine);
    // The stored signal is Off, which would be silent; the fourth sine sample is sin(2π · 4/48) =
    // 0.5.
    EXPECT_NE(buf[3], 0.0f);
    // The mutex is free again, so this flag alone must keep the stored Off from being loaded.
    g.params->failed = true;
    on_output<SampleFormat::F32>(g, buf, 8);
    EXPECT_EQ(g.current.signal, Signal::Sine);
    GeneratorParams copy;
    EXPECT_FALSE(g.params->load(copy));
    EXPECT_FALSE(g.params->store(copy));
}

TEST(OnOutput, WritesWholeFramesThroughTheMaskInTheFormat) {
    Generator g = make(Signal::Sine, 48000.0f, 0.0f, 2);
    g.current.sine_hz = 12000.0f;  // quarter cycles: 1, 0, −1, 0
    // The shared copy still holds the 1000 Hz that make gave it, so it must be brought into step
    // before on_output loads it.
    g.params->store(g.current);
    g.mask = {1, 0};
    // Nine values are four stereo frames and one left over. The fill of 7 shows whether that last
    // one was written.
    std::uint16_t u16[9];
    std::fill(std::begin(u16), std::end(u16), 7);
    on_output<SampleFormat::U16>(g, u16, 9);
    EXPECT_EQ(u16[0], 65535);
    EXPECT_EQ(u16[4], 0);
    for (int i = 1; i < 8; i += 2)
        EXPECT_EQ(u16[i], 32768) << "channel 2 plays the middle";
    EXPECT_EQ(u16[8], 7) << "a trailing partial frame stays untouched";
}

TEST(OnOutput, FullScaleSaturatesIn24BitFormats) {
    Generator g = make(Signal::Sine, 48000.0f, 0.0f, 1);
    g.current.sine_hz = 12000.0f;
    g.params->store(g.current);
    std::int32_t i24[4];
    // Full scale is 2^23 = 8388608, one more than a signed 24-bit sample can hold, so +1.0 is
    // limited while -1.0 fits exactly. U24 shifts the same range up to 0 to 16777215.
    on_output<SampleFormat::I24>(g, i24, 4);
    EXPECT_EQ(i24[0], 8388607) << "1.0 must not wrap to negative full scale";
    EXPECT_EQ(i24[2], -8388608);
    std::uint32_t u24[4];
    on_output<SampleFormat::U24>(g, u24, 4);
    EXPECT_EQ(u24[0], 16777215u);
    EXPECT_EQ(u24[2], 0u);
}

TEST(Tap, WithoutATapNothingIsKeptOrCounted) {
    Generator g = make(Signal::Pink);
    float buf[4800];
    on_output<SampleFormat::F32>(g, buf, 4800);
    EXPECT_TRUE(g.scratch.empty());
    EXPECT_EQ(g.tap_dropped->load(), 0u);
}

// A generator at 100 Hz with a tap: scratch holds 100 samples, the tap keeps 1000 at most.
Generator with_tap() {
    Generator g = make(Signal::Pink, 100.0f);
    g.tap = std::make_shared<OutputTap>(100);
    // The reserved capacity is the limit of what may wait: samples beyond it are counted as
    // dropped, and the vector must not grow. At 100 Hz small buffers reach this and the ten-second
    // tap limit.
    g.scratch.reserve(100);
    g.tap_limit = 1000;
    return g;
}

TEST(Tap, CopiesEverySampleToTheTap) {
    Generator g = with_tap();
    float buf[30];
    on_output<SampleFormat::F32>(g, buf, 30);
    std::vector<float> taken;
    ASSERT_TRUE(g.tap->take(taken));
    EXPECT_EQ(taken, std::vector<float>(buf, buf + 30));
    EXPECT_TRUE(g.scratch.empty());
}

TEST(Tap, ABusyTapKeepsSamplesInScratchThenCountsWhatDoesNotFit) {
    Generator g = with_tap();
    float buf[60];
    g.tap->mutex.lock();
    std::thread([&] {
        on_output<SampleFormat::F32>(g, buf, 60);
        on_output<SampleFormat::F32>(g, buf, 60);
    }).join();
    g.tap->mutex.unlock();
    EXPECT_EQ(g.scratch.size(), 100u);
    // Two buffers make 120 samples: 100 fit in the scratch and 20 are counted.
    EXPECT_EQ(g.tap_dropped->load(), 20u);
    // The next buffer's own samples find the scratch full; the waiting ones reach the tap.
    on_output<SampleFormat::F32>(g, buf, 10);
    // New samples go to the scratch before it is handed to the tap. These 10 find it full and
    // raise the count from 20 to 30, then the 100 older ones move on.
    EXPECT_EQ(g.tap_dropped->load(), 30u);
    std::vector<float> taken;
    ASSERT_TRUE(g.tap->take(taken));
    EXPECT_EQ(taken.size(), 100u);
    EXPECT_EQ(g.scratch.capacity(), 100u);
}

TEST(Tap, AStalledAnalyzerHasItsTenSecondsCountedAndTheTapStartsAgain) {
    Generator g = with_tap();
    float buf[100];
    for (int i = 0; i < 10; ++i)
        on_output<SampleFormat::F32>(g, buf, 100);
    EXPECT_EQ(g.tap->samples.size(), 1000u);
    // The limit is tested before the push: 1000 is not above 1000, so this buffer still goes in.
    // The next one finds 1100, counts them all as dropped, empties the tap and adds its own 100.
    on_output<SampleFormat::F32>(g, buf, 100);
    EXPECT_EQ(g.tap->samples.size(), 1100u) << "not more than the limit before this push";
    on_output<SampleFormat::F32>(g, buf, 100);
    EXPECT_EQ(g.tap_dropped->load(), 1100u);
    EXPECT_EQ(g.tap->samples.size(), 100u);
    EXPECT_EQ(g.tap->samples.capacity(), g.tap->capacity()) << "it never grew";
}

TEST(Tap, APoisonedTapTakesNothingMore) {
    Generator g = with_tap();
    g.tap->failed = true;
    float buf[100];
    on_output<SampleFormat::F32>(g, buf, 100);
    on_output<SampleFormat::F32>(g, buf, 50);
    // The first buffer fills the scratch and can't be handed on, so all 50 samples of the second
    // are counted as dropped.
    EXPECT_EQ(g.scratch.size(), 100u);
    EXPECT_EQ(g.tap_dropped->load(), 50u);
    std::vector<float> taken;
    EXPECT_FALSE(g.tap->take(taken));
}

TEST(OnOutputError, OnlyLosingKindsMarkTheOutputLostAndOnlyXrunsCount) {
    test::LogCapture log("Karvelt::engine::generator");
    using K = audio::StreamErrorKind;
    // One counter serves both loops, so the second check of 1 shows that none of the losing kinds
    // adds to it. The lost flag is new for each kind, as a shared one would hide which kind set
    // it.
    std::atomic<std::uint64_t> xruns{0};
    for (const K kind : {K::Rerouted, K::RealtimeRefused, K::Xrun}) {
        std::atomic<bool> lost{false};
        on_output_error(lost, xruns, {kind, "x"});
        EXPECT_FALSE(lost.load()) << audio::kind_name(kind);
    }
    EXPECT_EQ(xruns.load(), 1u);
    for (const K kind : {K::DeviceNotAvailable, K::DeviceBusy, K::HostNotAvailable,
                         K::ConfigInvalidated, K::BackendUnclassified, K::Other}) {
        std::atomic<bool> lost{false};
        on_output_error(lost, xruns, {kind, "x"});
        EXPECT_TRUE(lost.load()) << audio::kind_name(kind);
    }
    EXPECT_EQ(xruns.load(), 1u);
    // Three kinds that keep the output and six that lose it: each error is logged once, whether or
    // not it marks the output lost.
    ASSERT_EQ(log.texts().size(), 9u);
    EXPECT_EQ(log.texts()[0], "warning output stream error err=x");
}

}  // namespace
}  // namespace kv::analyzer::generator
