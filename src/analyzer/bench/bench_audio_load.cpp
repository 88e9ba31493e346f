// The engine's own pink noise measured through a private PulseAudio daemon against its internal
// reference, beside busy-looping processes (0, 1, 2 and 4 times the cores, at the bench's own
// priority): how much of the band from 100 Hz to 16 kHz reads coherent 10 s after the start, and
// how often the streams dropped out.
//
// Each iteration is one run: Find delay at once, the found delay taken, the frame read 10 s after
// the start. Counters, over the iterations: coherent_share (points of the 176 with coherence of
// at least 0.9), flat_share (of those, the ones within 0.5 dB of flat), worst_coherent (the
// fewest coherent points of one run), runs_on_target (runs with at least 150 coherent points all
// within 0.5 dB), underflows_per_min (the runs' dropouts, of which underflows are the kind a
// busy machine gives, per minute measured).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/run.hpp"
#include "audio/testing/pulse_daemon.hpp"
#include "util/testing/scratch.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kBandPoints = 176;
constexpr std::size_t kTargetPoints = 150;

// Processes that spin until they are killed; stopped by their pids only.
class Hog {
  public:
    explicit Hog(unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid < 0) throw std::runtime_error("fork failed");
            if (pid == 0) {
                // Gone with the bench, however it ends.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            pids_.push_back(pid);
        }
    }
    ~Hog() {
        for (const pid_t pid : pids_)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_)
            ::waitpid(pid, nullptr, 0);
    }
    Hog(const Hog&) = delete;
    Hog& operator=(const Hog&) = delete;

  private:
    std::vector<pid_t> pids_;
};

// The bench's own daemon, started at the first use and stopped at exit.
struct Daemon {
    test::ScratchDir dir;
    test::PrivateDaemon daemon{KV_PULSE_HARNESS, dir.path()};
    std::string problem = daemon.start();
};

Daemon& daemon() {
    static Daemon d;
    return d;
}

struct Outcome {
    std::size_t coherent = 0;
    std::size_t flat = 0;
    std::uint64_t dropouts = 0;
    double secs = 0.0;
};

template <class F>
bool wait_until(F&& done, Steady::time_point end) {
    while (Steady::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

Outcome measure_once() {
    AnalyzerSettings s;
    s.host = "PulseAudio";
    s.device = "pulse:kv_loop.monitor";
    s.out_device = "pulse:kv_loop";
    s.out_channels = {0};
    s.ref_internal = true;
    s.signal = tf::Signal::Pink;
    s.gen_db = -12.0f;
    s.average_secs = 1.0f;
    s.accumulate = false;
    const auto t0 = Steady::now();
    AnalyzerHandle run = start(s);
    run.send(command::FindDelay{});
    const auto end = t0 + 10s;
    Outcome o;
    if (wait_until([&] { return run.latest().found_delay.has_value(); }, end)) {
        run.send(command::SetDelay{*run.latest().found_delay});
    }
    std::this_thread::sleep_until(end);
    const project::Snapshot snap = run.latest();
    o.secs = std::chrono::duration<double>(Steady::now() - t0).count();
    o.dropouts = snap.dropouts;
    for (const tf::Point& p : snap.points) {
        if (p.freq < 100.0f || p.freq > 16000.0f || !(p.coherence >= 0.9f)) continue;
        ++o.coherent;
        if (std::fabs(p.mag_db) <= 0.5f) ++o.flat;
    }
    run.stop();
    return o;
}

void BM_OwnLoopUnderLoad(benchmark::State& state) {
    if (!daemon().problem.empty()) {
        state.SkipWithError(daemon().problem.c_str());
        return;
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    Hog hog(static_cast<unsigned>(state.range(0)) * cores);
    std::size_t coherent = 0;
    std::size_t flat = 0;
    std::size_t worst = kBandPoints;
    std::size_t on_target = 0;
    std::uint64_t dropouts = 0;
    double secs = 0.0;
    std::size_t runs = 0;
    for (auto _ : state) {
        const Outcome o = measure_once();
        coherent += o.coherent;
        flat += o.flat;
        worst = std::min(worst, o.coherent);
        if (o.coherent >= kTargetPoints && o.flat == o.coherent) ++on_target;
        dropouts += o.dropouts;
        secs += o.secs;
        ++runs;
    }
    const double points = static_cast<double>(runs * kBandPoints);
    state.counters["coherent_share"] = static_cast<double>(coherent) / points;
    state.counters["flat_share"] = static_cast<double>(flat) / points;
    state.counters["worst_coherent"] = static_cast<double>(worst);
    state.counters["runs_on_target"] = static_cast<double>(on_target);
    state.counters["underflows_per_min"] = static_cast<double>(dropouts) / (secs / 60.0);
    state.SetItemsProcessed(static_cast<std::int64_t>(runs));
}
BENCHMARK(BM_OwnLoopUnderLoad)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(10)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace kv::analyzer
