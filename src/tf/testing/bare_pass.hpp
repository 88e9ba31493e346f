#pragma once
// The bare analyzer pass of the measurement mathematics (four layers fed, projected, merged, and
// the impulse view and spectrum of the longest), with the noise and room it runs on: the floor
// that bench_tf reports and that bench_analyzer holds a whole run's snapshot pass against.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tf/signal.hpp"
#include "tf/tf.hpp"

namespace kv::tf::bench {

inline std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.3f);
    std::vector<float> x(n);
    for (auto& v : x)
        v = d(rng);
    return x;
}

// A room-like microphone: the reference 5 ms late, a reflection and a little noise.
inline std::vector<float> microphone(const std::vector<float>& ref, unsigned seed) {
    std::vector<float> mic = noise(ref.size(), seed);
    for (auto& v : mic)
        v *= 0.01f;
    for (std::size_t i = 240; i < ref.size(); ++i)
        mic[i] += 0.8f * ref[i - 240];
    for (std::size_t i = 700; i < ref.size(); ++i)
        mic[i] += 0.3f * ref[i - 700];
    return mic;
}

// The analyzer's projection of a layer's bins onto the grid: magnitude and coherence averaged
// over each band's bins, phase read at the grid frequency.
inline GridResponse grid_of(const std::vector<Complex>& h, const std::vector<float>& coh,
                            std::size_t n, float fs) {
    GridResponse out(kGridLen);
    const std::size_t top = n / 2 - 1;
    const float df = fs / static_cast<float>(n);
    const auto& f = log_grid();
    for (std::size_t i = 0; i < kGridLen; ++i) {
        const GridBand b = grid_band(i);
        const std::size_t k0 =
            std::clamp<std::size_t>(static_cast<std::size_t>(std::round(b.lo / df)), 1, top);
        const std::size_t k1 =
            std::clamp<std::size_t>(static_cast<std::size_t>(std::round(b.hi / df)), k0, top);
        float mag = 0.0f;
        float c = 0.0f;
        for (std::size_t k = k0; k <= k1; ++k) {
            mag += std::sqrt(h[k].real() * h[k].real() + h[k].imag() * h[k].imag());
            c += coh[k];
        }
        const float count = static_cast<float>(k1 - k0 + 1);
        const float x = std::clamp(f[i] / df, 1.0f, static_cast<float>(top));
        const std::size_t k = std::min(static_cast<std::size_t>(x), top);
        const float u = x - std::floor(x);
        auto unit = [](Complex z) {
            const float m = std::abs(z);
            return m > 0.0f ? z / m : Complex{};
        };
        const Complex z = (1.0f - u) * unit(h[k]) + u * unit(h[std::min(k + 1, top)]);
        const float phase = std::arg(z);
        out[i] = {mag / count * std::cos(phase), mag / count * std::sin(phase), c / count};
    }
    return out;
}

struct Pass {
    LayerSet set = build_layers(48000.0f, std::nullopt, 4.0f, Signal::Pink, 3.0f, 0.7f);
    std::vector<float> ref = noise(48000 * 8, 1);
    std::vector<float> mic = microphone(ref, 2);
    std::size_t at = 0;
    std::vector<std::vector<Complex>> h;
    std::vector<std::vector<float>> coh;
    std::vector<GridResponse> grids;
    fft::Buffer impulse;

    Pass() {
        for (const TfLayer& l : set.layers) {
            h.emplace_back(l.n / 2);
            coh.emplace_back(l.n / 2);
        }
        grids.resize(set.layers.size());
        impulse.resize(set.layers[0].n);
        for (int i = 0; i < 200; ++i)
            run();  // fill every layer's means
    }

    // One 20 ms pass with the full snapshot, as when the longest layer has a new frame.
    std::size_t run() {
        constexpr std::size_t block = 960;
        if (at + block > ref.size()) at = 0;
        const std::span<const float> m(mic.data() + at, block);
        const std::span<const float> r(ref.data() + at, block);
        at += block;
        for (TfLayer& l : set.layers)
            l.push(m, r);
        for (std::size_t i = 0; i < set.layers.size(); ++i) {
            const TfLayer& l = set.layers[i];
            for (std::size_t k = 0; k < l.n / 2; ++k) {
                h[i][k] = l.transfer(k);
                coh[i][k] = l.coherence(k);
            }
            grids[i] = grid_of(h[i], coh[i], l.n, l.fs);
        }
        const GridResponse merged = merge_layers(48000.0f, grids, {});
        const std::vector<Point> points = points_from_grid(merged);
        // The impulse of the longest layer, weighted by the live coherence.
        const std::size_t n = set.layers[0].n;
        std::fill(impulse.begin(), impulse.end(), Complex{});
        for (std::size_t k = 1; k < n / 2; ++k) {
            impulse[k] = h[0][k];
            impulse[n - k] = std::conj(h[0][k]);
        }
        fft::inverse(impulse);
        std::vector<float> ir(n);
        for (std::size_t i = 0; i < n; ++i)
            ir[i] = impulse[i].real() / static_cast<float>(n);
        std::vector<float> coherence(kGridLen);
        for (std::size_t i = 0; i < kGridLen; ++i)
            coherence[i] = points[i].coherence;
        const std::vector<float> env = weighted_ir(ir, 48000.0f, coherence);
        const IrView view = ir_view(env, 48000.0f);
        const float gate = choose_gate(env, 48000.0f);
        const std::vector<float> spectrum = bands_from_bins(n, 48000.0f, set.layers[0].mic_power);
        benchmark::DoNotOptimize(view.columns.data());
        benchmark::DoNotOptimize(gate);
        benchmark::DoNotOptimize(spectrum.data());
        return view.arrivals.size();
    }
};

inline void BM_AnalyzerPass48k(benchmark::State& state) {
    Pass pass;
    for (auto _ : state)
        benchmark::DoNotOptimize(pass.run());
    state.SetItemsProcessed(state.iterations() * 960);  // samples of audio per second of work
}

}  // namespace kv::tf::bench
