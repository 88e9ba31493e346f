// Speed of a measurement run's passes and of the level meter. BM_AnalyzerPass48k, the bare pass
// of the measurement mathematics, runs here too as the floor the snapshot pass is held against.
// BM_AnalyzerCopies weighs what a run's copies for dropouts and jumps cost, and what a played
// sweep's run keeps to read frames again, in heap bytes (the operator new of this executable
// counts them) and in time.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <numbers>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "analyzer/generator.hpp"
#include "analyzer/meter.hpp"
#include "analyzer/run_core.hpp"
#include "analyzer/snapshot.hpp"
#include "settings/engine.hpp"
#include "tf/fractional.hpp"
#include "tf/testing/bare_pass.hpp"

namespace heap {

// Bytes held through operator new, and the most held since the last reset_peak().
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void add(void* p) {
    const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t now = live.fetch_add(n, std::memory_order_relaxed) + n;
    std::int64_t top = peak.load(std::memory_order_relaxed);
    while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
    }
}

void* take(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    add(p);
    return p;
}

void give(void* p) noexcept {
    if (!p) return;
    live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

void reset_peak() {
    peak.store(live.load());
}

}  // namespace heap

void* operator new(std::size_t n) {
    return heap::take(n);
}
void* operator new[](std::size_t n) {
    return heap::take(n);
}
void operator delete(void* p) noexcept {
    heap::give(p);
}
void operator delete[](void* p) noexcept {
    heap::give(p);
}
void operator delete(void* p, std::size_t) noexcept {
    heap::give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    heap::give(p);
}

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

    // With `silent`, the pass's microphone is a dropout's silence.
    PassOutput pass(std::uint64_t xruns = 0, bool silent = false) {
        mic.assign(room.mic.begin() + static_cast<std::ptrdiff_t>(at),
                   room.mic.begin() + static_cast<std::ptrdiff_t>(at + kBlock));
        if (silent) std::fill(mic.begin(), mic.end(), 0.0f);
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

// Every pass of 15 of the drift follower's 4096-sample hops, 64 passes of 20 ms: its frames, the
// layers' frames and the snapshots in the proportions a run meets them, whichever pass each
// falls in. The time is the 64 passes'; their mean is a sixty-fourth of it.
void BM_AnalyzerHop48k(benchmark::State& state) {
    constexpr std::size_t kPasses = 64;  // 64 × 960 = 15 × 4096
    Run run;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kPasses; ++i)
            benchmark::DoNotOptimize(run.pass());
    }
    state.SetItemsProcessed(state.iterations() * kPasses * kBlock);
}
BENCHMARK(BM_AnalyzerHop48k)->Unit(benchmark::kMicrosecond);

