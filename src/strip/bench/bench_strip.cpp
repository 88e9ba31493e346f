// Speed of the strip mathematics the window runs on every redraw or click: a full strip curve,
// the predicted sum, the alignment search, the crossover corner search and the EQ fit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "strip/align.hpp"
#include "strip/design.hpp"
#include "strip/eqfit.hpp"
#include "strip/predict.hpp"
#include "strip/target.hpp"
#include "strip/tests/fixtures.hpp"
#include "tf/grid.hpp"

namespace kv::strip {
namespace {

using test::Cx;
using test::speaker;
using test::trace_of;

// Both filters, sixteen bands, a Callisto shaping and a zone with its own bands and air band.
project::Source busy_strip() {
    project::Source s = project::Source::named("Main");
    s.hp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, 60.0f};
    s.lp = project::Filter{true, project::FilterKind::Butterworth, 48, 18000.0f};
    s.shaping.on = true;
    s.shaping.model = project::ShapingModel::Callisto;
    s.shaping.gain_db = {3.0f, 1.0f, 0.0f, -2.0f, -4.0f};
    s.shaping.hz = {100.0f, 500.0f, 3000.0f, 12000.0f};
    s.shaping.slope_db = {12, 12, 24, 24};
    s.bands.clear();
    for (int i = 0; i < 16; ++i) {
        const float hz = 40.0f * std::pow(400.0f, (i + 0.5f) / 16.0f);
        const project::BandKind kind = i == 0    ? project::BandKind::LowShelf
                                       : i == 15 ? project::BandKind::HighShelf
                                                 : project::BandKind::Peak;
        s.bands.push_back(project::Band{hz, (i % 2 ? -1.0f : 1.0f) * (1.0f + i % 5),
                                        1.0f + 0.3f * (i % 4), true, kind});
    }
    project::Zone z;
    z.position = "Row 1";
    z.bands = {project::Band{250.0f, -2.0f, 2.0f, true, project::BandKind::Peak},
               project::Band{4000.0f, 1.5f, 1.0f, true, project::BandKind::Peak}};
    z.air.on = true;
    z.air.band = project::Band{10000.0f, 3.0f, 0.7f, true, project::BandKind::HighShelf};
    s.zones = {z};
    return s;
}

// The window's strip curve: both filters and the equaliser part at every grid point.
void BM_StripResponse(benchmark::State& state) {
    const project::Source s = busy_strip();
    const auto& grid = tf::log_grid();
    std::vector<std::complex<float>> curve(tf::kGridLen);
    for (auto _ : state) {
        response_curve(s, "Row 1", grid, curve);
        for (std::size_t i = 0; i < tf::kGridLen; ++i) {
            curve[i] *=
                filter_response(s.hp, grid[i], false) * filter_response(s.lp, grid[i], true);
        }
        benchmark::DoNotOptimize(curve.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tf::kGridLen));
}
BENCHMARK(BM_StripResponse);

// The same with the single-frequency form, as the plot's handles and the exports call it.
void BM_StripResponsePerPoint(benchmark::State& state) {
    const project::Source s = busy_strip();
    const auto& grid = tf::log_grid();
    std::vector<std::complex<float>> curve(tf::kGridLen);
    for (auto _ : state) {
        for (std::size_t i = 0; i < tf::kGridLen; ++i) {
            const float f = grid[i];
            curve[i] = filter_response(s.hp, f, false) * filter_response(s.lp, f, true) *
                       response(s, "Row 1", f);
        }
        benchmark::DoNotOptimize(curve.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tf::kGridLen));
}
BENCHMARK(BM_StripResponsePerPoint);

void BM_PredictedTrace(benchmark::State& state) {
    project::Source sub = busy_strip();
    sub.name = "Sub";
    sub.lp.hz = 100.0f;
    project::Source top = busy_strip();
    top.name = "Top";
    top.hp.hz = 100.0f;
    const std::vector<project::Source> strips{sub, top};
    const std::vector<project::Trace> traces{
        trace_of("Top", "Row 1", speaker),
        trace_of("Sub", "Row 1", [](double f) { return 2.0 * speaker(f / 4.0); })};
    const std::vector<std::vector<float>> corrections(2, std::vector<float>(tf::kGridLen, 0.5f));
    const std::vector<std::string> names{"Sub"};
    for (auto _ : state) {
        auto p = predicted_trace(traces, strips, corrections, names, 0, true, true);
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PredictedTrace);

PositionPair delayed_pair(const std::string& position, double ms) {
    const double gain = std::pow(10.0, -2.0 / 20.0);
    return {trace_of("A", position, speaker), trace_of("B", position, [&](double f) {
                return gain * speaker(f) * test::delay_factor(f, ms);
            })};
}

void BM_AlignSearch(benchmark::State& state) {
    const std::vector<PositionPair> pairs{delayed_pair("Row 1", 2.5)};
    for (auto _ : state) {
        auto r = align_search(pairs, 40.0f, std::nullopt);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
}
BENCHMARK(BM_AlignSearch)->Unit(benchmark::kMillisecond);

// The window's crossover mode: a centre alignment, then 13 × 13 corners a sixth of an octave
// apart an octave either side, each aligned within half a period of the centre result.
void BM_CrossoverSearch(benchmark::State& state) {
    CrossoverContext ctx;
    ctx.strip_a = project::Source::named("A");
    ctx.strip_a.lp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, 800.0f};
    ctx.strip_b = project::Source::named("B");
    ctx.strip_b.hp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, 1200.0f};
    ctx.hp_on_b = true;
    for (const char* pos : {"Row 1", "Row 5", "Balcony"}) {
        ctx.pairs.push_back(delayed_pair(pos, 0.3));
    }
    const float c = std::sqrt(1200.0f * 800.0f);
    ctx.band_lo = 0.5f * c;
    ctx.band_hi = 2.0f * c;
    std::vector<float> grid;
    for (int w = 0; w <= 12; ++w)
        grid.push_back(ctx.band_lo * std::pow(2.0f, w / 6.0f));
    for (auto _ : state) {
        const auto centre = align_search(align_prepare(ctx, c, c), 40.0f, std::nullopt);
        CrossoverContext run = ctx;
        run.window =
            AlignWindow{centre ? centre->delay_ms : 0.0f, 500.0f / c, centre && centre->invert};
        auto results = try_candidates(run, grid, grid);
        benchmark::DoNotOptimize(results);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CrossoverSearch)->Unit(benchmark::kMillisecond);

PositionAverage rough_average() {
    PositionAverage a;
    const project::Band features[] = {
        {300.0f, 6.0f, 2.0f, true, project::BandKind::Peak},
        {3000.0f, -5.0f, 3.0f, true, project::BandKind::Peak},
        {8000.0f, -4.0f, 0.7f, true, project::BandKind::HighShelf},
        {80.0f, 5.0f, 0.7f, true, project::BandKind::LowShelf},
        {1200.0f, 3.0f, 5.0f, true, project::BandKind::Peak},
        {150.0f, -4.0f, 4.0f, true, project::BandKind::Peak},
    };
    for (float f : tf::log_grid()) {
        float level = target_db(6.0f, true, f) + 1.5f * std::sin(std::log(f) * 2.0f);
        for (const project::Band& b : features)
            level += 20.0f * std::log10(std::abs(response(b, f)));
        a.freq.push_back(f);
        a.level_db.push_back(level);
        a.confidence.push_back(f < 50.0f ? 0.4f : 0.95f);
        a.spread_db.push_back(2.0f);
    }
    return a;
}

void fit(benchmark::State& state, std::size_t bands) {
    const PositionAverage avg = rough_average();
    project::Shaping shaping;
    shaping.on = true;
    for (auto _ : state) {
        auto r = fit_eq(avg, bands, 6.0f, 40.0f, 16000.0f, 6.0f, true, true, shaping, {},
                        FitMoves{}, 40.0f);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_FitEq6(benchmark::State& state) {
    fit(state, 6);
}
void BM_FitEq16(benchmark::State& state) {
    fit(state, 16);
}
BENCHMARK(BM_FitEq6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitEq16)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv::strip
