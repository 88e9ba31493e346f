// The audio callbacks' costs: converting a captured block, and filling an output buffer beside
// the bare generator loop.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "analyzer/capture.hpp"
#include "analyzer/generator.hpp"

namespace kv::analyzer {
namespace {

using audio::SampleFormat;

constexpr std::size_t kFrames = 480;  // 10 ms at 48 kHz
constexpr std::size_t kChannels = 2;
constexpr std::size_t kOutBytes = kFrames * kChannels * sizeof(float);

// The block's own bytes: a ramp through the format's range.
template <SampleFormat F>
std::vector<audio::RawOf<F>> block() {
    std::vector<audio::RawOf<F>> b(kFrames * kChannels);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = audio::from_f32<F>(static_cast<float>(i) / static_cast<float>(b.size()) - 0.5f);
    }
    return b;
}

template <SampleFormat F>
void BM_CaptureConvert(benchmark::State& state) {
    capture::CaptureState s;
    s.buffer = std::make_shared<capture::CaptureBuffer>(48000, true);
    s.channels = kChannels;
    s.mic_ch = 0;
    s.has_reference = true;
    s.ref_ch = 1;
    s.limit = 10 * 48000;
    const auto b = block<F>();
    for (auto _ : state) {
        capture::on_input<F>(s, b.data(), b.size());
        benchmark::DoNotOptimize(s.buffer->mic.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutBytes));
}
BENCHMARK(BM_CaptureConvert<SampleFormat::I16>)->Name("BM_CaptureConvert/I16");
BENCHMARK(BM_CaptureConvert<SampleFormat::I24>)->Name("BM_CaptureConvert/I24");
BENCHMARK(BM_CaptureConvert<SampleFormat::I32>)->Name("BM_CaptureConvert/I32");
BENCHMARK(BM_CaptureConvert<SampleFormat::U8>)->Name("BM_CaptureConvert/U8");
BENCHMARK(BM_CaptureConvert<SampleFormat::F32>)->Name("BM_CaptureConvert/F32");
BENCHMARK(BM_CaptureConvert<SampleFormat::F64>)->Name("BM_CaptureConvert/F64");

// The floor: copying the converted block's size to a destination that moves on, as the
// capture buffer's does.
void BM_MemcpyFloor(benchmark::State& state) {
    std::vector<float> src(kFrames * kChannels, 0.25f);
    std::vector<float> dst(11 * 48000);
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + src.size() > dst.size()) at = 0;
        std::memcpy(dst.data() + at, src.data(), kOutBytes);
        benchmark::DoNotOptimize(dst.data() + at);
        at += src.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutBytes));
}
BENCHMARK(BM_MemcpyFloor);

generator::Generator generator_for(tf::Signal signal) {
    generator::Generator g;
    g.current = {.sine_hz = 1000.0f, .sweep_secs = 4.0f, .gen_db = 0.0f, .signal = signal};
    g.params = std::make_shared<generator::SharedParams>(g.current);
    g.gain = generator::gain_of(0.0f);
    g.rate = 192000.0f;
    g.channels = kChannels;
    g.mask.assign(kChannels, 1);
    g.tap_dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    return g;
}

void BM_OutputFill(benchmark::State& state, tf::Signal signal) {
    generator::Generator g = generator_for(signal);
    std::vector<std::int32_t> buffer(kFrames * kChannels);
    for (auto _ : state) {
        generator::on_output<SampleFormat::I24>(g, buffer.data(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK_CAPTURE(BM_OutputFill, Pink, tf::Signal::Pink)->Name("BM_OutputFill/Pink");
BENCHMARK_CAPTURE(BM_OutputFill, Sine, tf::Signal::Sine)->Name("BM_OutputFill/Sine");
BENCHMARK_CAPTURE(BM_OutputFill, Sweep, tf::Signal::Sweep)->Name("BM_OutputFill/Sweep");

void BM_NextSample(benchmark::State& state, tf::Signal signal) {
    generator::Generator g = generator_for(signal);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i)
            benchmark::DoNotOptimize(g.next_sample());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK_CAPTURE(BM_NextSample, Pink, tf::Signal::Pink)->Name("BM_NextSample/Pink");
BENCHMARK_CAPTURE(BM_NextSample, Sine, tf::Signal::Sine)->Name("BM_NextSample/Sine");
BENCHMARK_CAPTURE(BM_NextSample, Sweep, tf::Signal::Sweep)->Name("BM_NextSample/Sweep");

}  // namespace
}  // namespace kv::analyzer