// The pieces of one full snapshot on the run's state past its caps, so that a slow snapshot pass
// shows where its time goes: 0 the whole snapshot (live and accumulated), 1 the live layers'
// bins, 2 the accumulations' bins, 3 the accumulations' grids from their bins, 4 the merge of
// four grids, 5 the coherence-weighted impulse response and its view, 6 the spectrum; and 7
// the accumulation of the layers' responses that comes before it.
void BM_AnalyzerSnapshotPieces48k(benchmark::State& state) {
    Run run;
    while (!run.frame_next())
        run.pass();
    run.pass();
    const kv::tf::LayerSet& set = run.core.layers();
    const std::size_t count = set.layers.size();
    std::vector<std::vector<kv::tf::GridValue>> live(count);
    std::vector<std::vector<kv::tf::GridValue>> acc(count);
    std::vector<kv::tf::GridResponse> grids(count);
    for (std::size_t i = 0; i < count; ++i) {
        kv::analyzer::layer_bins(set.layers[i], live[i]);
        kv::analyzer::accum_bins(set.accums[i], acc[i]);
        grids[i] = kv::analyzer::layer_grid(set.accums[i].n, 48000.0f, acc[i], 0.0f);
    }
    const kv::tf::GridResponse merged = kv::tf::merge_layers(48000.0f, grids, {});
    std::vector<kv::tf::TfAccum> sums = set.accums;
    std::vector<float> coherence;
    for (const kv::tf::GridValue& v : merged)
        coherence.push_back(v.coherence);
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0:
                benchmark::DoNotOptimize(kv::analyzer::compute_snapshot(
                    set.layers, live, set.accums, true, 0.0f, {}, 48000.0f));
                break;
            case 1:
                for (std::size_t i = 0; i < count; ++i)
                    kv::analyzer::layer_bins(set.layers[i], live[i]);
                break;
            case 2:
                for (std::size_t i = 0; i < count; ++i)
                    kv::analyzer::accum_bins(set.accums[i], acc[i]);
                break;
            case 3:
                for (std::size_t i = 0; i < count; ++i)
                    grids[i] = kv::analyzer::layer_grid(set.accums[i].n, 48000.0f, acc[i], 0.0f);
                break;
            case 4:
                benchmark::DoNotOptimize(kv::tf::merge_layers(48000.0f, grids, {}));
                break;
            case 5:
                benchmark::DoNotOptimize(kv::tf::ir_view(
                    kv::tf::weighted_ir_from_bins(set.accums[0].n, 48000.0f, acc[0], coherence),
                    48000.0f));
                break;
            case 6:
                benchmark::DoNotOptimize(kv::analyzer::spectrum_points(set.layers[0], {}));
                break;
            default:
                for (std::size_t i = 0; i < count; ++i)
                    kv::analyzer::accumulate(set.layers[i], live[i], sums[i], 1);
                break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnalyzerSnapshotPieces48k)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

// A pass that reports a dropout, once a second, 140 ms after the 20 ms of silence it left in the
// microphone: the layers take the frames that held it back out and the samples since again.
void BM_AnalyzerDropoutPass48k(benchmark::State& state) {
    Run run;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 49; ++i)
            run.pass(0, i == 42);
        state.ResumeTiming();
        benchmark::DoNotOptimize(run.pass(1));
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_AnalyzerDropoutPass48k)->Unit(benchmark::kMicrosecond);

// What a CopiesRun plays. Noise, or the longest sweep's layer fed noise, weigh the copies for
// dropouts and jumps; a `played` sweep is the generator's own, heard through a path of 2000.37
// samples on a microphone clock `ppm` off, so that the run follows and names the drift (or
// never does) as it would in a room, and keeps what it keeps for reading again meanwhile.
struct CopiesCase {
    kv::tf::Signal signal = kv::tf::Signal::Pink;
    float sweep_secs = 0.0f;  // 0: the longest the rate allows
    std::uint32_t rate = 48000;
    bool copies = true;
    bool played = false;
    bool one_clock = false;  // the run is told input and output share a clock
    double ppm = 0.0;
};

// The generator's signal and the microphone hearing it `kPath` samples late on a clock `ppm`
// off, with room noise 40 dB down: microphone sample m holds the reference at m / (1 + r) − kPath.
class PlayedLoop {
  public:
    static constexpr double kPath = 2000.37;

    PlayedLoop(kv::tf::Signal signal, float secs, float rate, double ppm)
        : ratio_(1.0 + ppm * 1e-6) {
        gen_.rate = rate;
        gen_.gain = kv::analyzer::generator::gain_of(-20.0f);
        gen_.current.signal = signal;
        gen_.current.sweep_secs = secs;
        // Room for all a read will need, so that the heap the run is weighed by does not grow
        // with it.
        played_.reserve(std::size_t{1} << 21);
    }

