// Air absorption compensation: the absorption against the standard's own table, the throw, the
// fitted band against an error worked out with the landed band responses, the zone cache, and the
// root's effect writing the window's design without sending anything to the engine.
#include "ui/panels/air.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "strip/design.hpp"
#include "ui/panels/tests/eq_fixtures.hpp"
#include "ui/panels/tests/fixtures.hpp"

namespace kv::ui::panels {
namespace {

using project::Band;
using project::BandKind;
using project::Source;
using project::Zone;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ISO 9613-1's table of pure-tone absorption at the reference pressure, at the exact midband
// frequencies of the octave bands it names 1, 2, 4 and 8 kHz (dB/km, as the table rounds them).
TEST(AirAbsorption, AgreesWithTheStandardsTable) {
    struct Case {
        float temperature_c;
        float humidity_pct;
        double hz;
        double db_per_km;
        double rounding;
    };
    const Case cases[] = {
        {20, 70, 1000.0, 5.0, 0.05},   {20, 70, 1995.26, 9.0, 0.05},  {20, 70, 3981.07, 22.9, 0.05},
        {20, 70, 7943.28, 76.6, 0.05}, {10, 70, 1000.0, 3.7, 0.05},   {10, 70, 1995.26, 9.7, 0.05},
        {10, 70, 3981.07, 32.8, 0.05}, {10, 70, 7943.28, 117.0, 0.5},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(air_absorption_db_per_m(c.hz, c.temperature_c, c.humidity_pct) * 1000.0,
                    c.db_per_km, c.rounding)
            << c.temperature_c << " °C " << c.hz << " Hz";
    // Outside its range the weather is held at the range's ends.
    EXPECT_EQ(air_absorption_db_per_m(8000, 80, 50), air_absorption_db_per_m(8000, 50, 50));
    EXPECT_EQ(air_absorption_db_per_m(8000, 20, 130), air_absorption_db_per_m(8000, 20, 100));
}

TEST(AirThrow, OwnDistanceElseTheUsedTracesDelayLessTheLatency) {
    settings::EngineSettings engine;
    engine.temperature_c = 20.0f;
    engine.latency_ms = 20.0f;
    // 4800 samples at 48 kHz: 100 ms.
    auto trace = [](std::string source, std::string position, bool used, std::uint32_t fs,
                    std::uint64_t delay) {
        project::Trace t;
        t.source = std::move(source);
        t.position = std::move(position);
        t.used = used;
        t.fs = fs;
        t.delay_samples = delay;
        return t;
    };
    Zone balcony;
    balcony.position = "Balcony";
    struct Case {
        std::string what;
        std::optional<float> own;
        std::vector<project::Trace> traces;
        float latency_ms;
        float expected;
    };
    const std::vector<Case> cases = {
        {"measured: (100 − 20) ms at 343.42 m/s",
         std::nullopt,
         {trace("Main", "Balcony", true, 48000, 4800)},
         20.0f,
         27.4736f},
        {"the first used trace of this source there",
         std::nullopt,
         {trace("Sub", "Balcony", true, 48000, 9600), trace("Main", "Balcony", false, 48000, 9600),
          trace("Main", "FOH", true, 48000, 9600), trace("Main", "Balcony", true, 48000, 4800),
          trace("Main", "Balcony", true, 48000, 9600)},
         20.0f,
         27.4736f},
        {"a latency beyond the delay gives 0",
         std::nullopt,
         {trace("Main", "Balcony", true, 48000, 480)},
         20.0f,
         0.0f},
        {"a rate of 0 counts as 1 Hz",
         std::nullopt,
         {trace("Main", "Balcony", true, 0, 1)},
         0.0f,
         343.42f},
        {"no such trace", std::nullopt, {trace("Main", "FOH", true, 48000, 4800)}, 20.0f, 0.0f},
        {"its own distance wins",
         12.5f,
         {trace("Main", "Balcony", true, 48000, 4800)},
         20.0f,
         12.5f},
    };
    for (const Case& c : cases) {
        Zone z = balcony;
        z.air.distance_m = c.own;
        engine.latency_ms = c.latency_ms;
        EXPECT_NEAR(zone_throw_m(z, "Main", c.traces, engine), c.expected, 1e-3f) << c.what;
    }
}

TEST(AirTargets, ThrowTimesStrengthWithinZeroAndEighteen) {
    AirAbsorption alpha;
    alpha.db_per_m.fill(0.1f);
    alpha.db_per_m[200] = 1.0f;
    struct Case {
        float distance_m, strength_pct, at_0, at_200;
    };
    const Case cases[] = {
        {30.0f, 100.0f, 3.0f, 18.0f},  // 30 dB is held at 18
        {30.0f, 150.0f, 3.0f, 18.0f},  // strength above 100 % is 100 %
        {30.0f, 50.0f, 1.5f, 15.0f},  {30.0f, -20.0f, 0.0f, 0.0f},
        {-5.0f, 100.0f, 0.0f, 0.0f},  {kNaN, 100.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        const auto t = air_targets(alpha, c.distance_m, c.strength_pct);
        EXPECT_FLOAT_EQ(t[0], c.at_0) << c.distance_m << " m " << c.strength_pct << " %";
        EXPECT_FLOAT_EQ(t[200], c.at_200) << c.distance_m << " m " << c.strength_pct << " %";
    }
}

// The squared error of a band against the targets, through the landed band response.
double error_of(const Band& b, const std::array<float, kAirPoints>& targets) {
    double sum = 0.0;
    for (std::size_t i = 0; i < kAirPoints; ++i) {
        const double db =
            b.on ? 20.0 * std::log10(std::abs(strip::response(b, tf::log_grid()[i]))) : 0.0;
        sum += (db - targets[i]) * (db - targets[i]);
    }
    return sum;
}

TEST(AirFit, NoThrowGivesTheOffBand) {
    const Band off{8000.0f, 0.0f, 0.7f, false, BandKind::Peak};
    EXPECT_EQ(air_band_for({20.0f, 50.0f, 0.0f, 100.0f, 1.0f}), off);
    // 2.7 m at 20 °C and 50 % loses 0.97 dB at 15.9 kHz: under 1 dB everywhere.
    EXPECT_EQ(air_band_for({20.0f, 50.0f, 2.7f, 100.0f, 1.0f}), off);
    EXPECT_TRUE(air_band_for({20.0f, 50.0f, 2.9f, 100.0f, 1.0f}).on);
}

TEST(AirFit, OneRoundedBandThatTakesMostOfTheLossAway) {
    struct Case {
        float temperature_c, humidity_pct, distance_m;
        bool shelves;
    };
    const Case cases[] = {
        {20, 50, 30, false}, {20, 50, 30, true}, {10, 70, 60, false},
        {35, 20, 90, false}, {-5, 90, 45, true}, {20, 50, 400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.temperature_c << " °C " << c.humidity_pct << " % "
                                        << c.distance_m << " m shelves " << c.shelves);
        const AirFitInputs in{c.temperature_c, c.humidity_pct, c.distance_m, 100.0f,
                              c.shelves ? 1.0f : 0.0f};
        const Band b = air_band_for(in);
        const auto targets =
            air_targets(AirAbsorption::at(c.temperature_c, c.humidity_pct), c.distance_m, 100.0f);
        EXPECT_TRUE(b.on);
        if (!c.shelves) {
            EXPECT_EQ(b.kind, BandKind::Peak);
        }
        EXPECT_GE(b.hz, 2000.0f);
        EXPECT_LE(b.hz, 16000.0f);
        EXPECT_GT(b.gain_db, 0.0f);
        EXPECT_LE(b.gain_db, 18.0f);
        EXPECT_FLOAT_EQ(b.hz, std::round(b.hz / 10.0f) * 10.0f);
        EXPECT_FLOAT_EQ(b.gain_db, std::round(b.gain_db * 10.0f) / 10.0f);
        if (b.kind == BandKind::Peak) {
            EXPECT_FLOAT_EQ(b.q, std::round(b.q * 100.0f) / 100.0f);
            EXPECT_GE(b.q, 0.3f);
            EXPECT_LE(b.q, 2.0f);
        } else {
            EXPECT_EQ(b.q, 0.70710677f);
        }
        // The band leaves less than a fifth of the squared loss.
        EXPECT_LT(error_of(b, targets), 0.2 * error_of(Band{8000, 0, 0.7f, false}, targets));
    }
}

// Main: FOH with air on at 30 m, Row with air off; Sub: a zone with air on and no throw.
std::vector<Source> air_design() {
    Source main = Source::named("Main");
    Zone foh;
    foh.position = "FOH";
    foh.air.on = true;
    foh.air.distance_m = 30.0f;
    Zone row;
    row.position = "Row";
    row.air.distance_m = 60.0f;
    main.zones = {foh, row};
    Source sub = Source::named("Sub");
    Zone near;
    near.position = "FOH";
    near.air.on = true;
    sub.zones = {near};
    return {main, sub};
}

TEST(AirRuns, FitOnlyWhatChangedAndGiveBackEditedBands) {
    std::vector<Source> design = air_design();
    settings::EngineSettings engine;
    AirFitCache cache;
    auto fit_and_apply = [&] {
        AirRun run = plan_air_run(design, {}, engine, cache);
        std::vector<AirFitEntry> fitted;
        run_air_fits(run.jobs, fitted);
        store_air_fits(cache, run.jobs, std::move(fitted));
        run = plan_air_run(design, {}, engine, cache);
        EXPECT_TRUE(run.jobs.empty());
        for (const AirBandChange& c : run.changes)
            design[c.source].zones[c.zone].air.band = c.band;
        return run.changes;
    };

    const AirRun first = plan_air_run(design, {}, engine, cache);
    ASSERT_EQ(first.jobs.size(), 2u) << "the zone with air off is skipped";
    EXPECT_EQ(first.jobs[0].source, "Main");
    EXPECT_EQ(first.jobs[0].zone, 0u);
    EXPECT_EQ(first.jobs[1].source, "Sub");
    EXPECT_TRUE(first.changes.empty());
    const auto changes = fit_and_apply();
    // Sub's zone has no throw: its fitted band is the off band it already has.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].source, 0u);
    EXPECT_TRUE(changes[0].band.on);
    EXPECT_EQ(cache.fits(), 2u);
    const Band fitted = design[0].zones[0].air.band;
    EXPECT_FALSE(design[0].zones[1].air.band.on) << "air off: the band is left as it was";

    // Nothing changed: one lookup per zone, no fit.
    AirRun again = plan_air_run(design, {}, engine, cache);
    EXPECT_TRUE(again.jobs.empty());
    EXPECT_TRUE(again.changes.empty());

    // A hand edit of the band is undone from the cache.
    design[0].zones[0].air.band.gain_db += 2.0f;
    again = plan_air_run(design, {}, engine, cache);
    EXPECT_TRUE(again.jobs.empty());
    ASSERT_EQ(again.changes.size(), 1u);
    EXPECT_EQ(again.changes[0].band, fitted);

    // New weather: both zones fit again.
    engine.temperature_c = 5.0f;
    EXPECT_EQ(plan_air_run(design, {}, engine, cache).jobs.size(), 2u);
    fit_and_apply();
    EXPECT_EQ(cache.fits(), 4u);
    EXPECT_NE(design[0].zones[0].air.band, fitted);

    // A weather that is not a number still matches itself: no fit on every run.
    engine.humidity_pct = kNaN;
    fit_and_apply();
    EXPECT_TRUE(plan_air_run(design, {}, engine, cache).jobs.empty());

    // Shelves allowed is an input too; turning air off keeps the last band.
    engine.humidity_pct = 50.0f;
    fit_and_apply();
    design[0].shelves = !design[0].shelves;
    EXPECT_EQ(plan_air_run(design, {}, engine, cache).jobs.size(), 1u);
    design[0].zones[0].air.on = false;
    EXPECT_TRUE(plan_air_run(design, {}, engine, cache).jobs.empty());
}

// The effect in the window: a component under the test root calls it as the root does.
test::ManualPool* g_pool = nullptr;
std::shared_ptr<AirFitCache>* g_cache = nullptr;

dravik::Node air_child() {
    const auto& st = dravik::use_context<state::WindowState>();
    *g_cache = use_air_compensation(st->link, g_pool->pool());
    return dravik::placeholder();
}

class AirEffect : public test::LinkedPanels {
  protected:
    void SetUp() override {
        g_pool = &pool;
        g_cache = &cache;
        world.child = air_child;
        world.state.project.design.sources = air_design();
        world.state.project.sources = {"Main", "Sub"};
        start();
        app->update();
    }
    void TearDown() override {
        g_pool = nullptr;
        g_cache = nullptr;
    }
    // Runs the fits queued, and the window until it is idle.
    std::size_t fit() {
        const std::size_t n = pool.run_all();
        for (int i = 0; i < 4; ++i)
            app->update();
        return n;
    }
    Band foh_band() const { return lnk().design.peek()[0].zones[0].air.band; }

    test::ManualPool pool;
    std::shared_ptr<AirFitCache> cache;
};

TEST_F(AirEffect, FitsOnThePoolAndWritesOnlyTheWindowsDesign) {
    // The first run fits away from the interface thread: nothing written yet.
    EXPECT_EQ(pool.jobs.size(), 1u);
    EXPECT_FALSE(foh_band().on);
    EXPECT_EQ(fit(), 1u);
    const Band fitted = foh_band();
    EXPECT_TRUE(fitted.on);
    EXPECT_EQ(fitted, air_band_for({20.0f, 50.0f, 30.0f, 100.0f, 1.0f}));
    EXPECT_EQ(lnk().state.peek()->project.design.sources[0].zones[0].air.band, fitted);
    EXPECT_TRUE(commands().empty()) << "the engine is not told";
    EXPECT_EQ(cache->fits(), 2u);

    // Another trace list reruns the effect: nothing to fit, nothing written.
    on_ui([&] { lnk().traces.set({test::trace_with(1, "Sub", "Stage", 0.0f)}); });
    EXPECT_TRUE(pool.jobs.empty());
    EXPECT_EQ(cache->fits(), 2u);

    // New weather: a fit on the pool, then the new band.
    on_ui([&] { lnk().settings.field(&settings::EngineSettings::temperature_c).set(5.0f); });
    EXPECT_EQ(foh_band(), fitted) << "unchanged until the fit is done";
    EXPECT_EQ(fit(), 1u);
    EXPECT_NE(foh_band(), fitted);
    EXPECT_TRUE(commands().empty());
}

TEST_F(AirEffect, WithoutTheEnginesStateTheBandWaitsForIt) {
    ASSERT_EQ(fit(), 1u);
    const std::vector<Source> held = lnk().design.peek();
    proto::State later = *link::whole_state(lnk());
    on_ui([&] { lnk().state.set(nullptr); });
    on_ui([&] { lnk().settings.field(&settings::EngineSettings::humidity_pct).set(90.0f); });
    ASSERT_EQ(fit(), 1u);
    EXPECT_EQ(lnk().design.peek(), held) << "no state: nothing applied";

    // The engine's state arrives, holding the bands as they were: the next run writes the fit.
    later.settings.humidity_pct = 90.0f;
    on_ui([&] { link::adopt_state(lnk(), later); });
    EXPECT_TRUE(pool.jobs.empty()) << "fitted already";
    EXPECT_EQ(foh_band(), air_band_for({20.0f, 90.0f, 30.0f, 100.0f, 1.0f}));
}

TEST_F(AirEffect, FitsOverTakenByNewInputsAreDropped) {
    ASSERT_EQ(pool.jobs.size(), 1u);
    on_ui([&] { lnk().settings.field(&settings::EngineSettings::temperature_c).set(30.0f); });
    // The first job never runs: its task was dropped before a worker took it.
    EXPECT_EQ(fit(), 2u);
    EXPECT_EQ(cache->fits(), 2u) << "only the second run's two zones";
    EXPECT_EQ(foh_band(), air_band_for({30.0f, 50.0f, 30.0f, 100.0f, 1.0f}));
}

}  // namespace
}  // namespace kv::ui::panels
