// The root's derived values as pure functions: seats and their average, the snapshot shown in
// place of the live one, the comb deviations with their cache, and the remote address with its QR
// code read back by a real decoder.
#include "ui/window/derived.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "ui/window/tests/fixtures.hpp"
#include "util/testing/scratch.hpp"

namespace kv::ui::window::test {
namespace {

using project::Trace;

// Main at P1 (0 dB, ticked), P2 (−6 dB, ticked) and P3 (+3 dB, not ticked); Sub first at P0.
std::vector<Trace> three_seats() {
    return {flat_trace(1, "Sub P0", "Sub", "P0", 0.0f),
            flat_trace(2, "Main P1", "Main", "P1", 0.0f),
            flat_trace(3, "Main P2", "Main", "P2", -6.0f),
            flat_trace(4, "Main P3", "Main", "P3", 3.0f, false)};
}

SeatInputs eq_inputs(std::string position = "P2") {
    return SeatInputs{"Main", std::move(position), true, false, false};
}

TEST(SeatAverage, TickedSeatsSumToZeroAndAnUntickedOneStandsAgainstTheirMean) {
    const auto traces = three_seats();
    const auto value = seat_average_of(traces, eq_inputs("P2"));
    ASSERT_TRUE(value);
    ASSERT_EQ(value->seats.size(), 3u);
    const auto& s = value->seats;
    EXPECT_EQ(s[0].position, "P1");
    EXPECT_EQ(s[0].trace, 1u);
    EXPECT_EQ(s[0].color, 1u) << "P0 counts among the positions though Main has no trace there";
    EXPECT_EQ(s[2].color, 3u);
    EXPECT_TRUE(s[0].ticked);
    EXPECT_FALSE(s[2].ticked);
    EXPECT_NEAR(s[0].level, 3.0f, 1e-3);
    EXPECT_NEAR(s[1].level, -3.0f, 1e-3);
    EXPECT_NEAR(s[0].level + s[1].level, 0.0f, 1e-4);
    EXPECT_NEAR(s[2].level, 6.0f, 1e-3) << "+3 dB against the ticked mean of −3 dB";
    EXPECT_NEAR(value->level, -3.0f, 1e-3) << "the seat at the current position";
    ASSERT_EQ(value->average.size(), tf::kGridLen);
    EXPECT_NEAR(value->average[100].mag_db, -3.0f - 3.0f, 1e-2)
        << "the ticked average (−3 dB) moved by the level";
    EXPECT_EQ(value->average[100].phase_deg, 0.0f);
    EXPECT_EQ(value->average[100].coherence, 1.0f);

    const auto elsewhere = seat_average_of(traces, eq_inputs("Stage"));
    EXPECT_EQ(elsewhere->level, 0.0f) << "no seat at the current position";
}

TEST(SeatAverage, NoTickedSeatLeavesEveryLevelAtZeroAndNoAverage) {
    std::vector<Trace> traces = three_seats();
    for (auto& t : traces)
        t.used = false;
    const auto value = seat_average_of(traces, eq_inputs());
    ASSERT_TRUE(value);
    ASSERT_EQ(value->seats.size(), 3u);
    for (const auto& seat : value->seats)
        EXPECT_EQ(seat.level, 0.0f) << seat.position;
    EXPECT_TRUE(value->average.empty());
}

TEST(SeatAverage, ValueOnlyOnTheEqTabWithoutZoneOrAlignment) {
    const auto traces = three_seats();
    struct Case {
        const char* what;
        bool eq_tab, zone, aligning;
        bool value;
    };
    for (const Case& c :
         {Case{"eq tab", true, false, false, true}, Case{"config tab", false, false, false, false},
          Case{"zone chosen", true, true, false, false},
          Case{"alignment open", true, false, true, false}}) {
        SeatInputs in = eq_inputs();
        in.eq_tab = c.eq_tab;
        in.zone_chosen = c.zone;
        in.aligning = c.aligning;
        EXPECT_EQ(seat_average_of(traces, in).has_value(), c.value) << c.what;
    }
}

TEST(SeatAverage, AverageCurveAndLookupByName) {
    EXPECT_TRUE(average_curve_points({}, -3.0f).empty());
    std::vector<Trace> one = {flat_trace(1, "a", "Main", "P1", -2.0f)};
    for (std::size_t i = 0; i < 40; ++i)  // below the gate: nothing counts there
        one[0].points[i].coherence = 0.0f;
    const auto base = average_curve_points(one, 0.0f);
    const auto lowered = average_curve_points(one, -3.0f);
    ASSERT_EQ(lowered.size(), tf::kGridLen);
    EXPECT_EQ(base[20].coherence, 0.0f) << "a gap where no trace counted";
    EXPECT_EQ(base[100].coherence, 1.0f);
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        EXPECT_NEAR(lowered[i].mag_db, base[i].mag_db - 3.0f, 1e-4) << i;
        EXPECT_EQ(lowered[i].coherence, base[i].coherence) << i;
    }

