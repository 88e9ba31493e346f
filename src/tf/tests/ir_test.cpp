#include "tf/ir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <ostream>

#include "tf/grid.hpp"
#include "tf/merge.hpp"

namespace kv::tf {

void PrintTo(const Arrival& a, std::ostream* os) {
    *os << "(" << a.ms << " ms, " << a.db << " dB)";
}

namespace {

std::vector<float> impulses(std::size_t len,
                            std::initializer_list<std::pair<std::size_t, float>> at) {
    std::vector<float> x(len, 0.0f);
    for (auto [i, v] : at)
        x[i] = v;
    return x;
}

// ---- weighted_ir

TEST(WeightedIr, WithoutAFullCoherenceListTheResponseComesBackUnchanged) {
    const std::vector<float> ir{0.5f, -1.0f, 0.25f, -0.125f};
    EXPECT_EQ(weighted_ir(ir, 48000.0f, std::vector<float>(239, 1.0f)), ir);
    EXPECT_EQ(weighted_ir(ir, 48000.0f, {}), ir);
    EXPECT_TRUE(weighted_ir({}, 48000.0f, std::vector<float>(240, 1.0f)).empty());
}

TEST(WeightedIr, EnvelopeOfAUnitImpulseScalesWithCoherence) {
    const std::size_t len = 4096;
    const auto ir = impulses(len, {{0, 1.0f}});
    struct Case {
        float coherence, peak;
    } cases[] = {{1.0f, 1.0f}, {0.5f, 1.0f}, {0.35f, 0.5f}, {0.2f, 0.0f}, {0.0f, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.coherence);
        const auto env = weighted_ir(ir, 48000.0f, std::vector<float>(240, c.coherence));
        ASSERT_EQ(env.size(), len);
        EXPECT_NEAR(env[0], c.peak, 1e-5f);
        for (std::size_t k = 1; k < len / 2; k += 7)
            EXPECT_NEAR(env[k], env[len - k], 1e-6f) << k;
        EXPECT_GE(*std::min_element(env.begin(), env.end()), 0.0f);
    }
}

TEST(WeightedIr, EachFrequencyTakesTheCoherenceOfItsGridPoint) {
    // 0.3·cos at 500 Hz plus 1.0·cos at 5 kHz, both on FFT bins: the envelope of one cosine is
    // flat at its amplitude.
    const std::size_t len = 4800;
    const float fs = 48000.0f;
    std::vector<float> ir(len);
    for (std::size_t i = 0; i < len; ++i) {
        const double t = static_cast<double>(i) / fs;
        ir[i] = static_cast<float>(0.3 * std::cos(2 * std::numbers::pi * 500 * t) +
                                   std::cos(2 * std::numbers::pi * 5000 * t));
    }
    const auto& f = log_grid();
    std::vector<float> low(240);
    std::vector<float> high(240);
    for (std::size_t i = 0; i < 240; ++i) {
        low[i] = f[i] < 1000.0f ? 1.0f : 0.0f;
        high[i] = 1.0f - low[i];
    }
    for (auto [coherence, level] : {std::pair{&low, 0.3f}, std::pair{&high, 1.0f}}) {
        const auto env = weighted_ir(ir, fs, *coherence);
        for (std::size_t i = 0; i < len; i += 97)
            EXPECT_NEAR(env[i], level, 1e-4f) << i;
    }
}

TEST(WeightedIr, NanCoherenceRemovesOnlyItsFrequencies) {
    std::vector<float> coherence(240, 1.0f);
    coherence[100] = std::numeric_limits<float>::quiet_NaN();
    const auto env = weighted_ir(impulses(4096, {{0, 1.0f}}), 48000.0f, coherence);
    for (float v : env)
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_NEAR(env[0], 1.0f, 0.01f);
}

// ---- choose_gate

TEST(WeightedIrFromBins, SameEnvelopeAsTheImpulseWeighted) {
    // A 3 ms delay through a resonance, its coherence rising over the grid with a NaN in it.
    auto bins_of = [](std::size_t count, std::size_t n, float fs) {
        std::vector<GridValue> bins(count);
        for (std::size_t k = 0; k < count; ++k) {
            const std::complex<float> h =
                std::polar(1.0f / (1.0f + std::abs(static_cast<float>(k) - 40.0f) / 8.0f),
                           -2.0f * std::numbers::pi_v<float> * static_cast<float>(k) * 0.003f * fs /
                               static_cast<float>(n));
            bins[k] = {h.real(), h.imag(), 1.0f};
        }
        return bins;
    };
    std::vector<float> coherence(240);
    for (std::size_t i = 0; i < 240; ++i)
        coherence[i] = static_cast<float>(i) / 239.0f;
    coherence[100] = std::nanf("");
    struct Case {
        std::size_t n, bins;
        float fs;
        std::size_t coherences;
    } cases[] = {
        {4096, 2048, 48000.0f, 240}, {4095, 2047, 44100.0f, 240}, {8192, 300, 96000.0f, 240},
        {4096, 5000, 48000.0f, 240}, {4096, 2048, 48000.0f, 239}, {0, 10, 48000.0f, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.n << " points, " << c.bins << " bins, " << c.coherences << " coherences");
        const auto bins = bins_of(c.bins, c.n, c.fs);
        const std::span<const float> coh(coherence.data(), c.coherences);
        const auto want = weighted_ir(impulse_from_bins(c.n, bins), c.fs, coh);
        const auto got = weighted_ir_from_bins(c.n, c.fs, bins, coh);
        ASSERT_EQ(got.size(), want.size());
        const float peak = want.empty() ? 0.0f : *std::max_element(want.begin(), want.end());
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(got[i], want[i], 1e-5f * peak) << i;
    }
}

TEST(ChooseGate, Tiers) {
    const float fs = 48000.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> tail(48000);
    for (std::size_t i = 0; i < tail.size(); ++i)
        tail[i] = std::exp(-static_cast<float>(i) / 2000.0f);
    struct Case {
        const char* what;
        std::vector<float> env;
        float gate;
    } cases[] = {
        {"impulse at zero", impulses(48000, {{0, 1.0f}}), 40.0f},
        {"half at 50 ms", impulses(48000, {{0, 1.0f}, {2400, 0.5f}}), 80.0f},
        {"half at 100 ms only", impulses(48000, {{0, 1.0f}, {4800, 0.5f}}), 40.0f},
        {"half at 50 and 100 ms", impulses(48000, {{0, 1.0f}, {2400, 0.5f}, {4800, 0.5f}}), 160.0f},
        {"quarter at 50 ms", impulses(48000, {{0, 1.0f}, {2400, 0.25f}}), 40.0f},  // −12.04 dB
        {"main at 200 ms, 0.64 s held", impulses(30720, {{9600, 1.0f}}), 320.0f},
        {"main at 200 ms, 0.5 s held", impulses(24000, {{9600, 1.0f}}), 160.0f},
        {"silence", std::vector<float>(48000, 0.0f), 40.0f},
        {"shorter than 0.16 s", impulses(7000, {{3000, 1.0f}}), 40.0f},
        {"tail of the direct sound", tail, 40.0f},
        {"NaN ignored", impulses(48000, {{0, 1.0f}, {2400, nan}}), 40.0f},
        {"negative samples count by size", impulses(48000, {{0, -1.0f}, {2400, -0.5f}}), 80.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_gate(c.env, fs), c.gate) << c.what;
    EXPECT_EQ(choose_gate({}, fs), 40.0f);
}

TEST(ChooseGate, LateWindowWithoutSamplesLooksFurther) {
    // At rates this low a tier's windows truncate to nothing: an empty late window has no sample
    // at its start, so the next tier decides. Silence then stops at the first tier whose late
    // window holds a sample.
    struct Case {
        float fs, gate;
    } cases[] = {{10.0f, 80.0f}, {4.0f, 160.0f}, {3.0f, 320.0f}, {100.0f, 40.0f}};
    const std::vector<float> silence(100, 0.0f);
    for (const Case& c : cases)
        EXPECT_EQ(choose_gate(silence, c.fs), c.gate) << c.fs << " Hz";
}

// ---- ir_view

TEST(IrView, ColumnsAndArrivalAtTimeZero) {
    // 48 kHz, gate 40: 96 samples before zero + 1920 after = 2016, column c from ⌊2016·c/600⌋.
    const auto view = ir_view(impulses(48000, {{0, 1.0f}}), 48000.0f);
    ASSERT_EQ(view.columns.size(), 600u);
    for (std::size_t c = 0; c < 600; ++c)
        EXPECT_EQ(view.columns[c], c == 28 ? 0.0f : -60.0f) << c;
    ASSERT_EQ(view.arrivals.size(), 1u);
    EXPECT_EQ(view.arrivals[0], (Arrival{0.0f, 0.0f}));
}

TEST(IrView, ArrivalTimesAndLevels) {
    const std::size_t len = 48000;
    // Direct sound, a −6 dB reflection 10 ms later, and a −10.5 dB pre-echo 0.5 ms early.
    const auto view = ir_view(impulses(len, {{0, 1.0f}, {480, 0.5f}, {len - 24, 0.3f}}), 48000.0f);
    const std::vector<Arrival> expected{{-0.5f, -10.0f}, {0.0f, 0.0f}, {10.0f, -6.0f}};
    EXPECT_EQ(view.arrivals, expected);
}

TEST(IrView, SelectionOfArrivals) {
    const std::size_t len = 48000;
    struct Case {
        const char* what;
        std::vector<float> env;
        std::vector<float> ms;
    } cases[] = {
        // 0.2 ms apart is closer than the 0.25 ms spacing: the stronger stays.
        {"stronger first", impulses(len, {{1000, 1.0f}, {1010, 0.8f}}), {20.8f}},
        {"stronger second", impulses(len, {{1000, 0.8f}, {1010, 1.0f}}), {21.0f}},
        {"12 samples apart", impulses(len, {{1000, 1.0f}, {1012, 0.8f}}), {20.8f, 21.1f}},
        // A flat top gives two peaks; the earlier is kept.
        {"flat top", impulses(len, {{1000, 1.0f}, {1001, 1.0f}}), {20.8f}},
        {"exactly 25 dB down", impulses(len, {{0, 1.0f}, {500, 0.056234132f}}), {0.0f}},
        {"just above 25 dB down", impulses(len, {{0, 1.0f}, {500, 0.0563f}}), {0.0f, 10.4f}},
        // Eight peaks: the six strongest, in time order.
        {"six of eight",
         impulses(len, {{0, 0.2f},
                        {100, 0.9f},
                        {200, 0.3f},
                        {300, 1.0f},
                        {400, 0.5f},
                        {500, 0.25f},
                        {600, 0.7f},
                        {700, 0.6f}}),
         {2.1f, 4.2f, 6.3f, 8.3f, 12.5f, 14.6f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto view = ir_view(c.env, 48000.0f);
        std::vector<float> ms;
        for (const Arrival& a : view.arrivals)
            ms.push_back(a.ms);
        EXPECT_EQ(ms, c.ms);
    }
}

TEST(IrView, FewerSamplesThanColumnsFeedSeveralColumns) {
    // 1 kHz: 2 samples before zero + 40 after = 42; sample 2 (time zero) fills columns 29 … 42.
    const auto view = ir_view(impulses(2000, {{0, 1.0f}}), 1000.0f);
    ASSERT_EQ(view.columns.size(), 600u);
    for (std::size_t c = 0; c < 600; ++c)
        EXPECT_EQ(view.columns[c], c >= 29 && c <= 42 ? 0.0f : -60.0f) << c;
}

TEST(IrView, ShortResponseIsNotReadRoundAgain) {
    // 1000 samples at 48 kHz cover 20.8 ms but the 40 ms view spans 2016 samples. Read round, the
    // impulse at zero would come back 1000 samples later and the one 300 samples before zero
    // would show 700 samples after it.
    const std::size_t len = 1000;
    const auto view = ir_view(impulses(len, {{0, 1.0f}, {700, 0.9f}, {len - 48, 0.5f}}), 48000.0f);
    ASSERT_EQ(view.columns.size(), 600u);
    EXPECT_EQ(view.arrivals, (std::vector<Arrival>{{-1.0f, -6.0f}, {0.0f, 0.0f}}));
    // Beyond the 500 samples after zero that exist, the view is silent.
    const std::size_t first_missing = (96 + 500) * 600 / 2016 + 1;
    for (std::size_t c = first_missing; c < 600; ++c)
        EXPECT_EQ(view.columns[c], -60.0f) << c;
}

TEST(IrView, NothingToShow) {
    EXPECT_TRUE(ir_view({}, 48000.0f).columns.empty());
    const auto zeros = ir_view(std::vector<float>(4800, 0.0f), 48000.0f);
    EXPECT_TRUE(zeros.columns.empty());
    EXPECT_TRUE(zeros.arrivals.empty());
    EXPECT_TRUE(ir_view(impulses(4800, {{0, 1.0f}}), -48000.0f).columns.empty());
}

// ---- phase steps and ir_from_grid

std::vector<Complex> pure_delay(float tau) {
    std::vector<Complex> h(240);
    for (std::size_t i = 0; i < 240; ++i)
        h[i] = std::polar(1.0f, -2.0f * std::numbers::pi_v<float> * log_grid()[i] * tau);
    return h;
}

TEST(PhaseSteps, StepAnglesOfAPureDelayAreMinusATau) {
    const float tau = 0.0004f;
    auto h = pure_delay(tau);
    std::vector<float> mag(240, 1.0f);
    mag[50] = 0.01f;  // steps 49 and 50 fall under the threshold
    const auto steps = phase_steps(h, mag, 0.5f, 0, 239);
    EXPECT_EQ(steps.size(), 237u);
    const auto& f = log_grid();
    std::size_t s = 0;
    for (std::size_t i = 0; i < 239; ++i) {
        if (i == 49 || i == 50) continue;
        const float a = 2.0f * std::numbers::pi_v<float> * (f[i + 1] - f[i]);
        ASSERT_NEAR(steps[s].a, a, a * 1e-5f) << i;
        EXPECT_NEAR(
            std::remainder(std::arg(steps[s].z) + a * tau, 2.0f * std::numbers::pi_v<float>), 0.0f,
            1e-3f)
            << i;
        ++s;
    }
    // The end is limited to the last point with a neighbour.
    EXPECT_EQ(phase_steps(h, std::vector<float>(240, 1.0f), 0.5f, 230, 500).size(), 9u);
    EXPECT_EQ(
        phase_steps(std::span(h).first(10), std::vector<float>(240, 1.0f), 0.5f, 0, 239).size(),
        9u);
}

TEST(IrFromGrid, PureDelayPeaksAtItsSample) {
    struct Case {
        float tau, fs;
        std::size_t peak;
    } cases[] = {
        {0.003f, 48000.0f, 144},
        {0.003f, 44100.0f, 132},
        {0.003f, 96000.0f, 288},
        {0.0f, 48000.0f, 0},
        {0.1234f, 48000.0f, 5923},
        {-0.01f, 48000.0f, kGridIrLen - 480},  // before time zero: at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tau << " s at " << c.fs);
        const auto ir = ir_from_grid(pure_delay(c.tau), c.fs);
        ASSERT_EQ(ir.size(), kGridIrLen);
        std::size_t at = 0;
        for (std::size_t i = 1; i < ir.size(); ++i)
            if (std::fabs(ir[i]) > std::fabs(ir[at])) at = i;
        EXPECT_EQ(at, c.peak);
        EXPECT_GT(ir[at], 0.3f);  // positive: the band-limited impulse keeps its polarity
    }
}

TEST(IrFromGrid, SilentOrShortResponseGivesZeros) {
    EXPECT_EQ(ir_from_grid(std::vector<Complex>(240), 48000.0f),
              std::vector<float>(kGridIrLen, 0.0f));
    EXPECT_EQ(ir_from_grid(std::vector<Complex>(100, Complex(1.0f, 0.0f)), 48000.0f),
              std::vector<float>(kGridIrLen, 0.0f));
}

}  // namespace
}  // namespace kv::tf
