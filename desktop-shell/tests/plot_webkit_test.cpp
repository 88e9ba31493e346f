// The plots in the real page (a test here: only the shell may include the plots and the shell
// together): the spectrogram's pixels read back from the screen, a real mouse's readout and ball, a
// real drag of a band handle, the plots and handles after the web content process was killed,
// screenshots beside the test log, and a 20 s soak at the live loop's 30 batches a second.
#include <cairo.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "desktop-shell/gtk_window.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "dravik/dravik.hpp"
#include "ui/plot/ids.hpp"
#include "ui/plot/page.hpp"
#include "ui/plot/paths.hpp"
#include "ui/plot/spl_view.hpp"
#include "ui/plot/testing/grids.hpp"
#include "ui/plot/tf_plot.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
using namespace kv::ui::plot;

// Page script: `rgb` of a computed colour, WCAG `contrast` of two, and the ground `bg`.
const std::string kContrast = R"(
const rgb = (t) => (t.match(/[\d.]+/g) || []).map(Number);
const lum = (c) => {
  const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
};
const contrast = (a, b) => {
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};
const bg = rgb(getComputedStyle(document.body).backgroundColor);
)";

using test::ShellFixture;

using Drag = std::tuple<std::size_t, float, float>;

// What the test root holds and heard.
struct Scene {
    std::optional<PlotSender> sender;
    std::optional<dravik::Signal<bool>> level_view;
    // The band handle and the impulse response's arrivals, each shown while set.
    std::optional<dravik::Signal<bool>> handles;
    std::optional<dravik::Signal<bool>> arrivals;
    // The colour of a stored trace drawn in the live curve's place; none: live data.
    std::optional<dravik::Signal<std::optional<std::size_t>>> standing;
    // Stopped with Predicted on: the prediction in the live curve's place.
    std::optional<dravik::Signal<bool>> predicted;
    std::vector<Drag> drags;
    std::vector<std::optional<std::size_t>> marks;
};
Scene* scene = nullptr;

// One band handle at 1 kHz, 0 dB: the middle of the magnitude panel's height.
const std::vector<PlotHandle> kBand = {
    {.label = "1", .title = "Band 1", .kind = HandleKind::Dot, .freq_hz = 1000.0f}};

dravik::Node plot_root() {
    auto level = dravik::use_signal([] { return false; });
    auto hovered = dravik::use_signal([] { return std::optional<std::size_t>(); });
    auto mark = dravik::use_signal([] { return std::optional<std::size_t>(); });
    auto handles = dravik::use_signal([] { return true; });
    auto arrivals = dravik::use_signal([] { return false; });
    auto standing = dravik::use_signal([] { return std::optional<std::size_t>(); });
    auto predicted = dravik::use_signal([] { return false; });
    scene->level_view = level;
    scene->standing = standing;
    scene->predicted = predicted;
    scene->handles = handles;
    scene->arrivals = arrivals;
    scene->sender = use_plot_page();
    dravik::Node view =
        level.read()
            ? dravik::component(spl_view,
                                SplViewProps{.levels = {78.0f, 74.5f, 77.1f},
                                             .leq = {73.0f, 72.4f},
                                             .maxima = {91.0f, 88.0f, 90.2f, 80.0f, 79.0f},
                                             .leq_labels = {"LAeq 1 min", "LAeq 15 min"},
                                             .unit = "dB",
                                             .top_db = 0.0f,
                                             .bottom_db = -100.0f},
                                "spl_view")
            : dravik::component(
                  tf_plot,
                  TfPlotProps{.arrivals = arrivals.read() ? std::vector<tf::Arrival>{{0.0f, 0.0f},
                                                                                     {3.4f, -6.0f}}
                                                          : std::vector<tf::Arrival>{},
                              .stored_traces = {{0, 1}, {1, 2}},
                              .handles = handles.read() ? kBand : std::vector<PlotHandle>{},
                              .mark = mark.read(),
                              .shown_colour = standing.read(),
                              .on_mark =
                                  [mark](std::optional<std::size_t> m) {
                                      scene->marks.push_back(m);
                                      mark.set(m);
                                  },
                              .hovered_arrival = hovered,
                              .on_drag = [](std::size_t i, float f,
                                            float l) { scene->drags.emplace_back(i, f, l); },
                              .show_ir = true,
                              .show_coh = true,
                              .show_mag = true,
                              .show_phase = true,
                              .predicted = predicted.read(),
                              .live = !predicted.read(),
                              .dim = predicted.read()},
                  "tf_plot");
    return dravik::el("div")
        .attr("style", "position: fixed; inset: 0; padding: 8px 12px 0 0;")
        .child(std::move(view));
}