    const std::vector<Trace> seats = {
        flat_trace(1, "a", "Main", "Seat 1", 0), flat_trace(2, "b", "Main", "Seat 10", 0),
        flat_trace(3, "c", "Sub", "seat 1", 0), flat_trace(4, "d", "Sub", "Seat 1", 0)};
    EXPECT_EQ(trace_indices_by_name(seats, "Seat 1"), (std::vector<std::size_t>{0, 3}));
    EXPECT_TRUE(trace_indices_by_name({}, "Seat 1").empty());
    EXPECT_EQ(distinct_names(seats), (std::vector<std::string>{"Seat 1", "Seat 10", "seat 1"}));
}

// ---- shown_snapshot

TEST(ShownSnapshot, AMarkedTraceNamesHowManySeatsItsSourceHasTicked) {
    std::vector<Trace> traces = three_seats();  // Main ticked at P1 and P2
    traces.push_back(flat_trace(5, "Fill", "Fill", "P1", 0.0f, false));
    traces.push_back(flat_trace(6, "Front", "Front", "P1", 0.0f));
    struct Case {
        std::size_t mark;
        const char* subject;
    };
    for (const Case& c :
         {Case{1, "Main P1, 2 seats"}, Case{4, "Fill, 0 seats"}, Case{5, "Front, 1 seat"}}) {
        ShownInputs in;
        in.mark = c.mark;
        const auto shown = shown_snapshot_of(traces, {}, in);
        ASSERT_TRUE(shown) << c.subject;
        EXPECT_EQ(shown->subject, c.subject);
    }
    ShownInputs past;
    past.mark = traces.size();
    EXPECT_FALSE(shown_snapshot_of(traces, {}, past)) << "an index past the end";
    EXPECT_FALSE(shown_snapshot_of(traces, {}, ShownInputs{})) << "no mark";
}

TEST(ShownSnapshot, PredictedOnTheEqTabShowsTheTunedSourceThroughItsStripAtItsZoneOrPosition) {
    const std::vector<Trace> traces = three_seats();
    project::Source main = project::Source::named("Main");
    main.gain_db = -6.0f;
    const std::vector<project::Source> strips = {main};
    ShownInputs in;
    in.predicted = true;
    in.eq_tab = true;
    in.source = "Main";
    in.position = "P1";
    const auto shown = shown_snapshot_of(traces, strips, in);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->subject, "Main P1 through its strip");
    EXPECT_NEAR(shown->points[100].mag_db, -6.0f, 0.05f) << "0 dB through a −6 dB strip";

    in.zone_position = "P2";  // the chosen zone's position replaces the current one
    EXPECT_EQ(shown_snapshot_of(traces, strips, in)->subject, "Main P2 through its strip");
    in.zone_position = "P3";  // Main's trace there is not ticked
    EXPECT_FALSE(shown_snapshot_of(traces, strips, in));
    in.zone_position.reset();
    in.preview = true;
    EXPECT_FALSE(shown_snapshot_of(traces, strips, in)) << "an alignment preview stands";
}

