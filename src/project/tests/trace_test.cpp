#include "project/trace.hpp"

#include "tf/merge.hpp"

#include "project/tests/ron_fixture.hpp"
#include "project/text_form.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::project {
namespace {

using tf::GridValue;

constexpr float kPi = 3.14159265f;

std::vector<GridValue> flat_grid(float re, float im, float coherence) {
    return std::vector<GridValue>(tf::kGridLen, GridValue{re, im, coherence});
}

// A grid response delayed by `ms`.
std::vector<GridValue> delayed_grid(float ms, float coherence) {
    std::vector<GridValue> out;
    for (float f : tf::log_grid()) {
        const double phase = -2.0 * M_PI * f * ms / 1000.0;
        out.push_back(
            {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)), coherence});
    }
    return out;
}

// Every bin of a layer response 1 + 0i, fully coherent: an impulse at time zero.
std::vector<GridValue> flat_bins(std::size_t n) {
    return std::vector<GridValue>(n / 2, GridValue{1.0f, 0.0f, 1.0f});
}

Trace flat_capture(std::uint32_t fs, std::vector<std::size_t> sizes) {
    std::vector<std::vector<GridValue>> spectra;
    std::vector<LayerResponse> layers;
    for (std::size_t n : sizes)
        spectra.push_back(flat_bins(n));
    for (std::size_t i = 0; i < sizes.size(); ++i)
        layers.push_back({sizes[i], spectra[i]});
    return Trace::from_layers("Capture", fs, 0, 0.7f, layers, {});
}

// The arrivals are in time order; the direct sound is the one at 0 dB.
Arrival strongest(const std::vector<Arrival>& arrivals) {
    for (const Arrival& a : arrivals) {
        if (a.db == 0.0f) return a;
    }
    ADD_FAILURE() << "no arrival at 0 dB";
    return {};
}

std::uint32_t bits(float v) {
    return std::bit_cast<std::uint32_t>(v);
}

TEST(TraceBuild, NewTakesTheResponseAndDefaults) {
    const std::vector<GridValue> resp = delayed_grid(1.0f, 0.9f);
    const Trace t = Trace::fresh("Main L", 48000, 96, 0.6f, resp);
    EXPECT_EQ(t.name, "Main L");
    EXPECT_EQ(t.source, "Main L");
    EXPECT_EQ(t.position, "Position 1");
    EXPECT_EQ(t.fs, 48000u);
    EXPECT_EQ(t.delay_samples, 96u);
    EXPECT_EQ(t.gate, 0.6f);
    EXPECT_EQ(t.n, 0u);
    EXPECT_TRUE(t.visible);
    EXPECT_TRUE(t.used);
    EXPECT_FALSE(t.flipped);
    EXPECT_EQ(t.id, 0u);
    EXPECT_EQ(t.frame_size, 0u);
    EXPECT_TRUE(t.ir.empty() && t.arrivals.empty() && t.layers.empty() && t.cal.empty());
    EXPECT_TRUE(t.windowed.empty());
    ASSERT_EQ(t.h.size(), tf::kGridLen);
    ASSERT_EQ(t.confidence.size(), tf::kGridLen);
    EXPECT_EQ(t.h[100], (Pair{resp[100].re, resp[100].im}));
    EXPECT_EQ(t.confidence[100], 0.9f);
    ASSERT_EQ(t.points.size(), tf::kGridLen);
    EXPECT_NEAR(t.points[0].mag_db, 0.0f, 1e-4f);
    EXPECT_EQ(t.points[0].coherence, 0.9f);
}

TEST(TraceBuild, DeriveKeepsIdentityButNoCaptureData) {
    Trace base = flat_capture(48000, {4096});
    base.source = "Sub";
    base.position = "Balcony";
    base.visible = false;
    base.used = false;
    base.id = 12;
    base.delay_samples = 480;
    base.set_flipped(true);
    const Trace d = Trace::derive(base, flat_grid(0.5f, 0.0f, 1.0f));
    EXPECT_EQ(d.name, base.name);
    EXPECT_EQ(d.source, "Sub");
    EXPECT_EQ(d.position, "Balcony");
    EXPECT_FALSE(d.visible);
    EXPECT_FALSE(d.used);
    EXPECT_EQ(d.fs, base.fs);
    EXPECT_EQ(d.delay_samples, 480u);
    EXPECT_EQ(d.gate, base.gate);
    EXPECT_EQ(d.id, 0u);
    EXPECT_FALSE(d.flipped);
    EXPECT_TRUE(d.layers.empty());
    EXPECT_TRUE(d.ir.empty());
    EXPECT_TRUE(d.arrivals.empty());
    EXPECT_TRUE(d.cal.empty());
    EXPECT_EQ(d.h[7], (Pair{0.5f, 0.0f}));
}