// A frame of the transfer-function view: the analytic comb of one reflection 1 ms late at half
// the direct level, raised by `offset` dB, over two stored traces; drawn against 0 dB.
std::vector<PlotUpdate> tf_frame(float offset = 0.0f) {
    auto live = ui::plot::test::comb_grid(1.0, 0.5);
    for (auto& p : live)
        p.mag_db += offset;
    const std::vector<StoredCurve> stored{{ui::plot::test::comb_grid(2.5, 0.3), 0, 0.5f},
                                          {ui::plot::test::flat_grid(-6.0f, 0.9f), 1, 0.5f}};
    std::vector<float> ir;
    for (int j = 0; j < 400; ++j)
        ir.push_back(j == 40 ? 0.0f : j == 88 ? -6.0f : -60.0f + 0.05f * static_cast<float>(j % 7));
    return plot_paths(live, std::nullopt, 0.5f, std::array<float, kFillCells>{}, ir, stored,
                      std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt, true, 0.0f, 0,
                      std::nullopt, {}, std::nullopt, std::nullopt, 0.0f)
        .updates;
}

// A spectrogram row: "tag|bottom|top|seconds per row|levels".
PlotUpdate row(int tag, std::string_view range_and_levels) {
    return {std::string(kSpectrogramId), kRowAttr,
            std::to_string(tag) + "|" + std::string(range_and_levels)};
}

