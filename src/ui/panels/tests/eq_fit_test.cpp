// The Fit button: which traces are the seats, what the fit is given and where its result lands
// (the strip or the chosen zone), the notices, and the plot's handles.
#include "ui/panels/eq_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "strip/design.hpp"
#include "ui/panels/eq_tab.hpp"
#include "ui/panels/tests/eq_fixtures.hpp"
#include "ui/panels/tests/fixtures.hpp"

namespace kv::ui::panels {
namespace {

using project::Band;
using project::BandKind;
using project::Source;
using project::Trace;
using test::trace_with;

// Checks the EQ fit in two ways. The plain tests call its steps directly with made-up traces:
// choosing the seats, applying the processing already in place, lowering the weight of
// reflections, computing bands and deciding whether the button is enabled. The FitAction tests run
// the whole action: a press queues a job on a hand-run pool, the job computes, and app updates
// bring the result into the state, where the sent strips, the notice and the fit result are
// compared. World state has to be prepared before start(). This bump, +6 dB at 1 kHz, is the error
// the fits are expected to cancel.
const Band kBump{1000.0f, 6.0f, 2.0f, true, BandKind::Peak};

TEST(FitSeats, TheFirstUsedTraceOfTheSourceAtEachPositionInFirstSeenOrder) {
    const std::vector<Trace> traces = [] {
        std::vector<Trace> t = {
            trace_with(1, "Sub", "Row", 0.0f),   trace_with(2, "Main", "Row", 0.0f),
            trace_with(3, "Main", "FOH", 0.0f),  trace_with(4, "Main", "Row", 0.0f),
            trace_with(5, "Main", "Desk", 0.0f), trace_with(6, "Main", "Desk", 0.0f),
        };
        t[1].used = false;  // Main's first at Row is not ticked: its second is the seat
        t[4].used = false;  // likewise at Desk
        return t;
    }();
    // The results are indices into the list, not trace ids. Row comes first although its seat,
    // index 3, lies after the FOH trace at index 2: the order is that of the positions, not of the
    // chosen traces.
    EXPECT_EQ(fit_seats(traces, "Main", std::nullopt), (std::vector<std::size_t>{3, 2, 5}));
    EXPECT_EQ(fit_seats(traces, "Main", std::string("Row")), (std::vector<std::size_t>{3}));
    // An unknown position or source gives an empty list, which the action later turns into a
    // notice.
    EXPECT_EQ(fit_seats(traces, "Main", std::string("Gone")), (std::vector<std::size_t>{}));
    EXPECT_EQ(fit_seats(traces, "Other", std::nullopt), (std::vector<std::size_t>{}));
}

// A response with one reflection 2 ms behind the direct sound at −3 dB, and its arrivals.
Trace combed(std::uint32_t id, const std::string& position) {
    std::vector<tf::GridValue> grid(tf::kGridLen);
    // −3 dB as an amplitude ratio, about 0.708.
    const float r = std::pow(10.0f, -3.0f / 20.0f);
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        // Phase lag of the 2 ms reflection at this frequency. At 250 Hz it is half a turn, so the
        // sum falls to 1 − 0.708 = 0.292, about −10.7 dB; at 500 Hz it is a full turn and the sum
        // rises to 1.708, about +4.6 dB.
        const float w = 2.0f * std::numbers::pi_v<float> * tf::log_grid()[i] * 0.002f;
        const std::complex<float> v = 1.0f + r * std::polar(1.0f, -w);
        // Full coherence at each point, so a low factor in the test below cannot come from the
        // coherence.
        grid[i] = {v.real(), v.imag(), 1.0f};
    }
    Trace t = Trace::fresh("combed", 48000, 480, 0.5f, grid);
    t.id = id;
    t.source = "Main";
    t.position = position;
    // Must describe the same reflection as the grid above, in milliseconds and dB, because the
    // factors are worked out from these arrivals.
    t.arrivals = {{0.0f, 0.0f}, {2.0f, -3.0f}};
    return t;
}

TEST(ReflectionFactors, TrustLowersTheWeightsOfCombedPointsAndZeroSkipsThem) {
    const std::vector<Trace> seats = {combed(1, "A"), combed(2, "B")};
    const Source strip = Source::named("Main");
    std::vector<Trace> processed;
    for (const Trace& t : seats)
        processed.push_back(processed_seat(t, strip, false));
    const auto none = reflection_factors(processed, seats, 0.0f);
    // Zero trust has to give exactly 1 at each grid point, which leaves the fit's weights
    // unchanged.
    EXPECT_EQ(none, std::vector<float>(tf::kGridLen, 1.0f));
    const auto full = reflection_factors(processed, seats, 1.0f);
    // The trust scales the distance from 1: a point with factor 0.4 at full trust gets 0.7 at
    // half.
    const auto half = reflection_factors(processed, seats, 0.5f);
    const float lowest = *std::min_element(full.begin(), full.end());
    EXPECT_LT(lowest, 0.5f) << "the notches are not trusted";
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        EXPECT_GE(full[i], 0.0f);
        EXPECT_LE(full[i], 1.0f);
        // Half the trust: half the way from 1.
        EXPECT_NEAR(half[i], 1.0f - (1.0f - full[i]) / 2.0f, 1e-6f) << i;
    }
    // Without arrivals there is no comb to take out.
    std::vector<Trace> plain = seats;
    // The comb stays in the responses and only the arrivals go, so this shows that a notch alone
    // does not lower a factor.
    for (Trace& t : plain)
        t.arrivals.clear();
    EXPECT_EQ(reflection_factors(processed, plain, 1.0f), std::vector<float>(tf::kGridLen, 1.0f));
}