    void next(std::size_t n, std::vector<float>& mic, std::vector<float>& ref) {
        mic.clear();
        ref.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const float x = gen_.next_sample();
            played_.push_back(x);
            ref.push_back(x);
        }
        for (std::size_t i = 0; i < n; ++i, ++m_) {
            const double p = static_cast<double>(m_) / ratio_ - kPath;
            const double whole = std::floor(p);
            mic.push_back(kv::tf::read_fractional(played_.data(), played_.size(),
                                                  static_cast<std::int64_t>(first_),
                                                  static_cast<std::int64_t>(whole), p - whole) +
                          room());
        }
        // What no later read needs goes, in large steps.
        const double oldest = static_cast<double>(m_) / ratio_ - kPath - 4096.0;
        if (oldest > static_cast<double>(first_ + (std::size_t{1} << 20))) {
            const auto drop = static_cast<std::size_t>(oldest) - static_cast<std::size_t>(first_);
            played_.erase(played_.begin(), played_.begin() + static_cast<std::ptrdiff_t>(drop));
            first_ += drop;
        }
    }

  private:
    float room() {
        noise_ ^= noise_ << 13;
        noise_ ^= noise_ >> 17;
        noise_ ^= noise_ << 5;
        return 0.001f * (2.0f * static_cast<float>(noise_) * 2.3283064e-10f - 1.0f);
    }

    kv::analyzer::generator::Generator gen_;
    double ratio_;
    std::vector<float> played_;
    std::uint64_t first_ = 0;  // the played sample at played_[0]
    std::uint64_t m_ = 0;      // the next microphone sample
    std::uint32_t noise_ = 0x2545F491u;
};

// A run of noise (four layers) or of a sweep (one layer of a whole period) at one rate, with or
// without its copies, on a thread of its own: its heap, the thread's transform plans and scratch
// are its alone and go with it. Each request runs passes and returns their CPU time.
class CopiesRun {
  public:
    explicit CopiesRun(const CopiesCase& c) {
        thread_ = std::thread([=, this] { body(c); });
        wait_idle();
    }
    ~CopiesRun() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Runs `seconds` of audio; the CPU seconds they took.
    double run(std::size_t seconds) {
        {
            std::lock_guard lock(mu_);
            asked_ = seconds;
        }
        cv_.notify_all();
        wait_idle();
        return cpu_;
    }

    // Heap bytes the run held at most, from its construction on, and the period it measured.
    std::int64_t peak_bytes() const { return peak_; }
    std::size_t period() const { return period_; }
    // The clock rate the run named by its last pass (0: none).
    float named_ppm() const { return named_; }

