// The plot panel, the fill strip and the impulse-response panel on the framework's test page.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"
#include "ui/plot/ir_panel.hpp"
#include "ui/plot/panel.hpp"

namespace kv::ui::plot {
namespace {

using dravik::component;
using dravik::el;
using dravik::Node;
using dravik::svg;
using dravik::test::TestApp;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The panel under test; set before the app is made.
TfPanelProps panel_props;
Node panel_root() {
    return component(TfPanel, panel_props, "TfPanel");
}

std::string panel_html(TfPanelProps props) {
    panel_props = std::move(props);
    TestApp app(panel_root);
    return app.html();
}

// Every match of `pattern`'s first group, in document order.
std::vector<std::string> all(const std::string& html, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[1]);
    return out;
}

const char* const kGridLines =
    R"(<line class="tf-grid" x1="0" y1="0" x2="0" y2="1000"></line>)"
    R"(<line class="tf-grid" x1="132.64667" y1="0" x2="132.64667" y2="1000"></line>)"
    R"(<line class="tf-grid" x1="232.98999" y1="0" x2="232.98999" y2="1000"></line>)"
    R"(<line class="tf-grid" x1="333.33334" y1="0" x2="333.33334" y2="1000"></line>)"
    R"(<line class="tf-grid" x1="465.97998" y1="0" x2="465.97998" y2="1000"></line>)"
    R"(<line class="tf-grid" x1="566.32336" y1="0" x2="566.32336" y2="1000"></line>)"
    R"(<line class="tf-grid" x1="666.6667" y1="0" x2="666.6667" y2="1000"></line>)"
    R"(<line class="tf-grid" x1="799.31335" y1="0" x2="799.31335" y2="1000"></line>)"
    R"(<line class="tf-grid" x1="899.6567" y1="0" x2="899.6567" y2="1000"></line>)"
    R"(<line class="tf-grid" x1="1000" y1="0" x2="1000" y2="1000"></line>)";

TEST(TfPanelTest, MarkupOfAPanelWithLabelsOnBothEdgesShadesAnOverlayAndATrace) {
    const std::string html = panel_html({
        .class_ = "coh",
        .title = "Coherence",
        .y_labels = {{"1", 0.0f, false}, {"0.5", 500.0f, true}, {"0", 1000.0f, false}},
        .x_labels = true,
        .shade_below = 250.0f,
        .shade = {{100.0f, 101.0f}},
        .overlay = el("div").attr("class", "over"),
        .children = svg("path").attr("id", "tf-coh").attr("d", ""),
    });
    const std::string expected =
        R"(<div class="tf-panel coh" role="img" aria-label="Coherence"><svg viewBox="0 0 1000 1000" preserveAspectRatio="none">)"
        R"(<rect class="tf-shade" x="0" y="0" width="250" height="1000"></rect>)"
        // 100 Hz to 101 Hz is under a unit wide: drawn 3 units wide from X(100).
        R"(<rect class="tf-shade" x="232.98999" y="0" width="3" height="1000"></rect>)" +
        std::string(kGridLines) +
        R"(<line class="tf-grid" x1="0" y1="0" x2="1000" y2="0"></line>)"
        R"(<line class="tf-grid zero" x1="0" y1="500" x2="1000" y2="500"></line>)"
        R"(<line class="tf-grid" x1="0" y1="1000" x2="1000" y2="1000"></line>)"
        R"(<path id="tf-coh" d=""></path></svg><div class="over"></div>)"
        R"(<div class="tf-label y top " aria-hidden="true" style="top: 0%">1</div>)"
        R"(<div class="tf-label y  " aria-hidden="true" style="top: 50%">0.5</div>)"
        R"(<div class="tf-label y  bottom" aria-hidden="true" style="top: 100%">0</div>)"
        // The 20 Hz label gives way to the level label on the bottom edge.
        R"(<div class="tf-label x  " aria-hidden="true" style="left: 13.264667%">50</div>)"
        R"(<div class="tf-label x  " aria-hidden="true" style="left: 23.299%">100</div>)"
        R"(<div class="tf-label x  " aria-hidden="true" style="left: 33.333336%">200</div>)"
        R"(<div class="tf-label x  " aria-hidden="true" style="left: 46.598%">500</div>)"
        R"(<div class="tf-label x  " aria-hidden="true" style="left: 56.632336%">1k</div>)"
        R"(<div class="tf-label x  " aria-hidden="true" style="left: 66.66667%">2k</div>)"
        R"(<div class="tf-label x  " aria-hidden="true" style="left: 79.931335%">5k</div>)"
        R"(<div class="tf-label x  " aria-hidden="true" style="left: 89.96567%">10k</div>)"
        R"(<div class="tf-label x  last" aria-hidden="true" style="left: 100%">20k</div>)"
        R"(<div class="tf-title" aria-hidden="true">Coherence</div><div class="tf-cursor"></div>)"
        R"(<div class="tf-ball"></div><div class="tf-readout" aria-hidden="true"></div></div>)";
    EXPECT_EQ(html, expected);
}

TEST(TfPanelTest, TheTwentyHertzLabelStaysUnlessALevelLabelReachesTheBottomEdge) {
    struct Case {
        std::vector<AxisLabel> labels;
        bool x_labels;
        std::vector<std::string> texts;
    };
    const std::vector<std::string> all_ten = {"20", "50", "100", "200", "500",
                                              "1k", "2k", "5k",  "10k", "20k"};
    const std::vector<std::string> nine(all_ten.begin() + 1, all_ten.end());
    const Case cases[] = {
        {{}, true, all_ten},
        {{{"a", 999.9f, false}}, true, all_ten},
        {{{"a", 1000.0f, false}}, true, nine},
        {{{"a", 1500.0f, false}, {"b", 0.0f, false}}, true, nine},
        {{{"a", kNaN, false}}, true, nine},
        {{{"a", 1000.0f, false}}, false, {}},
        {{}, false, {}},
    };
    for (const auto& c : cases) {
        const std::string html = panel_html(
            {.class_ = "mag", .y_labels = c.labels, .x_labels = c.x_labels, .children = {}});
        EXPECT_EQ(
            all(html, R"re(class="tf-label x [^"]*" aria-hidden="true" style="[^"]*">([^<]*)<)re"),
            c.texts)
            << c.labels.size() << " labels, x_labels " << c.x_labels;
    }
    // The 20 Hz label, when it stands, is "first" with the second blank kept.
    EXPECT_NE(
        panel_html({.x_labels = true, .children = {}})
            .find(R"(<div class="tf-label x first " aria-hidden="true" style="left: 0%">20</div>)"),
        std::string::npos);
}

TEST(TfPanelTest, ShadesFromTheLeftEdgeOnlyForAPositiveWidth) {
    struct Case {
        float below;
        std::vector<ShadeBand> bands;
        std::vector<std::string> rects;  // x and width of each shade, in order
    };
    const Case cases[] = {
        {0.0f, {}, {}},
        {-5.0f, {}, {}},
        {kNaN, {}, {}},
        {250.0f, {}, {"0 250"}},
        // A reversed range is a sliver at its low end.
        {0.0f, {{1000.0f, 500.0f}}, {"566.32336 3"}},
        {0.0f, {{100.0f, 1000.0f}, {20.0f, 20000.0f}}, {"232.98999 333.33337", "0 1000"}},
    };
    for (const auto& c : cases) {
        const std::string html =
            panel_html({.class_ = "mag", .shade_below = c.below, .shade = c.bands, .children = {}});
        std::vector<std::string> rects;
        const std::regex re(R"re(<rect class="tf-shade" x="([^"]*)" y="0" width="([^"]*)")re");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), re);
             it != std::sregex_iterator(); ++it)
            rects.push_back((*it)[1].str() + " " + (*it)[2].str());
        EXPECT_EQ(rects, c.rects) << "shade_below " << c.below;
    }
}