TEST(ProcessedSeat, AirBandsOfItsPositionAndInAZoneFitTheSharedEq) {
    // The seat is flat at 0 dB, so any level read after processing is the response of the
    // processing itself.
    const Trace seat = trace_with(1, "Main", "Row", 0.0f);
    Source strip = Source::named("Main");
    project::Zone row;
    row.position = "Row";
    row.air.on = true;
    row.air.band = Band{8000.0f, 4.0f, 0.7f, true, BandKind::Peak};
    project::Zone other = row;
    other.position = "FOH";
    // A clearly different gain at another position: if this zone's air band were applied to the
    // Row seat, the 8 kHz level would be far off.
    other.air.band.gain_db = 9.0f;
    strip.zones = {row, other};
    strip.bands = {Band{200.0f, -5.0f, 1.0f, true, BandKind::Peak}};
    strip.shaping.on = true;
    strip.shaping.gain_db = {3.0f, 0, 0, 0, 0};
    auto level_at = [](const Trace& t, float f) {
        const auto& grid = tf::log_grid();
        // Takes the first grid point at or above f. The expected values use the frequency found
        // the same way, so both sides are evaluated at the same point. f must not lie above the
        // last grid frequency.
        const std::size_t i =
            static_cast<std::size_t>(std::lower_bound(grid.begin(), grid.end(), f) - grid.begin());
        return t.points[i].mag_db;
    };
    const float f8k = *std::lower_bound(tf::log_grid().begin(), tf::log_grid().end(), 8000.0f);
    const float f200 = *std::lower_bound(tf::log_grid().begin(), tf::log_grid().end(), 200.0f);
    auto db = [](std::complex<float> c) { return 20.0f * std::log10(std::abs(c)); };

    // With false the seat is prepared for a fit of the shared EQ, so the strip's own bands and
    // shaping are left out.
    const Trace shared = processed_seat(seat, strip, false);
    EXPECT_NEAR(level_at(shared, 8000.0f), db(strip::response(row.air.band, f8k)), 1e-3f);
    EXPECT_NEAR(level_at(shared, 200.0f), db(strip::response(row.air.band, f200)), 1e-3f)
        << "only the air band of its own position; the shared EQ is what the fit replaces";
    // With true the shared bands and shaping are included, since a zone's fit works on top of
    // them. The responses multiply, so their dB values add up.
    const Trace zoned = processed_seat(seat, strip, true);
    EXPECT_NEAR(level_at(zoned, 200.0f),
                db(strip::response(row.air.band, f200) * strip::response(strip.bands[0], f200) *
                   strip::response(strip.shaping, f200)),
                1e-3f);
    // Switching PEQ off removes the bands but not the shaping, which has its own switch.
    strip.peq = false;
    EXPECT_NEAR(level_at(processed_seat(seat, strip, true), 200.0f),
                db(strip::response(row.air.band, f200) * strip::response(strip.shaping, f200)),
                1e-3f);
    // Processing changes the level, not how far each point can be relied on.
    EXPECT_EQ(zoned.confidence, seat.confidence);
}

