// The SPL log in the real window, end to end: the real engine (`karvelt --engine` on the fake
// sound world, in a private configuration folder) starts on day files this test writes in the
// log's CSV form (three hours of a show ending just now), and the window's root in this
// process's shell, with the program's menu bar and its link following the log, draws the
// evening at once in the level view: the minute lines, the rolling level and the limit's line.
// With the meter running the limit is set below the evening's level and the view, the cards and
// the status line say it is passed; File › Export SPL log… through GTK's own file chooser writes
// the CSV and its summary, read back here. Screenshots of the level view in both themes, at
// 1280 x 800 and 1024 x 640, go beside the test log. On a private display in a network namespace
// of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "desktop-shell/testing/flows_window.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "proto/spl_log.hpp"
#include "ui/panels/spl_log_card.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kShowSeconds = 3 * 3600;

// "2024-06-10T20:00:00.125Z"
std::string utc(std::int64_t ms) {
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm t{};
    ::gmtime_r(&secs, &t);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    const auto milli = std::to_string(1000 + ms % 1000).substr(1);
    return std::string(text, n) + "." + milli + "Z";
}

// "2024-06-10": the local date a second's day file is named by.
std::string local_date(std::int64_t ms, std::int32_t offset_min) {
    const std::time_t secs = static_cast<std::time_t>(ms / 1000 + std::int64_t{offset_min} * 60);
    std::tm t{};
    ::gmtime_r(&secs, &t);
    char text[16];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &t));
}

std::string two(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(v));
    return text;
}

// The show's LAeq of second `i`: a support act around 91 dB, a break, the main act rising to
// about 96 dB with its loudest songs near the end.
float show_level(int i) {
    const double minute = i / 60.0;
    double level = 91.0 + 2.0 * std::sin(minute / 3.0);
    if (minute > 50 && minute < 75) level = 78.0 + std::sin(minute);  // the break
    if (minute >= 75) level = 93.0 + 3.0 * (minute - 75) / 105.0 + 1.5 * std::sin(minute / 2.0);
    return static_cast<float>(level + 0.7 * std::sin(i * 0.7));
}

// Three hours of seconds ending a few seconds ago, in the log's day files (split at local
// midnight as the engine splits them). Returns the energy mean of the LAeq of the last 15
// minutes: the rolling level the engine judges the limit by once the meter runs.
double write_show(const fs::path& folder) {
    fs::create_directories(folder);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::int64_t start = now_ms - 3000 - std::int64_t{kShowSeconds} * 1000;
    std::map<std::string, std::string> days;
    double last_quarter = 0.0;
    for (int i = 0; i < kShowSeconds; ++i) {
        const std::int64_t t = start + std::int64_t{i} * 1000;
        const std::int32_t offset = proto::local_offset_min(t);
        const std::string date = local_date(t, offset);
        std::string& text = days[date];
        if (text.empty())
            text =
                "# Karvelt SPL log\n"
                "time_utc,offset_min,samples,laeq,lceq,lafmax,lcfmax,calibrated,marks\n"
                "# input: Fake input, channel 1 \u00b7 calibration: none\n";
        const float la = show_level(i);
        text += utc(t) + "," + std::to_string(offset) + "," + std::to_string((i + 1) * 48000) +
                "," + two(la) + "," + two(la + 7.5f) + "," + two(la + 3.0f) + "," +
                two(la + 10.0f) + ",0," + (i == 0 ? "restart" : "") + "\n";
        if (i >= kShowSeconds - 900) last_quarter += std::pow(10.0, la / 10.0) / 900.0;
    }
    for (const auto& [date, text] : days)
        std::ofstream(folder / (date + ".csv"), std::ios::binary) << text;
    return 10.0 * std::log10(last_quarter);
}

WindowAttributes program_window() {
    WindowAttributes a;
    a.title = "Karvelt";
    a.inner_size = Size{1280, 800};
    a.min_inner_size = Size{1024, 615};
    a.min_inner_floor = Size{960, 600};
    return a;
}

class SplLogWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        rig.attributes = program_window();
        rig.follow_spl_log = true;
        std::string problem = rig.set_up();
        ASSERT_TRUE(problem.empty()) << problem;
        rolling_then = write_show(rig.config() / "spl-log");
        problem = rig.start_engine(KV_KARVELT);
        ASSERT_TRUE(problem.empty()) << problem;
        ASSERT_TRUE(
            rig.page_until("return !document.querySelector('[data-pane=right].offline');", 30s))
            << "the window never connected";
        ASSERT_TRUE(rig.state);
        ASSERT_TRUE(rig.click(".kv-status"));
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "engine log:\n%s\n", rig.ended_engine_log().c_str());
    }

    Json page(const std::string& body) {
        auto r = rig.fixture->eval(body);
        EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    void on_ui(const std::function<void()>& f) {
        rig.window->dom->in_scope(rig.window->dom->root_scope(), f);
    }
    // The points of one of the history's lines.
    int points(const std::string& line) {
        const Json n = page("const p = document.querySelector('.spl-history .spl-line." + line +
                            "'); return p ? (p.getAttribute('d').match(/[ML]/g) || []).length "
                            ": -1;");
        return n.is_number() ? n.get<int>() : -1;
    }
    void shot(const std::string& name) {
        const std::string path = std::string(KV_SPL_SHOTS) + "/spl_log_" + name + ".png";
        const auto saved = test::save_snapshot(*rig.fixture, rig.view(), path);
        EXPECT_TRUE(saved) << name << ": " << (saved ? "" : saved.error());
    }
    void look(bool dark) {
        on_ui([&] { rig.state->settings.field(&settings::Settings::dark_mode).set(dark); });
        EXPECT_TRUE(rig.page_until(std::string("return document.body.classList.contains('") +
                                   (dark ? "dark" : "light") + "');"));
        rig.settle(400ms);
    }
    GtkWidget* toplevel() { return gtk_widget_get_toplevel(GTK_WIDGET(rig.view())); }
    bool size_window(int width, int height) {
        gtk_window_resize(GTK_WINDOW(toplevel()), width, height);
        const bool took = rig.fixture->wait(
            [&] {
                return gtk_widget_get_allocated_width(toplevel()) == width &&
                       gtk_widget_get_allocated_height(toplevel()) == height &&
                       page("return innerWidth;") == Json(width);
            },
            10s);
        rig.settle(400ms);
        return took;
    }

    test::FlowsWindowRig rig;
    double rolling_then = 0.0;
};

// Where the history's parts lie on screen, and what the page shows cut or overlapping.
const char* const kHistoryBoxes = R"(
const box = (s) => { const e = document.querySelector(s); if (!e) return null;
  const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
return { view: box('.spl-view'), history: box('.spl-history'), plot: box('.spl-history-plot'),
         rta: box('.tf-panel.rta'), spectrogram: box('.tf-panel.spectrogram'),
         rolling: box('.spl-rolling .value'), card: box('.spl-card .value'),
         pane: box('[data-pane=right]') };)";