TEST(FillStripTest, TenCellsNamedByTheirOctaveFrom31HzTo16kHzWithoutAFillOfTheirOwn) {
    TestApp app([] { return component(fill_strip, "fill_strip"); });
    std::string expected = R"(<div class="tf-fill" role="img" aria-label="Octave fill">)";
    const char* labels[] = {"31", "63", "125", "250", "500", "1k", "2k", "4k", "8k", "16k"};
    for (int i = 0; i < 10; ++i)
        expected += R"(<div class="tf-fill-cell" id="tf-fill-)" + std::to_string(i) +
                    R"("><span>)" + labels[i] + "</span></div>";
    EXPECT_EQ(app.html(), expected + "</div>");
}

// ---- The impulse-response panel

struct IrCase {
    std::vector<tf::Arrival> arrivals{};
    std::vector<Harmonic> harmonics{};
    float window_ms = 40.0f;
};
IrCase ir_case;

// The panel beside the hovered index, so a test sees what the labels set.
Node ir_root() {
    auto hovered = dravik::use_signal([] { return std::optional<std::size_t>(); });
    const auto& h = hovered.read();
    return el("div")
        .child(component(IrPanel,
                         IrPanelProps{.arrivals = ir_case.arrivals,
                                      .harmonics = ir_case.harmonics,
                                      .hovered_arrival = hovered,
                                      .window_ms = ir_case.window_ms},
                         "IrPanel"))
        .child(el("p").child(dravik::text(h ? std::to_string(*h) : "none")));
}

