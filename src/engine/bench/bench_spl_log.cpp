// The SPL log's costs: what one second of the log adds to the meter (the time-domain Fast
// weightings over a second of audio, the entry's line and its write on the log's own thread,
// counted as the process's CPU time so the writer's share is in it) beside the meter's own
// second of analysis; and a day's answer at 1 min, rows and line.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "analyzer/fast_level.hpp"
#include "analyzer/meter.hpp"
#include "engine/spl_log.hpp"
#include "proto/to_ui.hpp"
#include "util/clock.hpp"
#include "util/testing/scratch.hpp"

namespace {

using namespace kv;

constexpr std::int64_t kEvening = 1718049600000;

std::vector<float> pink_ish(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 997.0 * i / 48000.0) +
                                    0.1 * std::sin(2.0 * std::numbers::pi * 63.0 * i / 48000.0));
    return out;
}

proto::SplEntry entry(std::int64_t i) {
    proto::SplEntry e;
    e.time_ms = kEvening + i * 1000;
    e.samples = static_cast<std::uint64_t>(i + 1) * 48000;
    e.laeq = 90.0f + static_cast<float>(i % 100) * 0.13f;
    e.lceq = e.laeq + 7.0f;
    e.lafmax = e.laeq + 3.0f;
    e.lcfmax = e.lceq + 3.0f;
    e.calibrated = true;
    return e;
}

void BM_SplLogSecond(benchmark::State& state) {
    test::ScratchDir dir;
    engine::spl_log::Options o;
    o.folder = dir / "spl-log";
    auto log = engine::spl_log::SplLog::open(o);
    const engine::spl_log::Source source{"USB Audio, channel 1", "mic.cal"};
    const std::vector<float> second = pink_ish(48000);
    analyzer::meter::FastLevels fast(48000.0);
    std::int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fast.run(second));
        const proto::SplEntry e = entry(i++);
        benchmark::DoNotOptimize(log->append(std::span(&e, 1), source));
    }
    log->flush(std::chrono::seconds(10));
    state.SetItemsProcessed(state.iterations());
    state.counters["core_share_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SplLogSecond)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The meter's own second of analysis (8192-point frames, a hop of 2048 at 48 kHz), the log's
// band sums included, for the share above.
void BM_MeterSecond(benchmark::State& state) {
    analyzer::meter::MeterCore core(analyzer::meter::MeterParams{}, 48000.0f);
    const std::vector<float> second = pink_ish(48000);
    std::vector<analyzer::meter::SecondLevels> closed;
    proto::MeterSnapshot snap;
    for (auto _ : state) {
        for (std::size_t at = 0; at < second.size(); at += 480)
            core.feed(std::span(second).subspan(at, 480));
        core.fill(snap);
        core.take_seconds(closed);
        closed.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeterSecond)->Unit(benchmark::kMicrosecond);

void BM_SplLogQueryDay(benchmark::State& state) {
    test::ScratchDir dir;
    engine::spl_log::Options o;
    o.folder = dir / "spl-log";
    auto log = engine::spl_log::SplLog::open(o);
    std::vector<proto::SplEntry> day;
    for (std::int64_t i = 0; i < 86400; ++i)
        day.push_back(entry(i));
    log->append(day, engine::spl_log::Source{"USB Audio, channel 1", ""});
    log->flush(std::chrono::seconds(30));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto series = log->query(kEvening, kEvening + 86400000, proto::SplResolution::Minute);
        auto line = proto::ToUi(proto::to_ui::SplLog{std::move(series)}).to_line();
        bytes = line ? line->size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * 86400);
    state.counters["line_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SplLogQueryDay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