TEST(TraceBuild, FromFlatLayerIsUnityWithTimeZeroAtIntegerP) {
    for (const auto& [fs, p] : {std::pair{48000u, 48u}, std::pair{44100u, 44u}}) {
        SCOPED_TRACE(fs);
        const Trace t = flat_capture(fs, {8192});
        ASSERT_EQ(t.h.size(), tf::kGridLen);
        for (std::size_t i = 0; i < tf::kGridLen; ++i) {
            EXPECT_NEAR(t.h[i].first, 1.0f, 1e-4f) << i;
            EXPECT_NEAR(t.h[i].second, 0.0f, 1e-4f) << i;
            EXPECT_NEAR(t.confidence[i], 1.0f, 1e-6f) << i;
        }
        ASSERT_EQ(t.layers.size(), 1u);
        const Layer& l = t.layers[0];
        EXPECT_EQ(l.n, 8192u);
        ASSERT_EQ(l.ir.size(), p + 4096);
        EXPECT_EQ(l.ir[p], 32767);
        for (std::size_t k = 0; k < l.ir.size(); ++k) {
            if (k != p) {
                EXPECT_LT(std::abs(l.ir[k]), 32767) << k;
            }
        }
        // The view follows the first layer.
        EXPECT_FALSE(t.ir.empty());
        EXPECT_GT(t.ir_ms, 0.0f);
        EXPECT_NEAR(strongest(t.arrivals).ms, 0.0f, 0.05f);
    }
}

TEST(TraceBuild, FromLayersKeepsEveryLayerAndTheCalibration) {
    const std::vector<std::size_t> sizes{32768, 16384, 4096, 1024};
    std::vector<std::vector<GridValue>> spectra;
    std::vector<LayerResponse> layers;
    for (std::size_t n : sizes)
        spectra.push_back(flat_bins(n));
    for (std::size_t i = 0; i < sizes.size(); ++i)
        layers.push_back({sizes[i], spectra[i]});
    // 6 dB of calibration halves the response.
    const std::vector<float> cal(tf::kGridLen, 6.0206f);
    const Trace t = Trace::from_layers("Cal", 48000, 0, 0.7f, layers, cal);
    ASSERT_EQ(t.layers.size(), 4u);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(t.layers[i].n, sizes[i]);
        EXPECT_EQ(t.layers[i].ir.size(), 48 + sizes[i] / 2);
    }
    EXPECT_EQ(t.cal, cal);
    EXPECT_NEAR(t.h[120].first, 0.5f, 1e-3f);
}

TEST(TraceBuild, GridValueAveragesTheBandAndReadsPhaseAtTheGridFrequency) {
    // Bins turning by 150° each and of uneven size: neighbours that far apart in phase cancel
    // halfway between them, so there the nearer bin gives the phase. Magnitudes 1, 2, 3 over
    // three bins make a wrong weighting (raw values instead of unit vectors, or the phase of the
    // band's first bin) show.
    const std::size_t n = 1024;
    const double fs = 48000.0;
    const double df = fs / n;
    const double step = 150.0 * M_PI / 180.0;
    std::vector<GridValue> bins(n / 2);
    std::vector<std::complex<double>> x(n / 2);
    for (std::size_t k = 0; k < bins.size(); ++k) {
        x[k] = std::polar(1.0 + static_cast<double>(k % 3), step * static_cast<double>(k));
        bins[k] = {static_cast<float>(x[k].real()), static_cast<float>(x[k].imag()), 1.0f};
    }
    const LayerResponse layer{n, bins};
    const Trace t = Trace::from_layers("T", 48000, 0, 0.7f, std::span(&layer, 1), {});
    const std::size_t top = n / 2 - 1;
    auto nearest_bin = [&](double v) {
        return std::clamp<std::size_t>(static_cast<std::size_t>(std::floor(v + 0.5)), 1, top);
    };
    std::size_t nearer_cases = 0;
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const tf::GridBand band = tf::grid_band(i);
        const std::size_t k0 = nearest_bin(band.lo / df);
        const std::size_t k1 = std::max(nearest_bin(band.hi / df), k0);
        double mag = 0.0;
        for (std::size_t k = k0; k <= k1; ++k)
            mag += std::abs(x[k]);
        mag /= static_cast<double>(k1 - k0 + 1);

        const double pos = std::clamp(tf::log_grid()[i] / df, 1.0, static_cast<double>(top));
        const std::size_t k = static_cast<std::size_t>(pos);
        const double u = pos - static_cast<double>(k);
        const std::complex<double> a = x[k] / std::abs(x[k]);
        const std::complex<double> b = x[std::min(k + 1, top)] / std::abs(x[std::min(k + 1, top)]);
        const std::complex<double> z = (1.0 - u) * a + u * b;
        if (std::abs(std::abs(z) - 0.5) < 0.01) continue;  // too close to the rule's edge to judge
        const double phase = std::abs(z) >= 0.5 ? std::arg(z) : std::arg(u >= 0.5 ? b : a);
        nearer_cases += std::abs(z) < 0.5;

        const std::complex<double> got(t.h[i].first, t.h[i].second);
        SCOPED_TRACE(::testing::Message() << "grid point " << i << ", u " << u);
        EXPECT_NEAR(std::abs(got), mag, 1e-4 * mag);
        EXPECT_NEAR(std::remainder(std::arg(got) - phase, 2.0 * M_PI), 0.0, 1e-3);
        EXPECT_EQ(t.confidence[i], 1.0f);
    }
    EXPECT_GT(nearer_cases, 10u);  // the fixture reaches the nearer-bin rule
}

