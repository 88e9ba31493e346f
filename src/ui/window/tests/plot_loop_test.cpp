// The plot update loop: one pass over plain values, and the task on the virtual clock with the
// plot page script answered by the test document.
#include "ui/window/plot_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"
#include "ui/link/engine_link.hpp"
#include "ui/plot/ids.hpp"
#include "util/number_text.hpp"

namespace kv::ui::window {
namespace {

using plot::PlotUpdate;
using tf::Point;

std::vector<Point> flat(float db, float coherence = 1.0f) {
    std::vector<Point> out;
    for (float f : tf::log_grid())
        out.push_back({f, db, 0.0f, coherence});
    return out;
}

project::Snapshot live_frame(float db) {
    project::Snapshot s;
    s.points = flat(db);
    s.gate = 0.5f;
    s.running = true;
    s.sample_rate = 48000;
    s.delay_samples = 96;
    s.status = "Measuring";
    s.ir = std::vector<float>(100, -30.0f);
    s.ir_ms = 25.0f;
    return s;
}

proto::MeterSnapshot meter_frame(std::uint64_t counter, float db = -40.0f) {
    proto::MeterSnapshot m;
    m.spectrum = flat(db);
    m.spectrum_peak = flat(db + 3.0f);
    m.frames = counter;
    m.hop_secs = 0.1f;
    m.running = true;
    m.status = "Metering";
    m.mic_db = -20.0f;
    return m;
}

project::Trace stored_trace(std::string source, std::string position, float db) {
    project::Trace t;
    t.source = std::move(source);
    t.position = std::move(position);
    t.points = flat(db);
    t.gate = 0.3f;
    return t;
}

// Every value one pass reads, with a live run going.
struct World {
    proto::Frames frames;
    settings::EngineSettings engine;
    proto::Run run;
    std::vector<project::Trace> traces;
    std::vector<project::Source> design;
    std::vector<std::string> sources;
    std::string position = "Position 1";
    settings::Settings settings;
    project::Snapshot snapshot;
    proto::MeterSnapshot meter;
    std::optional<SeatAverage> seats;
    float level_now = 0.0f;
    std::optional<std::size_t> trace_mark;
    std::optional<std::size_t> plot_mark;
    bool predicted_shown = false;
    RightTab tab = RightTab::Config;
    std::string selected_source;
    state::FitResult fit;

    World() { engine.target.reset(); }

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
                         .seat_average = seats ? &*seats : nullptr,
                         .right_tab = tab,
                         .selected_source = selected_source,
                         .fit_result = &fit,
                         .trace_mark = trace_mark,
                         .plot_mark = plot_mark,
                         .level_now = level_now,
                         .predicted_shown = predicted_shown};
    }
    // Runs a pass and takes over what it wrote, as the task does.
    PassResult pass(PlotLoop& loop, bool changed = true) {
        PassResult r = loop.pass(in(), changed);
        if (r.snapshot) snapshot = *r.snapshot;
        if (r.meter) meter = *r.meter;
        if (r.level_now) level_now = *r.level_now;
        if (r.clear_trace_mark) trace_mark.reset();
        return r;
    }
};

const PlotUpdate* find(std::span<const PlotUpdate> batch, std::string_view id,
                       std::string_view attr) {
    for (const auto& u : batch)
        if (u.id == id && u.attr == attr) return &u;
    return nullptr;
}

// ---- known answers

