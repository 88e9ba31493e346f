// Speed of the EQ tab's work: the Fit button's whole action on six seats beside the landed fit
// alone on the average the action makes, the action's share on the interface thread (reading
// the window, then writing the notice, the fit curve, the strip edit and Predicted), the air band
// of one zone fitted from nothing, and a run of the air compensation over zones whose inputs did
// not change.
//
// Targets: BM_FitAction6Positions within 1.3x of BM_FitEqSameInput, its interface share
// (BM_FitActionInterfaceShare) at most 5 ms as the fit runs on the pool; BM_AirFitZone at most
// 10 ms per zone; BM_AirRerunCached at most 10 µs per zone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "dravik/testing/test_app.hpp"
#include "project/strip_records.hpp"
#include "project/trace.hpp"
#include "strip/average.hpp"
#include "strip/design.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/air.hpp"
#include "ui/panels/eq_fit.hpp"
#include "ui/panels/testing/window_state.hpp"

namespace kv::ui::panels {
namespace {

// Six seats of Main: a room's bumps and dips, a seat-to-seat spread, a reflection 3 ms late at
// each, and the low end under the gate.
std::vector<project::Trace> six_seats() {
    const project::Band room[] = {{120.0f, 5.0f, 2.0f, true, project::BandKind::Peak},
                                  {450.0f, -4.0f, 3.0f, true, project::BandKind::Peak},
                                  {2500.0f, 3.0f, 1.5f, true, project::BandKind::Peak},
                                  {9000.0f, -5.0f, 0.7f, true, project::BandKind::HighShelf}};
    std::vector<project::Trace> out;
    for (int p = 0; p < 6; ++p) {
        std::vector<tf::GridValue> grid(tf::kGridLen);
        for (std::size_t i = 0; i < tf::kGridLen; ++i) {
            const float f = tf::log_grid()[i];
            std::complex<float> v(1.0f + 0.05f * static_cast<float>(p), 0.0f);
            for (const project::Band& b : room)
                v *= strip::response(b, f);
            const float w = 2.0f * std::numbers::pi_v<float> * f * 0.003f;
            v *= 1.0f + 0.3f * std::polar(1.0f, -w);
            v *= std::polar(1.0f, 0.2f * std::sin(0.05f * static_cast<float>(i * (p + 1))));
            grid[i] = {v.real(), v.imag(), f < 45.0f ? 0.3f : 0.95f};
        }
        project::Trace t =
            project::Trace::fresh("Main " + std::to_string(p), 48000, 480, 0.5f, grid);
        t.id = static_cast<std::uint32_t>(p + 1);
        t.source = "Main";
        t.position = "Seat " + std::to_string(p + 1);
        t.arrivals = {{0.0f, 0.0f}, {3.0f, -10.0f}};
        out.push_back(std::move(t));
    }
    return out;
}

// Both filters, six bands, the shaping on, reflections fully trusted, and a zone with air at
// the first seat.
project::Source main_strip() {
    project::Source s = project::Source::named("Main");
    s.hp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, 60.0f};
    s.lp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, 18000.0f};
    s.shaping.on = true;
    s.reflect_trust = 1.0f;
    project::Zone z;
    z.position = "Seat 1";
    z.air.on = true;
    z.air.band = project::Band{9000.0f, 2.5f, 0.8f, true, project::BandKind::Peak};
    s.zones = {z};
    return s;
}

