// Feeding the layers, the sweep layer's impulse response and harmonics, and the coherence-weighted
// accumulation.
#include "analyzer/averaging.hpp"
#include "analyzer/snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace kv::analyzer {
namespace {

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.25f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

TEST(FeedLayer, RunningMeansTurnExponentialAfterTheCap) {
    tf::TfLayer layer(48000.0f, 256, 10);
    SweepScratch scratch;
    const std::vector<float> x = noise(256 + 4 * 128, 1);
    EXPECT_EQ(feed_layer(layer, x, x, scratch), 5u);
    EXPECT_EQ(layer.frames, 5u);
    EXPECT_FLOAT_EQ(layer.weight_sq, 0.2f) << "a plain mean of 5";

    const std::vector<float> more = noise(995 * 128, 2);
    EXPECT_EQ(feed_layer(layer, more, more, scratch), 995u);
    EXPECT_NEAR(1.0f / layer.weight_sq, 19.0f, 0.01f);
}

TEST(FeedLayer, AFrameWithANonFiniteSampleIsNotCounted) {
    tf::TfLayer layer(48000.0f, 256, 10);
    SweepScratch scratch;
    std::vector<float> x = noise(256 + 3 * 128, 3);
    x[300] = std::numeric_limits<float>::infinity();
    const std::span<const float> s(x);
    // The infinite sample sits in the second and third frame.
    EXPECT_EQ(feed_layer(layer, s.subspan(0, 256), s.subspan(0, 256), scratch), 1u);
    EXPECT_EQ(feed_layer(layer, s.subspan(256, 128), s.subspan(256, 128), scratch), 0u);
    EXPECT_EQ(feed_layer(layer, s.subspan(384, 128), s.subspan(384, 128), scratch), 0u);
    EXPECT_EQ(feed_layer(layer, s.subspan(512, 128), s.subspan(512, 128), scratch), 1u);
    EXPECT_EQ(layer.frames, 2u);
    EXPECT_FLOAT_EQ(layer.weight_sq, 0.5f) << "the weight a second frame has";
    EXPECT_TRUE(std::isfinite(layer.ref_power[10]));
}

// One frame of a sweep layer whose microphone hears the reference `early` samples before it was
// played (the response peaks before time zero), both periodic in the layer's length.
tf::TfLayer sweep_layer_heard_early(std::size_t early) {
    const float fs = 48000.0f;
    tf::LayerSet set = tf::build_layers(fs, 4800, 0.1f, tf::Signal::Sweep, 0.1f, 0.7f);
    tf::TfLayer layer = std::move(set.layers[0]);
    const std::size_t p = layer.n;
    const std::vector<float> ref = noise(p, 4);
    std::vector<float> mic(p);
    for (std::size_t i = 0; i < p; ++i)
        mic[i] = ref[(i + early) % p];
    SweepScratch scratch;
    EXPECT_EQ(feed_layer(layer, mic, ref, scratch), 1u);
    return layer;
}

TEST(SweepFrame, APeakUpTo2MsBeforeZeroIsStillDirect) {
    const tf::TfLayer direct = sweep_layer_heard_early(48);  // 1 ms
    EXPECT_FALSE(direct.wrapped);
    EXPECT_EQ(direct.harmonics.size(), 4u);
    EXPECT_EQ(direct.linear.size(), direct.n / 2);

    const tf::TfLayer indirect = sweep_layer_heard_early(144);  // 3 ms
    EXPECT_TRUE(indirect.wrapped);
    EXPECT_TRUE(indirect.harmonics.empty());
    EXPECT_TRUE(indirect.linear.empty());
}

// A logarithmic sweep from 20 Hz to 20 kHz through y = x + a·x²: the squared cosine carries a
// second harmonic of amplitude a/2 in phase with the sweep, which deconvolution puts ahead of the
// main response by the sweep's time to double its frequency. At 40 kHz the sweep ends at the
// Nyquist frequency, so the main response and the harmonic's cover the same band; with 20 Hz × L
// a whole number the harmonic response has no phase twist, and with 40000 × L × ln 2 close to a
// whole number its peak falls on a sample; L = 0.5 s gives both.
TEST(SweepFrame, ASquareTermShowsItsSecondHarmonicAtTheAnalyticLevel) {
    const float fs = 40000.0f;
    const double rate = 40000.0;
    const double l = 0.5;
    const double t = l * std::log(1000.0);
    const auto p = static_cast<std::size_t>(rate * t);
    tf::LayerSet set =
        tf::build_layers(fs, p, static_cast<float>(t), tf::Signal::Sweep, 0.1f, 0.7f);
    tf::TfLayer layer = std::move(set.layers[0]);
    ASSERT_EQ(layer.n, p);
    ASSERT_EQ(layer.harmonic_offsets.size(), 4u);
    EXPECT_NEAR(static_cast<double>(layer.harmonic_offsets[0]), rate * l * std::log(2.0), 1.0);

    const float a = 0.1f;
    std::vector<float> ref(p);
    std::vector<float> mic(p);
    for (std::size_t i = 0; i < p; ++i) {
        const double ti = static_cast<double>(i) / rate;
        const auto x = static_cast<float>(
            0.5 * std::cos(2.0 * std::numbers::pi * 20.0 * l * (std::exp(ti / l) - 1.0)));
        ref[i] = x;
        mic[i] = x + a * x * x / 0.5f;  // a relative to the sweep's amplitude
    }
    SweepScratch scratch;
    ASSERT_EQ(feed_layer(layer, mic, ref, scratch), 1u);
    ASSERT_FALSE(layer.wrapped);
    ASSERT_EQ(layer.harmonics.size(), 4u);
    EXPECT_EQ(layer.harmonics[0].first, 2);
    EXPECT_NEAR(layer.harmonics[0].second, 20.0f * std::log10(a / 2.0f), 0.5f);
    // No third harmonic in a square: far below the second.
    EXPECT_EQ(layer.harmonics[1].first, 3);
    EXPECT_LT(layer.harmonics[1].second, layer.harmonics[0].second - 15.0f);
    // The clean spectrum keeps the main response: flat at 0 dB mid-band.
    const std::size_t k1k = static_cast<std::size_t>(1000.0 * static_cast<double>(p) / rate);
    EXPECT_NEAR(std::abs(layer.linear[k1k]), 1.0f, 0.05f);
}

// A layer that has averaged `frames` frames of noise heard `lead` samples early by the
// microphone (a negative delay).
tf::TfLayer noise_layer(std::size_t cap, std::size_t frames, std::size_t lead) {
    tf::TfLayer layer(48000.0f, 256, cap);
    const std::size_t len = 256 + (frames - 1) * 128;
    const std::vector<float> src = noise(len + lead, 5);
    const std::vector<float> ref(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(len));
    const std::vector<float> mic(src.begin() + static_cast<std::ptrdiff_t>(lead), src.end());
    SweepScratch scratch;
    EXPECT_EQ(feed_layer(layer, mic, ref, scratch), frames);
    return layer;
}

TEST(AccumBins, RmsMagnitudeWithTheMeanPhaseAndTheConfidence) {
    // Full weight 10; each bin's sums as the accumulation leaves them.
    struct Case {
        float weight;
        tf::Complex sum;
        float power;
        tf::GridValue want;
    } cases[] = {
        {2.0f, {6.0f, 8.0f}, 50.0f, {3.0f, 4.0f, 0.2f}},      // |mean| 5 = rms 5
        {20.0f, {-20.0f, 0.0f}, 80.0f, {-2.0f, 0.0f, 1.0f}},  // rms 2, past full weight
        {2.0f, {0.0f, 0.0f}, 18.0f, {3.0f, 0.0f, 0.2f}},      // no mean phase: phase 0
        {2.0f, {0.0f, 2.0f}, 32.0f, {0.0f, 4.0f, 0.2f}},      // rms larger than |mean|
        {0.0f, {1.0f, 1.0f}, 1.0f, {}},                       // nothing added
        {-1.0f, {1.0f, 1.0f}, 1.0f, {}},
        {std::nanf(""), {1.0f, 1.0f}, 1.0f, {}},
    };
    tf::TfAccum acc(2 * std::size(cases), 48000.0f, 0.5f, 10.0f);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        acc.sum_weight[k] = cases[k].weight;
        acc.sum_h[k] = cases[k].sum;
        acc.sum_power[k] = cases[k].power;
    }
    std::vector<tf::GridValue> out;
    accum_bins(acc, out);
    ASSERT_EQ(out.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        EXPECT_FLOAT_EQ(out[k].re, cases[k].want.re);
        EXPECT_FLOAT_EQ(out[k].im, cases[k].want.im);
        EXPECT_FLOAT_EQ(out[k].coherence, cases[k].want.coherence);
    }
}

