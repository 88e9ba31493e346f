// The window on a small screen and sharing a large one, end to end: the real engine (`karvelt
// --engine` on the fake sound world, in a private configuration folder) with an ordinary project
// this test writes (three sources, each taken twice at three positions, named as captures name
// them), and the window's root in this process's shell with the program's menu bar, sized as a
// real window on the screen: the whole window 1024 x 640 (the page gets the menu bar's height
// less) or 1366 x 768. At each UI size in both themes nothing is cut, nothing overlaps, no label
// breaks where one line would fit and no control lies under something else, in the panes, the
// toolbar, the live view with its impulse response and the level view. The pinned card under the
// right pane's list covers nothing the user must press. Screenshots of each view go beside the
// test log. Runs on a private display in a network namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "desktop-shell/testing/flows_window.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "project/file.hpp"
#include "project/names.hpp"
#include "settings/window.hpp"
#include "ui/link/commands.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Cx = std::complex<double>;

const std::vector<std::string> kSources = {"Main", "Sub", "Front fill"};
const std::vector<std::string> kPositions = {"FOH", "Row 10", "Balcony"};

// A loudspeaker-like response, a little different per take.
project::Trace take(const std::string& name, const std::string& source, const std::string& position,
                    double gain) {
    std::vector<tf::GridValue> values;
    for (float f : tf::log_grid()) {
        const Cx s(0.0, f / 60.0);
        const Cx v = gain * s * s / (s * s + s / 0.7 + 1.0) / (1.0 + Cx(0.0, f / 14000.0));
        values.push_back({static_cast<float>(v.real()), static_cast<float>(v.imag()), 1.0f});
    }
    project::Trace t = project::Trace::fresh(name, 48000, 0, 0.5f, values);
    t.source = source;
    t.position = position;
    return t;
}

// Each source taken twice at each position: "Main", then "Main 2", as captures are named.
project::Session ordinary_project() {
    project::Session s;
    s.name = "Show";
    s.sources = kSources;
    for (const auto& source : kSources)
        s.design.sources.push_back(project::Source::named(source));
    double gain = 1.0;
    for (const auto& position : kPositions)
        for (const auto& source : kSources)
            for (const std::string& name : {source, source + " 2"}) {
                s.traces.push_back(take(name, source, position, gain));
                gain *= 0.97;
            }
    s.position = kPositions.front();
    return s;
}

// The program's own window: its first size and its minimum (the window mode's test holds the
// program to these).
WindowAttributes program_window() {
    WindowAttributes a;
    a.title = "Karvelt";
    a.inner_size = Size{1280, 800};
    a.min_inner_size = Size{1024, 615};
    a.min_inner_floor = Size{960, 600};
    return a;
}

struct Screen {
    int width;
    int height;
    const char* name;
};
constexpr Screen kSmall{1024, 640, "1024x640"};
const std::pair<settings::UiSize, const char*> kSizes[] = {{settings::UiSize::Tiny, "tiny"},
                                                           {settings::UiSize::Small, "small"},
                                                           {settings::UiSize::Normal, "normal"}};
constexpr Screen kLaptop{1366, 768, "1366x768"};

class SmallScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        rig.attributes = program_window();
        // A web remote on the longest of LAN addresses: the Config tab shows its card.
        rig.remote_probe = [] { return std::vector<std::string>{"http://192.168.100.200:27431"}; };
        std::string problem = rig.set_up();
        ASSERT_TRUE(problem.empty()) << problem;
        const fs::path projects = project::projects_folder(rig.config());
        fs::create_directories(projects);
        auto bytes = project::encode_session(ordinary_project());
        ASSERT_TRUE(bytes) << bytes.error();
        std::ofstream(projects / "Show.kvproject", std::ios::binary) << *bytes;
        problem = rig.start_engine(KV_KARVELT);
        ASSERT_TRUE(problem.empty()) << problem;
        ASSERT_TRUE(
            rig.page_until("return !document.querySelector('[data-pane=right].offline');", 30s))
            << "the window never connected";
        ASSERT_TRUE(rig.state);
        rig.window->dom->in_scope(rig.window->dom->root_scope(),
                                  [] { ui::link::queue_command(proto::cmd::Open{"Show"}); });
        ASSERT_TRUE(
            rig.fixture->wait([&] { return rig.state->link.traces.peek().size() == 18; }, 30s))
            << "the project did not open";
        // The keyboard goes to the page once the user has clicked into it.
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
    GtkWidget* toplevel() { return gtk_widget_get_toplevel(GTK_WIDGET(rig.view())); }

    // The whole window (the menu bar with the page) to this size, as on a screen of it; the
    // page's size then, or [0, 0] when the window did not take it.
    std::pair<int, int> size_window(int width, int height) {
        gtk_window_resize(GTK_WINDOW(toplevel()), width, height);
        std::pair<int, int> inner{0, 0};
        const bool took = rig.fixture->wait(
            [&] {
                const Json r = page("return [innerWidth, innerHeight];");
                if (!r.is_array()) return false;
                inner = {r[0].get<int>(), r[1].get<int>()};
                return gtk_widget_get_allocated_width(toplevel()) == width &&
                       gtk_widget_get_allocated_height(toplevel()) == height &&
                       inner.first == width &&
                       inner.second == gtk_widget_get_allocated_height(GTK_WIDGET(rig.view()));
            },
            10s);
        rig.settle(300ms);
        return took ? inner : std::pair<int, int>{0, 0};
    }

    void click_tab(const std::string& pane, const std::string& name) {
        ASSERT_EQ(page("const b = [...document.querySelectorAll('[data-pane=" + pane +
                       "] > .tab-bar > .tab-btn')].find(e => e.textContent === " +
                       Json(name).dump() + "); if (!b) return false; b.click(); return true;"),
                  true)
            << pane << " " << name;
        rig.settle(300ms);
    }
    void scroll_right_list(bool bottom) {
        page(std::string("const l = document.querySelector('[data-pane=right] > .kv-list'); ") +
             "if (l) l.scrollTop = " + (bottom ? "l.scrollHeight" : "0") + ";");
        rig.settle(300ms);
    }

    // What the page shows cut, overlapping, broken or covered, as `test::kCutTexts` finds it.
    void nothing_wrong(const std::string& where) {
        const Json faults = page(test::kCutTexts);
        ASSERT_TRUE(faults.is_array()) << where;
        EXPECT_TRUE(faults.empty()) << where << ":\n" << faults.dump(1);
    }
    void shot(const std::string& name) {
        const std::string path = std::string(KV_SMALL_SHOTS) + "/small_" + name + ".png";
        const auto saved = test::save_snapshot(*rig.fixture, rig.view(), path);
        EXPECT_TRUE(saved) << name << ": " << (saved ? "" : saved.error());
    }

    // The theme and UI size as the user sets them (the left pane's row pitch follows the size),
    // once the page has them.
    void look_as(bool dark, settings::UiSize size) {
        rig.window->dom->in_scope(rig.window->dom->root_scope(), [&] {
            rig.state->settings.field(&settings::Settings::dark_mode).set(dark);
            rig.state->settings.field(&settings::Settings::ui_size).set(size);
        });
        const std::string body =
            std::string(dark ? "dark" : "light") + (size == settings::UiSize::Tiny    ? " ui-tiny"
                                                    : size == settings::UiSize::Small ? " ui-small"
                                                                                      : " ");
        EXPECT_TRUE(rig.page_until("return document.body.className === " + Json(body).dump() + ";"))
            << body;
        rig.settle(300ms);
    }

    // At each UI size in both themes: `view` set up (tabs, scroll), looked at (and by `also`)
    // and shot.
    void every_look(const Screen& screen, const std::string& view,
                    const std::function<void()>& set_view,
                    const std::function<void(const std::string&)>& also = {}) {
        for (const bool dark : {true, false}) {
            for (const auto& [size, size_name] : kSizes) {
                look_as(dark, size);
                set_view();
                const std::string name = std::string(screen.name) + "_" + view + "_" +
                                         (dark ? "dark" : "light") + "_" + size_name;
                nothing_wrong(name);
                if (also) also(name);
                shot(name);
            }
        }
        look_as(true, settings::UiSize::Tiny);
    }

    test::FlowsWindowRig rig;
};

TEST_F(SmallScreen, TheProgramsWindowGoesDownTo1024By640) {
    const auto inner = size_window(kSmall.width, kSmall.height);
    EXPECT_EQ(inner.first, kSmall.width) << "the window kept a wider minimum";
    const int bar = kSmall.height - gtk_widget_get_allocated_height(GTK_WIDGET(rig.view()));
    EXPECT_GT(bar, 0) << "no menu bar above the page";
    EXPECT_EQ(inner.second, kSmall.height - bar) << "the window kept a higher minimum";
    // And no lower than that.
    const auto smaller = size_window(900, 560);
    EXPECT_EQ(smaller, (std::pair<int, int>{0, 0})) << "the window went below its minimum";
}