TEST(PlotLoopWeighting, StandardAAndCWeightingsAtThreeFrequencies) {
    struct Case {
        settings::Weighting w;
        float f;
        float db;
    };
    // IEC 61672's tables, to their 0.1 dB.
    const Case cases[] = {
        {settings::Weighting::A, 100.0f, -19.1f},  {settings::Weighting::A, 1000.0f, 0.0f},
        {settings::Weighting::A, 10000.0f, -2.5f}, {settings::Weighting::C, 100.0f, -0.3f},
        {settings::Weighting::C, 1000.0f, 0.0f},   {settings::Weighting::C, 10000.0f, -4.4f},
        {settings::Weighting::Z, 100.0f, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(weighting_db(c.w, c.f), c.db, 0.06f) << static_cast<int>(c.w) << " " << c.f;
}

TEST(PlotLoopTarget, FlatLivePaAndNone) {
    EXPECT_FALSE(target_points(std::nullopt, 6.0f));
    const auto flat_target = *target_points(project::Curve::Flat, 6.0f);
    for (const Point& p : flat_target)
        EXPECT_EQ(p.mag_db, 0.0f);
    // Bass 0: flat up to 1.6 kHz, then the table's roll-off to -17 dB at 20 kHz.
    const auto house = *target_points(project::Curve::LivePa, 0.0f);
    for (const Point& p : house) {
        if (p.freq <= 1600.0f) {
            EXPECT_EQ(p.mag_db, 0.0f) << p.freq;
        }
        EXPECT_EQ(p.coherence, 1.0f);
    }
    EXPECT_NEAR(house.back().mag_db, -17.0f, 1e-4f);
    // Between the 10 and 12.5 kHz rows on a log scale.
    const auto& grid = tf::log_grid();
    const auto i = static_cast<std::size_t>(
        std::find_if(grid.begin(), grid.end(), [](float f) { return f > 10000.0f; }) -
        grid.begin());
    const float t = -5.5f + (-8.7f + 5.5f) * std::log(grid[i] / 10000.0f) / std::log(1.25f);
    EXPECT_NEAR(house[i].mag_db, t, 1e-4f);
    // The bass lift scales with bass_db: the table's 6 dB peak becomes 12.
    float peak = 0.0f;
    const auto lifted = *target_points(project::Curve::LivePa, 12.0f);
    for (const Point& p : lifted)
        peak = std::max(peak, p.mag_db);
    EXPECT_NEAR(peak, 12.0f, 1e-4f);
}

// ---- the transfer view

TEST(PlotLoopTransfer, UnchangedPlotIsSentOnceThenEveryTenthPass) {
    World w;
    PlotLoop loop;
    std::vector<std::uint32_t> sent_at;
    for (int i = 0; i < 25; ++i)
        if (w.pass(loop).batch) sent_at.push_back(loop.passes());
    EXPECT_EQ(sent_at, (std::vector<std::uint32_t>{1, 10, 20}));
    // The same when the task knows nothing changed and builds nothing.
    PlotLoop idle;
    sent_at.clear();
    for (int i = 0; i < 25; ++i)
        if (w.pass(idle, i == 0).batch) sent_at.push_back(idle.passes());
    EXPECT_EQ(sent_at, (std::vector<std::uint32_t>{1, 10, 20}));
}

TEST(PlotLoopTransfer, AChangedCurveOrPanelSwitchSendsAtOnce) {
    World w;
    PlotLoop loop;
    w.frames.transfer = live_frame(-10.0f);
    ASSERT_TRUE(w.pass(loop).batch);
    // The frame started a run, whose fill strip the page renders empty: it gets the batch whole.
    const auto running = w.pass(loop).batch;
    ASSERT_TRUE(running);
    EXPECT_TRUE(find(*running, plot::kTargetId, plot::kPathAttr));
    EXPECT_FALSE(w.pass(loop).batch);
    w.frames.transfer->points[50].mag_db += 3.0f;
    const auto changed = w.pass(loop).batch;
    ASSERT_TRUE(changed);
    // Only what changed goes: the live curves and their hover rows, not the empty curves.
    EXPECT_TRUE(find(*changed, plot::kMagDimId, plot::kPathAttr));
    EXPECT_FALSE(find(*changed, plot::kTargetId, plot::kPathAttr));
    // Showing a panel re-renders its elements: every curve goes again.
    w.settings.show_phase = !w.settings.show_phase;
    const auto shown = w.pass(loop).batch;
    ASSERT_TRUE(shown);
    EXPECT_TRUE(find(*shown, plot::kTargetId, plot::kPathAttr));
    EXPECT_FALSE(w.pass(loop).batch);
    // A new page has only the skeleton: every curve goes again.
    loop.forget_page();
    const auto fresh = w.pass(loop).batch;
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(find(*fresh, plot::kTargetId, plot::kPathAttr));
}

// A render between two batches that makes elements anew (the fill strip when a run starts)
// leaves them empty: the batch after it goes whole, though their values did not change.
TEST(PlotLoopTransfer, TheBatchAfterTheFillStripAppearsIsWhole) {
    World w;
    PlotLoop loop;
    ASSERT_TRUE(w.pass(loop).batch);
    w.frames.transfer = live_frame(-10.0f);
    w.frames.transfer->fill[3] = 0.5f;
    const auto first = w.pass(loop).batch;  // sent before the render that makes the strip
    ASSERT_TRUE(first);
    ASSERT_TRUE(w.snapshot.running);
    EXPECT_TRUE(find(*first, plot::fill_id(3), plot::kStyleAttr));
    for (const bool whole : {true, false}) {
        w.frames.transfer->points[50].mag_db += 1.0f;
        const auto next = w.pass(loop).batch;
        ASSERT_TRUE(next);
        const auto* cell = find(*next, plot::fill_id(3), plot::kStyleAttr);
        EXPECT_EQ(cell != nullptr, whole) << (whole ? "after the strip came" : "once more");
        if (cell) {
            EXPECT_EQ(cell->value, "--fill: 0.50");
        }
    }
}

// The last fit's curve, relative to 0 dB, while the EQ tab shows the source it was made for (its
// name exactly); an empty path everywhere else.
TEST(PlotLoopTransfer, TheLastFitsCurveShowsWhileTheEqTabShowsItsSource) {
    struct Case {
        RightTab tab;
        const char* selected;
        bool shown;
    };
    const Case cases[] = {{RightTab::EQ, "Main", true},
                          {RightTab::Config, "Main", false},
                          {RightTab::EQ, "Sub", false},
                          {RightTab::EQ, "main", false}};
    for (const auto& c : cases) {
        World w;
        w.fit = {"Main", flat(3.0f)};
        w.tab = c.tab;
        w.selected_source = c.selected;
        PlotLoop loop;
        const auto batch = w.pass(loop).batch;
        ASSERT_TRUE(batch);
        const auto* fit = find(*batch, plot::kFitCurveId, plot::kPathAttr);
        ASSERT_TRUE(fit);
        // +3 dB is 75 units above the centre line.
        EXPECT_EQ(fit->value.starts_with("M0 425"), c.shown) << c.selected << ": " << fit->value;
        if (!c.shown) {
            EXPECT_EQ(fit->value, "") << c.selected;
        }
    }
}

TEST(PlotLoopTransfer, LevelNowIsWrittenOnlyPastAHundredthOfADecibel) {
    World w;
    PlotLoop loop;
    w.frames.transfer = live_frame(-10.0f);
    w.pass(loop);
    ASSERT_NEAR(w.level_now, -10.0f, 1e-4f);
    w.frames.transfer = live_frame(-10.005f);
    EXPECT_FALSE(w.pass(loop).level_now);
    w.frames.transfer = live_frame(-10.02f);
    EXPECT_TRUE(w.pass(loop).level_now);
    // A locked level is drawn against, whatever the curve does.
    w.frames.transfer = live_frame(-30.0f);
    w.level_now = -10.02f;
    auto in = w.in();
    in.locked_level = state::LockedLevel{-6.0f, 1.0f};
    EXPECT_EQ(loop.pass(in).level_now, -5.0f);
}

TEST(PlotLoopTransfer, TheIrWindowIsAtLeastFortyMilliseconds) {
    World w;
    PlotLoop loop;
    auto ir_ms = [&] { return find(*w.pass(loop).batch, plot::kPlotId, plot::kIrMsAttr)->value; };
    EXPECT_EQ(ir_ms(), "40");  // nothing shown
    loop.forget_page();
    w.frames.transfer = live_frame(-10.0f);  // 25 ms
    EXPECT_EQ(ir_ms(), "40");
    w.frames.transfer->ir_ms = 62.5f;
    EXPECT_EQ(ir_ms(), "62.5");  // sent as a change
}

TEST(PlotLoopTransfer, ANonFiniteLevelIsDrawnOnTheEdgeAndTheRunGoesOn) {
    World w;
    PlotLoop loop;
    w.frames.transfer = live_frame(-10.0f);
    w.frames.transfer->points[100].mag_db = -std::numeric_limits<float>::infinity();
    const auto batch = *w.pass(loop).batch;
    const std::string& dim = find(batch, plot::kMagDimId, plot::kPathAttr)->value;
    // One subpath through the whole grid, one point of it on the bottom edge.
    EXPECT_EQ(std::count(dim.begin(), dim.end(), 'M'), 1) << dim;
    EXPECT_NE(dim.find(" 1000L"), std::string::npos) << dim;
    w.frames.transfer = live_frame(-11.0f);
    EXPECT_TRUE(w.pass(loop).batch);
}

TEST(PlotLoopTransfer, AfterTheRunStopsTheStatusLineReadsTheRunState) {
    World w;
    PlotLoop loop;
    w.frames.transfer = live_frame(-10.0f);
    w.frames.transfer->arrivals = {{2.0f, 0.0f}};
    w.pass(loop);
    ASSERT_EQ(w.snapshot.status, "Measuring");
    w.frames.transfer.reset();
    w.run.status = "Stopped";
    w.pass(loop);
    EXPECT_EQ(w.snapshot.status, "Stopped");
    EXPECT_FALSE(w.snapshot.running);
    EXPECT_TRUE(w.snapshot.arrivals.empty());
    EXPECT_EQ(w.snapshot.sample_rate, 0u);
    EXPECT_EQ(w.snapshot.delay_samples, 0u);
    EXPECT_FALSE(w.pass(loop).snapshot);  // nothing more to write
}

TEST(PlotLoopTransfer, SnapshotIsWrittenOnlyOnADisplayedChange) {
    World w;
    PlotLoop loop;
    w.frames.transfer = live_frame(-10.0f);
    ASSERT_TRUE(w.pass(loop).snapshot);
    w.frames.transfer->points = flat(-3.0f);  // curves are not readouts
    w.frames.transfer->mic_db = 0.3f;         // rounds to the same whole dB
    EXPECT_FALSE(w.pass(loop).snapshot);
    w.frames.transfer->mic_db = 0.7f;
    EXPECT_TRUE(w.pass(loop).snapshot);
    w.frames.transfer->found_delay = 144;
    EXPECT_TRUE(w.pass(loop).snapshot);
}

TEST(PlotLoopTransfer, AStopWithAWarningClearsTheMarkedTrace) {
    for (const bool warning : {false, true}) {
        World w;
        PlotLoop loop;
        w.trace_mark = 0;
        w.frames.transfer = live_frame(-10.0f);
        w.pass(loop);
        w.frames.transfer.reset();
        w.run.warning = warning;
        w.pass(loop);
        EXPECT_EQ(w.trace_mark.has_value(), !warning) << warning;
    }
}

// ---- stored curves

TEST(PlotLoopStored, OneListForTheSkeletonAndTheCurvesWithSeatsIncluded) {
    World w;
    w.sources = {"Main", "Sub"};
    w.traces = {stored_trace("Main", "Position 1", -10.0f),
                stored_trace("Sub", "Position 2", -8.0f), stored_trace("Sub", "Position 1", -9.0f),
                stored_trace("Main", "Position 1", -7.0f)};
    w.traces[3].visible = false;
    // At the position: the visible traces there, coloured by their source.
    EXPECT_EQ(stored_overlays(w.traces, w.sources, w.position, nullptr, std::nullopt),
              (std::vector<StoredOverlay>{{0, 0, 0.0f}, {2, 1, 0.0f}}));
    // With a seat average, the seats' traces wherever measured, moved to the common level, in
    // trace-list order.
    w.seats = SeatAverage{
        .seats =
            {{.position = "Position 1", .trace = 2, .color = 0, .level = -9.0f, .ticked = true},
             {.position = "Position 2", .trace = 1, .color = 1, .level = -8.0f, .ticked = true}},
        .average = {},
        .level = -8.5f};
    const auto seats = stored_overlays(w.traces, w.sources, w.position, &*w.seats, std::nullopt);
    EXPECT_EQ(seats, (std::vector<StoredOverlay>{{1, 1, -0.5f}, {2, 0, 0.5f}}));
    // Every one of them is drawn under the id the skeleton gives it.
    PlotLoop loop;
    const auto batch = *w.pass(loop).batch;
    for (const auto& o : seats) {
        const auto* mag = find(batch, plot::stored_mag_id(o.trace), plot::kPathAttr);
        ASSERT_TRUE(mag) << o.trace;
        EXPECT_FALSE(mag->value.empty()) << o.trace;
    }
    EXPECT_FALSE(find(batch, plot::stored_mag_id(0), plot::kPathAttr));
}

// The engine sends a trace without its display points, and the window gives them only to traces
// it draws: one drawn before it holds them is drawn from its values, as it will be with them.
TEST(PlotLoopStored, ATraceNotYetGivenItsPointsIsDrawnAsWithThem) {
    std::vector<tf::GridValue> response(tf::kGridLen);
    for (std::size_t i = 0; i < response.size(); ++i)
        response[i] = {std::cos(0.05f * static_cast<float>(i)), 0.3f, 0.9f};
    project::Trace with = project::Trace::fresh("Main 1", 48000, 240, 0.3f, response);
    with.source = "Main";
    with.position = "Position 1";
    ASSERT_FALSE(with.points.empty());
    project::Trace without = with;
    without.points.clear();
    auto drawn = [](const project::Trace& t) {
        World w;
        w.sources = {"Main"};
        w.traces = {t};
        PlotLoop loop;
        const auto batch = *w.pass(loop).batch;
        const auto* mag = find(batch, plot::stored_mag_id(0), plot::kPathAttr);
        return mag ? mag->value : std::string("(none)");
    };
    const std::string path = drawn(with);
    EXPECT_NE(path.find('L'), std::string::npos) << path;
    EXPECT_EQ(drawn(without), path);
}

TEST(PlotLoopStored, TheMarkedTraceStandsInTheLiveCurvesPlaceOnlyWhenNothingLiveOrPredicted) {
    EXPECT_EQ(excluded_trace(false, false, 3), std::optional<std::size_t>(3));
    EXPECT_EQ(excluded_trace(true, false, 3), std::nullopt);
    EXPECT_EQ(excluded_trace(false, true, 3), std::nullopt);
    World w;
    w.sources = {"Main"};
    w.traces = {stored_trace("Main", "Position 1", -10.0f),
                stored_trace("Main", "Position 1", -12.0f)};
    EXPECT_EQ(stored_overlays(w.traces, w.sources, w.position, nullptr, 1).size(), 1u);
}

// The trace in the live curve's place keeps the colour its stored curve has: its source's, or its
// seat's with a seat average.
TEST(PlotLoopStored, TheTraceInTheLiveCurvesPlaceKeepsItsStoredColour) {
    const std::vector<std::string> sources = {"Main", "Sub", "Front", "Delay", "Out"};
    const std::vector<project::Trace> traces = {
        stored_trace("Sub", "Position 1", -10.0f), stored_trace("Out", "Position 1", -10.0f),
        stored_trace("Gone", "Position 1", -10.0f), stored_trace("Sub", "Position 2", -10.0f)};
    const SeatAverage seats{
        .seats = {{.position = "Position 2", .trace = 3, .color = 2, .ticked = true}},
        .average = {}};
    struct Case {
        std::optional<std::size_t> excluded;
        const SeatAverage* seats;
        std::optional<std::size_t> colour;
    };
    const Case cases[] = {
        {std::nullopt, nullptr, std::nullopt},  // live data or Predicted: the live colour
        {0, nullptr, 1},                        // Sub, second source
        {1, nullptr, 0},                        // the fifth source: four colours round
        {2, nullptr, 0},                        // a source no longer listed
        {9, nullptr, std::nullopt},             // past the list
        {3, &seats, 2},                         // a seat: its position's colour
        {0, &seats, 1},                         // not a seat: its source's
    };
    for (const auto& c : cases) {
        const PlotOverlays overlays = plot_overlays_of(traces, sources, "Position 1", c.seats);
        EXPECT_EQ(standing_colour(overlays, traces, sources, c.excluded), c.colour)
            << (c.excluded ? std::to_string(*c.excluded) : "none");
        // The same colour the trace's curve has among the stored ones.
        if (!c.colour) continue;
        for (const auto& o :
             stored_overlays(traces, sources, traces[*c.excluded].position, c.seats, std::nullopt))
            if (o.trace == *c.excluded) {
                EXPECT_EQ(o.colour, *c.colour);
            }
    }
}

// The readout reads the trace marked on the plot (levels against the live curve's mean, -4 dB);
// the mark reaches the page at the pass it is made, and taken off the live curve is read again.
TEST(PlotLoopStored, TheReadoutReadsTheTraceMarkedOnThePlotFromThePassItIsMade) {
    World w;
    w.sources = {"Main"};
    w.frames.transfer = live_frame(-4.0f);
    w.traces = {stored_trace("Main", "Position 1", -10.0f),
                stored_trace("Main", "Position 1", -7.0f)};
    PlotLoop loop;
    const auto first_level = [](const PassResult& r) -> std::string {
        if (!r.batch) return "no batch";
        const auto* u = find(*r.batch, plot::kPlotId, plot::kPointsAttr);
        if (!u) return "no rows";
        return u->value.substr(0, u->value.find(','));
    };
    const std::pair<std::optional<std::size_t>, std::string> steps[] = {
        {std::nullopt, "0.0"}, {0, "-6.0"}, {1, "-3.0"}, {std::nullopt, "0.0"}};
    for (const auto& [mark, level] : steps) {
        w.plot_mark = mark;
        EXPECT_EQ(first_level(w.pass(loop)), level) << (mark ? std::to_string(*mark) : "none");
    }
}

// ---- the level-meter view

TEST(PlotLoopMeter, TheCacheSendsOnlyOnANewFrameOrChangedSettingsAndOneRowPerCounter) {
    World w;
    w.engine.view = settings::View::Spl;
    PlotLoop loop;
    auto rows = [](std::span<const PlotUpdate> b) {
        return std::count_if(b.begin(), b.end(),
                             [](const auto& u) { return u.attr == plot::kRowAttr; });
    };
    EXPECT_FALSE(w.pass(loop).batch);  // no meter frame: nothing to draw
    w.frames.meter = meter_frame(7);
    auto first = w.pass(loop);
    ASSERT_TRUE(first.batch);
    EXPECT_EQ(rows(*first.batch), 1);
    EXPECT_EQ(find(*first.batch, plot::kPlotId, plot::kPointsAttr)->value, "");
    EXPECT_FALSE(w.pass(loop).batch);  // the same counter, the same settings
    w.settings.weighting = settings::Weighting::A;
    auto reweighted = w.pass(loop);
    ASSERT_TRUE(reweighted.batch);
    EXPECT_EQ(rows(*reweighted.batch), 0);  // the row of counter 7 is on the canvas already
    w.engine.spl_offset_db = 94.0f;
    EXPECT_TRUE(w.pass(loop).batch);
    w.frames.meter = meter_frame(8);
    auto next = w.pass(loop);
    ASSERT_TRUE(next.batch);
    EXPECT_EQ(rows(*next.batch), 1);
    const std::string& row = find(*next.batch, plot::kSpectrogramId, plot::kRowAttr)->value;
    // Counter, bottom and top with the offset, the row's seconds, then A-weighted levels.
    const float first_level = -40.0f + 94.0f + weighting_db(settings::Weighting::A, 20.0f);
    EXPECT_EQ(row.substr(0, row.find(',')), "8|-6.0|74.0|0.1000|" + num::fixed(first_level, 1));
}

TEST(PlotLoopMeter, SilenceIsDrawnOnTheFloorAndTheMeterGoesOn) {
    World w;
    w.engine.view = settings::View::Spl;
    PlotLoop loop;
    w.frames.meter = meter_frame(1, -std::numeric_limits<float>::infinity());
    auto r = w.pass(loop);
    ASSERT_TRUE(r.batch);
    const std::string& path = find(*r.batch, plot::kRtaId, plot::kPathAttr)->value;
    EXPECT_FALSE(path.empty());
    w.frames.meter = meter_frame(2);
    EXPECT_TRUE(w.pass(loop).batch);
}

TEST(PlotLoopMeter, TheMeterSignalFollowsItsReadoutsAndTheRunStateWithoutFrames) {
    World w;
    w.engine.view = settings::View::Spl;
    PlotLoop loop;
    w.frames.meter = meter_frame(1);
    EXPECT_TRUE(w.pass(loop).meter);
    w.frames.meter = meter_frame(2);  // new curves, the same readouts
    w.frames.meter->spl_db = {0.04f, 0.0f, 0.0f};
    EXPECT_FALSE(w.pass(loop).meter);
    w.frames.meter->spl_db = {0.06f, 0.0f, 0.0f};
    EXPECT_TRUE(w.pass(loop).meter);
    w.frames.meter.reset();
    w.run.status = "Stopped";
    w.pass(loop);
    EXPECT_FALSE(w.meter.running);
    EXPECT_EQ(w.meter.status, "Stopped");
    // A transfer measurement is not shown running in this view.
    w.snapshot.running = true;
    w.pass(loop);
    EXPECT_FALSE(w.snapshot.running);
}

}  // namespace
}  // namespace kv::ui::window