// The window with that project: 20 sources, Main selected and its six seats.
struct FitWindow {
    FitWindow() {
        for (int i = 0; i < 20; ++i) {
            const std::string name = i == 0 ? "Main" : "Source " + std::to_string(i + 1);
            state.project.sources.push_back(name);
            state.project.design.sources.push_back(i == 0 ? main_strip()
                                                          : project::Source::named(name));
        }
        state.project.traces = six_seats();
        state.project.position = "Seat 1";
        current = this;
        app = std::make_unique<dravik::test::TestApp>(root);
        auto [sender, receiver] = dravik::mpsc<link::LinkMessage>();
        link::install_command_queue(std::move(sender));
        queue.emplace(std::move(receiver));
        link::link_connected.store(true);
    }
    ~FitWindow() {
        app.reset();
        current = nullptr;
        link::detail::reset_process_link_for_tests();
    }
    static dravik::Node root() {
        auto& frames = dravik::use_hook<std::optional<link::FramesReceiver>>([] {
            auto [in, out] = dravik::watch<proto::Frames>(proto::Frames{});
            return std::optional<link::FramesReceiver>(std::move(out));
        });
        const link::EngineLink link = link::init_link_state(
            &current->state, link::status::Connected{1, false, false}, *frames);
        auto seats = dravik::use_signal_value(std::optional<state::SeatAverage>());
        current->window = test::use_test_window_state(link, seats);
        return dravik::placeholder();
    }
    // Runs `f` on the interface thread, as the click handler would.
    template <class F>
    void on_ui(F&& f) {
        app->dom.in_scope(app->dom.root_scope(), std::forward<F>(f));
    }
    void drain() {
        while (queue->try_recv()) {
        }
    }
    // Puts Main's strip back as it was before a fit, so every round fits the same strip.
    void restore_strip() {
        drain();
        on_ui([&] {
            update_design(window->link.design, window->link, [&](auto& d) { d[0] = main_strip(); });
        });
        drain();
    }

    static inline FitWindow* current = nullptr;
    proto::State state;
    std::optional<state::WindowState> window;
    std::unique_ptr<dravik::test::TestApp> app;
    std::optional<link::CommandReceiver> queue;
};

// Press to edit: the pool runs the fit at once on this thread.
void BM_FitAction6Positions(benchmark::State& bench) {
    FitWindow w;
    const BlockingPool inline_pool = [](std::function<void()> job) { job(); };
    for (auto _ : bench) {
        w.on_ui([&] { fit_eq_action(*w.window, inline_pool); });
        w.app->update();
        bench.PauseTiming();
        if (!w.window->status_message.peek().starts_with("EQ fit for Main"))
            bench.SkipWithError(w.window->status_message.peek().c_str());
        w.restore_strip();
        bench.ResumeTiming();
    }
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_FitAction6Positions)->Unit(benchmark::kMillisecond);

// The interface thread's part of the action: reading the window, and writing the outcome.
void BM_FitActionInterfaceShare(benchmark::State& bench) {
    FitWindow w;
    const FitInputs first = std::get<FitInputs>(gather_fit(
        w.state.project.traces, "Main", std::nullopt, main_strip(), w.state.settings, {}, 6.0f));
    const FitDone done = compute_fit(first);
    for (auto _ : bench) {
        w.on_ui([&] {
            const auto& s = *w.window;
            const StripContext strips = strip_context(s.link, s.selected_source, s.eq_mark);
            auto in = gather_fit(s.link.traces.peek(), selected_source_name(strips),
                                 selected_zone(strips), strip_by_name(s.link.design, "Main"),
                                 s.link.settings.peek(), s.fit_moves.peek(), s.fit_boost_db.peek());
            apply_fit(s, std::get<FitInputs>(in), done);
        });
        w.app->update();
        bench.PauseTiming();
        w.restore_strip();
        bench.ResumeTiming();
    }
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_FitActionInterfaceShare)->Unit(benchmark::kMillisecond);

// The landed fit alone, given the weighted average the action makes of the same seats.
void BM_FitEqSameInput(benchmark::State& bench) {
    const project::Source strip = main_strip();
    std::vector<project::Trace> processed;
    const std::vector<project::Trace> seats = six_seats();
    for (const project::Trace& t : seats)
        processed.push_back(processed_seat(t, strip, false));
    strip::PositionAverage average = strip::weighted_average(processed);
    const auto reflections = reflection_factors(processed, seats, strip.reflect_trust);
    for (std::size_t i = 0; i < average.freq.size(); ++i)
        average.confidence[i] *=
            std::norm(strip::filter_response(strip.hp, average.freq[i], false) *
                      strip::filter_response(strip.lp, average.freq[i], true)) *
            reflections[i];
    const strip::FitRange range = strip::fit_range(strip);
    for (auto _ : bench) {
        auto r =
            strip::fit_eq(average, strip.bands.size(), 6.0f, range.lo, range.hi, 6.0f, true,
                          strip.shelves, strip.shaping, strip.bands, strip::FitMoves{}, range.lo);
        benchmark::DoNotOptimize(r);
    }
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_FitEqSameInput)->Unit(benchmark::kMillisecond);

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