  private:
    void wait_idle() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return asked_ == 0; });
    }

    void body(const CopiesCase& c) {
        const std::uint32_t rate = c.rate;
        const float fs = static_cast<float>(rate);
        // White noise and the same half as loud 2.5 ms later, round a loop of a few seconds.
        const std::size_t len = std::size_t{1} << 20;
        const auto delay = static_cast<std::size_t>(0.0025f * fs);
        std::vector<float> ref_loop;
        std::vector<float> mic_loop;
        std::optional<PlayedLoop> played;
        const float secs = c.sweep_secs > 0.0f ? c.sweep_secs : kv::settings::max_sweep_secs(rate);
        if (c.played) {
            played.emplace(c.signal, secs, fs, c.ppm);
        } else {
            ref_loop = kv::tf::bench::noise(len, 5);
            mic_loop.resize(len);
            for (std::size_t i = 0; i < len; ++i)
                mic_loop[i] = 0.5f * ref_loop[(i + len - delay) % len];
        }
        const std::size_t block = rate / 50;
        std::vector<float> mic;
        std::vector<float> ref;
        mic.reserve(block);
        ref.reserve(block);
        std::size_t at = 0;

        const std::int64_t before = heap::live.load();
        heap::reset_peak();
        CoreSettings s;
        s.generator.signal = c.signal;
        s.generator.sweep_secs = secs;
        s.delay_ms =
            c.played ? static_cast<float>(std::round(PlayedLoop::kPath) / fs * 1000.0) : 2.5f;
        s.accumulate = true;
        s.keep_copies = c.copies;
        s.one_clock = c.one_clock;
        Clock::Mono now{std::chrono::hours(24)};
        RunCore core(s, fs, true, {}, now);
        period_ = core.period().value_or(0);
        const auto pass = [&] {
            if (played) {
                played->next(block, mic, ref);
            } else {
                mic.clear();
                ref.clear();
                for (std::size_t i = 0; i < block; ++i) {
                    mic.push_back(mic_loop[(at + i) % len]);
                    ref.push_back(ref_loop[(at + i) % len]);
                }
                at = (at + block) % len;
            }
            now += 20ms;
            core.pass({.mic = &mic, .ref = &ref}, now);
        };
        // Past the averages' caps and two of the sweep's periods: every layer accumulates.
        const std::size_t warm = std::max<std::size_t>(10, 5 * period_ / rate / 2);
        for (std::size_t i = 0; i < warm * 50; ++i)
            pass();
        std::unique_lock lock(mu_);
        asked_ = 0;
        cv_.notify_all();
        for (;;) {
            cv_.wait(lock, [&] { return asked_ != 0 || stop_; });
            if (stop_) break;
            timespec t0{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
            for (std::size_t i = 0; i < asked_ * 50; ++i)
                pass();
            timespec t1{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
            cpu_ = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                   static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9;
            peak_ = heap::peak.load() - before;
            named_ = core.clock_ppm();
            asked_ = 0;
            cv_.notify_all();
        }
    }

    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t asked_ = 1;  // the set-up is the first request
    bool stop_ = false;
    double cpu_ = 0.0;
    std::int64_t peak_ = 0;
    std::size_t period_ = 0;
    float named_ = 0.0f;
};

// Arguments: 0 noise, 1 the longest sweep's layer fed noise, or the length in seconds of a sweep
// played (10); the rate; 0 without or 1 with the copies. A played sweep's rows add whether the
// run knows its clocks are one (1) or not (2), and the microphone clock's ppm. Each iteration is
// one second of audio; its time is the CPU time the passes took. A sweep runs over two of its
// periods, so that as many frames fall into either case; a played one past its rate's naming.
void BM_AnalyzerCopies(benchmark::State& state) {
    CopiesCase c;
    c.signal = state.range(0) == 0 ? kv::tf::Signal::Pink : kv::tf::Signal::Sweep;
    c.rate = static_cast<std::uint32_t>(state.range(1));
    c.copies = state.range(2) != 0;
    if (state.range(0) > 1) {
        c.played = true;
        c.sweep_secs = static_cast<float>(state.range(0));
        c.one_clock = state.range(3) == 1;
        c.ppm = static_cast<double>(state.range(4));
    }
    CopiesRun run(c);
    for (auto _ : state)
        state.SetIterationTime(run.run(1));
    state.counters["peak_MB"] = static_cast<double>(run.peak_bytes()) / 1e6;
    if (c.played) state.counters["named_ppm"] = run.named_ppm();
    state.SetItemsProcessed(state.iterations() * c.rate);
}

// Noise for 20 s; the longest sweep (1,440,000 samples) for two periods at each rate.
BENCHMARK(BM_AnalyzerCopies)
    ->ArgNames({"sweep", "rate", "copies"})
    ->ArgsProduct({{0}, {48000, 192000}, {0, 1}})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzerCopies)
    ->ArgNames({"sweep", "rate", "copies"})
    ->ArgsProduct({{1}, {48000}, {0, 1}})
    ->Iterations(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzerCopies)
    ->ArgNames({"sweep", "rate", "copies"})
    ->ArgsProduct({{1}, {192000}, {0, 1}})
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// A played 10 s sweep for 65 s: on clocks the run knows are one, on two that agree (no rate is
// ever named, the frames may still need reading again), and on two 100 ppm apart (named about
// 25 s in, the frames read before read again along the line).
BENCHMARK(BM_AnalyzerCopies)
    ->ArgNames({"sweep", "rate", "copies", "clocks", "ppm"})
    ->Args({10, 48000, 1, 1, 0})
    ->Args({10, 48000, 1, 2, 0})
    ->Args({10, 48000, 1, 2, 100})
    ->Args({10, 96000, 1, 1, 0})
    ->Args({10, 96000, 1, 2, 0})
    ->Args({10, 96000, 1, 2, 100})
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