TEST(TraceBuild, LayerOfSilenceStoresSmallestScale) {
    const Layer l = Layer::store(std::vector<float>(1024, 0.0f), 48000.0f);
    EXPECT_EQ(l.n, 1024u);
    EXPECT_EQ(l.scale, 0x1p-126f / 32767.0f);
    ASSERT_EQ(l.ir.size(), 560u);
    for (std::int16_t v : l.ir)
        EXPECT_EQ(v, 0);
}

TEST(TraceBuild, StoredIntegersRoundAndSaturate) {
    // Peak 1 gives scale 1/32767; a NaN sample neither sets the peak nor stores garbage.
    std::vector<float> x(1024, 0.0f);
    x[0] = 1.0f;
    x[1] = -1.0f;
    x[2] = 0.5f / 32767.0f * 3.0f;  // 1.5 steps: rounds away from zero to 2
    x[3] = std::nanf("");
    const Layer l = Layer::store(x, 48000.0f);
    EXPECT_EQ(l.scale, 1.0f / 32767.0f);
    EXPECT_EQ(l.ir[48], 32767);
    EXPECT_EQ(l.ir[49], -32767);
    EXPECT_EQ(l.ir[50], 2);
    EXPECT_EQ(l.ir[51], 0);
}

TEST(TraceBuild, ToFrameLaysTheMillisecondBeforeZeroAtTheEnd) {
    Layer l;
    l.n = 1024;
    l.scale = 1.0f;
    for (int k = 0; k < 560; ++k)
        l.ir.push_back(static_cast<std::int16_t>(k + 1));
    const std::vector<float> frame = l.to_frame(48000.0f);
    ASSERT_EQ(frame.size(), 1024u);
    for (int k = 0; k < 48; ++k)
        EXPECT_EQ(frame[976 + k], static_cast<float>(k + 1)) << k;
    EXPECT_EQ(frame[0], 49.0f);
    EXPECT_EQ(frame[511], 560.0f);
    for (std::size_t i = 512; i < 976; ++i)
        EXPECT_EQ(frame[i], 0.0f) << i;
}

TEST(TraceBuild, StoredLayerExpandsToTheSamplesItKept) {
    // Stored: p samples before zero in time order, then n/2 from zero; the rest of the frame is
    // not kept and comes back as zeros.
    for (const auto& [fs, p] : {std::pair{48000.0f, 48u}, std::pair{44100.0f, 44u}}) {
        SCOPED_TRACE(fs);
        const std::size_t n = 1024;
        std::vector<float> x(n);
        for (std::size_t i = 0; i < n; ++i)
            x[i] = std::sin(0.37f * static_cast<float>(i)) * (1.0f + i % 5);
        const Layer l = Layer::store(x, fs);
        ASSERT_EQ(l.ir.size(), p + n / 2);
        for (std::size_t k = 0; k < p; ++k)
            EXPECT_NEAR(static_cast<float>(l.ir[k]) * l.scale, x[n - p + k], l.scale) << k;
        const std::vector<float> frame = l.to_frame(fs);
        ASSERT_EQ(frame.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const bool kept = i < n / 2 || i >= n - p;
            EXPECT_NEAR(frame[i], kept ? x[i] : 0.0f, l.scale / 2.0f * 1.001f) << i;
        }
    }
}

