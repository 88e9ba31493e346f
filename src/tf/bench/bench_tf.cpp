// Speed of the measurement mathematics: one analyzer pass, the delay finder, and the FFT wrapper
// beside a bare FFTW plan of the same transform.
//
// The FFT benchmarks take the planner effort as their argument: 0 = Estimate (the default),
// 1 = Measure.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tf/signal.hpp"
#include "tf/tf.hpp"

namespace {

using namespace kv::tf;

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.3f);
    std::vector<float> x(n);
    for (auto& v : x)
        v = d(rng);
    return x;
}

// A room-like microphone: the reference 5 ms late, a reflection and a little noise.
std::vector<float> microphone(const std::vector<float>& ref, unsigned seed) {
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
GridResponse grid_of(const std::vector<Complex>& h, const std::vector<float>& coh, std::size_t n,
                     float fs) {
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
    LayerSet set = build_layers(48000.0f, std::nullopt, 4.0f, kv::tf::Signal::Pink, 3.0f, 0.7f);
    std::vector<float> ref = noise(48000 * 8, 1);
    std::vector<float> mic = microphone(ref, 2);
    std::size_t at = 0;
    std::vector<std::vector<Complex>> h;
    std::vector<std::vector<float>> coh;
    std::vector<GridResponse> grids;
    kv::tf::fft::Buffer impulse;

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
        kv::tf::fft::inverse(impulse);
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

void BM_AnalyzerPass48k(benchmark::State& state) {
    Pass pass;
    for (auto _ : state)
        benchmark::DoNotOptimize(pass.run());
    state.SetItemsProcessed(state.iterations() * 960);  // samples of audio per second of work
}
BENCHMARK(BM_AnalyzerPass48k)->Unit(benchmark::kMicrosecond);

void BM_FindDelay1s(benchmark::State& state) {
    const auto ref = noise(48000, 3);
    const auto mic = microphone(ref, 4);
    for (auto _ : state)
        benchmark::DoNotOptimize(find_delay(mic, ref, 48000.0f));
    state.SetItemsProcessed(state.iterations() * 48000);
}
BENCHMARK(BM_FindDelay1s)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kFftLen = 32768;

// Repeated in-place transforms of the same buffer, alike on both sides.
void BM_FftWrapper32k(benchmark::State& state) {
    kv::tf::fft::set_effort(state.range(0) ? kv::tf::fft::Effort::Measure
                                           : kv::tf::fft::Effort::Estimate);
    const auto x = noise(2 * kFftLen, 5);
    kv::tf::fft::Buffer buf(kFftLen);
    for (std::size_t i = 0; i < kFftLen; ++i)
        buf[i] = Complex(x[2 * i], x[2 * i + 1]);
    kv::tf::fft::forward(buf);  // the plan is made outside the timing
    for (auto _ : state) {
        kv::tf::fft::forward(buf);
        benchmark::ClobberMemory();
    }
    kv::tf::fft::set_effort(kv::tf::fft::Effort::Estimate);
    state.SetItemsProcessed(state.iterations() * kFftLen);
    state.SetBytesProcessed(state.iterations() * kFftLen * sizeof(Complex));
}

void BM_FftwBare32k(benchmark::State& state) {
    fftwf_complex* buf = fftwf_alloc_complex(kFftLen);
    const unsigned flags = state.range(0) ? FFTW_MEASURE : FFTW_ESTIMATE;
    fftwf_plan p = fftwf_plan_dft_1d(static_cast<int>(kFftLen), buf, buf, FFTW_FORWARD, flags);
    const auto x = noise(2 * kFftLen, 5);
    std::memcpy(buf, x.data(), kFftLen * sizeof(fftwf_complex));
    for (auto _ : state) {
        fftwf_execute(p);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(p);
    fftwf_free(buf);
    state.SetItemsProcessed(state.iterations() * kFftLen);
    state.SetBytesProcessed(state.iterations() * kFftLen * sizeof(fftwf_complex));
}
// Estimate plans first: FFTW reuses what Measure planning learnt, even for Estimate plans.
BENCHMARK(BM_FftWrapper32k)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FftwBare32k)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FftWrapper32k)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FftwBare32k)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
