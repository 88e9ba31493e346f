// Speed of the EQ tab's work: the air band of one zone fitted from nothing, and a run of the air
// compensation over zones whose inputs did not change.
//
// Targets: BM_AirFitZone at most 10 ms per zone; BM_AirRerunCached at most 10 µs per zone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "project/strip_records.hpp"
#include "project/trace.hpp"
#include "ui/panels/air.hpp"

namespace kv::ui::panels {
namespace {

// One zone's whole fit: the absorption for its weather, the targets, the search.
void BM_AirFitZone(benchmark::State& state) {
    float distance = 40.0f;
    for (auto _ : state) {
        // A new throw each time, so nothing is reused between iterations.
        distance = distance > 80.0f ? 40.0f : distance + 0.37f;
        benchmark::DoNotOptimize(air_band_for({18.0f, 55.0f, distance, 100.0f, 1.0f}));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AirFitZone)->Unit(benchmark::kMillisecond);

// 20 sources with 4 zones each, every throw measured from a trace among 100, all fitted already.
void BM_AirRerunCached(benchmark::State& state) {
    std::vector<project::Source> design;
    std::vector<project::Trace> traces;
    const char* positions[] = {"FOH", "Row 12", "Balcony", "Delay ring", "Stage"};
    for (int s = 0; s < 20; ++s) {
        project::Source src = project::Source::named("Source " + std::to_string(s + 1));
        for (int z = 0; z < 4; ++z) {
            project::Zone zone;
            zone.position = positions[z];
            zone.air.on = true;
            src.zones.push_back(zone);
        }
        for (const char* p : positions) {
            project::Trace t;
            t.source = src.name;
            t.position = p;
            t.fs = 48000;
            t.delay_samples = 4800 + 96 * static_cast<std::uint64_t>(s);
            traces.push_back(t);
        }
        design.push_back(std::move(src));
    }
    settings::EngineSettings engine;
    AirFitCache cache;
    AirRun run = plan_air_run(design, traces, engine, cache);
    std::vector<AirFitEntry> fitted;
    run_air_fits(run.jobs, fitted);
    store_air_fits(cache, run.jobs, std::move(fitted));
    for (const AirBandChange& c : plan_air_run(design, traces, engine, cache).changes)
        design[c.source].zones[c.zone].air.band = c.band;
    std::size_t zones = 0;
    for (auto _ : state) {
        AirRun again = plan_air_run(design, traces, engine, cache);
        if (!again.jobs.empty() || !again.changes.empty()) state.SkipWithError("not cached");
        zones += 80;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(zones));
    state.counters["zones"] = 80;
}
BENCHMARK(BM_AirRerunCached)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kv::ui::panels