TEST(Accumulate, AYoungLayerHoldsItsOneEstimateThenAddsOncePerFrame) {
    tf::TfAccum acc(256, 48000.0f, 0.5f, 8.0f);
    const std::size_t k = 40;
    const tf::TfLayer young = noise_layer(4, 3, 0);
    const float y = young.coherence(k);
    ASSERT_GT(y, 0.5f);
    accumulate(young, acc, 3);
    EXPECT_FLOAT_EQ(acc.sum_weight[k], 3.0f * y) << "weighed as the three frames in it";
    EXPECT_NEAR(acc.sum_h[k].real() / acc.sum_weight[k], young.transfer(k).real(), 1e-5f);
    accumulate(young, acc, 1);
    EXPECT_FLOAT_EQ(acc.sum_weight[k], 3.0f * y) << "a young estimate replaces, never adds";

    const tf::TfLayer ready = noise_layer(4, 6, 0);
    accumulate(ready, acc, 0);
    EXPECT_FLOAT_EQ(acc.sum_weight[k], 3.0f * y) << "no frame in this pass, nothing added";
    accumulate(ready, acc, 2);
    const float w = ready.coherence(k);
    ASSERT_GT(w, 0.5f);
    EXPECT_FLOAT_EQ(acc.sum_weight[k], 3.0f * y + 2.0f * w);

    clear_accum(acc);
    EXPECT_FALSE(has_weight(acc));
}

