// The transfer-function plot and the level view on the framework's test page.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"
#include "tf/grid.hpp"
#include "ui/plot/paths.hpp"
#include "ui/plot/spl_view.hpp"
#include "ui/plot/tf_plot.hpp"

namespace kv::ui::plot {
namespace {

using dravik::component;
using dravik::Node;
using dravik::test::TestApp;

// The level view gets these two as maxima and as ends of the axis range. There a value that is not
// finite has to show as a dash or give no labels, never as text such as "inf".
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The props of the plot under test, less the signal, which the root makes.
struct PlotCase {
    // Designated initializers must follow the order of declaration, so the tests name these
    // members in this order. Moving a member breaks every case that names it on the other side of
    // its neighbours.
    std::vector<Harmonic> harmonics{};
    std::vector<tf::Arrival> arrivals{};
    std::vector<StoredTraceRef> stored_traces{};
    std::vector<std::size_t> xovers{};
    std::vector<PlotHandle> handles{};
    std::optional<std::size_t> shown_colour{};
    std::string spectrum_unit = "dBFS";
    float spectrum_top_db = 0.0f;
    float low_limit_hz = 0.0f;
    // Of these flags only show_reflect starts out true, because its absence is what adds a word,
    // "no-reflect", to the plot's class. A default case therefore renders a plot without panels
    // and without extra class words.
    bool show_ir = false, show_coh = false, show_mag = false, show_phase = false, show_rta = false,
         show_reflect = true, show_fill = false, predicted = false, live = false, seat = false;
};
// The root takes no arguments, so a test hands over its case here before it builds the TestApp.
// The root reads it at each render.
PlotCase plot_case;
// This list and the next outlive a single test, so a test that reads one clears it before its
// first event.
std::vector<double> context_menus;              // client x of each right click the plot reported
std::vector<std::optional<std::size_t>> marks;  // each mark the plot reported

// Stands in for the owner of the plot. The hovered arrival goes down as a signal, while the mark
// goes down as a value and comes back through on_mark, so a reported mark shows in the HTML after
// the next update.
Node plot_root() {
    auto hovered = dravik::use_signal([] { return std::optional<std::size_t>(); });
    // The mark goes back into the plot, as the root's signal takes it.
    auto mark = dravik::use_signal([] { return std::optional<std::size_t>(); });
    const auto& c = plot_case;
    return component(
        tf_plot,
        TfPlotProps{
            .harmonics = c.harmonics,
            .arrivals = c.arrivals,
            .stored_traces = c.stored_traces,
            .xovers = c.xovers,
            .handles = c.handles,
            .mark = mark.read(),
            .shown_colour = c.shown_colour,
            .on_mark =
                [mark](std::optional<std::size_t> m) {
                    // The report is kept as it came, including the empty one that takes a mark
                    // off, so a test can count reports as well as read their values.
                    marks.push_back(m);
                    // Without this the plot would still get the old mark at the next render, and a
                    // second click on the same curve could not take the mark off.
                    mark.set(m);
                },
            .on_context_menu = [](dravik::MouseData m) { context_menus.push_back(m.client_x); },
            .hovered_arrival = hovered,
            .spectrum_unit = c.spectrum_unit,
            .spectrum_top_db = c.spectrum_top_db,
            .low_limit_hz = c.low_limit_hz,
            .window_ms = 40.0f,
            .show_ir = c.show_ir,
            .show_coh = c.show_coh,
            .show_mag = c.show_mag,
            .show_phase = c.show_phase,
            .show_rta = c.show_rta,
            .show_reflect = c.show_reflect,
            .show_fill = c.show_fill,
            .predicted = c.predicted,
            .live = c.live,
            .seat = c.seat},
        "tf_plot");
}

// Returns the markup of the first render only, as the app ends with this call. Tests that send
// events or change the props build their own TestApp.
std::string plot_html(PlotCase c) {
    plot_case = std::move(c);
    TestApp app(plot_root);
    return app.html();
}

// Gives the first capture group of each match, so a pattern needs at least one group. A group that
// took no part in its match gives an empty string but still counts as an entry.
std::vector<std::string> all(const std::string& html, const std::string& pattern) {
    std::vector<std::string> out;
    // The iterators keep a pointer to the regex, so it has to be a named object that outlives the
    // loop.
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[1]);
    return out;
}

// "id class" of every path, in document order.
std::vector<std::string> paths(const std::string& html) {
    std::vector<std::string> out;
    // Matches only paths whose d is still empty and whose attributes stand in exactly this order.
    // That holds for the rendered skeleton; a path with data in it would be passed over.
    const std::regex re(R"re(<path id="([^"]*)" class="([^"]*)" d="">)re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[1].str() + " " + (*it)[2].str());
    return out;
}

// The class is "tf-plot" and three words, each after one blank, and an empty word leaves its blank
// standing. Live alone gives "tf-plot", two blanks, "live" and one blank. Comparing the whole HTML
// also shows that a plot with no panel switched on is an empty div.
TEST(TfPlotTest, ThePlotsClassKeepsTheBlanksOfItsEmptyWords) {
    struct Case {
        bool predicted, live, reflect;
        const char* html;
    };
    const Case cases[] = {
        {false, false, true, R"(<div id="tf-plot" class="tf-plot   "></div>)"},
        {false, true, true, R"(<div id="tf-plot" class="tf-plot  live "></div>)"},
        {true, true, false,
         R"(<div id="tf-plot" class="tf-plot predicted live no-reflect"></div>)"},
        {true, false, false, R"(<div id="tf-plot" class="tf-plot predicted  no-reflect"></div>)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plot_html({.show_reflect = c.reflect, .predicted = c.predicted, .live = c.live}),
                  c.html);
}

TEST(TfPlotTest, ARightClickOnThePlotGoesToTheCallerAndOnToThePage) {
    // The magnitude panel has to be on, because the event starts from a line element and the
    // result of find is dereferenced unchecked.
    plot_case = {.show_mag = true};
    TestApp app(plot_root);
    context_menus.clear();
    dravik::MouseData m;
    m.client_x = 321.5;
    // From a grid line inside a panel up to the plot.
    const bool prevented = app.dispatch("contextmenu", *app.page.find("line"), m);
    // The exact list checks two things: the event climbed from the line to the plot's handler with
    // its client x, and it was reported once.
    EXPECT_EQ(context_menus, std::vector<double>{321.5});
    EXPECT_FALSE(prevented);
}

// The panels follow the plot's own order, not that of the flags: spectrum stands before magnitude
// and phase although show_rta is declared after both.
TEST(TfPlotTest, PanelsStandInTheirOrderWithTheirAxisLabels) {
    const std::string html = plot_html({.spectrum_top_db = 0.0f,
                                        .show_ir = true,
                                        .show_coh = true,
                                        .show_mag = true,
                                        .show_phase = true,
                                        .show_rta = true,
                                        .show_fill = true});
    // The outer group is what the helper returns, so the list holds panel classes and the fill
    // strip in document order.
    EXPECT_EQ(all(html, R"re(class="(tf-panel [a-z]+|tf-fill)")re"),
              (std::vector<std::string>{"tf-panel ir", "tf-panel coh", "tf-fill", "tf-panel rta",
                                        "tf-panel mag", "tf-panel phase"}));
    // A screen reader meets each as a picture with its name, and none of its labels.
    EXPECT_EQ(all(html, R"re(role="img" aria-label="([^"]*)")re"),
              (std::vector<std::string>{"Impulse response", "Coherence", "Octave fill", "Spectrum",
                                        "Magnitude", "Phase"}));
    // The first pattern makes aria-hidden optional and so counts every label; the second counts
    // only the hidden ones. Equal counts mean that no label lacks the attribute.
    EXPECT_EQ(all(html, R"re(class="tf-label [^"]*"( aria-hidden="true")?)re").size(),
              all(html, R"re(class="tf-label [^"]*" aria-hidden="(true)")re").size())
        << "a label a screen reader would read";
    // The level labels of all panels in one list, read from the top down. The octave fill adds
    // none, and only magnitude writes a plus sign, even on its zero.
    EXPECT_EQ(
        all(html, R"re(<div class="tf-label y [^"]*" aria-hidden="true" style="[^"]*">([^<]*)<)re"),
        (std::vector<std::string>{"0 dB", "-20 dB", "-40 dB",  // impulse response
                                  "1",    "0.5",    "0",       // coherence
                                  "0",    "-20",    "-40",    "-60",  "-80",  "-100",  // spectrum
                                  "+20",  "+10",    "+0",     "-10",  "-20",           // magnitude
                                  "180°", "90°",    "0°",     "-90°", "-180°"}));
    // A panel is 1000 units high, so the zero of +20 to -20 dB and that of 180° to -180° both lie
    // at 500. The spectrum and coherence also have a 0 label, but no line of this class.
    EXPECT_EQ(all(html, R"re(<line class="tf-grid zero" x1="0" y1="([^"]*)")re"),
              (std::vector<std::string>{"500", "500"}))
        << "only the magnitude and phase zero lines";
    // Five titles against six picture names: the octave fill is named for screen readers but has
    // no visible title.
    EXPECT_EQ(all(html, R"re(class="tf-title" aria-hidden="true">([^<]*)<)re"),
              (std::vector<std::string>{"Impulse response", "Coherence", "Spectrum dBFS",
                                        "Magnitude dB", "Phase"}));
}

// Magnitude and phase each carry the frequency labels whenever they are shown. Only when both are
// off do the labels move up, to the spectrum if it is there and otherwise to coherence.
TEST(TfPlotTest, FrequencyLabelsGoToTheLowestFrequencyPanels) {
    struct Case {
        bool coh, rta, mag, phase;
        std::vector<std::string> panels_with_labels;
    };
    const Case cases[] = {
        {true, false, false, false, {"coh"}},   {true, true, false, false, {"rta"}},
        {true, true, true, false, {"mag"}},     {false, true, true, true, {"mag", "phase"}},
        {false, false, false, true, {"phase"}},
    };
    for (const auto& c : cases) {
        // The flags are named here because the case lists them as coherence, spectrum, magnitude,
        // phase, which is not the order of the members in PlotCase.
        const std::string html = plot_html(
            {.show_coh = c.coh, .show_mag = c.mag, .show_phase = c.phase, .show_rta = c.rta});
        std::vector<std::string> with;
        const std::regex panel(R"re(<div class="tf-panel ([a-z]+)"[^>]*>)re");
        // Where each panel's opening tag starts, with the panel's name. The next start serves as
        // the end of the panel before it.
        std::vector<std::pair<std::size_t, std::string>> starts;
        for (auto it = std::sregex_iterator(html.begin(), html.end(), panel);
             it != std::sregex_iterator(); ++it)
            starts.emplace_back(it->position(), (*it)[1]);
        // Cuts the page into one piece per panel: with starts at 40 and 900 the first piece is
        // characters 40 to 899, and the last piece runs to the end of the page.
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const auto end = i + 1 < starts.size() ? starts[i + 1].first : html.size();
            const auto body = html.substr(starts[i].first, end - starts[i].first);
            // The label of the highest frequency stands for the whole row. The angle brackets make
            // it match a complete text and not part of one.
            if (body.find(">20k<") != std::string::npos) with.push_back(starts[i].second);
        }
        EXPECT_EQ(with, c.panels_with_labels);
    }
}

// The comparison is exact: lower case or a trailing blank is enough to give the dB SPL title.
TEST(TfPlotTest, TheSpectrumTitleSaysDbfsOnlyForThatExactText) {
    const std::pair<const char*, const char*> cases[] = {
        {"dBFS", "Spectrum dBFS"},     {"dbfs", "Spectrum dB SPL"}, {"dBFS ", "Spectrum dB SPL"},
        {"dB SPL", "Spectrum dB SPL"}, {"", "Spectrum dB SPL"},
    };
    // The brackets around the title demand the full text of an element, so a title with anything
    // added to it would fail.
    for (const auto& [unit, title] : cases)
        EXPECT_NE(plot_html({.spectrum_unit = unit, .show_rta = true})
                      .find(std::string(">") + title + "<"),
                  std::string::npos)
            << '"' << unit << '"';
}

TEST(TfPlotTest, MagnitudeAndPhaseShadeBelowTheLowLimit) {
    struct Case {
        float low_limit;
        std::vector<std::string> widths;  // magnitude, then phase
    };
    // The axis runs over three decades from 20 Hz to 20 kHz, 1000 units wide. 200 Hz is one decade
    // up, so the shade is 1000 / 3 wide; 40 kHz is past the end and stops at 1000. At 20 Hz or
    // below there is no width to shade and no rect is rendered.
    const Case cases[] = {
        {0.0f, {}},
        {10.0f, {}},
        {20.0f, {}},
        {200.0f, {"333.33334", "333.33334"}},
        {40000.0f, {"1000", "1000"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            all(plot_html({.low_limit_hz = c.low_limit, .show_mag = true, .show_phase = true}),
                R"re(<rect class="tf-shade" x="0" y="0" width="([^"]*)")re"),
            c.widths)
            << c.low_limit << " Hz";
}

// A stored path's id ends in the trace's own number and its class in the colour: {7, 2} gives
// tf-stored-mag-7 with c2. A crossover's id ends in its place in the list, so two of the same
// colour, 4 and 4, still get the separate ids 0 and 1.
TEST(TfPlotTest, PathsOfStoredTracesAndCrossoversCarryTheirNumbersAndColours) {
    const std::string html = plot_html({.stored_traces = {{3, 0}, {7, 2}},
                                        .xovers = {4, 4},
                                        .show_coh = true,
                                        .show_mag = true,
                                        .show_phase = true,
                                        .show_rta = true,
                                        .seat = true});
    // SVG paints in document order, so the order is part of the check: the live magnitude lies
    // over the stored traces, and the target over all other magnitude curves. The seat class goes
    // to stored magnitudes but not to stored phases.
    EXPECT_EQ(paths(html), (std::vector<std::string>{
                               "tf-coh tf-coh",
                               "tf-rta tf-trace rta",
                               "tf-mag-reflect tf-trace reflect",
                               "tf-mag-dim tf-trace dim",
                               "tf-stored-mag-3 tf-trace stored seat c0",
                               "tf-stored-mag-7 tf-trace stored seat c2",
                               "tf-mag-clean tf-trace clean",
                               "tf-mag tf-trace",
                               "tf-comb tf-comb",
                               "tf-avg tf-trace avg",
                               "tf-sum tf-trace sum",
                               "tf-fit-curve tf-trace fit-curve",
                               "tf-eq-curve tf-trace eq-curve",
                               "tf-xover-0 tf-trace xover c4",
                               "tf-xover-1 tf-trace xover c4",
                               "tf-target tf-trace target",
                               "tf-phase-dim tf-trace dim",
                               "tf-stored-phase-3 tf-trace stored c0",
                               "tf-stored-phase-7 tf-trace stored c2",
                               "tf-phase tf-trace phase",
                           }));
}

// A stored trace in the live curve's place keeps its source's colour in every curve drawn from
// it; live data keeps the live colour, which no source has.
TEST(TfPlotTest, ATraceInTheLiveCurvesPlaceKeepsItsColour) {
    // The blank after a name keeps longer ids out: "tf-mag " does not take tf-mag-reflect. The
    // phase prefix has no blank, so it takes both tf-phase and tf-phase-dim.
    const auto main_curves = [](std::optional<std::size_t> colour) {
        std::vector<std::string> out;
        for (const auto& p : paths(plot_html(
                 {.shown_colour = colour, .show_ir = true, .show_mag = true, .show_phase = true})))
            if (p.starts_with("tf-ir ") || p.starts_with("tf-mag ") ||
                p.starts_with("tf-mag-dim ") || p.starts_with("tf-mag-clean ") ||
                p.starts_with("tf-phase"))
                out.push_back(p);
        return out;
    };
    EXPECT_EQ(main_curves(1), (std::vector<std::string>{
                                  "tf-ir tf-ir tf-trace c1",
                                  "tf-mag-dim tf-trace dim c1",
                                  "tf-mag-clean tf-trace clean c1",
                                  "tf-mag tf-trace c1",
                                  "tf-phase-dim tf-trace dim c1",
                                  "tf-phase tf-trace phase c1",
                              }));
    const auto live = main_curves(std::nullopt);
    // The count comes first because the loop below would pass on an empty list.
    EXPECT_EQ(live.size(), 6u);
    for (const auto& p : live)
        EXPECT_FALSE(std::regex_search(p, std::regex(" c[0-9]"))) << p;
}

// A click on a stored curve marks its trace in both panels; on the marked one, or on the plot away
// from the curves, it takes the mark off; without a mark the plot listens to no click.
TEST(TfPlotTest, AClickOnAStoredCurveMarksItsTraceAndAnotherClickTakesTheMarkOff) {
    plot_case = {.stored_traces = {{3, 0}, {7, 2}}, .show_mag = true, .show_phase = true};
    TestApp app(plot_root);
    marks.clear();
    auto path_id = [&](const char* id) { return *app.page.find("path", "id", id); };
    // Reads the page as last rendered. The pattern wants "marked" as the last word of the class.
    auto marked_paths = [&] {
        return all(app.html(), R"re(<path id="([^"]*)" class="[^"]* marked")re");
    };
    EXPECT_TRUE(app.page.listeners(*app.page.find("svg")).empty());

    // The click only sets the root's signal. The update then renders with the new mark, so it has
    // to come before the HTML is read.
    app.click(path_id("tf-stored-mag-7"));
    app.update();
    EXPECT_EQ(marked_paths(), (std::vector<std::string>{"tf-stored-mag-7", "tf-stored-phase-7"}));
    // Trace 7 is still marked here: a click on another curve moves the mark in one step, without
    // an empty report in between. Clicking the phase curve marks the magnitude curve too.
    app.click(path_id("tf-stored-phase-3"));
    app.update();
    EXPECT_EQ(marked_paths(), (std::vector<std::string>{"tf-stored-mag-3", "tf-stored-phase-3"}));
    app.click(path_id("tf-stored-mag-3"));
    app.update();
    EXPECT_TRUE(marked_paths().empty());
    // Marks a trace again, so that the click on the zero line has a mark to take off.
    app.click(path_id("tf-stored-mag-7"));
    app.update();
    // The zero line of the magnitude panel: the plot away from every stored curve.
    app.click(*app.page.find("line", "class", "tf-grid zero"));
    app.update();
    EXPECT_TRUE(marked_paths().empty());
    // Five clicks, five reports. If a curve's click also reached the plot while a mark was set, an
    // extra empty report would follow it.
    const std::vector<std::optional<std::size_t>> want{7, 3, std::nullopt, 7, std::nullopt};
    EXPECT_EQ(marks, want) << "one report per click: a curve's click does not reach the plot";
}

TEST(TfPlotTest, TheMagnitudePanelHasAHandlesOverlayOnlyWithHandles) {
    const std::string without = plot_html({.show_mag = true});
    EXPECT_EQ(without.find("tf-handles"), std::string::npos);
    // 20 Hz is the left end of the axis, hence left 0%, and top 50% is the height of the zero
    // line. The two blanks in the class are again the place of an empty word.
    const std::string with = plot_html(
        {.handles = {{.label = "1", .title = "Band 1", .freq_hz = 20.0f}}, .show_mag = true});
    // Right after the panel's svg.
    EXPECT_NE(with.find(R"(</svg><div class="tf-handles"><div class="tf-handle  touch-drag )"
                        R"(no-hold-menu" style="left: 0%; top: 50%" title="Band 1">1</div></div>)"),
              std::string::npos)
        << with;
}

// The plot over a signal of its case, which a test changes after the first render.
std::optional<dravik::Signal<PlotCase>> changing_plot_case;
// Hands its signal out through the global so that a test can change the props from outside. It
// calls plot_root as a plain function, so both roots' signals belong to the same render.
Node changing_plot_root() {
    auto p = dravik::use_signal([] { return plot_case; });
    changing_plot_case = p;
    // plot_root reads the global, so the signal's present value has to be copied there before the
    // call.
    plot_case = p.read();
    return plot_root();
}

// The page script places the cursor, ball and readout and writes the readout's text; the render
// knows none of it. A handle box, an arrival or a harmonics line that comes must not hand one of
// those elements, with what the script put in it, to another role (the readout's text left in
// the ball, the cursor's place given to the title).
TEST(TfPlotTest, TitleCursorBallAndReadoutKeepTheirElementsWhenPartsOfThePanelComeAndGo) {
    struct Case {
        const char* what;
        PlotCase before;
        PlotCase after;
    };
    const std::vector<PlotHandle> band = {{.label = "1", .title = "Band 1", .freq_hz = 100.0f}};
    // The handle box is tried both ways, coming and going, as either change shifts the place of
    // the elements after it.
    const Case cases[] = {
        {"a handle box on magnitude", {.show_mag = true}, {.handles = band, .show_mag = true}},
        {"handles gone", {.handles = band, .show_mag = true}, {.show_mag = true}},
        {"arrivals on the impulse response",
         {.show_ir = true},
         {.arrivals = {{0.0f, 0.0f}, {3.5f, -6.0f}}, .show_ir = true}},
        {"harmonics on the impulse response",
         {.show_ir = true},
         {.harmonics = {{2, -30.0f}}, .show_ir = true}},
    };
    for (const auto& c : cases) {
        plot_case = c.before;
        TestApp app(changing_plot_root);
        // Holds a signal of this app only once the TestApp above has rendered its root, so it must
        // not be used before that.
        auto& props = changing_plot_case;
        std::map<std::string, dravik::ElementId> parts;
        for (const char* cls : {"tf-title", "tf-cursor", "tf-ball", "tf-readout"})
            if (auto id = app.page.find("div", "class", cls)) parts[cls] = *id;
        // A part that is not found is left out of the map. This keeps the checks below from
        // passing with next to nothing to look at.
        ASSERT_GE(parts.size(), 3u) << c.what;
        props->set(c.after);
        app.update();
        for (const auto& [cls, id] : parts) {
            // Both checks are needed. An element that was replaced is no longer attached, while
            // one that was given to another role stays attached but changes its class.
            EXPECT_TRUE(app.page.attached(id)) << c.what << ": " << cls;
            EXPECT_EQ(app.page.attribute(id, "class"), cls) << c.what;
        }
    }
}

// The page updates address ids that the skeleton renders: every id of a batch built from the same
// stored traces and crossovers stands in the plot, but for the peak hold, which is the level
// view's.
TEST(TfPlotTest, TheSkeletonHoldsEveryIdThePathBuilderAddresses) {
    const auto grid = [] {
        std::vector<tf::Point> pts;
        for (float f : tf::log_grid())
            pts.push_back({f, 0.0f, 0.0f, 1.0f});
        return pts;
    }();
    // The numbers 3 and 7 and the crossover places 0 and 1 must agree with the props rendered
    // below, since the ids are built from them on both sides. The colours may differ.
    const std::vector<StoredCurve> stored = {{grid, 3, 0.5f}, {grid, 7, 0.5f}};
    const std::vector<XoverCurve> xovers = {{0, grid}, {1, grid}};
    const std::array<float, kFillCells> fill{};
    const std::vector<float> ir(600, -60.0f);
    const auto batch =
        plot_paths(grid, grid, 0.5f, fill, ir, stored, grid, grid, grid, xovers, std::nullopt,
                   false, 0.0f, 3, SpectrumCurve{grid, 0.0f}, {}, std::nullopt, std::nullopt, 0.0f);
    // All panels are on, because a panel left out would take its ids with it and they would count
    // as missing.
    const std::string html = plot_html({.stored_traces = {{3, 1}, {7, 5}},
                                        .xovers = {2, 6},
                                        .show_ir = true,
                                        .show_coh = true,
                                        .show_mag = true,
                                        .show_phase = true,
                                        .show_rta = true,
                                        .show_fill = true});
    // The blank before id keeps out attributes whose names merely end in "id".
    const auto ids = all(html, R"re( id="([^"]*)")re");
    const std::set<std::string> rendered(ids.begin(), ids.end());
    std::set<std::string> addressed;
    for (const auto& u : batch.updates)
        addressed.insert(u.id);
    // Checked in one direction only: the skeleton may render ids that this batch does not address.
    std::set<std::string> missing;
    for (const auto& id : addressed)
        if (!rendered.count(id)) missing.insert(id);
    EXPECT_EQ(missing, (std::set<std::string>{"tf-rta-peak"}));
    // Guards against a batch that builds hardly anything, which would have nothing to miss. The
    // set counts an id once, however many updates it gets.
    EXPECT_GT(addressed.size(), 30u);
}

// ---- The level view

SplViewProps spl_props;
// Reads the global at render, so a test fills spl_props before it builds the TestApp.
Node spl_root() {
    return component(spl_view, spl_props, "spl_view");
}

TEST(SplViewTest, MarkupOfTheCardsThePanelAndTheSpectrogram) {
    // The five maxima belong to the cards in order, three levels and then two averages; infinities
    // and NaN show as a dash. Values round to one decimal: 81.25 is a tie and gives 81.2, and
    // -0.04 keeps its sign as -0.0.
    spl_props = {.levels = {93.46f, -12.0f, -0.04f},
                 .leq = {80.0f, 81.25f},
                 .maxima = {93.46f, kInf, -kInf, kNaN, 100.0f},
                 .leq_labels = {"LAeq 1 min", "LAeq 15 min \u00b7 10 s so far"},
                 .unit = "dB SPL",
                 .top_db = 120.0f,
                 .bottom_db = 20.0f};
    TestApp app(spl_root);
    std::string freq_labels;
    const char* labels[] = {"20", "50", "100", "200", "500", "1k", "2k", "5k", "10k", "20k"};
    // Each place is 100 · log10(f / 20) / 3 percent, so 50 Hz gives 13.26 and 200 Hz a third. The
    // digits are those of single precision.
    const char* lefts[] = {"0",         "13.264667", "23.299",    "33.333336", "46.598",
                           "56.632336", "66.66667",  "79.931335", "89.96567",  "100"};
    // First and last each have a slot in the class, and an empty slot leaves its blank, so the
    // labels in between end in two blanks.
    for (int i = 0; i < 10; ++i)
        freq_labels += std::string(R"(<div class="tf-label x )") + (i == 0 ? "first" : "") + " " +
                       (i == 9 ? "last" : "") + R"(" aria-hidden="true" style="left: )" + lefts[i] +
                       R"(%">)" + labels[i] + "</div>";
    const std::string html = app.html();
    const std::string cards =
        R"(<div class="spl-view" id="tf-plot"><div class="spl-numbers">)"
        R"(<div class="spl-card"><div class="value">93.5<span class="unit">dB SPL</span></div>)"
        R"(<div class="label">Z Slow</div><div class="max">Max 93.5</div></div>)"
        R"(<div class="spl-card"><div class="value">-12.0<span class="unit">dB SPL</span></div>)"
        R"(<div class="label">A Slow</div><div class="max">Max –</div></div>)"
        R"(<div class="spl-card"><div class="value">-0.0<span class="unit">dB SPL</span></div>)"
        R"(<div class="label">C Slow</div><div class="max">Max –</div></div>)"
        R"(<div class="spl-card"><div class="value">80.0<span class="unit">dB SPL</span></div>)"
        R"(<div class="label">LAeq 1 min</div><div class="max">Max –</div></div>)"
        R"(<div class="spl-card"><div class="value">81.2<span class="unit">dB SPL</span></div>)"
        R"(<div class="label">LAeq 15 min · 10 s so far</div><div class="max">Max 100.0</div></div>)"
        R"(</div><div class="tf-panel rta" role="img" aria-label="RTA">)";
    EXPECT_EQ(html.substr(0, cards.size()), cards);
    // The peak path comes first and is therefore painted under the spectrum.
    EXPECT_NE(html.find(R"(<path id="tf-rta-peak" class="tf-trace rta-peak" d=""></path>)"
                        R"(<path id="tf-rta" class="tf-trace rta" d=""></path></svg>)"),
              std::string::npos);
    const std::string spectrogram =
        R"(<div class="tf-panel spectrogram" role="img" aria-label="Spectrogram"><div id="tf-spectrogram" class="tf-spectrogram">)"
        R"(<canvas width="960" height="1024"></canvas></div>)" +
        freq_labels +
        R"(<div class="tf-title" aria-hidden="true">Spectrogram</div><div class="tf-cursor"></div>)"
        R"(<div class="tf-ball"></div><div class="tf-readout" aria-hidden="true"></div></div></div>)";
    // The sizes are unsigned: on a shorter page the subtraction below would wrap around, so the
    // test has to stop here.
    ASSERT_GE(html.size(), spectrogram.size());
    EXPECT_EQ(html.substr(html.size() - spectrogram.size()), spectrogram);
    // The RTA panel's levels, without frequency labels of its own.
    const auto rta = html.substr(cards.size(), html.size() - cards.size() - spectrogram.size());
    // Six labels for 120 down to 20 in steps of 20. Top and bottom have slots as on the frequency
    // axis, and the lack of any x label shows that the frequencies stand under the spectrogram
    // alone.
    EXPECT_EQ(all(rta, R"re(class="(tf-label [^"]*)")re"),
              (std::vector<std::string>{"tf-label y top ", "tf-label y  ", "tf-label y  ",
                                        "tf-label y  ", "tf-label y  ", "tf-label y  bottom"}));
}

// Labels start at the top value itself, not at a round number, and step down by 20 dB, or by 10
// when the span is 60 dB or less. So -5 to -75 gives -5, -25, -45 and -65, the last at 60 / 70 of
// the height, 857.14.
TEST(SplViewTest, RtaLevelLabelsFromTheTopDown) {
    struct Case {
        float top, bottom;
        std::vector<std::string> texts;
        std::vector<float> ys;
    };
    std::vector<std::string> many_texts;
    for (int i = 0; i < 64; ++i)
        many_texts.push_back(std::to_string(1300 - 20 * i));
    // The edge cases: equal ends give one label at 0, and so does a top only 0.005 below the
    // bottom, while a top 10 dB below it or a NaN at either end gives none.
    const Case cases[] = {
        {120.0f, 20.0f, {"120", "100", "80", "60", "40", "20"}, {0, 200, 400, 600, 800, 1000}},
        // A span of exactly 60 dB takes 10 dB steps.
        {100.0f,
         40.0f,
         {"100", "90", "80", "70", "60", "50", "40"},
         {0, 166.66667f, 333.33334f, 500, 666.6667f, 833.3333f, 1000}},
        {50.0f, 50.0f, {"50"}, {0}},
        {40.0f, 50.0f, {}, {}},
        {49.995f, 50.0f, {"50"}, {0}},
        {kNaN, 0.0f, {}, {}},
        {0.0f, kNaN, {}, {}},
        {-5.0f, -75.0f, {"-5", "-25", "-45", "-65"}, {0, 285.71429f, 571.42859f, 857.14288f}},
        // Over 1260 dB: 64 labels, the last above the bottom edge.
        {1300.0f, 0.0f, many_texts, {}},
    };
    for (const auto& c : cases) {
        const auto labels = rta_axis_labels(c.top, c.bottom);
        std::vector<std::string> texts;
        for (const auto& l : labels) {
            texts.push_back(l.text);
            EXPECT_FALSE(l.zero);
        }
        // This also compares the number of labels, so the loop below may stop at the shorter list
        // without hiding a missing one.
        EXPECT_EQ(texts, c.texts) << c.top << " to " << c.bottom;
        for (std::size_t i = 0; i < c.ys.size() && i < labels.size(); ++i)
            EXPECT_FLOAT_EQ(labels[i].y, c.ys[i]) << c.top << " to " << c.bottom << " #" << i;
    }
    // The 64th label is 1300 - 63 · 20 = 40 dB, at about 969 of 1000, so the labels end before the
    // range does.
    EXPECT_LT(rta_axis_labels(1300.0f, 0.0f).back().y, 1000.0f);
}

}  // namespace
}  // namespace kv::ui::plot