TEST(IrPanelTest, MarkupOfTheGridLabelsArrivalsAndHarmonics) {
    ir_case = {.arrivals = {{0.0f, 0.0f}, {1.5f, -12.0f}},
               .harmonics = {{2, -41.6f}, {3, -55.0f}},
               .window_ms = 40.0f};
    TestApp app(ir_root);
    std::string grid;
    const char* xs[] = {"47.61905", "166.66667", "285.7143",  "404.7619", "523.8096",
                        "642.8571", "761.9048",  "880.95233", "1000"};
    for (int k = 0; k < 9; ++k)
        grid += std::string(R"(<line class=")") + (k == 0 ? "tf-grid zero" : "tf-grid") +
                R"(" x1=")" + xs[k] + R"(" y1="0" x2=")" + xs[k] + R"(" y2="1000"></line>)";
    std::string time_labels;
    const char* pct[] = {"4.7619047", "16.666668", "28.57143", "40.47619", "52.38096",
                         "64.28571",  "76.190475", "88.09523", "100"};
    for (int k = 0; k < 9; ++k)
        time_labels += std::string(R"(<div class="tf-label x )") + (k == 8 ? "last" : "") +
                       R"(" aria-hidden="true" style="left: )" + pct[k] + R"(%">)" +
                       std::to_string(k * 5) + " ms</div>";
    const std::string expected =
        R"(<div><div class="tf-panel ir" role="img" aria-label="Impulse response"><svg viewBox="0 0 1000 1000" preserveAspectRatio="none">)" +
        grid +
        // 0 dB is −0 on the level axis (0 / −60), printed with its sign as the path data does.
        R"(<line class="tf-grid" x1="0" y1="-0" x2="1000" y2="-0"></line>)"
        R"(<line class="tf-grid" x1="0" y1="333.33334" x2="1000" y2="333.33334"></line>)"
        R"(<line class="tf-grid" x1="0" y1="666.6667" x2="1000" y2="666.6667"></line>)"
        R"(<path id="tf-ir" class="tf-ir" d=""></path></svg>)"
        R"(<div class="tf-label y top" aria-hidden="true" style="top: -0%">0 dB</div>)"
        R"(<div class="tf-label y " aria-hidden="true" style="top: 33.333336%">-20 dB</div>)"
        R"(<div class="tf-label y " aria-hidden="true" style="top: 66.66667%">-40 dB</div>)" +
        time_labels +
        R"(<div class="tf-arrival" style="left: max(4.7619047%, 40px); --lane: 0" title="">direct</div>)"
        R"(<div class="tf-arrival" style="left: max(8.333334%, 40px); --lane: 1" )"
        R"(title="Hover: the magnitude with this arrival taken out">+1.5 ms -12 dB</div>)"
        R"(<div class="tf-harmonics" title="Distortion products of the sweep, relative to the )"
        R"(direct sound; windowed out of the trace"><span>H2 -42 dB</span><span>H3 -55 dB</span></div>)"
        R"(<div class="tf-title" aria-hidden="true">Impulse response</div>)"
        R"(<div class="tf-cursor"></div><div class="tf-readout" aria-hidden="true"></div></div><p>none</p></div>)";
    EXPECT_EQ(app.html(), expected);
}