// A bin coherent by chance in a young layer's first frames must not stay on the main curve once
// its coherence falls: the next young estimate takes its weight away. The drift shift stays.
TEST(Accumulate, AYoungBinThatFallsBelowTheThresholdKeepsNothing) {
    tf::TfLayer layer(48000.0f, 16, 4);
    layer.frames = 2;
    layer.weight_sq = 0.5f;
    layer.floor = 1e-6f;
    layer.ref_power[1] = layer.ref_power[2] = 1.0f;
    layer.mic_power[1] = 4.0f;
    layer.cross[1] = {2.0f, 0.0f};  // coherent
    layer.mic_power[2] = 1.0f;
    layer.cross[2] = {0.1f, 0.1f};  // fallen below the threshold
    for (const std::int64_t shift : {std::int64_t{0}, std::int64_t{5}}) {
        SCOPED_TRACE(shift);
        tf::TfAccum acc(16, 48000.0f, 0.5f, 8.0f);
        acc.shift = shift;
        std::fill(acc.sum_weight.begin(), acc.sum_weight.end(), 0.75f);
        std::fill(acc.sum_power.begin(), acc.sum_power.end(), 2.5f);
        accumulate(layer, acc, 1);
        EXPECT_FLOAT_EQ(acc.sum_weight[1], 2.0f * layer.coherence(1));
        EXPECT_FLOAT_EQ(acc.sum_power[1], 2.0f * layer.coherence(1) * 4.0f);
        EXPECT_EQ(acc.sum_weight[2], 0.0f);
        EXPECT_EQ(acc.sum_power[2], 0.0f);
        EXPECT_EQ(acc.shift, shift);
    }
}

TEST(Accumulate, AThresholdAboveEveryCoherenceAddsNothing) {
    tf::TfAccum acc(256, 48000.0f, 1.01f, 8.0f);
    accumulate(noise_layer(2, 4, 0), acc, 1);
    EXPECT_FALSE(has_weight(acc));
}

