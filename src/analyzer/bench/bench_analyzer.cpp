// Speed of a measurement run's passes and of the level meter. BM_AnalyzerPass48k, the bare pass
// of the measurement mathematics, runs here too as the floor the snapshot pass is held against.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "analyzer/meter.hpp"
#include "analyzer/run_core.hpp"
#include "tf/testing/bare_pass.hpp"

namespace {

using namespace std::chrono_literals;
using kv::Clock;
using kv::analyzer::CoreSettings;
using kv::analyzer::PassOutput;
using kv::analyzer::RunCore;

constexpr std::size_t kBlock = 960;  // 20 ms at 48 kHz
constexpr std::size_t kDelay = 240;  // 5 ms

// Pink noise (white noise through a sum of first-order low-passes), one period of `len` samples,
// and the microphone: the same through a +6 dB peak at 1 kHz, kDelay samples late, both
// periodic so that wrapping round keeps them in step.
struct Room {
    std::vector<float> ref;
    std::vector<float> mic;

    explicit Room(std::size_t len) : ref(len), mic(len) {
        std::mt19937 rng(11);
        std::normal_distribution<float> white(0.0f, 0.1f);
        float b0 = 0, b1 = 0, b2 = 0;
        for (float& v : ref) {
            const float w = white(rng);
            b0 = 0.99765f * b0 + w * 0.0990460f;
            b1 = 0.96300f * b1 + w * 0.2965164f;
            b2 = 0.57000f * b2 + w * 1.0526913f;
            v = 0.25f * (b0 + b1 + b2 + w * 0.1848f);
        }
        // A peaking biquad, run over two periods so the second is in its steady state.
        const double a = std::pow(10.0, 6.0 / 40.0);
        const double om = 2.0 * std::numbers::pi * 1000.0 / 48000.0;
        const double al = std::sin(om) / 2.0;
        const double b[3] = {1 + al * a, -2 * std::cos(om), 1 - al * a};
        const double d[3] = {1 + al / a, -2 * std::cos(om), 1 - al / a};
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        std::vector<float> filtered(len);
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t i = 0; i < len; ++i) {
                const double x = ref[i];
                const double y = (b[0] * x + b[1] * x1 + b[2] * x2 - d[1] * y1 - d[2] * y2) / d[0];
                x2 = x1;
                x1 = x;
                y2 = y1;
                y1 = y;
                filtered[i] = static_cast<float>(y);
            }
        }
        for (std::size_t i = 0; i < len; ++i)
            mic[i] = filtered[(i + len - kDelay) % len];
    }
};

// A run measuring the room: pink noise, the delay set, accumulation on and a find pending, so
// that finds, lock checks and snapshots come when they are due.
struct Run {
    Room room{48000 * 20};
    Clock::Mono now{std::chrono::hours(24)};
    RunCore core;
    std::size_t at = 0;
    std::vector<float> mic;
    std::vector<float> ref;

    static CoreSettings settings(float cycles) {
        CoreSettings s;
        s.generator.signal = kv::tf::Signal::Pink;
        s.delay_ms = 5.0f;
        s.cycles = cycles;
        s.accumulate = true;
        return s;
    }

    explicit Run(float cycles = 0.0f) : core(settings(cycles), 48000.0f, true, {}, now) {
        core.find_delay();
        for (int i = 0; i < 400; ++i)
            pass();  // past the caps: every layer averages and accumulates
    }

    PassOutput pass(std::uint64_t xruns = 0) {
        mic.assign(room.mic.begin() + static_cast<std::ptrdiff_t>(at),
                   room.mic.begin() + static_cast<std::ptrdiff_t>(at + kBlock));
        ref.assign(room.ref.begin() + static_cast<std::ptrdiff_t>(at),
                   room.ref.begin() + static_cast<std::ptrdiff_t>(at + kBlock));
        at = (at + kBlock) % (room.ref.size() - kBlock);
        now += 20ms;
        return core.pass({.mic = &mic, .ref = &ref, .xruns = xruns}, now);
    }

    // Whether the next pass completes a frame of the first layer.
    bool frame_next() const {
        const kv::tf::TfLayer& l = core.layers().layers[0];
        return l.mic_queue.size() + kBlock >= l.hop;
    }
};

void BM_AnalyzerRunPass48k(benchmark::State& state) {
    Run run;
    for (auto _ : state)
        benchmark::DoNotOptimize(run.pass());
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_AnalyzerRunPass48k)->Unit(benchmark::kMicrosecond);

// Only passes in which the first layer takes a frame (a full snapshot follows), with cycles 0
// and 24.
void BM_AnalyzerSnapshotPass48k(benchmark::State& state) {
    Run run(static_cast<float>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        while (!run.frame_next())
            run.pass();
        state.ResumeTiming();
        const PassOutput out = run.pass();
        if (!out.full) state.SkipWithError("the pass computed no snapshot");
        benchmark::DoNotOptimize(out.full);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_AnalyzerSnapshotPass48k)->Arg(0)->Arg(24)->Unit(benchmark::kMicrosecond);

// A pass that reports a dropout, once a second: the layers take the span before it again.
void BM_AnalyzerDropoutPass48k(benchmark::State& state) {
    Run run;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 49; ++i)
            run.pass();
        state.ResumeTiming();
        benchmark::DoNotOptimize(run.pass(1));
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_AnalyzerDropoutPass48k)->Unit(benchmark::kMicrosecond);

using kv::tf::bench::BM_AnalyzerPass48k;
BENCHMARK(BM_AnalyzerPass48k)->Unit(benchmark::kMicrosecond);

// One 10 ms pass of the meter at N 8192, with its snapshot when a frame came.
void BM_MeterBlock48k(benchmark::State& state) {
    kv::analyzer::meter::MeterParams p;
    p.fft = 8192;
    kv::analyzer::meter::MeterCore m(p, 48000.0f);
    const std::vector<float> x = kv::tf::bench::noise(48000 * 4, 12);
    kv::proto::MeterSnapshot snap;
    std::size_t at = 0;
    for (auto _ : state) {
        const std::span<const float> block(x.data() + at, 480);
        at = (at + 480) % (x.size() - 480);
        if (m.feed(block) > 0) m.fill(snap);
        benchmark::DoNotOptimize(snap.spl_db.data());
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_MeterBlock48k)->Unit(benchmark::kMicrosecond);

// One frame of N 65536 and its snapshot.
void BM_MeterFrame65536(benchmark::State& state) {
    kv::analyzer::meter::MeterParams p;
    p.fft = 65536;
    kv::analyzer::meter::MeterCore m(p, 48000.0f);
    const std::vector<float> x = kv::tf::bench::noise(65536 * 4, 13);
    m.feed(std::span<const float>(x.data(), 65536 - m.hop()));
    kv::proto::MeterSnapshot snap;
    std::size_t at = 0;
    for (auto _ : state) {
        const std::span<const float> hop(x.data() + at, m.hop());
        at = (at + m.hop()) % (x.size() - m.hop());
        if (m.feed(hop) != 1) state.SkipWithError("not one frame");
        m.fill(snap);
        benchmark::DoNotOptimize(snap.spl_db.data());
    }
    state.SetItemsProcessed(state.iterations() * m.hop());
}
BENCHMARK(BM_MeterFrame65536)->Unit(benchmark::kMicrosecond);

}  // namespace
