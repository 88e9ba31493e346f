// Speed of the measurement mathematics: one analyzer pass, the delay finder, reading between
// samples, and the FFT wrapper beside a bare FFTW plan of the same transform.
//
// The FFT benchmarks take the planner effort as their argument: 0 = Estimate (the default),
// 1 = Measure.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tf/fractional.hpp"
#include "tf/signal.hpp"
#include "tf/testing/bare_pass.hpp"
#include "tf/tf.hpp"

namespace {

using namespace kv::tf;

using kv::tf::bench::BM_AnalyzerPass48k;
using kv::tf::bench::microphone;
using kv::tf::bench::noise;

BENCHMARK(BM_AnalyzerPass48k)->Unit(benchmark::kMicrosecond);

void BM_FindDelay1s(benchmark::State& state) {
    const auto ref = noise(48000, 3);
    const auto mic = microphone(ref, 4);
    for (auto _ : state)
        benchmark::DoNotOptimize(find_delay(mic, ref, 48000.0f));
    state.SetItemsProcessed(state.iterations() * 48000);
}
BENCHMARK(BM_FindDelay1s)->Unit(benchmark::kMicrosecond);

// A second of samples read between samples at a drifting position, as the drift follower reads
// the microphone.
void BM_ReadFractional1s(benchmark::State& state) {
    const auto x = noise(48000 + 2 * kFractionalHalf, 5);
    for (auto _ : state) {
        float sum = 0.0f;
        for (std::int64_t i = 0; i < 48000; ++i) {
            const double pos = static_cast<double>(i + kFractionalHalf) + 0.3 + 1e-4 * i;
            const double whole = std::floor(pos);
            sum += read_fractional(x.data(), x.size(), 0, static_cast<std::int64_t>(whole),
                                   pos - whole);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 48000);
}
BENCHMARK(BM_ReadFractional1s)->Unit(benchmark::kMicrosecond);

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

// One transform of a length with a large prime factor, FFTW's own plan (Arg 1 = 0) beside
// Bluestein's algorithm over lengths of small factors (1), and a length of small factors alone
// (1440000) as the floor. Plans are made outside the timing; the counter gives the planning time.
void BM_FftSlowLength(benchmark::State& state) {
    const auto len = static_cast<std::size_t>(state.range(0));
    const auto method =
        state.range(1) ? kv::tf::fft::Plan::Method::Bluestein : kv::tf::fft::Plan::Method::Fftw;
    const auto x = noise(2 * len, 5);
    kv::tf::fft::Buffer buf(len);
    for (std::size_t i = 0; i < len; ++i)
        buf[i] = Complex(x[2 * i], x[2 * i + 1]);
    const auto t0 = std::chrono::steady_clock::now();
    const kv::tf::fft::Plan plan(len, kv::tf::fft::Direction::Forward,
                                 kv::tf::fft::Effort::Estimate, method);
    const auto t1 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        plan.process(buf);
        benchmark::ClobberMemory();
    }
    state.counters["plan_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(len));
}
BENCHMARK(BM_FftSlowLength)
    ->Args({1440000, 0})
    ->Args({1439993, 0})
    ->Args({1439993, 1})
    ->Args({1435607, 0})
    ->Args({1435607, 1})
    ->Args({1439981, 0})
    ->Args({1439981, 1})
    ->Args({1424363, 0})
    ->Args({1424363, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