// Three seats of Main with a +6 dB bump at 1 kHz; Main has six bands and a zone at P2.
class FitAction : public test::LinkedPanels {
  protected:
    void SetUp() override {
        // Each trace has its own position, P1 to P3, so a fit of the shared EQ has three seats and
        // a fit of the zone at P2 has one.
        for (std::uint32_t i = 0; i < 3; ++i)
            world.state.project.traces.push_back(
                trace_with(i + 1, "Main", "P" + std::to_string(i + 1), 0.0f, {kBump}));
        world.state.project.position = "P1";
        world.state.settings.target = project::Curve::Flat;
        Source main = Source::named("Main");
        project::Zone p2;
        p2.position = "P2";
        // Two bands that are off, with the zone's PEQ off too, so a test can see that a fit
        // switches them on and keeps their number.
        p2.bands = {Band{3000.0f, 0.0f, 1.0f, false, BandKind::Peak},
                    Band{6000.0f, 0.0f, 1.0f, false, BandKind::Peak}};
        p2.peq = false;
        main.zones = {p2};
        world.state.project.design.sources[0] = main;
    }
    void press_fit() {
        // The pool only stores the job, so the state between press and result can be checked
        // before run_all() computes it on the test's thread.
        on_ui([&] { fit_eq_action(st(), pool.pool()); });
        // A refused fit may queue nothing and so need not be busy, but a waiting job requires the
        // busy flag.
        EXPECT_TRUE(st().fit_busy.peek() || pool.jobs.empty());
        pool.run_all();
        // The updates come after the job, to let its result reach the state before the checks.
        for (int i = 0; i < 3; ++i)
            app->update();
        // Holds for refused fits as well; a flag left set would block the next press.
        EXPECT_FALSE(st().fit_busy.peek());
    }
    std::string notice() const { return st().status_message.peek(); }

    test::ManualPool pool;
};

TEST_F(FitAction, ABumpAtOneKilohertzGetsOneBandAgainstIt) {
    start();
    press_fit();
    EXPECT_TRUE(notice().starts_with("EQ fit for Main: ")) << notice();
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    const Source& s = out[0];
    EXPECT_TRUE(s.peq);
    ASSERT_EQ(s.bands.size(), 6u) << "as many as the strip had";
    // Collects the bands that do real work. The fit returns all six, and those that are off or
    // within 1 dB of zero do not count.
    std::vector<Band> near;
    for (const Band& b : s.bands)
        if (b.on && std::abs(b.gain_db) > 1.0f) near.push_back(b);
    ASSERT_EQ(near.size(), 1u);
    // Within a sixth of an octave of 1 kHz, which is about 891 to 1122 Hz.
    EXPECT_NEAR(std::log2(near[0].hz / 1000.0f), 0.0f, 1.0f / 6.0f) << near[0].hz;
    // The target is flat, so the band should mirror the +6 dB bump.
    EXPECT_NEAR(near[0].gain_db, -6.0f, 1.0f);
    EXPECT_EQ(s.zones, world.state.project.design.sources[0].zones) << "the zone is not touched";
    EXPECT_EQ(st().fit_result.peek().source, "Main");
    // One value for each point of the frequency grid.
    EXPECT_EQ(st().fit_result.peek().curve.size(), tf::kGridLen);
    EXPECT_TRUE(st().predicted_shown.peek());
    // The rms deviation goes down.
    float before = 0, after = 0;
    // Two converted numbers mean that the notice kept its wording and holds both deviations.
    ASSERT_EQ(
        std::sscanf(notice().c_str(), "EQ fit for Main: %f dB rms down to %f dB", &before, &after),
        2);
    EXPECT_GT(before, 1.0f);
    // A start of 1.5 dB, for example, would have to end below 0.5 dB.
    EXPECT_LT(after, before / 3.0f);
}

TEST_F(FitAction, WithPeqOffOnlyTheShapingIsWrittenAndTheBandsStay) {
    // Shaping has to be on: with the bands held still, gains and knees are all the fit may move,
    // and they count only while the shaping is on.
    world.state.project.design.sources[0].shaping.on = true;
    start();
    on_ui([&] { st().fit_moves.set(strip::FitMoves{true, true, false}); });
    // Taken after start() and before the press, so the comparison covers just what the fit
    // changed.
    const Source before = strip("Main");
    press_fit();
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bands, before.bands);
    EXPECT_EQ(out[0].peq, before.peq);
    EXPECT_NE(out[0].shaping, before.shaping);
}