TEST_F(SmallScreen, ThePanesReadWholeAt1024By640) {
    ASSERT_NE(size_window(kSmall.width, kSmall.height), (std::pair<int, int>{0, 0}));
    every_look(kSmall, "positions_config", [&] {
        click_tab("left", "Positions");
        click_tab("right", "Config");
        scroll_right_list(false);
    });
    every_look(kSmall, "sources_config_foot", [&] {
        click_tab("left", "Sources");
        click_tab("right", "Config");
        scroll_right_list(true);
    });
    every_look(kSmall, "projects_align", [&] {
        click_tab("left", "Projects");
        click_tab("right", "Align");
        scroll_right_list(false);
    });
    every_look(kSmall, "positions_eq", [&] {
        // The EQ tab's left pane lists the sources alone.
        click_tab("right", "Config");
        click_tab("left", "Positions");
        click_tab("right", "EQ");
        scroll_right_list(false);
    });
}

// The status line's rows as they are laid out: its message's lines and the readouts' rows (runs
// of boxes one above another), the readouts' text, and whether all of it lies inside the line.
const char* const kStatusRows = R"(
const line = document.querySelector('.kv-status');
const box = line.getBoundingClientRect();
const rects = [];
const msg = line.querySelector('.msg');
if (msg.textContent.trim()) {
  // The lines shown: those a long message has past its last shown line are hidden. A line's
  // text box is taller than its line, so the first hidden one starts just above the message's
  // foot: a line is shown when its middle is.
  const m = msg.getBoundingClientRect();
  const r = document.createRange();
  r.selectNodeContents(msg);
  rects.push(
    ...[...r.getClientRects()].filter(
      (q) => q.width > 0 && q.height > 0 && (q.top + q.bottom) / 2 < m.bottom,
    ),
  );
}
for (const e of line.querySelectorAll('.readout > span')) rects.push(...e.getClientRects());
let rows = 0;
let end = -Infinity;
for (const [top, bottom] of rects.map((r) => [r.top, r.bottom]).sort((a, b) => a[0] - b[0])) {
  if (top >= end - 1) {
    rows += 1;
    end = bottom;
  } else {
    end = Math.max(end, bottom);
  }
}
return {
  rows,
  readout: line.querySelector('.readout').textContent,
  message: msg.textContent,
  inside: rects.every((r) => r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5),
  line_bottom: box.bottom,
  window_bottom: innerHeight,
};)";

TEST_F(SmallScreen, TheLiveAndLevelViewsReadWholeAt1024By640AndAt1366By768) {
    ASSERT_TRUE(rig.key("space"));
    ASSERT_TRUE(rig.page_until(
        "const d = document.getElementById('tf-mag').getAttribute('d'); "
        "return !!d && d.length > 100 && "
        "document.querySelector('.kv-status .readout').textContent.includes('Delay');",
        30s))
        << "no live magnitude and delay";
    for (const Screen& screen : {kSmall, kLaptop}) {
        ASSERT_NE(size_window(screen.width, screen.height), (std::pair<int, int>{0, 0}))
            << screen.name;
        // While running the status line holds its message and all four readouts in two rows.
        const auto status_in_two_rows = [&](const std::string& name) {
            const Json status = page(kStatusRows);
            ASSERT_TRUE(status.is_object()) << name;
            for (const char* part : {"Delay", "Distance", "Ref"})
                EXPECT_NE(status["readout"].get<std::string>().find(part), std::string::npos)
                    << name << ": " << status.dump();
            EXPECT_FALSE(status["message"].get<std::string>().empty()) << name;
            EXPECT_LE(status["rows"].get<int>(), 2) << name << ": " << status.dump();
            EXPECT_TRUE(status["inside"].get<bool>()) << name << ": " << status.dump();
        };
        every_look(
            screen, "live",
            [&] {
                click_tab("left", "Positions");
                click_tab("right", "Config");
                scroll_right_list(false);
            },
            status_in_two_rows);
    }
    ASSERT_TRUE(rig.key("s"));
    ASSERT_TRUE(rig.page_until("return !!document.querySelector('.spl-view');", 20s));
    for (const Screen& screen : {kSmall, kLaptop}) {
        ASSERT_NE(size_window(screen.width, screen.height), (std::pair<int, int>{0, 0}))
            << screen.name;
        every_look(screen, "level", [] {});
    }
}