std::string file_text(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PlotWebkitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::start_gtk()) << "no display";
        scene = &s;
        Config config;
        WindowAttributes attributes;
        attributes.title = "Plots";
        attributes.inner_size = Size{1280, 800};
        attributes.decorations = false;  // the page starts at the window's top
        config.set_window(attributes);
        config.custom_head =
            "<style>body { margin: 0; background: #17191d; color: #d8dade; font: 12px sans-serif; "
            "}</style><style>" +
            file_text(KV_THEME_CSS_DIR "/dark.css") + file_text(KV_THEME_CSS_DIR "/light.css") +
            "body.dark, body.light { background: var(--bg); color: var(--fg); }" +
            file_text(KV_WINDOW_CSS) + "</style>";
        fixture = std::make_unique<ShellFixture>(std::make_unique<dravik::VirtualDom>(plot_root),
                                                 std::move(config));
        ASSERT_TRUE(fixture->wait(
            [&] { return fixture->page_html().find("tf-handles") != std::string::npos; }));
        w = fixture->window();
        ASSERT_TRUE(fixture->wait([&] { return w->native.window->visible(); }));
    }
    void TearDown() override {
        fixture.reset();
        scene = nullptr;
    }

    Json page(const std::string& body) {
        auto r = fixture->eval(body);
        EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    // Sends a batch and runs the loop until the page has acknowledged it.
    void send(const std::vector<PlotUpdate>& batch) {
        s.sender->send(batch);
        ASSERT_TRUE(fixture->wait([&] { return !s.sender->in_flight(); }));
    }
    void show_level_view() {
        s.level_view->set(true);
        ASSERT_TRUE(fixture->wait(
            [&] { return fixture->page_html().find("tf-spectrogram") != std::string::npos; }));
    }

    // A rectangle of an element in page pixels: [left, top, width, height].
    std::array<double, 4> rect_of(const std::string& selector) {
        auto r = page("const r = document.querySelector(" + Json(selector).dump() +
                      ").getBoundingClientRect(); return [r.left, r.top, r.width, r.height];");
        if (!r.is_array() || r.size() != 4) return {0, 0, 0, 0};
        return {r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()};
    }

    // Runs xdotool against the window (%1, found by its title); coordinates are the page's.
    void xdotool(const std::string& args) {
        const std::string command = "xdotool search --sync --onlyvisible --name '^Plots$' " + args;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        fixture->settle(100ms);
    }
    void mouse_to(int x, int y) {
        xdotool("mousemove --window %1 " + std::to_string(x) + " " + std::to_string(y));
    }

    // Drags the band handle with the real mouse to a point of the handles box, given as shares
    // of its width and height, and waits until a drag reports that point's frequency and level.
    void drag_band_to(double u, double v) {
        const auto h = rect_of(".tf-handle");
        const auto box = rect_of(".tf-handles");
        ASSERT_GT(box[2], 100.0);
        const int x0 = static_cast<int>(h[0] + h[2] / 2), y0 = static_cast<int>(h[1] + h[3] / 2);
        const int x1 = static_cast<int>(box[0] + u * box[2]);
        const int y1 = static_cast<int>(box[1] + v * box[3]);
        const double uu = (x1 - box[0]) / box[2], vv = (y1 - box[1]) / box[3];
        const float freq = static_cast<float>(20.0 * std::pow(1000.0, uu));
        const float level = static_cast<float>((1.0 - vv) * 40.0 - 20.0);
        const auto there = [&] {
            if (s.drags.empty()) return false;
            const auto [index, f, l] = s.drags.back();
            return index == 0 && std::abs(f - freq) < freq * 0.02f && std::abs(l - level) < 0.3f;
        };
        s.drags.clear();
        mouse_to(x0, y0);
        xdotool("mousedown 1");
        mouse_to((x0 + x1) / 2, (y0 + y1) / 2);
        // Moves before the page has measured the handles box are dropped, and on a busy machine
        // the measurement can come after them: keep moving, a pixel to and fro, as a hand does.
        bool reached = false;
        for (int i = 0; i < 40 && !reached; ++i) {
            mouse_to(x1 + i % 2, y1);
            reached = fixture->wait(there, 400ms);
        }
        xdotool("mouseup 1");
        ASSERT_TRUE(reached) << "no drag reported " << freq << " Hz, " << level << " dB; last "
                             << (s.drags.empty()
                                     ? std::string("none")
                                     : std::to_string(std::get<1>(s.drags.back())) + " Hz, " +
                                           std::to_string(std::get<2>(s.drags.back())) + " dB");
    }

    // The window's visible area as the user sees it; null after reporting a failure.
    cairo_surface_t* snapshot() {
        auto* surface = test::snapshot(*fixture, test::webkit_view(*w));
        EXPECT_TRUE(surface) << "no picture of the page within 10 s";
        return surface;
    }

    // The window's visible area as a PNG beside the test log.
    void screenshot(const std::string& name) {
        const std::string path = std::string(KV_PLOT_SHOTS) + "/plot_" + name + ".png";
        const auto shot = test::save_snapshot(*fixture, test::webkit_view(*w), path);
        EXPECT_TRUE(shot) << name << ": " << (shot ? "" : shot.error());
    }

    // [r, g, b] of the screen along the vertical line at share `u` of the spectrogram's box, one
    // entry per screen row of the box, from its top.
    std::vector<std::array<int, 3>> spectrogram_column(double u) {
        fixture->settle();
        const auto box = rect_of("#tf-spectrogram");
        auto* surface = snapshot();
        if (!surface) return {};
        cairo_surface_flush(surface);
        const auto* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const int x = static_cast<int>(box[0] + u * box[2]);
        std::vector<std::array<int, 3>> column;
        for (int y = static_cast<int>(std::ceil(box[1])); y < static_cast<int>(box[1] + box[3]);
             ++y) {
            // Opaque pixels: the premultiplied 32-bit ARGB words hold the colour as it is.
            std::uint32_t p = 0;
            std::memcpy(&p, data + y * stride + x * 4, 4);
            column.push_back({static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255),
                              static_cast<int>(p & 255)});
        }
        cairo_surface_destroy(surface);
        return column;
    }

    Scene s;
    std::unique_ptr<ShellFixture> fixture;
    WebviewInstance* w = nullptr;
};