TEST(TraceBuild, LayerShorterThanAMillisecondStaysInsideItsFrame) {
    // A caller's broken precondition (n below p) must not read or write outside the frame.
    const std::vector<float> x{1.0f, 2.0f, 3.0f, 4.0f};
    const Layer l = Layer::store(x, 48000.0f);
    EXPECT_EQ(l.ir.size(), 48u + 2u);
    const std::vector<float> frame = l.to_frame(48000.0f);
    ASSERT_EQ(frame.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(frame[i], x[i], 1e-3f) << i;
    EXPECT_TRUE(Layer{}.to_frame(48000.0f).empty());
}

TEST(TraceFlip, NegatesOnceAndRestoresExactly) {
    Trace t = flat_capture(48000, {4096});
    t.h[3] = {0.0f, -0.0f};
    t.h[4] = {std::nanf("7"), 1.0f};
    t.windowed = t.h;
    t.layers[0].ir[0] = INT16_MIN;
    t.layers[0].ir[1] = 5;
    t.refresh_points();
    const Trace before = t;

    t.set_flipped(true);
    t.set_flipped(true);
    EXPECT_TRUE(t.flipped);
    EXPECT_EQ(t.h[0].first, -before.h[0].first);
    EXPECT_EQ(bits(t.h[3].first), bits(-0.0f));
    EXPECT_EQ(bits(t.h[3].second), bits(0.0f));
    EXPECT_EQ(bits(t.h[4].first), bits(before.h[4].first) ^ 0x80000000u);
    EXPECT_EQ(t.windowed[0].first, -before.windowed[0].first);
    EXPECT_EQ(t.layers[0].ir[0], 32767);
    EXPECT_EQ(t.layers[0].ir[1], -5);
    // The points follow the flipped response: the phase turns by half a circle.
    EXPECT_NEAR(std::fabs(t.points[100].phase_deg - before.points[100].phase_deg), 180.0f, 1e-3f);
    // The view is an envelope: it does not change.
    EXPECT_EQ(t.ir, before.ir);
    EXPECT_EQ(t.arrivals, before.arrivals);

    t.set_flipped(false);
    EXPECT_FALSE(t.flipped);
    for (std::size_t i = 0; i < t.h.size(); ++i) {
        EXPECT_EQ(bits(t.h[i].first), bits(before.h[i].first)) << i;
        EXPECT_EQ(bits(t.h[i].second), bits(before.h[i].second)) << i;
    }
    EXPECT_EQ(t.layers[0].ir[0], -32767);
    EXPECT_EQ(t.layers[0].ir[1], 5);
}

Trace checkable(std::uint32_t fs) {
    Trace t;
    t.name = "Front \"fill\"";
    t.fs = fs;
    t.h.assign(tf::kGridLen, {1.0f, 0.0f});
    t.confidence.assign(tf::kGridLen, 1.0f);
    return t;
}

Layer layer_of(std::uint64_t n, std::size_t samples) {
    Layer l;
    l.n = n;
    l.scale = 1.0f;
    l.ir.assign(samples, 0);
    return l;
}

TEST(TraceCheck, RulesInOrder) {
    struct Case {
        const char* what;
        std::uint32_t fs;
        std::uint64_t n;
        std::size_t values;
        std::size_t confidences;
        std::vector<Layer> layers;
        std::optional<std::string> error;
    };
    const std::string pre = "trace \"Front \"fill\"\": ";
    const std::vector<Case> cases{
        {"valid", 48000, 0, 240, 240, {layer_of(1024, 560)}, std::nullopt},
        {"rate 0", 0, 0, 240, 240, {}, pre + "sample rate 0"},
        {"rate at the limit", 1000000, 0, 240, 240, {}, std::nullopt},
        {"rate over the limit", 1000001, 0, 240, 240, {}, pre + "sample rate 1000001"},
        {"rate checked before counts", 0, 0, 3, 4, {}, pre + "sample rate 0"},
        {"fft size too small", 48000, 128, 64, 64, {}, pre + "FFT size 128"},
        {"old-form counts", 48000, 1024, 512, 512, {}, std::nullopt},
        {"old-form wrong count",
         48000,
         1024,
         240,
         240,
         {},
         pre + "240 values and 240 confidences, expected 512"},
        {"grid counts",
         48000,
         0,
         239,
         240,
         {},
         pre + "239 values and 240 confidences, expected 240"},
        {"confidence count",
         48000,
         0,
         240,
         0,
         {},
         pre + "240 values and 0 confidences, expected 240"},
        {"layer overfull",
         48000,
         0,
         240,
         240,
         {layer_of(1024, 1025)},
         pre + "layer of 1024 with 1025 samples"},
        {"layer too small",
         48000,
         0,
         240,
         240,
         {layer_of(1024, 560), layer_of(255, 128)},
         pre + "layer of 255 with 128 samples"},
        {"layer not above a millisecond",
         1000000,
         0,
         240,
         240,
         {layer_of(2000, 1000)},
         pre + "layer of 2000 with 1000 samples"},
        {"layer just above a millisecond",
         1000000,
         0,
         240,
         240,
         {layer_of(2002, 1001)},
         std::nullopt},
        // Half the length from time zero is always stored; fewer is not a capture.
        {"layer with half its samples", 48000, 0, 240, 240, {layer_of(1024, 512)}, std::nullopt},
        {"layer one sample short",
         48000,
         0,
         240,
         240,
         {layer_of(1024, 511)},
         pre + "layer of 1024 with 511 samples"},
        {"long layer holding one sample",
         48000,
         0,
         240,
         240,
         {layer_of(1 << 20, 1)},
         pre + "layer of 1048576 with 1 samples"},
        // The longest a run makes: a 30 s sweep at 48 kHz (the settings' cap), and 32768 times
        // the pairing factor of 32 at 1 MHz.
        {"30 s sweep at 48 kHz",
         48000,
         0,
         240,
         240,
         {layer_of(1440000, 48 + 720000)},
         std::nullopt},
        {"noise at 1 MHz",
         1000000,
         0,
         240,
         240,
         {layer_of(1 << 20, 1000 + (1 << 19))},
         std::nullopt},
        {"layer past the longest",
         48000,
         0,
         240,
         240,
         {layer_of(1440002, 720001)},
         pre + "layer of 1440002 with 720001 samples"},
        {"30 s sweep at 96 kHz",
         96000,
         0,
         240,
         240,
         {layer_of(2880000, 96 + 1440000)},
         pre + "layer of 2880000 with 1440096 samples"},
        {"old-form at the largest",
         48000,
         std::uint64_t{1} << 23,
         1 << 22,
         1 << 22,
         {},
         std::nullopt},
        {"old-form past the largest",
         48000,
         (std::uint64_t{1} << 23) + 2,
         0,
         0,
         {},
         pre + "FFT size 8388610"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trace t = checkable(c.fs);
        t.n = c.n;
        t.h.assign(c.values, {0.0f, 0.0f});
        t.confidence.assign(c.confidences, 0.0f);
        t.layers = c.layers;
        EXPECT_EQ(t.check(), c.error);
    }
}

TEST(TraceRecompute, EmptyWithoutCyclesOrLayers) {
    const Trace captured = flat_capture(48000, {4096});
    EXPECT_TRUE(captured.recompute(0.0f).empty());
    EXPECT_TRUE(captured.recompute(-4.0f).empty());
    EXPECT_EQ(captured.recompute(std::nanf("")).size(), tf::kGridLen);
    const Trace plain = Trace::fresh("Grid", 48000, 0, 0.7f, flat_grid(1.0f, 0.0f, 1.0f));
    EXPECT_TRUE(plain.recompute(8.0f).empty());
}

TEST(TraceRecompute, ImpulseAtZeroStaysFlatAndInPhase) {
    // Time zero has to come back where it was stored, or the phase would turn with frequency.
    const Trace t = flat_capture(48000, {32768, 16384, 4096, 1024});
    const std::vector<Pair> w = t.recompute(8.0f);
    ASSERT_EQ(w.size(), tf::kGridLen);
    const auto& f = tf::log_grid();
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        if (f[i] < 100.0f || f[i] > 10000.0f) continue;
        const std::complex<float> z(w[i].first, w[i].second);
        EXPECT_NEAR(20.0f * std::log10(std::abs(z)), 0.0f, 0.5f) << f[i];
        EXPECT_NEAR(std::arg(z) * 180.0f / kPi, 0.0f, 3.0f) << f[i];
    }
}

TEST(TraceRecompute, LeavesOutOnlyWhatTheMergeNeverReads) {
    // The same merge over every layer's dft at every grid point, as the computation is stated.
    auto direct = [](const Trace& t, float cycles) {
        const float rate = static_cast<float>(t.fs);
        std::vector<tf::GridResponse> grids;
        for (const Layer& l : t.layers) {
            const std::vector<float> frame = l.to_frame(rate);
            tf::GridResponse& g = grids.emplace_back();
            for (std::size_t j = 0; j < tf::kGridLen; ++j) {
                const std::complex<float> z = tf::dft_bin(frame, rate, tf::log_grid()[j], cycles);
                g.push_back({z.real(), z.imag(), t.confidence[j]});
            }
        }
        std::vector<Pair> out;
        for (const GridValue& v : tf::merge_layers(rate, grids, t.cal))
            out.emplace_back(v.re, v.im);
        return out;
    };
    for (const auto& [fs, p] :
         {std::pair{44100u, 1u}, std::pair{48000u, 1u}, std::pair{96000u, 2u}}) {
        std::vector<std::vector<GridValue>> spectra;
        std::vector<LayerResponse> layers;
        for (std::size_t n : {32768 * p, 16384 * p, 4096 * p, 1024 * p}) {
            std::vector<GridValue>& bins = spectra.emplace_back(n / 2);
            for (std::size_t k = 0; k < bins.size(); ++k) {
                // 1.3 ms late through a first-order low-pass at 3 kHz.
                const double f = static_cast<double>(k) * fs / static_cast<double>(n);
                const std::complex<double> h = std::polar(1.0, -2.0 * M_PI * f * 0.0013) /
                                               std::complex<double>(1.0, f / 3000.0);
                bins[k] = {static_cast<float>(h.real()), static_cast<float>(h.imag()), 0.9f};
            }
            layers.push_back({n, bins});
        }
        const Trace t = Trace::from_layers("T", fs, 0, 0.7f, layers, {});
        for (float cycles : {4.0f, 8.0f, 34.0f}) {
            const std::vector<Pair> got = t.recompute(cycles);
            const std::vector<Pair> want = direct(t, cycles);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t j = 0; j < got.size(); ++j) {
                EXPECT_EQ(bits(got[j].first), bits(want[j].first))
                    << fs << " " << cycles << " " << j;
                EXPECT_EQ(bits(got[j].second), bits(want[j].second))
                    << fs << " " << cycles << " " << j;
            }
        }
    }
}