TEST_F(SplLogWindow, TheEveningTheLimitAndTheExport) {
    // The level view draws the whole evening at once: three hours at a minute a point.
    ASSERT_TRUE(rig.key("s"));
    ASSERT_TRUE(rig.page_until("return !!document.querySelector('.spl-history');", 20s));
    ASSERT_TRUE(
        rig.page_until("const p = document.querySelector('.spl-history .spl-line.laeq'); "
                       "return !!p && (p.getAttribute('d').match(/[ML]/g) || []).length >= 180;",
                       30s))
        << "the evening was not drawn";
    EXPECT_GE(points("laeq"), 180);
    EXPECT_LE(points("laeq"), 183) << "no minute twice";
    EXPECT_EQ(points("lceq"), points("laeq"));
    EXPECT_EQ(points("rolling"), points("laeq"));
    // The default limit of 100 dB LAeq over 15 minutes, as a line at its level.
    const Json limit = page(
        "const l = document.querySelector('.spl-history line.spl-limit'); "
        "const label = document.querySelector('.spl-limit-label'); "
        "return [l.getAttribute('y1'), l.getAttribute('y2'), label.textContent];");
    ASSERT_TRUE(limit.is_array());
    EXPECT_EQ(limit[0], limit[1]);
    EXPECT_EQ(limit[2], "Limit 100.0 dB");
    // 100 dB on an axis from 110 down to 50.
    EXPECT_NEAR(std::stod(limit[0].get<std::string>()), 1000.0 / 6.0, 0.01);

    // The meter runs: the newest second comes with the rolling level over the last 15 minutes,
    // which the evening written here sets.
    ASSERT_TRUE(
        rig.page_until("const v = document.querySelector('.spl-rolling .value'); "
                       "return !!v && /^[0-9]/.test(v.textContent);",
                       30s))
        << "no rolling level from the running meter";
    const double shown =
        std::stod(page("return document.querySelector('.spl-rolling .value').firstChild"
                       ".textContent;")
                      .get<std::string>());
    EXPECT_NEAR(shown, rolling_then, 0.3) << "the energy mean of the last 15 minutes written";
    EXPECT_EQ(page("return document.querySelector('.spl-rolling').className;"), "spl-rolling");
    EXPECT_EQ(page("return document.querySelector('.spl-numbers').className;"), "spl-numbers");

    // The evening in both themes and at the program's smallest window.
    look(true);
    shot("1280x800_dark");
    look(false);
    shot("1280x800_light");
    ASSERT_TRUE(size_window(1024, 640));
    for (const bool dark : {true, false}) {
        look(dark);
        const Json boxes = page(kHistoryBoxes);
        ASSERT_TRUE(boxes.is_object());
        // The plots are the largest things: the history's drawing is larger than the cards.
        const auto area = [&](const char* k) {
            return boxes[k][2].get<double>() * boxes[k][3].get<double>();
        };
        EXPECT_GT(area("plot"), 4 * area("rolling")) << boxes.dump();
        EXPECT_GT(boxes["plot"][3].get<double>(), 150.0) << boxes.dump();
        const Json faults = page(test::kCutTexts);
        ASSERT_TRUE(faults.is_array());
        EXPECT_TRUE(faults.empty()) << (dark ? "dark" : "light") << ":\n" << faults.dump(1);
        shot(std::string("1024x640_") + (dark ? "dark" : "light"));
    }
    ASSERT_TRUE(size_window(1280, 800));
    look(true);

    // The limit set below the evening's level, as the SPL log card sets it: passed.
    const float below = static_cast<float>(std::floor(rolling_then)) - 3.0f;
    on_ui([&] { ui::panels::set_limit_level(rig.state->link.settings, below); });
    const std::string past =
        "past the " + two(below).substr(0, two(below).size() - 1) + " dB limit";
    ASSERT_TRUE(rig.page_until("return document.querySelector('.kv-status').textContent.includes(" +
                                   Json(past).dump() + ");",
                               20s))
        << page("return document.querySelector('.kv-status').textContent;");
    EXPECT_EQ(page("return document.querySelector('.kv-status').className;"), "kv-status warn");
    EXPECT_EQ(page("return document.querySelector('.spl-numbers').className;"), "spl-numbers over");
    EXPECT_EQ(page("return document.querySelector('.spl-rolling').className;"), "spl-rolling over");
    // The minutes left come from the engine with its next second, judged by the new limit.
    EXPECT_TRUE(rig.page_until(
        "return document.querySelector('.spl-rolling .left').textContent === 'Past the limit';",
        10s))
        << page("return document.querySelector('.spl-rolling .left').textContent;");
    shot("1280x800_over_dark");
    // Just above it: within 2 dB.
    on_ui([&] { ui::panels::set_limit_level(rig.state->link.settings, below + 4.0f); });
    ASSERT_TRUE(rig.page_until(
        "return document.querySelector('.kv-status').textContent.includes('within 2 dB');", 20s))
        << page("return document.querySelector('.kv-status').textContent;");
    EXPECT_EQ(page("return document.querySelector('.spl-numbers').className;"), "spl-numbers near");

    // The last hour a second a line, through the menu and GTK's own file chooser.
    ASSERT_TRUE(
        rig.page_until("const b = [...document.querySelectorAll('.spl-zoom-button')].find(e => "
                       "e.textContent === '1 h'); if (!b) return false; b.click(); return true;"));
    ASSERT_TRUE(
        rig.page_until("return document.querySelector('[aria-label=\"Show the last hour\"]')"
                       ".getAttribute('aria-pressed') === 'true';"));
    on_ui([&] {
        rig.state->spl_choice.update([](ui::state::SplChoice& c) { c.export_seconds = true; });
    });
    kv::test::ScratchDir out;
    const fs::path csv = out / "show.csv";
    ASSERT_TRUE(rig.menu("Export SPL log"));
    ASSERT_TRUE(rig.run({"xdotool", "search", "--sync", "--onlyvisible", "--name",
                         "^Export SPL log$", "windowfocus", "--sync", "%1"}));
    ASSERT_TRUE(rig.run({"xdotool", "key", "--delay", "40", "ctrl+a"}));
    ASSERT_TRUE(rig.type(csv.string()));
    ASSERT_TRUE(rig.run({"xdotool", "key", "--delay", "40", "Return"}));
    const fs::path summary = out / "show.summary.txt";
    ASSERT_TRUE(rig.fixture->wait([&] { return fs::exists(csv) && fs::exists(summary); }, 30s));

    std::ifstream in(csv, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);)
        lines.push_back(line);
    // A line a second of the hour: the evening's last hour, and what the meter logged since.
    std::size_t seconds = 0;
    std::size_t at_level = 0;
    for (const std::string& line : lines) {
        if (line.size() < 20 || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        ++seconds;
        if (line.find(two(show_level(kShowSeconds - 1))) != std::string::npos) ++at_level;
    }
    EXPECT_GE(seconds, 3480u) << text.substr(0, 2000);
    EXPECT_LE(seconds, 3601u);
    EXPECT_GE(at_level, 1u) << "the last second written is in it with its level";
    EXPECT_NE(text.find("Input,"), std::string::npos) << "the header names the input";
    EXPECT_NE(text.find("Limit,\"LAeq,15min "), std::string::npos) << "and the limit";
    EXPECT_NE(text.find("\r\n"), std::string::npos) << "CR LF, as spreadsheets read";
    std::ifstream sin(summary, std::ios::binary);
    const std::string summary_text((std::istreambuf_iterator<char>(sin)),
                                   std::istreambuf_iterator<char>());
    EXPECT_NE(summary_text.find("LAeq"), std::string::npos) << summary_text;
}

}  // namespace
}  // namespace kv::shell