TEST_F(FitAction, AZoneFitsItsOwnBandsAndLeavesTheStripAsItWas) {
    start();
    // Selects the first zone, P2, by index; the fit then reads the seat at that position and
    // writes to that zone.
    on_ui([&] { st().eq_mark.set(0); });
    const Source before = strip("Main");
    press_fit();
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u) << notice();
    Source s = out[0];
    const project::Zone& z = s.zones.at(0);
    EXPECT_EQ(z.bands.size(), 2u) << "the zone keeps its count";
    // SetUp left this off, so the fit itself must have switched it on.
    EXPECT_TRUE(z.peq);
    EXPECT_TRUE(std::any_of(z.bands.begin(), z.bands.end(), [](const Band& b) {
        return b.on && b.gain_db < -3.0f && b.hz > 700.0f && b.hz < 1400.0f;
    })) << "the split (1 kHz) lies within 40 Hz … 16 kHz";
    // With the zones put back, comparing the whole strip catches a change to any other field,
    // including ones added later.
    s.zones = before.zones;
    EXPECT_EQ(s, before) << "shared bands, PEQ and shaping untouched";
}

TEST_F(FitAction, AZoneOfAnEmptyZoneStillGetsOneBand) {
    world.state.project.design.sources[0].zones[0].bands.clear();
    start();
    on_ui([&] { st().eq_mark.set(0); });
    press_fit();
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u) << notice();
    // The band count normally follows what the zone had, so zero needs a minimum of one or the fit
    // would have nothing to place.
    EXPECT_EQ(out[0].zones[0].bands.size(), 1u);
}

TEST_F(FitAction, NoticesWhenThereIsNothingToFit) {
    struct Case {
        std::string what;
        std::function<void(proto::State&)> setup;
        std::optional<std::size_t> zone;
        std::string notice;
    };
    // Zero confidence at each frequency leaves seats but no usable points, so the refusal names
    // the range that was searched.
    auto incoherent = [](proto::State& s) {
        for (Trace& t : s.project.traces) {
            for (float& c : t.confidence)
                c = 0.0f;
            t.refresh_points();
        }
    };
    // The returned setup runs after this call has ended, so it copies the corner frequencies
    // instead of referring to them.
    auto filters = [&](float hp, bool lp_on, float lp) {
        return [=](proto::State& s) {
            incoherent(s);
            Source& m = s.project.design.sources[0];
            m.hp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, hp};
            m.lp = project::Filter{lp_on, project::FilterKind::LinkwitzRiley, 24, lp};
        };
    };
    // The range starts at 40 to 16000 Hz and the crossover can only narrow it: a high-pass at 30
    // Hz leaves 40, one at 80 Hz raises it to 80, and a low-pass at 12 kHz lowers the top to
    // 12000. The last case keeps its coherent traces and is refused for its empty range alone.
    const std::vector<Case> cases = {
        {"no ticked trace",
         [](proto::State& s) {
             for (Trace& t : s.project.traces)
                 t.used = false;
         },
         std::nullopt, "No trace of Main to fit"},
        {"no trace at the zone's position",
         [](proto::State& s) { s.project.design.sources[0].zones[0].position = "P9"; }, 0,
         "No trace of Main to fit"},
        {"HP 30 and LP 20k: 40 to 16000", filters(30.0f, true, 20000.0f), std::nullopt,
         "Nothing confident to fit between 40 and 16000 Hz; check the crossover"},
        {"HP 80: 80 to 16000", filters(80.0f, false, 20000.0f), std::nullopt,
         "Nothing confident to fit between 80 and 16000 Hz; check the crossover"},
        {"LP 12k: 40 to 12000", filters(20.0f, true, 12000.0f), std::nullopt,
         "Nothing confident to fit between 40 and 12000 Hz; check the crossover"},
        // A high-pass corner above the low-pass corner leaves a zone no range to fit in.
        {"zone with HP above LP",
         [](proto::State& s) {
             Source& m = s.project.design.sources[0];
             m.hp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, 2000.0f};
             m.lp = project::Filter{true, project::FilterKind::LinkwitzRiley, 24, 1000.0f};
         },
         0, "Nothing confident to fit between 2000 and 1000 Hz; check the crossover"},
    };
    start();
    // Each case changes its own copy of this state, so one case's filters or unticked traces do
    // not carry over to the next.
    const proto::State first = world.state;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proto::State state = first;
        c.setup(state);
        on_ui([&] {
            lnk().traces.set(state.project.traces);
            lnk().design.set(state.project.design.sources);
            st().eq_mark.set(c.zone);
            // A marker value: finding it again after the press proves that a refused fit leaves
            // the earlier result alone.
            st().fit_result.set(state::FitResult{"Earlier", {}});
            st().predicted_shown.set(false);
        });
        press_fit();
        EXPECT_EQ(notice(), c.notice);
        // A refused fit must not send a strip, not even an unchanged one.
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(st().fit_result.peek().source, "Earlier");
        EXPECT_FALSE(st().predicted_shown.peek());
    }
}