TEST(TraceSnapshot, StoredViewIsCopiedAndEveryFieldFilled) {
    Trace t = flat_capture(48000, {4096, 1024});
    t.name = "Main L";
    t.position = "FOH";
    t.confidence.assign(tf::kGridLen, 0.8666f);
    t.refresh_points();
    t.frame_size = 99;
    t.delay_samples = 480;
    t.gate = 0.6f;
    const Snapshot s = t.snapshot();
    EXPECT_EQ(s.ir, t.ir);
    EXPECT_EQ(s.ir_ms, t.ir_ms);
    EXPECT_EQ(s.arrivals, t.arrivals);
    EXPECT_EQ(s.points, t.points);
    EXPECT_EQ(s.status, "Viewing Main L at FOH, conf 0.87");
    EXPECT_EQ(s.subject, "Main L");
    EXPECT_EQ(s.frame, 4096u);  // the first layer, not frame_size
    EXPECT_EQ(s.sample_rate, 48000u);
    EXPECT_EQ(s.delay_samples, 480u);
    EXPECT_EQ(s.gate, 0.6f);
    for (float v : s.fill)
        EXPECT_NEAR(v, 0.8666f, 1e-6f);
    EXPECT_TRUE(s.accumulated.empty() && s.spectrum.empty() && s.harmonics.empty());
    EXPECT_FALSE(s.accumulating || s.warning || s.running || s.lost);
    EXPECT_FALSE(s.found_delay.has_value());
    EXPECT_EQ(s.found_quality, 0.0f);
    EXPECT_EQ(s.frames, 0u);
    EXPECT_EQ(s.mic_db, 0.0f);
    EXPECT_EQ(s.ref_db, 0.0f);
}