// Outside the EQ tab Predicted is the sum of every source ticked at the position, each through its
// strip, a source without a stored strip with every default; the selected source plays no part.
TEST(ShownSnapshot, PredictedOutsideTheEqTabSumsEverySourcesTickedTrace) {
    std::vector<Trace> traces = three_seats();  // Main ticked at P1 and P2; Sub only at P0
    traces.push_back(flat_trace(7, "Sub P1", "Sub", "P1", 0.0f));
    traces.push_back(flat_trace(8, "Front P1", "Front", "P1", 0.0f, false));
    project::Source main = project::Source::named("Main");
    main.gain_db = -6.0206f;  // half the pressure
    const std::vector<project::Source> strips = {main};
    ShownInputs in;
    in.predicted = true;
    in.sources = {"Main", "Sub", "Front"};
    in.source = "Main";
    struct Case {
        const char* position;
        std::optional<float> db;
    };
    // P1: Main at half pressure plus Sub, in phase: 1.5 is +3.52 dB; Front is not ticked.
    // P2: Main alone; P0: Sub alone; nowhere: nothing.
    for (const Case& c : {Case{"P1", 3.5218f}, Case{"P2", -12.04f}, Case{"P0", 0.0f},
                          Case{"Nowhere", std::nullopt}}) {
        in.position = c.position;
        const auto shown = shown_snapshot_of(traces, strips, in);
        ASSERT_EQ(shown.has_value(), c.db.has_value()) << c.position;
        if (c.db) {
            EXPECT_NEAR(shown->points[100].mag_db, *c.db, 0.05f) << c.position;
        }
    }
}

TEST(ShownSnapshot, PredictedDuringAnAlignmentSumsEveryStripsTickedTrace) {
    std::vector<Trace> traces = three_seats();
    traces.push_back(flat_trace(7, "Sub P1", "Sub", "P1", 0.0f));
    const std::vector<project::Source> strips = {project::Source::named("Main"),
                                                 project::Source::named("Sub")};
    ShownInputs in;
    in.predicted = true;
    in.aligning = true;
    in.position = "P1";
    const auto sum = shown_snapshot_of(traces, strips, in);
    ASSERT_TRUE(sum);
    EXPECT_NEAR(sum->points[100].mag_db, 6.02f, 0.05f) << "two equal sources in phase";
    in.position = "Nowhere";
    EXPECT_FALSE(shown_snapshot_of(traces, strips, in));
}

// ---- trace_deviations

TEST(TraceDeviations, OnlyATraceWhoseValuesChangedIsWorkedOutAgain) {
    std::vector<Trace> traces;
    for (std::uint32_t i = 0; i < 100; ++i)
        traces.push_back(flat_trace(i + 1, "t", "Main", fmt::format("P{}", i % 7), 0.0f));
    DeviationCache cache;
    const auto first = trace_deviations_of(traces, cache);
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(cache.computed, 100u);

    traces[40].used = false;  // ticking changes no point
    EXPECT_EQ(trace_deviations_of(traces, cache), first);
    EXPECT_EQ(cache.computed, 100u);

    traces[41].points.clear();  // its display points let go of, or not made yet: the same
    EXPECT_EQ(trace_deviations_of(traces, cache), first);
    EXPECT_EQ(cache.computed, 100u);

    traces[41].h[50].first *= 0.35f;
    traces[41].refresh_points();
    const auto changed = trace_deviations_of(traces, cache);
    EXPECT_EQ(cache.computed, 101u);
    EXPECT_EQ(changed.size(), 100u);

    traces.erase(traces.begin() + 10);  // later traces move up and keep their results
    const auto shorter = trace_deviations_of(traces, cache);
    EXPECT_EQ(cache.computed, 101u);
    EXPECT_EQ(shorter[40], changed[41]);
    EXPECT_TRUE(trace_deviations_of({}, cache).empty());
}