TEST_F(PlotWebkitTest, SpectrogramRowsPaintTheirColoursAndThePageKeeps512) {
    show_level_view();
    // Range 0 … 70 dB: 40 dB is exactly the fifth colour stop. Each kind of row 32 times, so each
    // band is several screen rows high.
    int tag = 0;
    for (const char* levels : {"NaN,NaN", "40,40", "35", "70,80"}) {
        std::vector<PlotUpdate> band;
        for (int i = 0; i < 32; ++i)
            band.push_back(row(++tag, std::string("0|70|0.1|") + levels));
        send(band);
    }
    // What the screen shows at the middle of each band, newest band at the top.
    const auto column = spectrogram_column(0.5);
    ASSERT_GT(column.size(), 256u);
    std::vector<std::array<int, 3>> bands;
    for (int b = 0; b < 4; ++b)
        bands.push_back(column[static_cast<std::size_t>((b + 0.5) * 32 / 512 * column.size())]);
    EXPECT_EQ(bands, (std::vector<std::array<int, 3>>{
                         {255, 255, 255}, {0, 0, 24}, {0, 200, 90}, {0, 0, 24}}))
        << "white at the top, the floor for one level, a middle stop, the floor for NaN";

    // 600 rows in batches the page acknowledges one by one; row n has level n on 0 … 1000 dB.
    for (int first = 1; first <= 600; first += 100) {
        std::vector<PlotUpdate> batch;
        for (int n = first; n < first + 100; ++n)
            batch.push_back(
                row(100 + n, "0|1000|0.1|" + std::to_string(n) + "," + std::to_string(n)));
        send(batch);
    }
    // Hovering the canvas's bottom edge reads the oldest row kept: the 89th of 600.
    page(
        "const c = document.getElementById('tf-spectrogram');\n"
        "const r = c.getBoundingClientRect();\n"
        "c.dispatchEvent(new MouseEvent('mousemove', {clientX: r.left + r.width / 2,\n"
        "  clientY: r.bottom, bubbles: true}));\n"
        "return true;");
    EXPECT_EQ(page("return document.querySelector('.spectrogram .tf-readout').textContent;"),
              "632 Hz  89.0 dB  51.1 s ago");

    // Around the ring several times more: 300 rows at the floor, then 300 white. The screen
    // shows the newest 512, white over the top 300 and the floor below, seams nowhere.
    for (int first = 0; first < 600; first += 100) {
        std::vector<PlotUpdate> batch;
        for (int n = first; n < first + 100; ++n)
            batch.push_back(row(1000 + n, n < 300 ? "0|70|0.1|NaN,NaN" : "0|70|0.1|70,70"));
        send(batch);
    }
    const auto after = spectrogram_column(0.25);
    ASSERT_GT(after.size(), 256u);
    const double edge = 300.0 / 512 * static_cast<double>(after.size());
    int wrong = 0;
    for (std::size_t y = 0; y < after.size(); ++y) {
        if (std::abs(static_cast<double>(y) + 0.5 - edge) < 1.5) continue;
        const std::array<int, 3> want =
            y < edge ? std::array<int, 3>{255, 255, 255} : std::array<int, 3>{0, 0, 24};
        if (after[y] != want && ++wrong <= 3)
            ADD_FAILURE() << "screen row " << y << " of " << after.size() << " shows "
                          << after[y][0] << "," << after[y][1] << "," << after[y][2];
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(PlotWebkitTest, ARealMouseShowsTheReadoutAndTheBallFollowsTheNextBatch) {
    send(tf_frame());
    const auto mag = rect_of(".tf-panel.mag");
    ASSERT_GT(mag[2], 100.0);
    const int x = static_cast<int>(mag[0] + mag[2] * 0.3);
    mouse_to(x, static_cast<int>(mag[1] + mag[3] * 0.8));
    ASSERT_TRUE(fixture->page_until(
        "return document.querySelector('.tf-panel.mag .tf-readout').classList.contains('on');",
        5s));
    const auto before = page(
        "const r = document.querySelector('.tf-panel.mag .tf-readout').textContent;\n"
        "const b = document.querySelector('.tf-panel.mag .tf-ball');\n"
        "return [r, b.classList.contains('on'), parseFloat(b.style.top)];");
    const std::string text = before[0];
    const double hz = 20.0 * std::pow(1000.0, (x - mag[0]) / mag[2]);
    EXPECT_NEAR(std::stod(text), hz, hz * 0.01) << text;
    EXPECT_NE(text.find(" Hz  "), std::string::npos) << text;
    EXPECT_EQ(before[1], true);

    // The curve rises by 5 dB under a mouse that stands still.
    send(tf_frame(5.0f));
    const auto after = page(
        "const r = document.querySelector('.tf-panel.mag .tf-readout').textContent;\n"
        "return [r, parseFloat(document.querySelector('.tf-panel.mag .tf-ball').style.top)];");
    const std::string moved = after[0];
    const auto level_in = [](const std::string& t) {
        return std::stod(t.substr(t.find("  ") + 2));
    };
    EXPECT_NEAR(level_in(moved) - level_in(text), 5.0, 0.11) << text << " / " << moved;
    EXPECT_LT(after[1].get<double>(), before[2].get<double>()) << "the ball went up";
}

// The script places the cursor, ball and readout and writes the readout; none of it may go with
// an element that a render hands to another part when the band handle or the arrivals come or
// go: the hovered panel shows one readout, on one line, and every title stays where it was.
TEST_F(PlotWebkitTest, OneReadoutOnOneLineAndTitlesInPlaceWhenHandlesAndArrivalsComeAndGo) {
    send(tf_frame());
    const std::string titles_script =
        "return [...document.querySelectorAll('.tf-title')].map(t => {\n"
        "  const r = t.getBoundingClientRect(), p = t.parentElement.getBoundingClientRect();\n"
        "  return [t.textContent, Math.round(r.left - p.left), Math.round(r.top - p.top),\n"
        "          Math.round(r.height)];\n"
        "});";
    const Json titles = page(titles_script);
    ASSERT_EQ(titles.size(), 4u) << titles.dump();
    const auto hover = [&](const std::string& panel, double u) {
        const auto r = rect_of(".tf-panel." + panel);
        mouse_to(static_cast<int>(r[0] + r[2] * u), static_cast<int>(r[1] + r[3] * 0.5));
        EXPECT_TRUE(fixture->page_until("return document.querySelector('.tf-panel." + panel +
                                            " .tf-readout').classList.contains('on');",
                                        5s))
            << panel;
    };
    // The texts the magnitude panel shows besides its labels, title and handles.
    const std::string readouts =
        "return [...document.querySelectorAll('.tf-panel.mag > div:not(.tf-label):not(.tf-title)"
        ":not(.tf-handles)')].filter(e => e.textContent !== '')\n"
        "  .map(e => [e.className, e.getBoundingClientRect().height,\n"
        "             parseFloat(getComputedStyle(e).fontSize)]);";
    for (const bool handles : {false, true}) {
        hover("mag", 0.3);
        hover("ir", 0.6);
        s.handles->set(handles);
        s.arrivals->set(!handles);
        ASSERT_TRUE(fixture->wait([&] {
            return (fixture->page_html().find("tf-handles") != std::string::npos) == handles;
        }));
        hover("mag", 0.7);
        const Json shown = page(readouts);
        ASSERT_EQ(shown.size(), 1u)
            << (handles ? "handles came: " : "handles went: ") << shown.dump();
        EXPECT_EQ(shown[0][0], "tf-readout on flip");
        EXPECT_LT(shown[0][1].get<double>(), 2.0 * shown[0][2].get<double>())
            << "the readout is on one line";
        EXPECT_EQ(page(titles_script), titles) << (handles ? "handles came" : "handles went");
        // No curve and no arrival label reaches a title.
        EXPECT_EQ(page(R"(
const hit = (a, b) =>
  a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
return [...document.querySelectorAll('.tf-title')].filter((t) => {
  const p = t.parentElement, r = t.getBoundingClientRect();
  return [p.querySelector(':scope > svg'), ...p.querySelectorAll('.tf-arrival')]
    .some((o) => o && hit(r, o.getBoundingClientRect()));
}).map((t) => t.textContent);)"),
                  Json::array());
    }
}

// In both themes the live curve has a colour that no source's curve has and that reads on the
// ground, and the cursor and the ball stand out from the ground (white ones cut gaps into the
// curves of the light theme). Screenshots of both beside the test log.
TEST_F(PlotWebkitTest, InBothThemesTheLiveCurveHasItsOwnColourAndTheCursorAndBallShow) {
    send(tf_frame());
    const auto mag = rect_of(".tf-panel.mag");
    mouse_to(static_cast<int>(mag[0] + mag[2] * 0.3), static_cast<int>(mag[1] + mag[3] * 0.5));
    ASSERT_TRUE(fixture->page_until(
        "return document.querySelector('.tf-panel.mag .tf-ball').classList.contains('on');", 5s));
    for (const std::string theme : {"dark", "light"}) {
        const Json c = page("document.body.className = '" + theme + "';\n" + kContrast + R"(
// A colour as it shows over the ground at its alpha and the element's opacity.
const shown = (e, colour) => {
  const c = rgb(colour), s = getComputedStyle(e);
  const a = (c.length > 3 ? c[3] : 1) * parseFloat(s.opacity);
  return c.slice(0, 3).map((v, i) => v * a + bg[i] * (1 - a));
};
const ball = document.querySelector('.tf-panel.mag .tf-ball');
const cursor = document.querySelector('.tf-panel.mag .tf-cursor');
const svg = document.querySelector('.tf-panel.mag svg');
const sources = [0, 1, 2, 3].map((k) => {
  const p = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  p.setAttribute('class', 'tf-trace stored c' + k);
  svg.appendChild(p);
  const stroke = getComputedStyle(p).stroke;
  p.remove();
  return stroke;
});
const live = getComputedStyle(document.getElementById('tf-mag')).stroke;
return {
  ball: contrast(shown(ball, getComputedStyle(ball).backgroundColor), bg),
  cursor: contrast(shown(cursor, getComputedStyle(cursor).backgroundColor), bg),
  live: contrast(rgb(live), bg),
  source_has_live: sources.includes(live),
  colours: [live, ...sources],
};)");
        EXPECT_GE(c["ball"].get<double>(), 3.0) << theme;
        EXPECT_GE(c["cursor"].get<double>(), 2.0) << theme;
        EXPECT_GE(c["live"].get<double>(), 3.0) << theme << " " << c["colours"].dump();
        EXPECT_EQ(c["source_has_live"], false) << theme << " " << c["colours"].dump();
        fixture->settle();
        screenshot("hover_" + theme);
    }
}

// A stored trace in the live curve's place (after Stop) is drawn in its source's colour in every
// panel, the impulse response's included; live data in the live colour.
TEST_F(PlotWebkitTest, AStoredTraceInTheLiveCurvesPlaceHasItsColourInEveryPanel) {
    send(tf_frame());
    const std::string strokes =
        "return ['tf-ir', 'tf-mag', 'tf-phase'].map((id) => "
        "getComputedStyle(document.getElementById(id)).stroke);";
    const Json live = page(strokes);
    ASSERT_TRUE(live.is_array()) << live.dump();
    EXPECT_EQ(live[0], live[1]) << live.dump();
    s.standing->set(2);
    ASSERT_TRUE(fixture->wait([&] {
        return fixture->page_html().find(R"(id="tf-mag" class="tf-trace c2")") != std::string::npos;
    }));
    const Json stored = page(strokes);
    ASSERT_TRUE(stored.is_array()) << stored.dump();
    EXPECT_NE(stored[1], live[1]) << "the magnitude in the live colour: " << stored.dump();
    EXPECT_EQ(stored[0], stored[1]) << "impulse response and magnitude: " << stored.dump();
    EXPECT_EQ(stored[2], stored[1]) << "phase and magnitude: " << stored.dump();
}

// Stopped with Predicted on, the prediction stands in the live curve's place: in every panel it
// is drawn as the predicted sum is, never in the live colour, and reads on the ground in both
// themes. Screenshots of both beside the test log.
TEST_F(PlotWebkitTest, ThePredictionInTheLiveCurvesPlaceIsDrawnAsTheSumInEveryPanel) {
    send(tf_frame());
    s.predicted->set(true);
    ASSERT_TRUE(fixture->wait([&] {
        return fixture->page_html().find(R"(class="tf-plot predicted  )") != std::string::npos;
    }));
    for (const std::string theme : {"dark", "light"}) {
        const Json c = page("document.body.className = '" + theme + "';\n" + kContrast + R"(
// The live colour: a curve of the plot without an id of the live curve's place.
const svg = document.querySelector('.tf-panel.mag svg');
const p = document.createElementNS('http://www.w3.org/2000/svg', 'path');
p.setAttribute('class', 'tf-trace');
svg.appendChild(p);
const live = getComputedStyle(p).stroke;
p.remove();
const stroke = (id) => getComputedStyle(document.getElementById(id)).stroke;
return {
  curves: ['tf-ir', 'tf-mag', 'tf-phase'].map(stroke),
  sum: stroke('tf-sum'),
  live,
  contrast: contrast(rgb(stroke('tf-sum')), bg),
};)");
        ASSERT_TRUE(c.is_object()) << theme;
        for (const auto& curve : c["curves"]) {
            EXPECT_EQ(curve, c["sum"]) << theme << " " << c.dump();
            EXPECT_NE(curve, c["live"]) << theme << " " << c.dump();
        }
        EXPECT_GE(c["contrast"].get<double>(), 3.0) << theme << " " << c.dump();
        fixture->settle();
        screenshot("predicted_" + theme);
    }
}

// The stored trace 1 is flat at -6 dB: 65 % down the magnitude square. A real click 3 px below
// it marks it (a line 1.25 px wide is not to be hit exactly); one far from every curve unmarks.
TEST_F(PlotWebkitTest, ARealClickBesideAStoredCurveMarksItsTraceAndOneAwayUnmarksIt) {
    send(tf_frame());
    const auto square = rect_of(".tf-panel.mag svg");
    ASSERT_GT(square[3], 100.0);
    const int x = static_cast<int>(square[0] + square[2] * 0.7);
    const auto click_at = [&](double share, int below) {
        mouse_to(x, static_cast<int>(std::lround(square[1] + square[3] * share)) + below);
        xdotool("click 1");
    };
    const auto marked = [&] {
        return fixture->page_until(
            "return document.querySelector('#tf-stored-mag-1').classList.contains('marked');", 5s);
    };
    click_at(0.65, 3);
    ASSERT_TRUE(fixture->wait([&] { return !s.marks.empty(); }, 5s));
    EXPECT_EQ(s.marks, (std::vector<std::optional<std::size_t>>{1}));
    EXPECT_TRUE(marked());
    click_at(0.1, 0);
    ASSERT_TRUE(fixture->wait([&] { return s.marks.size() == 2; }, 5s));
    EXPECT_EQ(s.marks.back(), std::nullopt);
    EXPECT_TRUE(fixture->page_until(
        "return !document.querySelector('#tf-stored-mag-1').classList.contains('marked');", 5s));
}

TEST_F(PlotWebkitTest, ARealDragOfABandHandleReportsThePointUnderThePointer) {
    send(tf_frame());
    drag_band_to(0.25, 0.25);
    const std::size_t heard = s.drags.size();
    mouse_to(40, 40);
    fixture->settle();
    EXPECT_EQ(s.drags.size(), heard) << "moves after the release report nothing";
}

TEST_F(PlotWebkitTest, AfterTheWebProcessIsKilledThePlotsUpdateAndTheHandlesDragAgain) {
    send(tf_frame());
    const pid_t pid = test::web_process();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(fixture->wait([&] { return s.sender->generation() == 2; }))
        << "the plot script started again in the new page";
    ASSERT_TRUE(fixture->wait(
        [&] { return fixture->page_html().find("tf-handles") != std::string::npos; }));

    const auto frame = tf_frame(3.0f);
    std::string mag_path;
    for (const auto& u : frame)
        if (u.id == kMagId && u.attr == kPathAttr) mag_path = u.value;
    ASSERT_FALSE(mag_path.empty());
    send(frame);
    EXPECT_EQ(page("return document.getElementById('tf-mag').getAttribute('d');"), mag_path);
    drag_band_to(0.75, 0.6);
}

TEST_F(PlotWebkitTest, Screenshots) {
    send(tf_frame());
    fixture->settle();
    screenshot("comb");

    show_level_view();
    for (int n = 0; n < 200; ++n) {
        // A pink-noise-like slope with a slow wobble, one row a batch.
        std::string levels;
        for (int i = 0; i < 64; ++i) {
            if (i) levels += ',';
            levels += std::to_string(-30.0 - 0.6 * i + 8.0 * std::sin(0.05 * n + 0.3 * i));
        }
        send({row(n + 1, "-100|0|0.1|" + levels)});
    }
    fixture->settle();
    screenshot("level");
    EXPECT_EQ(page("return document.getElementById('tf-spectrogram').dataset.tag;"), "200");
}

// The live loop's rate for 20 s on the level view, the page keeping up for the first 10 s and
// acknowledging each batch 50 ms late for the last 10: no batch reaches the page before it
// acknowledged the one before (never more than one in flight), and every spectrogram row is
// drawn exactly once (into both halves of the ring), in order, merged batches included.
TEST_F(PlotWebkitTest, SoakAt30BatchesASecond) {
    show_level_view();
    send({row(0, "-100|0|0.1|-50")});
    page(
        "const soak = window.__soak = {delivered: 0, acknowledged: 0, early: 0, delay: 0, tags: "
        "[]};\n"
        "for (const q of window.__query_slots) {\n"
        "  if (!q) continue;\n"
        "  const deliver = q.deliver.bind(q), send = q.send.bind(q);\n"
        "  q.deliver = (data) => {\n"
        "    if (Array.isArray(data)) {\n"
        "      if (soak.acknowledged !== soak.delivered) soak.early += 1;\n"
        "      soak.delivered += 1;\n"
        "    }\n"
        "    deliver(data);\n"
        "  };\n"
        "  q.send = (data) => {\n"
        "    const post = () => { soak.acknowledged += 1; send(data); };\n"
        "    if (soak.delay > 0) setTimeout(post, soak.delay); else post();\n"
        "  };\n"
        "}\n"
        "const put = CanvasRenderingContext2D.prototype.putImageData;\n"
        "CanvasRenderingContext2D.prototype.putImageData = function (...a) {\n"
        "  soak.tags.push(this.canvas.parentElement.dataset.tag);\n"
        "  return put.apply(this, a);\n"
        "};\n"
        "return true;");
    constexpr int kBatches = 600;
    const auto start = std::chrono::steady_clock::now();
    int merged = 0;
    for (int n = 1; n <= kBatches; ++n) {
        fixture->wait([] { return false; },
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          start + n * 33333us - std::chrono::steady_clock::now()));
        if (n == kBatches / 2) page("window.__soak.delay = 50; return true;");
        if (s.sender->in_flight()) ++merged;
        std::string levels;
        for (int i = 0; i < 128; ++i) {
            if (i) levels += ',';
            levels += std::to_string(-40.0 - 0.3 * i + (n % 10));
        }
        s.sender->send(std::vector<PlotUpdate>{
            row(n, "-100|0|0.0333|" + levels),
            {std::string(kRtaId), kPathAttr, "M0 " + std::to_string(n % 100) + " L1000 500"}});
    }
    ASSERT_TRUE(fixture->wait([&] { return !s.sender->in_flight(); }));
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    const auto soak = page("return window.__soak;");
    // Each row goes into both halves of the spectrogram's ring.
    std::vector<std::string> expected;
    for (int n = 1; n <= kBatches; ++n)
        expected.insert(expected.end(), 2, std::to_string(n));
    EXPECT_EQ(soak["early"], 0) << "a batch reached the page before it acknowledged the one before";
    EXPECT_LT(soak["delivered"].get<int>(), kBatches) << "the slow half merged nothing";
    EXPECT_EQ(soak["tags"].get<std::vector<std::string>>(), expected);
    std::cout << "soak: " << kBatches << " batches in " << seconds.count() << " s, "
              << soak["delivered"] << " delivered, " << merged << " sent while one was in flight"
              << std::endl;
    EXPECT_EQ(page("return document.getElementById('tf-rta').getAttribute('d');"),
              "M0 0 L1000 500");
}

}  // namespace
}  // namespace kv::shell