TEST(TraceSnapshot, DerivedTraceGetsASynthesisedView) {
    const Trace base = Trace::fresh("Pred", 48000, 0, 0.7f, delayed_grid(3.0f, 1.0f));
    Trace t = Trace::derive(base, delayed_grid(3.0f, 1.0f));
    t.frame_size = 32768;
    ASSERT_TRUE(t.ir.empty());
    const Snapshot s = t.snapshot();
    EXPECT_EQ(s.ir.size(), tf::kIrColumns);
    EXPECT_NEAR(strongest(s.arrivals).ms, 3.0f, 0.05f);
    EXPECT_EQ(s.ir_ms, 40.0f);  // one arrival early in the response
    EXPECT_EQ(s.frame, 32768u);
    EXPECT_EQ(s.status, "Viewing Pred at Position 1, conf 1.00");

    // The windowed response, when there is one, is what the view is made from.
    const std::vector<GridValue> later = delayed_grid(5.0f, 1.0f);
    for (const GridValue& v : later)
        t.windowed.emplace_back(v.re, v.im);
    EXPECT_NEAR(strongest(t.snapshot().arrivals).ms, 5.0f, 0.05f);
}

TEST(TraceSnapshot, FillAveragesEachOctave) {
    Trace t = Trace::fresh("T", 48000, 0, 0.7f, flat_grid(1.0f, 0.0f, 1.0f));
    const auto& f = tf::log_grid();
    for (std::size_t i = 0; i < tf::kGridLen; ++i)
        t.confidence[i] = f[i] < 1000.0f ? 1.0f : 0.25f;
    t.refresh_points();
    const Snapshot s = t.snapshot();
    for (std::size_t k = 0; k < 5; ++k)
        EXPECT_EQ(s.fill[k], 1.0f) << k;  // up to 707 Hz
    EXPECT_GT(s.fill[5], 0.25f);          // 707 … 1414 Hz straddles the step
    EXPECT_LT(s.fill[5], 1.0f);
    for (std::size_t k = 6; k < 10; ++k)
        EXPECT_EQ(s.fill[k], 0.25f) << k;
    // No points at all: no coherence to average.
    t.confidence.clear();
    t.points.clear();
    const Snapshot none = t.snapshot();
    for (float v : none.fill)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(none.status, "Viewing T at Position 1, conf 0.00");
}

