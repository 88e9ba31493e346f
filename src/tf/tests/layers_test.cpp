/*
 * Drives the transfer-function layers with made-up signals and compares the results with
 * hand-worked numbers. Layers come from the constructor or from build_layers, which picks sizes
 * and averaging lengths. Microphone and reference samples go in together, microphone first,
 * through push, or through feed followed by step to see what became of one frame. Averaged frames
 * then show in transfer, coherence and responses, while take_out undoes frames newest first and
 * reset empties a layer for a new delay. Tests also write fields such as hop, floor and the means
 * directly, so they depend on the layer's internal layout.
 */
#include "tf/layers.hpp"
#include "tf/signal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <numbers>
#include <random>
#include <span>

#include "tf/tests/signals.hpp"

namespace kv::tf {
namespace {

using testing_signals::add_delayed;
using testing_signals::white_noise;

TEST(TfLayer, NewLayerOfEight) {
    TfLayer l(48000.0f, 8, 4);
    // The periodic Hann window, 0.5 − 0.5·cos(2πi/8): i = 1 gives 0.5 − 0.5·0.7071 = 0.1464. Its
    // peak is at i = n/2 and the closing zero at i = 8 is left out.
    const float hann[] = {0.0f, 0.1464466f, 0.5f, 0.8535534f, 1.0f, 0.8535534f, 0.5f, 0.1464466f};
    ASSERT_EQ(l.window.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_NEAR(l.window[i], hann[i], 1e-6f) << i;
    EXPECT_EQ(l.n, 8u);
    EXPECT_EQ(l.hop, 4u);
    EXPECT_EQ(l.max_frames, 4u);
    EXPECT_EQ(l.plan->len(), 8u);
    EXPECT_EQ(l.floor, 1e-12f);
    EXPECT_EQ(l.mic_frame, std::vector<float>(8, 0.0f));
    EXPECT_EQ(l.ref_power, std::vector<float>(4, 0.0f));
    EXPECT_EQ(l.mic_power, std::vector<float>(4, 0.0f));
    // The means hold n/2 bins, leaving out the one at n/2 that the spectrum below still carries.
    EXPECT_EQ(l.cross, std::vector<Complex>(4));
    EXPECT_EQ(l.ref_spectrum.size(), 5u);  // bins 0 … n/2
    EXPECT_EQ(l.frames + l.filled + l.skip + l.delay, 0u);
    EXPECT_FALSE(l.rectangular || l.wrapped);
    EXPECT_TRUE(l.linear.empty() && l.harmonics.empty() && l.harmonic_offsets.empty());
}

// Sizes scale by fs/48000 rounded to a power of two, and not below 1, so 22.05 kHz keeps the 48
// kHz sizes. The frame cap is average_secs·fs/hop rounded up: 3·48000/16384 = 8.79 gives 9, and
// 3·44100/512 = 258.4 gives 259. A zero or negative average still leaves a cap of one frame.
TEST(BuildLayers, FourHannLayersFollowTheRate) {
    struct Case {
        float fs, average_secs;
        std::vector<std::size_t> sizes, frames;
    } cases[] = {
        {48000.0f, 3.0f, {32768, 16384, 4096, 1024}, {9, 18, 71, 282}},
        {44100.0f, 3.0f, {32768, 16384, 4096, 1024}, {9, 17, 65, 259}},
        {96000.0f, 3.0f, {65536, 32768, 8192, 2048}, {9, 18, 71, 282}},
        {88200.0f, 3.0f, {65536, 32768, 8192, 2048}, {9, 17, 65, 259}},
        {72000.0f, 3.0f, {65536, 32768, 8192, 2048}, {7, 14, 53, 211}},  // 1.5 rounds up to 2
        {192000.0f, 3.0f, {131072, 65536, 16384, 4096}, {9, 18, 71, 282}},
        {176400.0f, 3.0f, {131072, 65536, 16384, 4096}, {9, 17, 65, 259}},
        {22050.0f, 3.0f, {32768, 16384, 4096, 1024}, {5, 9, 33, 130}},
        {48000.0f, 0.0f, {32768, 16384, 4096, 1024}, {1, 1, 1, 1}},
        {48000.0f, -2.0f, {32768, 16384, 4096, 1024}, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fs << " Hz, " << c.average_secs << " s");
        // With no period given, the set is the four Hann layers, largest first, and the signal
        // kind adds no harmonic offsets even where a sweep length is passed.
        const LayerSet set =
            build_layers(c.fs, std::nullopt, 4.0f, Signal::Pink, c.average_secs, 0.7f);
        EXPECT_EQ(set.sizes, c.sizes);
        EXPECT_EQ(set.max_frames, c.frames);
        ASSERT_EQ(set.layers.size(), 4u);
        ASSERT_EQ(set.accums.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            const TfLayer& l = set.layers[i];
            EXPECT_EQ(l.n, c.sizes[i]);
            EXPECT_EQ(l.hop, c.sizes[i] / 2);
            EXPECT_EQ(l.max_frames, c.frames[i]);
            // Compared exactly, without tolerance: the centre must come out as 1 and the start as
            // 0 even at 131072 points.
            EXPECT_EQ(l.window[l.n / 2], 1.0f);
            EXPECT_EQ(l.window[0], 0.0f);
            EXPECT_FALSE(l.rectangular);
            EXPECT_TRUE(l.harmonic_offsets.empty());
            const TfAccum& a = set.accums[i];
            EXPECT_EQ(a.n, c.sizes[i]);
            EXPECT_EQ(a.sum_h.size(), c.sizes[i] / 2);
            EXPECT_EQ(a.sum_power, std::vector<double>(c.sizes[i] / 2, 0.0));
            EXPECT_EQ(a.sum_weight.size(), c.sizes[i] / 2);
            EXPECT_EQ(a.shift, 0);
            EXPECT_EQ(a.fs, c.fs);
            EXPECT_EQ(a.threshold, 0.7f);
            // The accumulator's full weight is twice the layer's frame cap, so it changes with
            // both rate and averaging time: a cap of 9 gives 18.
            EXPECT_EQ(a.full_weight, 2.0f * static_cast<float>(c.frames[i]));
        }
    }
}

// A periodic signal gets one layer exactly one period long. Its frame cap is
// average_secs·fs/period rounded up, but at least 2: 3·48000/192000 = 0.75 still gives 2, and
// 3·48000/4800 gives 30. The offsets belong to orders 2 to 5 and are the sweep's length in samples
// times ln k/ln 1000, cut to an integer: 192000·ln 2/ln 1000 = 19265.9 gives 19265. The chirp row
// is timed as 0.1 s, or 4800 samples, although 4 s is passed.
TEST(BuildLayers, PeriodGivesOneRectangularLayerWithHarmonicOffsets) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float fs;
        std::size_t period;
        float sweep_secs;
        Signal signal;
        float average_secs;
        std::size_t frames;
        std::vector<std::size_t> offsets;
    } cases[] = {
        {48000.0f, 192000, 4.0f, Signal::Sweep, 3.0f, 2, {19265, 30535, 38531, 44734}},
        {48000.0f, 24000, 4.0f, Signal::Chirp, 3.0f, 6, {481, 763, 963, 1118}},
        {44100.0f, 176400, 4.0f, Signal::Sweep, 3.0f, 2, {17700, 28054, 35401, 41099}},
        // A sweep shorter than 0.1 s, or of no length at all, is timed as 0.1 s.
        {48000.0f, 4800, 0.05f, Signal::Sweep, 3.0f, 30, {481, 763, 963, 1118}},
        {48000.0f, 4800, nan, Signal::Sweep, 3.0f, 30, {481, 763, 963, 1118}},
        {48000.0f, 4800, 4.0f, Signal::Pink, 3.0f, 30, {}},
        {48000.0f, 4800, 4.0f, Signal::Sine, 0.0f, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fs << " Hz, period " << c.period);
        const LayerSet set =
            build_layers(c.fs, c.period, c.sweep_secs, c.signal, c.average_secs, 0.5f);
        EXPECT_EQ(set.sizes, std::vector<std::size_t>{c.period});
        EXPECT_EQ(set.max_frames, std::vector<std::size_t>{c.frames});
        ASSERT_EQ(set.layers.size(), 1u);
        const TfLayer& l = set.layers[0];
        EXPECT_EQ(l.n, c.period);
        // Frames do not overlap here, unlike the half-size hop of the Hann layers.
        EXPECT_EQ(l.hop, c.period);
        EXPECT_TRUE(l.rectangular);
        EXPECT_EQ(l.window, std::vector<float>(c.period, 1.0f));
        EXPECT_EQ(l.harmonic_offsets, c.offsets);
        ASSERT_EQ(set.accums.size(), 1u);
        EXPECT_EQ(set.accums[0].full_weight, 2.0f * static_cast<float>(c.frames));
        EXPECT_EQ(set.accums[0].threshold, 0.5f);
    }
}

// The first frame needs all 1024 samples and later ones 512 more each, however the input is cut
// up. The last block of 2048 therefore yields four frames, and 1024 + 5·512 = 3584 samples make
// six in all.
TEST(TfLayer, FramesAfterNSamplesThenEveryHop) {
    TfLayer l(48000.0f, 1024, 8);
    const auto x = white_noise(4096, 1);
    std::span<const float> s(x);
    EXPECT_EQ(l.push(s.subspan(0, 1023), s.subspan(0, 1023)), 0u);
    EXPECT_EQ(l.push(s.subspan(1023, 1), s.subspan(1023, 1)), 1u);
    EXPECT_EQ(l.push(s.subspan(1024, 511), s.subspan(1024, 511)), 0u);
    EXPECT_EQ(l.push(s.subspan(1535, 1), s.subspan(1535, 1)), 1u);
    EXPECT_EQ(l.push(s.subspan(1536, 2048), s.subspan(1536, 2048)), 4u);
    EXPECT_EQ(l.frames, 6u);
    // The frame holds the newest n samples, oldest first.
    EXPECT_EQ(l.ref_frame.front(), x[3584 - 1024]);
    // The frame holds raw samples: a Hann window applied in place would have turned the front one
    // into 0.
    EXPECT_EQ(l.ref_frame.back(), x[3583]);
    EXPECT_EQ(l.ref_queue.size(), 0u);
}

// Constant input makes the difference plain: a Hann-windowed frame would have an RMS of √(3/8) ≈
// 0.61 times the level, reading 0.31 instead of 0.5.
TEST(TfLayer, RmsIsOfTheUnwindowedFrame) {
    TfLayer l(48000.0f, 256, 8);
    std::vector<float> mic(256, 0.5f);
    std::vector<float> ref(256, -2.0f);
    ASSERT_EQ(l.push(mic, ref), 1u);
    EXPECT_FLOAT_EQ(l.mic_rms, 0.5f);
    EXPECT_FLOAT_EQ(l.ref_rms, 2.0f);
}

TEST(TfLayer, AlignedGainIsMeasuredAtEveryBin) {
    // The microphone hears 0.5 × the reference 7 samples late; skip aligns it.
    const std::size_t n = 1024;
    const auto ref = white_noise(20 * n, 2);
    std::vector<float> mic(ref.size(), 0.0f);
    add_delayed(mic, ref, 7, 0.5f);
    TfLayer l(48000.0f, n, 16);
    // The delay is given before any audio, so the first 7 microphone samples are dropped and mic[i
    // + 7] meets ref[i] in the same frame position.
    l.reset(7);
    EXPECT_EQ(l.skip, 7u);
    EXPECT_EQ(l.delay, 7u);
    l.push(mic, ref);
    EXPECT_EQ(l.skip, 0u);
    // Bin 0 is left out of the check; with the delay removed, the other bins must read a real gain
    // of 0.5 with no phase.
    for (std::size_t k = 1; k < n / 2; ++k) {
        EXPECT_NEAR(l.transfer(k).real(), 0.5f, 1e-4f) << k;
        EXPECT_NEAR(l.transfer(k).imag(), 0.0f, 1e-4f) << k;
        EXPECT_GT(l.coherence(k), 0.999f) << k;
    }
}

TEST(TfLayer, UnalignedDelayShowsAsFallingPhase) {
    // H1 = conj(X)·Y / |X|²: a late microphone gives phase −2π·k·d/n.
    const std::size_t n = 1024;
    // Three samples are small against a frame of 1024, so both frames still hold nearly the same
    // audio and the phase stays within the tolerance.
    const std::size_t d = 3;
    const auto ref = white_noise(40 * n, 3);
    std::vector<float> mic(ref.size(), 0.0f);
    add_delayed(mic, ref, d, 1.0f);
    TfLayer l(48000.0f, n, 64);
    l.push(mic, ref);
    for (std::size_t k = 1; k < n / 2; k += 17) {
        const double expected = -2.0 * std::numbers::pi * static_cast<double>(k * d) / n;
        // arg stays within ±π while the expected phase keeps falling, so whole turns are removed.
        // At k = 341 the expected value is −2π·1023/1024 ≈ −6.277 and arg gives about +0.006;
        // remainder folds the difference of 6.283 to 0.
        const double diff =
            std::remainder(std::arg(l.transfer(k)) - expected, 2.0 * std::numbers::pi);
        EXPECT_NEAR(diff, 0.0, 0.01) << k;
    }
}

TEST(TfLayer, UnrelatedSignalsHaveLowCoherenceAndSilenceNone) {
    const std::size_t n = 512;
    const auto ref = white_noise(200 * n, 4);
    const auto mic = white_noise(200 * n, 5);
    // 200·512 samples at a hop of 256 make 399 frames, just under the cap, so this is a plain mean
    // over all of them.
    TfLayer l(48000.0f, n, 400);
    l.push(mic, ref);
    float mean = 0.0f;
    for (std::size_t k = 1; k < n / 2; ++k)
        mean += l.coherence(k);
    EXPECT_LT(mean / static_cast<float>(n / 2 - 1), 0.05f);

    // Only the microphone is silent. The reference has power, so the zeros come from the missing
    // cross-spectrum and must be exact, not NaN from a division by zero.
    TfLayer quiet(48000.0f, n, 4);
    std::vector<float> silence(4 * n, 0.0f);
    quiet.push(silence, std::span(ref).first(4 * n));
    for (std::size_t k = 0; k < n / 2; ++k) {
        EXPECT_EQ(quiet.transfer(k), Complex{});
        EXPECT_EQ(quiet.coherence(k), 0.0f);
    }
    // The two signals are identical, and a single frame would give a raw coherence of 1 for any
    // pair. The layer must report 0 until a second frame arrives, though the transfer value is
    // already usable.
    TfLayer once(48000.0f, n, 4);
    once.push(std::span(ref).first(n), std::span(ref).first(n));
    EXPECT_EQ(once.coherence(10), 0.0f);  // one average says nothing
    EXPECT_NEAR(once.transfer(10).real(), 1.0f, 1e-5f);
}

TEST(TfLayer, RunningMeanTurnsExponentialAfterMaxFrames) {
    // Frames that do not overlap, each a bin-centred cosine of its own amplitude.
    const std::size_t n = 256;
    const std::size_t bin = 20;
    TfLayer l(48000.0f, n, 2);
    // Set by hand so that each pushed block replaces the whole frame; at the usual half hop, the
    // frames would mix two amplitudes.
    l.hop = n;
    const float amp[] = {1.0f, 3.0f, 2.0f, 0.5f};
    std::vector<float> weight_sq;
    std::vector<float> power;
    for (float a : amp) {
        std::vector<float> frame(n);
        for (std::size_t i = 0; i < n; ++i)
            frame[i] = a * std::cos(2.0f * std::numbers::pi_v<float> * bin * i / n);
        ASSERT_EQ(l.push(frame, frame), 1u);
        weight_sq.push_back(l.weight_sq);
        power.push_back(l.ref_power[bin]);
    }
    // 1/frames up to max_frames, then (1−w)²·s + w² with w = 1/2.
    EXPECT_FLOAT_EQ(weight_sq[0], 1.0f);
    // This is the sum of the squared frame weights: two frames at 1/2 give 0.5, then 0.25·0.5 +
    // 0.25 = 0.375, then 0.25·0.375 + 0.25 = 0.34375.
    EXPECT_FLOAT_EQ(weight_sq[1], 0.5f);
    EXPECT_FLOAT_EQ(weight_sq[2], 0.375f);
    EXPECT_FLOAT_EQ(weight_sq[3], 0.34375f);
    const float p1 = power[0];  // amplitude 1
    // Power goes with amplitude squared, so the frames count 1, 9, 4 and 0.25. The mean runs 5,
    // then 4.5, then 2.375, each new frame past the cap taking half the weight.
    EXPECT_FLOAT_EQ(power[1] / p1, (1.0f + 9.0f) / 2.0f);
    EXPECT_FLOAT_EQ(power[2] / p1, 5.0f + 0.5f * (4.0f - 5.0f));
    EXPECT_FLOAT_EQ(power[3] / p1, 4.5f + 0.5f * (0.25f - 4.5f));
    // The floor follows the reference mean: 1e-4 of its average over the bins.
    float sum = 0.0f;
    for (float p : l.ref_power)
        sum += p;
    EXPECT_FLOAT_EQ(l.floor, 1e-4f * sum / (n / 2));
}

TEST(TfLayer, NonFiniteFrameIsSkippedAndLaterFramesCount) {
    const std::size_t n = 256;
    TfLayer l(48000.0f, n, 8);
    l.hop = n;
    auto good = white_noise(n, 6);
    auto bad = good;
    bad[100] = std::numeric_limits<float>::infinity();
    // The infinity is in the reference, the second argument. A single such sample must cost the
    // whole frame, since it would reach every bin of the spectrum and stay in the running means.
    l.feed(good, bad);
    EXPECT_EQ(l.step(), FrameStep::Skipped);
    EXPECT_EQ(l.frames, 0u);
    EXPECT_EQ(l.ref_power, std::vector<float>(n / 2, 0.0f));
    // The skipped frame used up its samples, so the layer waits for new ones instead of meeting
    // the bad frame again.
    EXPECT_EQ(l.step(), FrameStep::Waiting);
    EXPECT_EQ(l.push(good, good), 1u);
    EXPECT_EQ(l.frames, 1u);
}

// A replay takes frames back out of a layer's means, newest first: each step back gives the
// means as they stood before that frame, below the cap and past it, down to an empty layer.
TEST(TfLayer, TakingFramesOutGivesBackTheMeansBeforeThem) {
    const std::size_t n = 256;
    const std::size_t hop = n / 2;
    // A cap of 4 with 8 frames makes the first four steps back undo exponential averaging and the
    // last four a plain mean.
    TfLayer l(48000.0f, n, 4);
    const std::vector<float> ref = white_noise(hop * 9, 8);
    std::vector<float> mic = white_noise(hop * 9, 9, 0.1f);
    add_delayed(mic, ref, 3, 0.8f);
    struct Means {
        std::vector<float> ref_power, mic_power;
        std::vector<Complex> cross;
        float weight_sq, floor;
        std::size_t frames;
    };
    std::vector<Means> after;  // after frame k, k = 0 … 7 (frame 0: none yet)
    const auto take = [&] {
        after.push_back({l.ref_power, l.mic_power, l.cross, l.weight_sq, l.floor, l.frames});
    };
    // Records the empty layer first, so that after[k] is the state with k frames averaged.
    take();
    for (std::size_t i = 0; i < 9; ++i) {
        const std::span<const float> m(mic.data() + i * hop, hop);
        const std::span<const float> r(ref.data() + i * hop, hop);
        // The first half-frame push completes no frame and must not be recorded, or the indices of
        // after would shift. Nine hops therefore give eight frames.
        if (l.push(m, r) == 1) take();
    }
    ASSERT_EQ(l.frames, 8u);
    const auto near = [](float a, float b) {
        return std::fabs(a - b) <= 1e-5f * std::fabs(b) + 1e-9f;
    };
    // Counts 7 down to 0. Frames must leave newest first, because the weight of each one depends
    // on how many came before it.
    for (std::size_t k = 8; k-- > 0;) {
        SCOPED_TRACE(k);
        // Frame k (the (k+1)-th averaged) holds samples [k·hop, k·hop + n).
        const std::span<const float> m(mic.data() + k * hop, n);
        const std::span<const float> r(ref.data() + k * hop, n);
        // The caller hands back the frame's original samples.
        ASSERT_TRUE(l.take_out(m, r));
        const Means& want = after[k];
        EXPECT_EQ(l.frames, want.frames);
        EXPECT_TRUE(near(l.weight_sq, want.weight_sq)) << l.weight_sq << " " << want.weight_sq;
        EXPECT_TRUE(near(l.floor, want.floor) || k == 0);
        std::size_t off = 0;
        for (std::size_t b = 0; b < n / 2; ++b) {
            // To rounding of the values involved: the means before and after the frame.
            const Means& with = after[k + 1];
            // Taking a frame out subtracts nearly equal numbers when that frame was loud, so the
            // error scales with the means on both sides of the step, not just with the small
            // result.
            const float scale = want.ref_power[b] + want.mic_power[b] + with.ref_power[b] +
                                with.mic_power[b] + 1e-12f;
            off += std::fabs(l.ref_power[b] - want.ref_power[b]) > 1e-5f * scale;
            off += std::fabs(l.mic_power[b] - want.mic_power[b]) > 1e-5f * scale;
            off += std::abs(l.cross[b] - want.cross[b]) > 1e-5f * scale;
        }
        EXPECT_EQ(off, 0u);
    }
    // Exact zeros, not rounding residue: with the last frame gone, the layer must equal a new one.
    EXPECT_EQ(l.ref_power, std::vector<float>(n / 2, 0.0f)) << "the first frame was all of them";
    EXPECT_EQ(l.floor, 1e-12f);
    EXPECT_FALSE(l.take_out(mic, ref)) << "nothing left to take out";
}

TEST(TfLayer, AFrameNeverAveragedOrAnAverageOfOneFrameCannotBeTakenOut) {
    const std::size_t n = 256;
    std::vector<float> good = white_noise(2 * n, 10);
    std::vector<float> bad = good;
    bad[100] = std::numeric_limits<float>::quiet_NaN();
    TfLayer l(48000.0f, n, 4);
    l.hop = n;
    ASSERT_EQ(l.push(good, good), 2u);
    const std::vector<float> before = l.ref_power;
    // A refusal must change nothing; a NaN subtracted from the means would spoil them for good.
    EXPECT_FALSE(l.take_out(bad, bad));
    EXPECT_EQ(l.ref_power, before);
    EXPECT_EQ(l.frames, 2u);
    // A layer whose average is its newest frame alone cannot give back the one before.
    TfLayer one(48000.0f, n, 1);
    one.hop = n;
    ASSERT_EQ(one.push(good, good), 2u);
    // With a cap of 1 each frame has weight 1 and the older mean is multiplied by 0, so no
    // arithmetic can bring it back. The frame count still reaches 2, so it cannot serve as the
    // test for this.
    EXPECT_FALSE(one.can_take_out());
    EXPECT_FALSE(one.take_out(good, good));
    EXPECT_EQ(one.frames, 2u);
}

TEST(TfLayer, ResetStartsAfreshAtTheNewDelay) {
    const std::size_t n = 256;
    TfLayer l(48000.0f, n, 8);
    const auto x = white_noise(3 * n + 10, 7);
    l.push(x, x);
    // Filled by hand so that their clearing by reset can be seen.
    l.linear.assign(n / 2, Complex(1.0f, 0.0f));
    l.harmonics.push_back({2, -40.0f});
    l.wrapped = true;
    // Window and plan depend on the layer's size alone, so reset has to keep them.
    const auto window = l.window;
    const auto plan = l.plan;
    l.reset(12);
    EXPECT_EQ(l.mic_queue.size() + l.ref_queue.size(), 0u);
    EXPECT_EQ(l.frames + l.filled, 0u);
    EXPECT_EQ(l.skip, 12u);
    EXPECT_EQ(l.delay, 12u);
    EXPECT_EQ(l.weight_sq, 0.0f);
    EXPECT_EQ(l.floor, 1e-12f);
    EXPECT_EQ(l.ref_power, std::vector<float>(n / 2, 0.0f));
    EXPECT_EQ(l.mic_power, std::vector<float>(n / 2, 0.0f));
    EXPECT_EQ(l.cross, std::vector<Complex>(n / 2));
    EXPECT_TRUE(l.linear.empty() && l.harmonics.empty());
    EXPECT_FALSE(l.wrapped);
    EXPECT_EQ(l.window, window);
    EXPECT_EQ(l.plan, plan);
    // Skip outlasting a block drops the whole microphone block and keeps the reference.
    std::vector<float> block(5, 1.0f);
    l.feed(block, block);
    // 12 − 5 = 7 microphone samples are still to be dropped from later blocks.
    EXPECT_EQ(l.skip, 7u);
    EXPECT_EQ(l.mic_queue.size(), 0u);
    EXPECT_EQ(l.ref_queue.size(), 5u);
}

// responses computes all bins in one go and must agree with the per-bin methods, so a change to
// the formulas or their special cases has to be made in both.
TEST(TfLayer, ResponsesOfAllBinsMatchTransferAndCoherence) {
    // Bins hand-set across every case: silent microphone, reference at and under the floor,
    // NaN and infinite means, coherence over 1 and under 0, and a clean spectrum in front.
    TfLayer l(48000.0f, 16, 4);
    l.floor = 0.5f;
    l.ref_power = {1.0f, 0.5f, 0.4f, 2.0f, 2.0f, std::nanf(""), 3.0f, 1.0f};
    l.mic_power = {1.0f, 1.0f, 1.0f, 1e-12f, 4.0f, 1.0f, std::numeric_limits<float>::infinity(),
                   0.01f};
    // The last bin gives a raw coherence of 5²/(1·0.01) = 2500, which tests the upper limit.
    l.cross = {{0.9f, 0.1f},  {0.5f, 0.5f}, {0.1f, 0.1f}, {1.0f, 0.0f},
               {2.0f, -2.0f}, {1.0f, 1.0f}, {0.3f, 0.2f}, {5.0f, 0.0f}};
    for (const auto& [weight_sq, clean] :
         {std::pair{0.25f, 0u}, std::pair{1.0f, 0u}, std::pair{0.0f, 0u}, std::pair{0.1f, 3u}}) {
        SCOPED_TRACE(testing::Message() << "weight_sq " << weight_sq << ", clean " << clean);
        l.weight_sq = weight_sq;
        // With three entries the clean spectrum covers bins 0 to 2 and ends there, so both sides
        // of the switch are compared.
        l.linear.assign(clean, Complex{7.0f, -7.0f});
        // Prefilled with 9 so that a bin left unwritten fails the comparison.
        std::vector<GridValue> got(8, GridValue{9.0f, 9.0f, 9.0f});
        l.responses(got);
        for (std::size_t k = 0; k < 8; ++k) {
            SCOPED_TRACE(k);
            const Complex h = l.transfer(k);
            const GridValue want{h.real(), h.imag(), l.coherence(k)};
            // Bit for bit, NaN included.
            EXPECT_EQ(std::memcmp(&got[k], &want, sizeof want), 0)
                << got[k].re << " " << got[k].im << " " << got[k].coherence << " against "
                << want.re << " " << want.im << " " << want.coherence;
        }
    }
    // A shorter output takes only its bins.
    std::vector<GridValue> two(2);
    l.responses(two);
    EXPECT_EQ(two[1].re, l.transfer(1).real());
}

// Checks the queue against a deque given the same random pushes and pops. Up to 49 samples go in
// and up to 59 come out per round, so it often drains and refills, and empty blocks occur too.
TEST(SampleQueue, KeepsOrderAcrossWrapAndGrowth) {
    SampleQueue q;
    std::deque<float> model;
    std::mt19937 rng(9);
    // A running count makes each sample distinct, so a lost, repeated or swapped one shows. About
    // 49000 are used, far below 2^24, where floats stop holding every integer.
    float next = 0.0f;
    for (int round = 0; round < 2000; ++round) {
        std::vector<float> in(rng() % 50);
        for (auto& v : in)
            v = next++;
        q.push(in);
        model.insert(model.end(), in.begin(), in.end());
        // Limited to what the queue holds: popping more than its size is not exercised here.
        std::vector<float> out(std::min<std::size_t>(rng() % 60, q.size()));
        q.pop_into(out);
        for (float v : out) {
            ASSERT_EQ(v, model.front());
            model.pop_front();
        }
        ASSERT_EQ(q.size(), model.size());
    }
}

}  // namespace
}  // namespace kv::tf