// Bins that must not count, each beside one that does, in the plain path and the turned one:
// their sums stay exactly as they were, however odd their values.
TEST(Accumulate, BinsThatDoNotCountLeaveTheirSumsAsTheyWere) {
    tf::TfLayer layer(48000.0f, 16, 4);
    layer.frames = 4;
    layer.weight_sq = 0.25f;  // four averages
    layer.floor = 1e-6f;
    struct Bin {
        const char* what;
        float ref, mic;
        tf::Complex cross;
        bool counts;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Bin bins[] = {
        {"coherent", 1.0f, 4.0f, {2.0f, 0.0f}, true},
        {"silent microphone", 1.0f, 0.0f, {0.0f, 0.0f}, false},
        {"reference under the floor", 1e-7f, 1.0f, {1e-7f, 0.0f}, false},
        {"incoherent", 1.0f, 1.0f, {0.1f, 0.1f}, false},
        {"response too large to square", 1e-5f, 1e30f, {1e25f, 0.0f}, false},
        {"infinite cross spectrum", 1.0f, 1.0f, {inf, 0.0f}, false},
        {"NaN cross spectrum", 1.0f, 1.0f, {nan, 0.0f}, false},
        {"coherent, turned", 2.0f, 1.0f, {0.0f, 1.4142135f}, true},
    };
    for (std::size_t k = 0; k < std::size(bins); ++k) {
        layer.ref_power[k] = bins[k].ref;
        layer.mic_power[k] = bins[k].mic;
        layer.cross[k] = bins[k].cross;
    }
    for (const std::int64_t shift : {std::int64_t{0}, std::int64_t{5}}) {
        tf::TfAccum acc(16, 48000.0f, 0.5f, 8.0f);
        acc.shift = shift;
        std::fill(acc.sum_h.begin(), acc.sum_h.end(), std::complex<double>(1.5, -0.5));
        std::fill(acc.sum_power.begin(), acc.sum_power.end(), 2.5f);
        std::fill(acc.sum_weight.begin(), acc.sum_weight.end(), 0.75f);
        accumulate(layer, acc, 2);
        for (std::size_t k = 0; k < std::size(bins); ++k) {
            SCOPED_TRACE(std::string(bins[k].what) + ", shift " + std::to_string(shift));
            if (bins[k].counts) {
                EXPECT_FLOAT_EQ(acc.sum_weight[k], 0.75f + 2.0f * layer.coherence(k));
                EXPECT_TRUE(std::isfinite(acc.sum_power[k]));
            } else {
                EXPECT_EQ(acc.sum_h[k], std::complex<double>(1.5, -0.5));
                EXPECT_EQ(acc.sum_power[k], 2.5f);
                EXPECT_EQ(acc.sum_weight[k], 0.75f);
            }
        }
    }
}

// A day of the shortest layer's frames at 48 kHz (1024 samples, 94 a second: 8.1 million), its
// estimate changing from frame to frame as a room's does: the accumulation's mean is the mean of
// everything added, as it is after the first minute. Sums of floats bend it more every hour (by
// 0.14 dB and 0.8 degrees after 8 hours of a run) and stop taking frames at 16.7 million.
TEST(Accumulate, ADaysFramesAddUpAsTheFirstMinutesDo) {
    struct Estimate {
        tf::Complex cross;
        float mic;
    };
    // Two bins; each frame's estimate one of three, coherence and response both moving.
    const Estimate estimates[][2] = {
        {{{2.0f, 0.0f}, 4.4f}, {{0.3f, 0.9f}, 1.0f}},
        {{{1.9f, 0.3f}, 4.1f}, {{0.2f, 1.0f}, 1.2f}},
        {{{2.1f, -0.2f}, 5.0f}, {{0.4f, 0.8f}, 0.9f}},
    };
    std::vector<tf::TfLayer> layers;
    for (const auto& e : estimates) {
        tf::TfLayer layer(48000.0f, 16, 4);
        layer.frames = 4;
        layer.weight_sq = 0.25f;
        layer.floor = 1e-6f;
        for (std::size_t k = 0; k < 2; ++k) {
            layer.ref_power[k + 1] = 1.0f;
            layer.mic_power[k + 1] = e[k].mic;
            layer.cross[k + 1] = e[k].cross;
        }
        layers.push_back(layer);
    }
    const std::size_t day = 8'100'000;
    const std::size_t block = 100;
    // Without copies, and with the sums going back to a copy taken just before every thousand
    // frames (about ten seconds, as a run with a dropout or a jump every few seconds would):
    // a copy in floats is put back once, and the doubles then go on from there.
    for (const std::size_t back_every : {std::size_t{0}, std::size_t{10}}) {
        SCOPED_TRACE(back_every);
        tf::TfAccum acc(16, 48000.0f, 0.1f, 8.0f);
        AccumCopy copy;
        // What the sums hold, added exactly.
        std::complex<double> h[2];
        double power[2] = {0.0, 0.0};
        double weight[2] = {0.0, 0.0};
        std::size_t calls = 0;
        for (std::size_t added = 0, i = 0; added < day; added += block, i = (i + 1) % 3) {
            if (back_every != 0 && ++calls % back_every == 0) {
                copy_accum(acc, copy);
                restore_accum(copy, acc);
            }
            accumulate(layers[i], acc, block);
            for (std::size_t k = 0; k < 2; ++k) {
                const double w = layers[i].coherence(k + 1);
                const std::complex<double> t = layers[i].transfer(k + 1);
                h[k] += static_cast<double>(block) * w * t;
                power[k] += static_cast<double>(block) * w * std::norm(t);
                weight[k] += static_cast<double>(block) * w;
            }
        }
        std::vector<tf::GridValue> out;
        accum_bins(acc, out);
        for (std::size_t k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            const std::complex<double> mean =
                h[k] / std::abs(h[k]) * std::sqrt(power[k] / weight[k]);
            const std::complex<double> got(out[k + 1].re, out[k + 1].im);
            EXPECT_NEAR(20.0 * std::log10(std::abs(got) / std::abs(mean)), 0.0, 0.001) << "dB";
            EXPECT_NEAR(std::arg(got / mean) * 180.0 / std::numbers::pi, 0.0, 0.01) << "degrees";
            EXPECT_NEAR(out[k + 1].coherence, std::min(1.0, weight[k] / 8.0), 1e-6);
        }
    }
}

// A copy holds the sums to a float's rounding and the shift exactly; put back, the accumulation
// shows what it showed, and keeps its own threshold and weights.
TEST(AccumCopies, PutBackShowWhatTheSumsShowed) {
    const tf::TfLayer layer = noise_layer(2, 12, 3);
    tf::TfAccum acc(layer.n, 48000.0f, 0.2f, 8.0f);
    acc.shift = -3;
    accumulate(layer, acc, 5);
    ASSERT_TRUE(has_weight(acc));
    std::vector<tf::GridValue> before;
    accum_bins(acc, before);
    AccumCopy copy;
    copy_accum(acc, copy);
    EXPECT_EQ(copy.n, layer.n);
    EXPECT_EQ(copy.shift, -3);

    tf::TfAccum back(layer.n, 48000.0f, 0.2f, 8.0f);
    restore_accum(copy, back);
    EXPECT_EQ(back.shift, -3);
    EXPECT_EQ(back.threshold, 0.2f);
    std::vector<tf::GridValue> after;
    accum_bins(back, after);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t k = 0; k < before.size(); ++k) {
        EXPECT_NEAR(after[k].re, before[k].re, 1e-6f * (1.0f + std::fabs(before[k].re))) << k;
        EXPECT_NEAR(after[k].im, before[k].im, 1e-6f * (1.0f + std::fabs(before[k].im))) << k;
        EXPECT_NEAR(after[k].coherence, before[k].coherence, 1e-6f) << k;
    }
}

TEST(Accumulate, ANegativeShiftTakesOutAMicrophoneThatLeads) {
    const tf::TfLayer layer = noise_layer(2, 12, 3);
    for (const std::int64_t shift : {std::int64_t{0}, std::int64_t{-3}}) {
        SCOPED_TRACE(shift);
        tf::TfAccum acc(256, 48000.0f, 0.3f, 4.0f);
        acc.shift = shift;
        accumulate(layer, acc, 1);
        for (const std::size_t k : {10u, 30u, 60u}) {
            ASSERT_GT(acc.sum_weight[k], 0.0f);
            const float phase = std::arg(acc.sum_h[k]);
            // A microphone 3 samples early turns bin k by +2π·3k/256.
            const double expect = shift == 0 ? 2.0 * std::numbers::pi * 3.0 * k / 256.0 : 0.0;
            EXPECT_NEAR(std::remainder(phase - expect, 2.0 * std::numbers::pi), 0.0, 0.05)
                << "bin " << k;
        }
    }
}

}  // namespace
}  // namespace kv::analyzer