TEST(TraceUse, DuplicatesOfASourceAtAPositionAreUnused) {
    auto trace = [](std::string source, std::string position, bool used) {
        Trace t;
        t.source = std::move(source);
        t.position = std::move(position);
        t.used = used;
        return t;
    };
    std::vector<Trace> ts{trace("A", "P1", false), trace("A", "P1", true), trace("A", "P1", true),
                          trace("A", "P2", true),  trace("B", "P1", true), trace("B", "P1", true)};
    unuse_duplicate_traces(ts);
    std::vector<bool> used;
    for (const Trace& t : ts)
        used.push_back(t.used);
    EXPECT_EQ(used, (std::vector<bool>{false, true, false, true, true, false}));
}

}  // namespace
}  // namespace kv::project

namespace kv::project {
namespace {

using testing::read_error;
using testing::read_message;
using testing::read_ok;
using testing::write;

// The smallest trace text the reader accepts: two grid values are enough for the reader, which
// checks no counts.
constexpr const char* kRequired = "fs:48000,h:[(1.0,-0.5),(0.0,0.0)],confidence:[1.0,0.5]";

Trace every_trace_field_set() {
    Trace t;
    t.name = "Main L \"wide\"";
    t.source = "Main L";
    t.position = "Row 12";
    t.fs = 96000;
    t.n = 0;
    t.delay_samples = 1234567890123;
    t.gate = 0.65f;
    t.h = {{1.0f, -0.5f}, {-0.0f, 3.25e-5f}};
    t.confidence = {0.75f, 1.0f};
    t.ir = {-60.0f, 0.0f, -12.5f};
    t.ir_ms = 80.0f;
    t.arrivals = {{1.5f, -6.0f}, {-0.3f, 0.0f}};
    t.layers = {{1024, 1.5e-5f, {-32768, 0, 32767, 5}}, {256, 0.25f, {}}};
    t.cal = {0.5f, -1.0f};
    t.visible = false;
    t.used = false;
    t.id = 4294967295u;
    t.frame_size = 32768;
    t.flipped = true;
    return t;
}

TEST(TraceText, WrittenForm) {
    Trace t;
    t.fs = 48000;
    t.h = {{1.0f, -0.5f}};
    t.confidence = {1.0f};
    t.arrivals = {{1.5f, -6.0f}};
    t.layers = {{1024, 0.5f, {-3, 7}}};
    const std::string plain = write(t);
    EXPECT_EQ(plain.substr(plain.size() - 14), ",frame_size:0)");
    EXPECT_EQ(plain,
              "(name:\"\",source:\"\",position:\"Position 1\",fs:48000,n:0,delay_samples:0,"
              "gate:0.0,h:[(1.0,-0.5)],confidence:[1.0],ir:[],ir_ms:0.0,"
              "arrivals:[(ms:1.5,db:-6.0)],layers:[(n:1024,scale:0.5,ir:[-3,7])],cal:[],"
              "visible:true,used:true,id:0,frame_size:0)");
    t.set_flipped(true);
    const std::string flipped = write(t);
    EXPECT_EQ(flipped.substr(flipped.size() - 27), ",frame_size:0,flipped:true)");
}

TEST(TraceText, RoundTripKeepsEveryWrittenField) {
    Trace t = every_trace_field_set();
    t.windowed = {{9.0f, 9.0f}};
    t.points = {{20.0f, 0.0f, 0.0f, 1.0f}};
    Trace expected = t;
    expected.windowed.clear();
    expected.points.clear();
    EXPECT_EQ(read_ok<Trace>(write(t)), expected);
    Trace empty_lists =
        read_ok<Trace>(std::string("(") + kRequired + ",ir:[],arrivals:[],layers:[],cal:[])");
    EXPECT_TRUE(empty_lists.ir.empty() && empty_lists.arrivals.empty() &&
                empty_lists.layers.empty() && empty_lists.cal.empty());
}

TEST(TraceText, MissingFieldsTakeDefaultsOrAreRefused) {
    const Trace t = read_ok<Trace>(std::string("(") + kRequired + ")");
    EXPECT_EQ(t.name, "");
    EXPECT_EQ(t.source, "");
    EXPECT_EQ(t.position, "Position 1");
    EXPECT_TRUE(t.visible);
    EXPECT_TRUE(t.used);
    EXPECT_FALSE(t.flipped);
    EXPECT_EQ(t.n, 0u);
    EXPECT_EQ(t.id, 0u);
    EXPECT_EQ(t.frame_size, 0u);
    EXPECT_EQ(t.h, (std::vector<Pair>{{1.0f, -0.5f}, {0.0f, 0.0f}}));
    EXPECT_TRUE(t.windowed.empty());
    EXPECT_TRUE(t.points.empty());

    struct Case {
        const char* text;
        std::string error;
    };
    const std::vector<Case> cases{
        {"(h:[],confidence:[])", "Unexpected missing field named `fs` in `Trace`"},
        {"(fs:1,confidence:[])", "Unexpected missing field named `h` in `Trace`"},
        {"(fs:1,h:[])", "Unexpected missing field named `confidence` in `Trace`"},
        {"(confidence:[])", "Unexpected missing field named `fs` in `Trace`"},
        {"(fs:1,h:[],confidence:[],id:1,id:2)", "Unexpected duplicate field named `id` in `Trace`"},
        {"(fs:1,h:[(1.0)],confidence:[])",
         "Expected a tuple of size 2 but found one element instead"},
        {"(fs:1,h:[()],confidence:[])",
         "Expected a tuple of size 2 but found zero elements instead"},
        {"(fs:1,h:[(1.0,2.0,3.0)],confidence:[])", "Expected closing `)`"},
        {"(fs:1,h:[],confidence:[],layers:[(n:4,ir:[])])",
         "Unexpected missing field named `scale` in `Layer`"},
        {"(fs:1,h:[],confidence:[],layers:[()])", "Unexpected missing field named `n` in `Layer`"},
        {"(fs:1,h:[],confidence:[],layers:[(n:4,scale:1.0,n:4,ir:[])])",
         "Unexpected duplicate field named `n` in `Layer`"},
        {"(fs:1,h:[],confidence:[],arrivals:[(db:1.0)])",
         "Unexpected missing field named `ms` in `Arrival`"},
        {"(fs:1,h:[],confidence:[],arrivals:[()])",
         "Unexpected missing field named `ms` in `Arrival`"},
        {"(fs:1,h:[],confidence:[],arrivals:[(ms:1.0)])",
         "Unexpected missing field named `db` in `Arrival`"},
        {"(fs:1,h:[],confidence:[],arrivals:[(ms:1.0,db:2.0,db:3.0)])",
         "Unexpected duplicate field named `db` in `Arrival`"},
        {"Traces(fs:1,h:[],confidence:[])", "Expected struct `Trace` but found `Traces`"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_message<Trace>(c.text), c.error) << c.text;
}

TEST(TraceText, NumbersMustFitTheirTypes) {
    const std::vector<std::string> refused{
        "(fs:1,h:[],confidence:[],layers:[(n:4,scale:1.0,ir:[40000])])",
        "(fs:1,h:[],confidence:[],layers:[(n:4,scale:1.0,ir:[-40000])])",
        "(fs:4294967296,h:[],confidence:[])",
        "(fs:-1,h:[],confidence:[])",
        "(fs:1,h:[],confidence:[],id:4294967296)",
        "(fs:1,h:[],confidence:[],n:18446744073709551616)",
        "(fs:1,h:[],confidence:[],layers:[(n:4,scale:1.0,ir:[1.5])])",
    };
    for (const std::string& t : refused)
        EXPECT_NE(read_error<Trace>(t), "(read)") << t;
    const Trace edge = read_ok<Trace>(
        "(fs:4294967295,h:[],confidence:[],n:18446744073709551615,"
        "layers:[(n:4,scale:1.0,ir:[-32768,32767])])");
    EXPECT_EQ(edge.fs, 4294967295u);
    EXPECT_EQ(edge.n, 18446744073709551615u);
    EXPECT_EQ(edge.layers[0].ir, (std::vector<std::int16_t>{-32768, 32767}));
}

TEST(TraceText, UnknownFieldsAndRecordNames) {
    const std::string extra = "extra:(a:[1,2],b:\"x\"),windowed:[(1.0,1.0)],points:[]";
    const Trace t = read_ok<Trace>("Trace(" + extra + "," + kRequired + ",layers:[Layer(" + extra +
                                   ",n:1024,scale:1.0,ir:[1])],"
                                   "arrivals:[Arrival(" +
                                   extra + ",db:-3.0,ms:2.5)])");
    EXPECT_TRUE(t.windowed.empty());
    EXPECT_TRUE(t.points.empty());
    ASSERT_EQ(t.layers.size(), 1u);
    EXPECT_EQ(t.layers[0].n, 1024u);
    ASSERT_EQ(t.arrivals.size(), 1u);
    EXPECT_EQ(t.arrivals[0], (Arrival{2.5f, -3.0f}));
}

}  // namespace
}  // namespace kv::project