// A trace that has not been given its display points is worked out from the points its values
// make, as one that holds them; one made of points alone, from those.
TEST(TraceDeviations, ATraceWithoutItsDisplayPointsGetsTheSameDeviation) {
    // A reflection 2 ms behind the direct sound at −10 dB: a comb the deviation shows.
    Trace dipped = flat_trace(1, "t", "Main", "P1", 0.0f);
    const auto& grid = tf::log_grid();
    for (std::size_t i = 0; i < dipped.h.size(); ++i) {
        const double turn = -2.0 * std::numbers::pi * grid[i] * 0.002;
        dipped.h[i] = {static_cast<float>(1.0 + 0.316 * std::cos(turn)),
                       static_cast<float>(0.316 * std::sin(turn))};
    }
    dipped.arrivals = {{0.0f, 0.0f}, {2.0f, -10.0f}};
    dipped.refresh_points();
    Trace bare = dipped;
    bare.points.clear();
    Trace points_only;
    points_only.id = 1;
    points_only.gate = dipped.gate;
    points_only.arrivals = dipped.arrivals;
    points_only.points = dipped.points;

    DeviationCache a;
    const auto expected = trace_deviations_of(std::vector<Trace>{dipped}, a);
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_FALSE(expected[0].empty());
    EXPECT_NE(*std::max_element(expected[0].begin(), expected[0].end()), 0.0f) << "the comb shows";
    for (const Trace& t : {bare, points_only}) {
        DeviationCache fresh;
        EXPECT_EQ(trace_deviations_of(std::vector<Trace>{t}, fresh), expected);
    }
    EXPECT_EQ(display_points_of(bare), dipped.points);
    EXPECT_EQ(deviation_key(bare), deviation_key(dipped));
    EXPECT_NE(deviation_key(points_only), deviation_key(Trace{})) << "keyed by its points";
}

// ---- remote address and QR code

TEST(RemoteAddress, TheChosenAddressWhileListedElseTheFirst) {
    const std::vector<std::string> two = {"http://10.0.0.2:27431", "http://192.168.1.5:27431"};
    EXPECT_EQ(remote_address_of(two, "http://192.168.1.5:27431"), two[1]);
    EXPECT_EQ(remote_address_of(two, "http://10.9.9.9:27431"), two[0]) << "gone from the list";
    EXPECT_EQ(remote_address_of(two, ""), two[0]);
    EXPECT_FALSE(remote_address_of({}, two[0]));
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    ::pclose(pipe);
    return out;
}

TEST(RemoteQr, TheSvgRendersAndDecodesBackToTheAddress) {
    kv::test::ScratchDir dir;
    for (const std::string& address :
         {std::string("http://192.168.1.5:27431"), std::string("http://10.0.0.2:27431")}) {
        const auto svg = qr_svg(address);
        ASSERT_TRUE(svg);
        EXPECT_TRUE(svg->starts_with("<?xml")) << *svg;
        EXPECT_NE(svg->find("fill=\"#fff\""), std::string::npos);
        EXPECT_NE(svg->find("fill=\"#000\""), std::string::npos);
        kv::test::write_file(dir / "qr.svg", *svg);
        const std::string png = (dir / "qr.png").string();
        ASSERT_EQ(run("rsvg-convert -o " + png + " " + (dir / "qr.svg").string() + " 2>&1"), "");
        EXPECT_EQ(run("zbarimg --quiet --raw " + png), address + "\n");
    }
}

TEST(RemoteQr, AtLeast160PixelsWithAQuietZoneOfFourModules) {
    const auto svg = qr_svg("http://192.168.1.5:27431");
    ASSERT_TRUE(svg);
    // Version 2 at level M for 24 bytes: 25 modules, 33 with the quiet zone, 5 pixels each.
    EXPECT_NE(svg->find("width=\"165\" height=\"165\""), std::string::npos) << *svg;
    EXPECT_NE(svg->find("d=\"M20 20h5v5h-5z"), std::string::npos) << "the first finder module";
}

}  // namespace
}  // namespace kv::ui::window::test