TEST(IrPanelTest, NoHarmonicsBoxWhenThereAreNoneAndDirectWhereverTheArrivalIsAtZeroDb) {
    ir_case = {.arrivals = {{3.0f, -6.0f}, {0.0f, 0.0f}, {9.0f, 0.0f}}, .harmonics = {}};
    TestApp app(ir_root);
    const std::string html = app.html();
    EXPECT_EQ(html.find("tf-harmonics"), std::string::npos);
    EXPECT_EQ(all(html, R"re(<div class="tf-arrival"[^>]*>([^<]*)<)re"),
              (std::vector<std::string>{"+3.0 ms -6 dB", "direct", "direct"}));
}

TEST(IrPanelTest, LanesGoOnePastTheHighestCrowdedEarlierLabel) {
    struct Case {
        std::vector<tf::Arrival> arrivals;
        float w;
        std::vector<std::size_t> lanes;
    };
    // With w = 40 ms a unit of the axis is 0.042 ms: 200 units are 8.4 ms.
    const Case cases[] = {
        {{}, 40.0f, {}},
        {{{0.0f, 0.0f}, {1.0f, -6.0f}}, 40.0f, {0, 1}},
        // Each 5 ms (119 units) from the one before, the first and third 238 units apart: the
        // third still goes past the second, though lane 0 is free.
        {{{0.0f, 0.0f}, {5.0f, -6.0f}, {10.0f, -9.0f}}, 40.0f, {0, 1, 2}},
        // 95 units apart: two labels of about 90 px meet on a panel under 950 px wide.
        {{{0.0f, 0.0f}, {4.0f, -6.0f}}, 40.0f, {0, 1}},
        {{{0.0f, 0.0f}, {9.0f, -6.0f}}, 40.0f, {0, 0}},
        // Only earlier labels count, whatever their times.
        {{{10.0f, -3.0f}, {0.0f, 0.0f}, {10.5f, -9.0f}}, 40.0f, {0, 0, 1}},
        // Thirty labels on one spot climb one lane each.
        {std::vector<tf::Arrival>(30, {5.0f, -6.0f}), 40.0f,
         [] {
             std::vector<std::size_t> v;
             for (std::size_t i = 0; i < 30; ++i)
                 v.push_back(i);
             return v;
         }()},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> lanes;
        for (std::size_t i = 0; i < c.arrivals.size(); ++i)
            lanes.push_back(arrival_lane(c.arrivals, i, c.w));
        EXPECT_EQ(lanes, c.lanes) << c.arrivals.size() << " arrivals";
    }
    ir_case = {.arrivals = {{0.0f, 0.0f}, {2.0f, -6.0f}, {4.0f, -9.0f}}};
    TestApp app(ir_root);
    EXPECT_EQ(all(app.html(), R"re(--lane: (\d+))re"), (std::vector<std::string>{"0", "1", "2"}));
}

TEST(IrPanelTest, HoveringALabelNamesItsArrivalAndLeavingClearsIt) {
    ir_case = {.arrivals = {{0.0f, 0.0f}, {6.0f, -9.0f}}};
    TestApp app(ir_root);
    const auto second = app.element("div", "+6.0 ms -9 dB");
    app.dispatch("mouseenter", second, dravik::MouseData{}, false);
    EXPECT_EQ(app.page.text_content(*app.page.find("p")), "1");
    app.dispatch("mouseleave", second, dravik::MouseData{}, false);
    EXPECT_EQ(app.page.text_content(*app.page.find("p")), "none");
}

}  // namespace
}  // namespace kv::ui::plot
