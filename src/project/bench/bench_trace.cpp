// Trace computations that run per stored trace: recomputing the windowed response from four
// stored layers, and building a trace from the analyzer's four layer responses.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "project/trace.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;

// A 2 ms delay through a gentle low-pass, with full coherence: the kind of response a capture
// holds.
std::vector<kv::tf::GridValue> spectrum(std::size_t n) {
    std::vector<kv::tf::GridValue> bins(n / 2);
    for (std::size_t k = 0; k < bins.size(); ++k) {
        const double f = static_cast<double>(k) * kRate / static_cast<double>(n);
        const double mag = 1.0 / std::sqrt(1.0 + (f / 8000.0) * (f / 8000.0));
        const double phase = -2.0 * M_PI * f * 0.002;
        bins[k] = {static_cast<float>(mag * std::cos(phase)),
                   static_cast<float>(mag * std::sin(phase)), 0.95f};
    }
    return bins;
}

kv::project::Trace four_layer_trace() {
    static const std::size_t sizes[] = {32768, 16384, 4096, 1024};
    std::vector<std::vector<kv::tf::GridValue>> spectra;
    std::vector<kv::project::LayerResponse> layers;
    for (std::size_t n : sizes)
        spectra.push_back(spectrum(n));
    for (std::size_t i = 0; i < 4; ++i)
        layers.push_back({sizes[i], spectra[i]});
    return kv::project::Trace::from_layers("Main L", kRate, 96, 0.7f, layers, {});
}

void BM_TraceRecompute(benchmark::State& state) {
    const kv::project::Trace trace = four_layer_trace();
    for (auto _ : state) {
        auto windowed = trace.recompute(8.0f);
        benchmark::DoNotOptimize(windowed.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("traces");
}
BENCHMARK(BM_TraceRecompute)->Unit(benchmark::kMillisecond);

void BM_TraceFromLayers(benchmark::State& state) {
    static const std::size_t sizes[] = {32768, 16384, 4096, 1024};
    std::vector<std::vector<kv::tf::GridValue>> spectra;
    std::vector<kv::project::LayerResponse> layers;
    for (std::size_t n : sizes)
        spectra.push_back(spectrum(n));
    for (std::size_t i = 0; i < 4; ++i)
        layers.push_back({sizes[i], spectra[i]});
    for (auto _ : state) {
        kv::project::Trace t =
            kv::project::Trace::from_layers("Main L", kRate, 96, 0.7f, layers, {});
        benchmark::DoNotOptimize(t.h.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("traces");
}
BENCHMARK(BM_TraceFromLayers)->Unit(benchmark::kMillisecond);

}  // namespace
