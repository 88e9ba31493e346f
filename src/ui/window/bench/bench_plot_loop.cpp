// Speed of the window's plot update loop: one pass that draws everything, against the landed path
// builders and encoder alone on the same curves, and an idle pass.
//
// Budget: a pass every 33 ms on the interface thread. Targets: BM_PlotLoopPass under 2 ms and
// within 1.5x of BM_PlotPathsFullFrame; BM_PlotLoopIdlePass under 20 µs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "project/trace.hpp"
#include "strip/design.hpp"
#include "ui/plot/paths.hpp"
#include "ui/plot/testing/frames.hpp"
#include "ui/plot/update.hpp"
#include "ui/window/plot_inputs.hpp"
#include "ui/window/plot_loop.hpp"

namespace {

using namespace kv;
using namespace kv::ui;
using ui::window::PassInput;
using ui::window::PlotLoop;
using ui::window::RightTab;

project::Trace grid_trace(unsigned seed, std::string source, std::string position, float offset) {
    std::vector<tf::GridValue> response;
    for (const tf::Point& p : plot::test::response(seed, offset)) {
        const float amp = std::pow(10.0f, p.mag_db / 20.0f);
        const float rad = p.phase_deg * 0.017453292f;
        response.push_back({amp * std::cos(rad), amp * std::sin(rad), p.coherence});
    }
    project::Trace t = project::Trace::fresh(fmt::format("t{}", seed), 48000, 96, 0.5f, response);
    t.source = std::move(source);
    t.position = std::move(position);
    t.refresh_points();
    return t;
}

// The EQ tab of a source with ten seats: ten stored traces, Predicted of the picked seat, the EQ
// curve, both sources' crossovers, the target, and the marked trace's snapshot in the live
// curve's place.
struct Scene {
    proto::Frames frames;
    settings::EngineSettings engine;
    proto::Run run;
    std::vector<project::Trace> traces;
    std::vector<project::Source> design;
    std::vector<std::string> sources{"Main", "Sub"};
    std::string position = "Seat 1";
    settings::Settings settings;
    project::Snapshot snapshot;
    proto::MeterSnapshot meter;
    state::SeatAverage seats;
    project::Snapshot shown;

    Scene() {
        for (unsigned i = 0; i < 10; ++i)
            traces.push_back(grid_trace(10 + i, "Main", "Seat " + std::to_string(i + 1),
                                        -10.0f - static_cast<float>(i % 3)));
        traces.push_back(grid_trace(30, "Sub", "Seat 1", -14.0f));
        for (std::size_t i = 0; i < 10; ++i)
            seats.seats.push_back({.position = traces[i].position,
                                   .trace = i,
                                   .color = static_cast<std::uint32_t>(i % 4),
                                   .level = -10.0f - static_cast<float>(i % 3),
                                   .ticked = true});
        seats.level = -11.0f;
        project::Source main = project::Source::named("Main");
        main.hp = {true, project::FilterKind::LinkwitzRiley, 24, 90.0f};
        main.bands = {{250.0f, -3.0f, 1.4f, true}, {2500.0f, 2.0f, 2.0f, true}};
        project::Source sub = project::Source::named("Sub");
        sub.lp = {true, project::FilterKind::LinkwitzRiley, 24, 90.0f};
        design = {main, sub};
        shown = traces[0].snapshot();
        settings.show_rta = true;
        settings.smoothing = 6;
    }

    PassInput in() const {
        return PassInput{.frames = frames,
                         .engine = engine,
                         .run = run,
                         .traces = traces,
                         .design = design,
                         .sources = sources,
                         .position = position,
                         .settings = settings,
                         .snapshot = snapshot,
                         .meter = meter,
                         .seat_average = &seats,
                         .shown_snapshot = &shown,
                         .right_tab = RightTab::EQ,
                         .selected_source = "Main",
                         .trace_mark = std::size_t{0},
                         .trace_list_pick = std::string("Seat 3"),
                         .predicted_shown = true};
    }
};

const Scene& scene() {
    static const Scene s;
    return s;
}

// A whole pass that draws, and the batch's text as the sender hands it on.
void BM_PlotLoopPass(benchmark::State& state) {
    const Scene& s = scene();
    const PassInput in = s.in();
    PlotLoop loop;
    std::size_t bytes = 0;
    for (auto _ : state) {
        loop.forget_page();  // every pass sends, as a pass over a changed frame does
        auto r = loop.pass(in, true);
        std::string text = plot::encode_updates(*r.batch);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PlotLoopPass)->Unit(benchmark::kMicrosecond);

// The same curves made ready beforehand, through the path builders and the encoder only.
void BM_PlotPathsFullFrame(benchmark::State& state) {
    const Scene& s = scene();
    std::vector<plot::StoredCurve> stored;
    for (const auto& o : window::stored_overlays(s.traces, s.sources, s.position, &s.seats, {}))
        stored.push_back({s.traces[o.trace].points, o.trace, s.traces[o.trace].gate});
    // The predicted curve, EQ and crossovers as the pass draws them: taken from one pass.
    const std::vector<tf::Point> sum = s.traces[2].points;
    std::vector<tf::Point> eq;
    std::vector<plot::XoverCurve> xovers;
    {
        const auto& grid = tf::log_grid();
        for (float f : grid) {
            const auto r = strip::response(s.design[0], "", f);
            eq.push_back({f, 20.0f * std::log10(std::abs(r)), std::arg(r) * 57.29578f, 1.0f});
        }
        for (std::size_t k = 0; k < s.design.size(); ++k) {
            std::vector<tf::Point> pts;
            for (float f : grid) {
                const auto r = strip::filter_response(s.design[k].hp, f, false) *
                               strip::filter_response(s.design[k].lp, f, true);
                pts.push_back({f, 20.0f * std::log10(std::abs(r)), std::arg(r) * 57.29578f, 1.0f});
            }
            xovers.push_back({k, pts});
        }
    }
    const auto target = window::target_points(s.engine.target, s.engine.bass_db);
    const std::array<float, plot::kFillCells> fill{};
    std::size_t bytes = 0;
    for (auto _ : state) {
        plot::PlotPaths p = plot::plot_paths(
            s.shown.points, std::nullopt, s.shown.gate, fill, s.shown.ir, stored,
            std::span<const tf::Point>(sum), std::nullopt, std::span<const tf::Point>(eq), xovers,
            std::span<const tf::Point, tf::kGridLen>(*target), false, 0.0f, s.settings.smoothing,
            plot::SpectrumCurve{s.shown.spectrum, 0.0f}, s.shown.arrivals, std::nullopt,
            std::nullopt, 1.0f);
        std::string text = plot::encode_updates(p.updates);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PlotPathsFullFrame)->Unit(benchmark::kMicrosecond);

// No new frame and nothing else changed: the pass decides to send nothing (or, every tenth pass,
// the batch it kept).
void BM_PlotLoopIdlePass(benchmark::State& state) {
    const Scene& s = scene();
    const PassInput in = s.in();
    PlotLoop loop;
    loop.pass(in, true);
    std::size_t sent = 0;
    for (auto _ : state) {
        auto r = loop.pass(in, false);
        sent += r.batch ? 1 : 0;
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["resent"] = static_cast<double>(sent);
}
BENCHMARK(BM_PlotLoopIdlePass);

}  // namespace
