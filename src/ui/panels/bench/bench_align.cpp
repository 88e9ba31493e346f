// The window's alignment search at 48 kHz, two sources measured at three positions, beside the
// landed strip search on the same traces (what the window adds is the copy of its traces, the
// report and the texts); and the interface thread's share of a crossover search that runs on the
// pool: the click that starts it and the result that lands, with the search itself left out.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/testing/test_app.hpp"
#include "strip/align.hpp"
#include "strip/predict.hpp"
#include "ui/panels/align_search.hpp"
#include "ui/panels/alignment_session.hpp"
#include "ui/panels/strip_card.hpp"
#include "ui/panels/tests/align_fixtures.hpp"
#include "ui/panels/tests/fixtures.hpp"

namespace kv::ui::panels {
namespace {

using state::AlignMode;

const char* const kPositions[] = {"FOH", "Row 5", "Balcony"};

// Sub 2 dB below Main and 2.5 ms later at every position; the project holds 100 other traces.
std::vector<project::Trace> project_traces() {
    std::vector<project::Trace> traces;
    for (int k = 0; k < 100; ++k)
        traces.push_back(
            test::trace("Fill " + std::to_string(k % 10), kPositions[k % 3], test::speaker));
    for (const char* p : kPositions) {
        traces.push_back(test::trace("Main", p, test::speaker));
        traces.push_back(test::trace("Sub", p, test::speaker_of(std::pow(10.0, -2.0 / 20.0), 2.5)));
    }
    return traces;
}

project::Filter filter(float hz) {
    return project::Filter{true, project::FilterKind::LinkwitzRiley, 24, hz};
}

// Main's high-pass at 80 Hz, Sub's low-pass at 200 Hz: the search runs 63 … 253 Hz.
std::vector<project::Source> crossover_strips() {
    std::vector<project::Source> strips{project::Source::named("Main"),
                                        project::Source::named("Sub")};
    strips[0].hp = filter(80.0f);
    strips[1].lp = filter(200.0f);
    return strips;
}

void BM_AlignDelay48k(benchmark::State& state) {
    const std::vector<project::Trace> traces = project_traces();
    const std::vector<project::Source> strips{project::Source::named("Main"),
                                              project::Source::named("Sub")};
    for (auto _ : state) {
        const AlignInputs in = align_inputs(traces, "FOH", strips, "Main", "Sub");
        auto out = search_alignment(in, "Main", "Sub", AlignMode::Delay);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlignDelay48k)->Unit(benchmark::kMillisecond);

// The landed search over the same pair at the current position, through the same strips.
void BM_AlignDelay48kStrip(benchmark::State& state) {
    const std::vector<project::Trace> traces = project_traces();
    const project::Source main = project::Source::named("Main");
    const project::Source sub = project::Source::named("Sub");
    const std::vector<strip::PositionPair> pairs{{strip::through_strip(traces[100], main, true),
                                                  strip::through_strip(traces[101], sub, true)}};
    for (auto _ : state) {
        auto r = strip::align_search(pairs, 40.0f, std::nullopt);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlignDelay48kStrip)->Unit(benchmark::kMillisecond);

void BM_AlignCrossover48k(benchmark::State& state) {
    const std::vector<project::Trace> traces = project_traces();
    const std::vector<project::Source> strips = crossover_strips();
    for (auto _ : state) {
        const AlignInputs in = align_inputs(traces, "FOH", strips, "Main", "Sub");
        auto out = search_alignment(in, "Main", "Sub", AlignMode::Crossover);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlignCrossover48k)->Unit(benchmark::kMillisecond);

// The landed crossover search on the same traces: the alignment at the centre, then the 13 × 13
// corners, each aligned within half a period of it.
void BM_AlignCrossover48kStrip(benchmark::State& state) {
    const std::vector<project::Trace> traces = project_traces();
    const std::vector<project::Source> strips = crossover_strips();
    strip::CrossoverContext ctx;
    ctx.strip_a = strips[0];
    ctx.strip_b = strips[1];
    ctx.hp_on_b = false;
    for (std::size_t k = 0; k < 3; ++k)
        ctx.pairs.push_back({traces[100 + 2 * k], traces[101 + 2 * k]});
    const float c = std::sqrt(80.0f * 200.0f);
    ctx.band_lo = 0.5f * c;
    ctx.band_hi = 2.0f * c;
    std::vector<float> grid;
    for (int w = 0; w <= 12; ++w)
        grid.push_back(ctx.band_lo * std::pow(2.0f, w / 6.0f));
    for (auto _ : state) {
        const auto centre =
            strip::align_search(strip::align_prepare(ctx, c, c), 40.0f, std::nullopt);
        strip::CrossoverContext run = ctx;
        run.window = strip::AlignWindow{centre ? centre->delay_ms : 0.0f, 500.0f / c,
                                        centre && centre->invert};
        auto results = strip::try_candidates(run, grid, grid);
        benchmark::DoNotOptimize(results);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlignCrossover48kStrip)->Unit(benchmark::kMillisecond);

// The Align tab as the window lays it out.
dravik::Node align_tab() {
    return dravik::el("div").attr("class", "kv-list").child(strip_cards(open_alignment));
}

// A window over a connected link with the project above and its Align tab, an alignment of Sub
// open.
struct Window {
    Window() {
        link::detail::reset_process_link_for_tests();
        auto [in, out] = dravik::watch<proto::Frames>(proto::Frames{});
        frames_in.emplace(std::move(in));
        world.frames.emplace(std::move(out));
        world.state.project.sources = {"Main", "Sub"};
        world.state.project.design.sources = crossover_strips();
        world.state.project.traces = project_traces();
        world.state.project.position = "FOH";
        world.child = align_tab;
        test::g_linked = &world;
        app = std::make_unique<dravik::test::TestApp>(test::linked_root);
        auto [sender, receiver] = dravik::mpsc<link::LinkMessage>();
        link::install_command_queue(std::move(sender));
        queue.emplace(std::move(receiver));
        link::link_connected.store(true);
        on_ui([&] { open_alignment(*world.window, "Sub"); });
    }
    ~Window() {
        app.reset();
        test::g_linked = nullptr;
        link::detail::reset_process_link_for_tests();
    }
    void on_ui(const std::function<void()>& f) {
        app->dom.in_scope(app->dom.root_scope(), f);
        app->update();
    }
    void drain() {
        while (queue->try_recv()) {
        }
    }
    test::LinkedWorld world;
    std::optional<dravik::WatchSender<proto::Frames>> frames_in;
    std::unique_ptr<dravik::test::TestApp> app;
    std::optional<link::CommandReceiver> queue;
};

void BM_AlignCrossover48kInterface(benchmark::State& state) {
    Window w;
    test::FakePool pool;
    for (auto _ : state) {
        w.on_ui([&] { start_alignment(*w.world.window, pool.pool(), AlignMode::Crossover); });
        state.PauseTiming();
        pool.run_all();
        state.ResumeTiming();
        w.app->update();
        state.PauseTiming();
        if (w.world.window->alignment.peek()->candidates.empty())
            state.SkipWithError("the search found nothing");
        w.drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlignCrossover48kInterface)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv::ui::panels