// The readouts at their longest: the longest delay that can be set, less a latency ("Delay
// 500.00 ms (487.50)"), and the uncalibrated "Mic". At every window width from the smallest to a
// full HD screen, at each UI size, the status line still holds them and its message in two rows.
TEST_F(SmallScreen, TheStatusLineKeepsTwoRowsAtEveryWidthWithTheLongestReadouts) {
    rig.window->dom->in_scope(rig.window->dom->root_scope(),
                              [&] { ui::link::set_latency(rig.state->link.settings, 12.5); });
    ASSERT_TRUE(rig.key("space"));
    ASSERT_TRUE(rig.page_until(
        "return document.querySelector('.kv-status .readout').textContent.includes('Mic');", 30s))
        << "no readouts while running";
    rig.window->dom->in_scope(rig.window->dom->root_scope(),
                              [] { ui::link::set_delay_value(500.0); });
    ASSERT_TRUE(
        rig.page_until("return document.querySelector('.kv-status .readout').textContent.includes("
                       "'Delay 500.00 ms (487.50)');",
                       30s))
        << "no readout of the longest delay less the latency";
    click_tab("left", "Positions");
    click_tab("right", "Config");
    for (int width = kSmall.width; width <= 1920; width += 64) {
        ASSERT_NE(size_window(width, kSmall.height), (std::pair<int, int>{0, 0})) << width;
        for (const auto& [size, size_name] : kSizes) {
            look_as(true, size);
            const Json status = page(kStatusRows);
            ASSERT_TRUE(status.is_object()) << width << " " << size_name;
            EXPECT_LE(status["rows"].get<int>(), 2)
                << width << " " << size_name << ": " << status.dump();
            EXPECT_TRUE(status["inside"].get<bool>())
                << width << " " << size_name << ": " << status.dump();
        }
    }
}

// The list's controls of `selector` (in the right pane) that the pinned card or the list's edge
// hides in part: what must be scrolled to before it can be pressed.
const char* const kHiddenControls = R"(
const list = document.querySelector('[data-pane=right] > .kv-list').getBoundingClientRect();
const pin = document.querySelector('.kv-card.pinned');
const top = pin ? Math.min(list.bottom, pin.getBoundingClientRect().top) : list.bottom;
return [...document.querySelectorAll(SELECTOR)].filter((b) => {
  const r = b.getBoundingClientRect();
  return r.top < list.top - 0.5 || r.bottom > top + 0.5;
}).map((b) => b.textContent);)";

TEST_F(SmallScreen, ThePinnedCardCoversNothingToPress) {
    auto hidden = [&](const std::string& selector) {
        std::string script = kHiddenControls;
        script.replace(script.find("SELECTOR"), 8, Json(selector).dump());
        return page(script);
    };
    // The Config list's foot scrolled to: its last controls whole above the card.
    for (const Screen& screen : {kSmall, kLaptop}) {
        ASSERT_NE(size_window(screen.width, screen.height), (std::pair<int, int>{0, 0}));
        for (const auto& [size, size_name] : kSizes) {
            look_as(true, size);
            click_tab("right", "Config");
            scroll_right_list(true);
            const Json last =
                hidden("[data-pane=right] > .kv-list > :last-child :is(button, input)");
            EXPECT_EQ(last, Json::array()) << screen.name << " " << size_name;
            nothing_wrong(std::string(screen.name) + " config foot " + size_name);
        }
    }
    // An alignment opened on a 1280 x 825 window: its Cancel and Accept in view at once.
    ASSERT_NE(size_window(1280, 825), (std::pair<int, int>{0, 0}));
    for (const auto& [size, size_name] : kSizes) {
        look_as(true, size);
        click_tab("right", "Align");
        scroll_right_list(false);
        ASSERT_EQ(page("const b = [...document.querySelectorAll('[data-pane=right] .kv-card "
                       ".button')].filter(e => e.textContent === 'Align')[1]; if (!b) return "
                       "false; b.click(); return true;"),
                  true);
        ASSERT_TRUE(rig.page_until("return !!document.querySelector('.kv-align');", 10s));
        rig.settle(500ms);
        EXPECT_EQ(hidden("[data-pane=right] .kv-align > .row:last-child .button"), Json::array())
            << "1280x825 " << size_name;
        nothing_wrong(std::string("1280x825 alignment ") + size_name);
        shot(std::string("1280x825_alignment_") + size_name);
        // A search's results make the card taller: the row stays in view.
        ASSERT_EQ(page("const b = [...document.querySelectorAll('.kv-align .button')].find(e => "
                       "e.textContent === 'Delay'); if (!b) return false; b.click(); "
                       "return true;"),
                  true);
        EXPECT_TRUE(
            rig.page_until("return [...document.querySelectorAll('.kv-align .result')].some(e => "
                           "e.textContent.startsWith('Delay of'));",
                           30s))
            << "no delay found";
        rig.settle(300ms);
        EXPECT_EQ(hidden("[data-pane=right] .kv-align > .row:last-child .button"), Json::array())
            << "1280x825 " << size_name << " with a result";
        nothing_wrong(std::string("1280x825 alignment with a result ") + size_name);
        shot(std::string("1280x825_alignment_result_") + size_name);
        ASSERT_EQ(page("const b = [...document.querySelectorAll('.kv-align .button')].find(e => "
                       "e.textContent === 'Cancel'); if (!b) return false; b.click(); "
                       "return true;"),
                  true);
        ASSERT_TRUE(rig.page_until("return !document.querySelector('.kv-align');", 10s));
    }
}

}  // namespace
}  // namespace kv::shell