TEST(FitTarget, NoTargetFitsToFlatAndTheBassLevelScalesOnlyTheLivePaCurve) {
    FitInputs in;
    in.source = "Main";
    in.strip = Source::named("Main");
    for (std::uint32_t i = 0; i < 2; ++i)
        in.seats.push_back(trace_with(i + 1, "Main", "P" + std::to_string(i), 0.0f, {kBump}));
    // Changes just the target and the bass level between runs, so any difference in the bands
    // comes from those two. A refused fit fails the test and gives no bands.
    auto bands = [&](std::optional<project::Curve> target, float bass) {
        in.target = target;
        in.bass_db = bass;
        const FitDone done = compute_fit(in);
        EXPECT_TRUE(done.applied);
        return done.applied ? done.applied->bands : std::vector<Band>{};
    };
    const auto flat = bands(project::Curve::Flat, 6.0f);
    EXPECT_EQ(bands(std::nullopt, 6.0f), flat);
    // A missing target gives the same bands as the flat one at both bass levels, so the level has
    // no effect there.
    EXPECT_EQ(bands(std::nullopt, 12.0f), flat);
    const auto live = bands(project::Curve::LivePa, 6.0f);
    EXPECT_NE(live, flat);
    // Doubling the bass level from 6 to 12 dB changes the Live PA target and with it the fitted
    // bands.
    EXPECT_NE(bands(project::Curve::LivePa, 12.0f), live);
}

TEST(FitEnabled, ASourceAndSomethingTheFitMayMove) {
    project::Shaping on;
    on.on = true;
    const project::Shaping off;
    struct Case {
        bool source, zone;
        project::Shaping shaping;
        strip::FitMoves moves;
        bool enabled;
    };
    // A source is required in all cases. Beyond that, one of three things is enough: a chosen
    // zone, which needs no allowed moves, permission to move the bands, or shaping that is on
    // together with permission to move its gains or knees.
    const Case cases[] = {
        {false, true, on, {true, true, true}, false},
        {true, false, off, {true, true, false}, false},
        {true, false, off, {false, false, true}, true},
        {true, true, off, {false, false, false}, true},
        {true, false, on, {true, false, false}, true},
        {true, false, on, {false, true, false}, true},
        {true, false, on, {false, false, false}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fit_enabled(c.source, c.zone, c.shaping, c.moves), c.enabled)
            << c.source << c.zone << c.shaping.on << c.moves.gains << c.moves.knees
            << c.moves.bands;
}

TEST_F(FitAction, PlotHandlesEditTheStripAndShowPredicted) {
    start();
    on_ui([&] { drag_plot_handle(st(), 1, 500.0, -4.0); });
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    // The drag sets frequency and gain of the band with index 1; the rest of the band is compared
    // too, so a changed Q or kind would show.
    EXPECT_EQ(out[0].bands[1], (Band{500.0f, -4.0f, 2.0f, true, BandKind::Peak}));
    EXPECT_TRUE(st().predicted_shown.peek());

    // Reset so that the check below sees the wheel switch the prediction on by itself.
    on_ui([&] { st().predicted_shown.set(false); });
    on_ui([&] { wheel_plot_handle(st(), 1, 4.0); });
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    // A wheel step of 4 divides Q by 1.02, taking 2.0 to about 1.96, a slightly wider band.
    EXPECT_FLOAT_EQ(out[0].bands[1].q, 2.0f / 1.02f);
    EXPECT_TRUE(st().predicted_shown.peek());

    // With the Shaping card open the wheel does nothing; a drag moves the shaping.
    on_ui([&] {
        // Both are set before the wheel moves: the open card decides what the handles edit, and
        // the cleared flag shows whether the ignored wheel touched anything.
        st().predicted_shown.set(false);
        st().shaping_open.set(true);
    });
    on_ui([&] { wheel_plot_handle(st(), 1, 4.0); });
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(st().predicted_shown.peek());
    // The same call as for the bands, but with the card open index 0 means the first shaping gain.
    on_ui([&] { drag_plot_handle(st(), 0, 100.0, 3.0); });
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].shaping.gain_db[0], 3.0f);
    // The drag has to leave the shaping on, or the new gain would not be heard.
    EXPECT_TRUE(out[0].shaping.on);
    EXPECT_TRUE(st().predicted_shown.peek());
}

}  // namespace
}  // namespace kv::ui::panels
