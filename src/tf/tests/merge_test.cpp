#include "tf/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>

#include "tf/tests/signals.hpp"

namespace kv::tf {
namespace {

GridResponse constant(float re, float im, float coherence, std::size_t n = 240) {
    return GridResponse(n, GridValue{re, im, coherence});
}

TEST(MergeLayers, CrossoverFrequencies) {
    struct Case {
        float fs, f1, f2, f3;
    } cases[] = {
        {48000.0f, 202.72043f, 810.8817f, 3243.5269f},
        {96000.0f, 202.72043f, 810.8817f, 3243.5269f},
        {44100.0f, 186.24939f, 744.99756f, 2979.9902f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fs);
        EXPECT_FLOAT_EQ(crossover(c.fs, 1), c.f1);
        EXPECT_FLOAT_EQ(crossover(c.fs, 2), c.f2);
        EXPECT_FLOAT_EQ(crossover(c.fs, 3), c.f3);
    }
}

TEST(MergeLayers, OneLayerIsDividedByTheCalibration) {
    GridResponse layer(240);
    for (std::size_t i = 0; i < 240; ++i)
        layer[i] = {static_cast<float>(i), -static_cast<float>(i), 0.5f};
    const std::vector<GridResponse> layers{layer};
    EXPECT_EQ(merge_layers(48000.0f, layers, {}), layer);

    std::vector<float> cal(100, 20.0f);  // only the first 100 points are corrected
    cal[10] = 6.0206f;
    const auto out = merge_layers(48000.0f, layers, cal);
    ASSERT_EQ(out.size(), 240u);
    EXPECT_NEAR(out[10].re, 5.0f, 1e-4f);
    EXPECT_NEAR(out[10].im, -5.0f, 1e-4f);
    EXPECT_EQ(out[10].coherence, 0.5f);
    EXPECT_NEAR(out[99].re, 9.9f, 1e-4f);
    EXPECT_EQ(out[100], layer[100]);
    EXPECT_EQ(out[239], layer[239]);
}

TEST(MergeLayers, TwoLayersCrossOverAThirdOctaveLinearInLogFrequency) {
    const std::vector<GridResponse> layers{constant(1.0f, 0.0f, 0.2f), constant(0.0f, 1.0f, 0.9f)};
    const auto out = merge_layers(48000.0f, layers, {});
    const auto& f = log_grid();
    const double f1 = crossover(48000.0f, 1);
    float last_weight = 0.0f;
    for (std::size_t j = 0; j < 240; ++j) {
        SCOPED_TRACE(f[j]);
        if (f[j] <= 180.6f) {
            EXPECT_EQ(out[j], layers[0][j]);
        } else if (f[j] >= 227.5f) {
            EXPECT_EQ(out[j], layers[1][j]);
        } else {
            // The weight of layer 1 is 3·(log2(f/F1) + 1/6).
            const double w = 3.0 * (std::log2(f[j] / f1) + 1.0 / 6.0);
            EXPECT_NEAR(out[j].im, w, 1e-5);
            EXPECT_NEAR(out[j].re, 1.0 - w, 1e-5);
            EXPECT_NEAR(out[j].coherence, 0.2 + 0.7 * w, 1e-5);
            EXPECT_GT(out[j].im, last_weight);
            last_weight = out[j].im;
        }
    }
    EXPECT_GT(last_weight, 0.0f);  // some points lie inside the crossfade
}

TEST(MergeLayers, FourLayersEachServeTheirBand) {
    const std::vector<GridResponse> layers{constant(1.0f, 0.0f, 1.0f), constant(2.0f, 0.0f, 1.0f),
                                           constant(3.0f, 0.0f, 1.0f), constant(4.0f, 0.0f, 1.0f),
                                           constant(5.0f, 0.0f, 1.0f)};  // a fifth is ignored
    const auto out = merge_layers(48000.0f, layers, {});
    const auto& f = log_grid();
    for (std::size_t j = 0; j < 240; ++j) {
        float expected = 0.0f;
        if (f[j] < 180.0f)
            expected = 1.0f;
        else if (f[j] > 228.0f && f[j] < 722.0f)
            expected = 2.0f;
        else if (f[j] > 911.0f && f[j] < 2889.0f)
            expected = 3.0f;
        else if (f[j] > 3641.0f)
            expected = 4.0f;
        else
            continue;
        EXPECT_EQ(out[j].re, expected) << f[j];
    }
}

TEST(MergeLayers, BrokenInputsStayInBounds) {
    EXPECT_TRUE(merge_layers(48000.0f, {}, {}).empty());
    // A short second layer blends only where it has values.
    const std::vector<GridResponse> layers{constant(1.0f, 0.0f, 1.0f),
                                           constant(2.0f, 0.0f, 1.0f, 100)};
    const auto out = merge_layers(48000.0f, layers, {});
    ASSERT_EQ(out.size(), 240u);
    EXPECT_EQ(out[99].re, 2.0f);
    EXPECT_EQ(out[100].re, 1.0f);
}

// Bins of magnitude `mag` whose phase turns by `step` radians from one bin to the next, the
// first `given` of them present.
std::vector<GridValue> turning_bins(std::size_t given, double step, float mag = 1.0f) {
    std::vector<GridValue> bins(given);
    for (std::size_t k = 0; k < given; ++k) {
        const double phi = step * static_cast<double>(k);
        bins[k] = {mag * static_cast<float>(std::cos(phi)), mag * static_cast<float>(std::sin(phi)),
                   0.75f};
    }
    return bins;
}

TEST(GridFromBins, ADelayReadsAsItsLinearPhaseWithTheBandMagnitude) {
    const std::size_t n = 1024;
    const float fs = 48000.0f;
    const double df = fs / static_cast<double>(n);
    const double delay = 3.0;  // samples
    const auto bins = turning_bins(n / 2, -2.0 * std::numbers::pi * delay / n, 2.0f);
    const GridResponse out = grid_from_bins(n, fs, bins);
    ASSERT_EQ(out.size(), kGridLen);
    const auto& f = log_grid();
    for (std::size_t i = 0; i < kGridLen; ++i) {
        SCOPED_TRACE(f[i]);
        // Below the first bin the phase is that of the first bin.
        const double at = std::max(static_cast<double>(f[i]), df);
        const double phi = -2.0 * std::numbers::pi * at * delay / fs;
        EXPECT_NEAR(out[i].re, 2.0 * std::cos(phi), 2e-4);
        EXPECT_NEAR(out[i].im, 2.0 * std::sin(phi), 2e-4);
        EXPECT_FLOAT_EQ(out[i].coherence, 0.75f);
    }
}

// The phase between two bins: their unit vectors interpolated, or the nearer bin alone when
// the two point too far apart; a silent bin has no direction and reads as phase 0.
TEST(GridFromBins, PhaseBetweenBinsFollowsTheNearerWhereNeighboursDisagree) {
    const std::size_t n = 1024;
    const float fs = 48000.0f;
    const double df = fs / static_cast<double>(n);
    struct Case {
        const char* name;
        std::vector<GridValue> bins;
    } cases[] = {
        // 150 degrees apart: the midpoint of the unit vectors is 0.26 long.
        {"turning 150 degrees a bin", turning_bins(n / 2, 150.0 * std::numbers::pi / 180.0)},
        {"turning 100 degrees a bin", turning_bins(n / 2, 100.0 * std::numbers::pi / 180.0)},
        // Past bin 200 every bin is silent.
        {"a quarter turn a bin, then silence", turning_bins(200, std::numbers::pi / 2.0)},
        {"alternating sign", turning_bins(n / 2, std::numbers::pi)},
    };
    const auto& f = log_grid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GridResponse out = grid_from_bins(n, fs, c.bins);
        auto bin = [&](std::size_t k) {
            return k < c.bins.size() ? std::complex<double>(c.bins[k].re, c.bins[k].im)
                                     : std::complex<double>();
        };
        auto direction = [](std::complex<double> z) {
            return std::abs(z) > 0.0 ? z / std::abs(z) : std::complex<double>(1.0, 0.0);
        };
        std::size_t checked = 0;
        for (std::size_t i = 0; i < kGridLen; ++i) {
            const double x = std::clamp(f[i] / df, 1.0, n / 2.0 - 1.0);
            const auto k = static_cast<std::size_t>(x);
            const double u = x - static_cast<double>(k);
            if (std::abs(u - 0.5) < 1e-3) continue;  // which bin is nearer is a rounding matter
            const std::complex<double> a = bin(k) == 0.0 ? 0.0 : bin(k) / std::abs(bin(k));
            const std::complex<double> b =
                bin(k + 1) == 0.0 ? 0.0 : bin(k + 1) / std::abs(bin(k + 1));
            const std::complex<double> z = (1.0 - u) * a + u * b;
            if (std::abs(std::abs(z) - 0.5) < 1e-3) continue;  // likewise
            const std::complex<double> want =
                std::abs(z) >= 0.5 ? direction(z) : direction(u >= 0.5 ? b : a);
            const std::complex<double> got(out[i].re, out[i].im);
            if (got == 0.0) continue;  // a band of silent bins has no magnitude to turn
            SCOPED_TRACE(f[i]);
            EXPECT_NEAR(std::abs(direction(got) - want), 0.0, 1e-3);
            ++checked;
        }
        EXPECT_GT(checked, 200u);
    }
}

TEST(GridFromBins, SilenceAndTooFewBinsGiveZeros) {
    for (const std::size_t given : {std::size_t{0}, std::size_t{1}, std::size_t{512}}) {
        SCOPED_TRACE(given);
        const GridResponse out = grid_from_bins(1024, 48000.0f, std::vector<GridValue>(given));
        ASSERT_EQ(out.size(), kGridLen);
        for (const GridValue& v : out)
            EXPECT_EQ(v, GridValue{});
    }
}

TEST(BandsFromBins, LengthFourUsesOnlyBinOne) {
    // Bin 1 of 4 at 48 kHz spans 6 … 18 kHz; bin 0 never counts.
    const std::vector<float> power{1000.0f, 2.0f};
    const auto bands = bands_from_bins(4, 48000.0f, power);
    ASSERT_EQ(bands.size(), 240u);
    for (std::size_t i = 0; i < 240; ++i) {
        const GridBand b = grid_band(i);
        const float overlap = std::max(0.0f, std::min(b.hi, 18000.0f) - std::max(b.lo, 6000.0f));
        EXPECT_NEAR(bands[i], 2.0f * overlap / 12000.0f, 1e-6f) << i;
    }
}

TEST(BandsFromBins, ABinsPowerIsSharedByOverlap) {
    const std::size_t n = 4800;  // 10 Hz bins at 48 kHz
    struct Case {
        std::size_t bin;
        float total;
    } cases[] = {{100, 1.0f}, {37, 1.0f}, {1999, 1.0f}, {1, 0.0f}, {2000, 0.5f}, {2300, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bin);
        std::vector<float> power(n / 2, 0.0f);
        power[c.bin] = 1.0f;
        const auto bands = bands_from_bins(n, 48000.0f, power);
        float sum = 0.0f;
        const float lo = (static_cast<float>(c.bin) - 0.5f) * 10.0f;
        const float hi = (static_cast<float>(c.bin) + 0.5f) * 10.0f;
        for (std::size_t i = 0; i < 240; ++i) {
            const GridBand b = grid_band(i);
            EXPECT_NEAR(bands[i], std::max(0.0f, std::min(b.hi, hi) - std::max(b.lo, lo)) / 10.0f,
                        1e-6f);
            sum += bands[i];
        }
        EXPECT_NEAR(sum, c.total, 1e-5f);
    }
    // A flat spectrum: the bands hold every bin's share between 20 Hz and 20 kHz.
    const auto flat = bands_from_bins(n, 48000.0f, std::vector<float>(n / 2, 1.0f));
    double total = 0.0;
    for (float v : flat)
        total += v;
    EXPECT_NEAR(total, (20000.0 - 20.0) / 10.0, 1e-2);
}

TEST(BandsFromBins, TooFewBinsGiveZerosAndShortPowerListsAreNotOverread) {
    // Fewer than 4 points leave no bin between 0 and n/2: the bin clamps would be upside down.
    for (std::size_t n : {0u, 1u, 2u, 3u})
        EXPECT_EQ(bands_from_bins(n, 48000.0f, std::vector<float>(8, 1.0f)),
                  std::vector<float>(240, 0.0f));
    // 50 powers for an FFT of 4800: bins past 49 count as silent.
    std::vector<float> power(50, 1.0f);
    std::vector<float> padded(2400, 0.0f);
    std::copy(power.begin(), power.end(), padded.begin());
    EXPECT_EQ(bands_from_bins(4800, 48000.0f, power), bands_from_bins(4800, 48000.0f, padded));
}

TEST(DftBin, ImpulsesAtAndAfterTimeZero) {
    const float fs = 48000.0f;
    const std::size_t len = 16384;
    for (float f : {20.0f, 100.0f, 1000.0f, 10000.0f, 20000.0f}) {
        SCOPED_TRACE(f);
        std::vector<float> x(len, 0.0f);
        x[0] = 1.0f;
        const Complex at_zero = dft_bin(x, fs, f, 34.0f);
        EXPECT_NEAR(at_zero.real(), 1.0f, 1e-4f);
        EXPECT_NEAR(at_zero.imag(), 0.0f, 1e-4f);
        // Within the flat half of the window: e^(iωd), ω = −2πf/fs.
        const std::size_t d = 7;
        std::fill(x.begin(), x.end(), 0.0f);
        x[d] = 1.0f;
        const double w = -2.0 * std::numbers::pi * f / fs;
        const Complex later = dft_bin(x, fs, f, 34.0f);
        EXPECT_NEAR(later.real(), std::cos(w * d), 1e-4);
        EXPECT_NEAR(later.imag(), std::sin(w * d), 1e-4);
    }
}

TEST(DftBin, WindowSpansCyclesPeriodsWithAHalfCosineTaper) {
    const float fs = 48000.0f;
    const std::size_t len = 16384;
    // 34 periods of 1 kHz: v = 1632, flat to 816, half gain at 816 + 408, nothing from 1632.
    struct Case {
        std::size_t at;
        float cycles;
        float magnitude;
    } cases[] = {
        {815, 34.0f, 1.0f},
        {1224, 34.0f, 0.5f},
        {1631, 34.0f, 3.7e-6f},
        {1632, 34.0f, 0.0f},
        {1224, 100.0f, 0.5f},  // limited to 34 periods
        {360, 10.0f, 0.5f},    // v = 480: half gain at 240 + 120
        // No periods: the samples from 1 ms before zero to 1 after, all at full weight.
        {1, 0.0f, 1.0f},
        {2, 0.0f, 0.0f},
        {1, -3.0f, 1.0f},
        // 1 ms before zero is the first sample taken.
        {len - 48, 34.0f, 1.0f},
        {len - 49, 34.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.at << ", " << c.cycles << " cycles");
        std::vector<float> x(len, 0.0f);
        x[c.at] = 1.0f;
        EXPECT_NEAR(std::abs(dft_bin(x, fs, 1000.0f, c.cycles)), c.magnitude, 2e-4f);
    }
    // At 44.1 kHz the window starts 44 samples before zero.
    std::vector<float> x(len, 0.0f);
    x[len - 44] = 1.0f;
    EXPECT_NEAR(std::abs(dft_bin(x, 44100.0f, 1000.0f, 34.0f)), 1.0f, 1e-4f);
    x[len - 44] = 0.0f;
    x[len - 45] = 1.0f;
    EXPECT_EQ(dft_bin(x, 44100.0f, 1000.0f, 34.0f), Complex{});
}

// The window's sum written out term by term in double, as the definition reads.
std::complex<double> dft_bin_reference(const std::vector<float>& x, double fs, double f,
                                       double cycles) {
    const auto len = static_cast<std::int64_t>(x.size());
    const double c = std::min(cycles, 34.0);
    const auto periods = static_cast<std::int64_t>(static_cast<float>(c * fs / f));
    std::int64_t v = std::min<std::int64_t>(periods, len / 2);
    if (periods < 2) v = 2;
    const std::int64_t before =
        std::min<std::int64_t>(static_cast<std::int64_t>(fs * 0.001), len > v ? len - v : 0);
    const std::int64_t half = v / 2;
    const double taper = static_cast<double>(v - half);
    std::complex<double> sum;
    for (std::int64_t i = -before; i < v; ++i) {
        const double g =
            i < half ? 1.0 : 0.5 + 0.5 * std::cos(std::numbers::pi * (i - half) / taper);
        const double s = x[static_cast<std::size_t>(((i % len) + len) % len)];
        sum += g * s * std::polar(1.0, -2.0 * std::numbers::pi * f / fs * static_cast<double>(i));
    }
    return sum;
}

TEST(DftBin, NoiseAgreesWithTheSumWrittenOut) {
    // Windows from two samples to the longest, starting before and ending after block edges.
    struct Case {
        std::size_t len;
        float fs, f, cycles;
    } cases[] = {
        {65536, 48000.0f, 20.0f, 34.0f}, {65536, 48000.0f, 1234.5f, 24.0f},
        {32768, 96000.0f, 50.0f, 10.0f}, {16384, 44100.0f, 19999.0f, 34.0f},
        {4096, 48000.0f, 700.0f, 3.0f},  {1024, 48000.0f, 5000.0f, 0.0f},
        {300, 48000.0f, 100.0f, 34.0f},  {97, 48000.0f, 2000.0f, 34.0f},
        {3, 48000.0f, 1000.0f, 1.0f},    {1, 48000.0f, 1000.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " samples, " << c.f << " Hz, " << c.cycles);
        const auto x = testing_signals::white_noise(c.len, 5);
        const std::complex<double> want = dft_bin_reference(x, c.fs, c.f, c.cycles);
        const Complex got = dft_bin(x, c.fs, c.f, c.cycles);
        // Float rounding only: small against the noise's root-sum-square.
        double energy = 0.0;
        for (float s : x)
            energy += static_cast<double>(s) * s;
        const double tolerance = 1e-5 * std::sqrt(energy);
        EXPECT_NEAR(got.real(), want.real(), tolerance);
        EXPECT_NEAR(got.imag(), want.imag(), tolerance);
    }
}

TEST(DftBin, WindowIsHalfTheSamplesAtMostAndCyclesCap) {
    // 34 periods of 100 Hz exceed 256 samples: v = 128.
    std::vector<float> x(256, 0.0f);
    x[127] = 1.0f;
    EXPECT_GT(std::abs(dft_bin(x, 48000.0f, 100.0f, 34.0f)), 0.0f);
    x[127] = 0.0f;
    x[128] = 1.0f;
    EXPECT_EQ(dft_bin(x, 48000.0f, 100.0f, 34.0f), Complex{});

    const auto noise = testing_signals::white_noise(8192, 21);
    EXPECT_EQ(dft_bin(noise, 48000.0f, 250.0f, 100.0f), dft_bin(noise, 48000.0f, 250.0f, 34.0f));
    EXPECT_EQ(dft_bin(noise, 48000.0f, 250.0f, std::nanf("")),
              dft_bin(noise, 48000.0f, 250.0f, 34.0f));
    EXPECT_EQ(dft_bin({}, 48000.0f, 250.0f, 34.0f), Complex{});
}

}  // namespace
}  // namespace kv::tf
