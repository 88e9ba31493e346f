// The live view end to end, as a user meets it: the real engine (`karvelt --engine`) on the
// private PulseAudio daemon, its generator's pink noise played into a null sink and measured from
// the sink's monitor, and the window's root in this process's shell on a private display, driven
// by real key presses. A test here: only the shell may include the window and the shell together.
// Screenshots of each state in both themes and the three UI sizes go beside the test log.
#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "desktop-shell/gtk_window.hpp"
#include "desktop-shell/testing/live_window.hpp"
#include "desktop-shell/testing/web_view.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;

class LiveWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string problem = rig.set_up(KV_KARVELT);
        ASSERT_TRUE(problem.empty()) << problem;
        fixture = rig.fixture.get();
        w = rig.window;
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "engine log:\n%s\n", rig.ended_engine_log().c_str());
    }

    void start_engine() {
        const std::string problem = rig.start_engine();
        ASSERT_TRUE(problem.empty()) << problem;
    }
    std::string engine_log() const { return rig.engine_log(); }

    Json page(const std::string& body) {
        auto r = fixture->eval(body);
        EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    void xdotool(const std::string& args) { ASSERT_TRUE(rig.xdotool(args)) << args; }
    void key(const std::string& name) { ASSERT_TRUE(rig.key(name)) << name; }

    std::array<double, 4> rect_of(const std::string& selector) {
        auto r = page("const e = document.querySelector(" + Json(selector).dump() +
                      "); if (!e) return [0, 0, 0, 0]; const r = e.getBoundingClientRect(); "
                      "return [r.left, r.top, r.width, r.height];");
        if (!r.is_array() || r.size() != 4) return {0, 0, 0, 0};
        return {r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()};
    }

    // At 1280 wide the status line shows its message and readouts whole, and keeps one height in
    // every state of a UI size: nothing below it moves when a run starts or a message grows.
    void status_line_fits(const std::string& where, const std::string& size) {
        const Json r = page(
            "const s = document.querySelector('.kv-status'); if (!s) return null; "
            "const box = s.getBoundingClientRect(); const m = s.querySelector('.msg'); "
            "const cut = [...s.querySelectorAll('.readout > span')].filter(e => { "
            "const r = e.getBoundingClientRect(); return r.right > box.right + 0.5 || "
            "r.bottom > box.bottom + 0.5; }).map(e => e.textContent); "
            "return {width: window.innerWidth, height: box.height, cut, msg: m.textContent, "
            "msg_cut: m.scrollWidth > m.clientWidth};");
        ASSERT_TRUE(r.is_object()) << where << ": no status line";
        ASSERT_EQ(r["width"].get<int>(), 1280) << where;
        EXPECT_TRUE(r["cut"].empty()) << where << ": readouts cut " << r["cut"].dump();
        EXPECT_FALSE(r["msg_cut"].get<bool>()) << where << ": message cut " << r["msg"];
        const auto [first, inserted] = status_heights.try_emplace(size, r["height"].get<double>());
        if (!inserted) {
            EXPECT_NEAR(r["height"].get<double>(), first->second, 0.5)
                << where << ": the status line changed its height";
        }
    }

    // Every label, choice and field of the panes reads whole at this UI size.
    void nothing_cut(const std::string& where) {
        const Json cut = page(test::kCutTexts);
        ASSERT_TRUE(cut.is_array()) << where;
        EXPECT_TRUE(cut.empty()) << where << ": cut " << cut.dump();
    }

    // Every state in both themes and the three UI sizes, as PNGs beside the test log.
    void screenshots(const std::string& state) {
        const std::string body_class = page("return document.body.className;").get<std::string>();
        for (const char* theme : {"dark", "light"}) {
            for (const char* size : {"ui-tiny", "ui-small", ""}) {
                page(std::string("document.body.className = '") + theme + " " + size + "';");
                fixture->settle(400ms);
                const std::string name = *size ? std::string(size + 3) : "normal";
                const std::string where = state + " " + theme + " " + name;
                status_line_fits(where, size);
                nothing_cut(where);
                pinned_card_leaves_the_list(where);
                const std::string path = std::string(KV_LIVE_SHOTS) + "/live_" + state + "_" +
                                         theme + "_" + name + ".png";
                const auto shot = test::save_snapshot(*fixture, test::webkit_view(*w), path);
                EXPECT_TRUE(shot) << state << ": " << (shot ? "" : shot.error());
            }
        }
        page("document.body.className = " + Json(body_class).dump() + ";");
        fixture->settle(200ms);
    }

    // The panes' tab bars, as they stand offline: nothing moves them when the engine comes.
    std::string tab_bars() {
        const Json r = page(
            "return [...document.querySelectorAll('[data-pane] > .tab-bar')].map(e => { "
            "const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, "
            "r.height].map(Math.round).join(','); }).join(' ');");
        return r.is_string() ? r.get<std::string>() : std::string();
    }

    // The pinned card under the right pane's list leaves the list most of the pane, and the
    // list's cards end where it starts, at every UI size (the level view has no pinned card).
    void pinned_card_leaves_the_list(const std::string& where) {
        const Json r = page(
            "if (!document.querySelector('.kv-card.pinned')) return {none: true}; "
            "const pane = document.querySelector('[data-pane=right]').getBoundingClientRect(); "
            "const list = document.querySelector('[data-pane=right] > .kv-list')"
            ".getBoundingClientRect(); const pin = document.querySelector('.kv-card.pinned')"
            ".getBoundingClientRect(); return {pane: pane.height, list: list.height, "
            "list_bottom: list.bottom, pin: pin.height, pin_top: pin.top};");
        ASSERT_TRUE(r.is_object()) << where;
        if (r.contains("none")) return;
        EXPECT_LE(r["pin"].get<double>(), 0.3 * r["pane"].get<double>()) << where << r.dump();
        EXPECT_GE(r["list"].get<double>(), 0.55 * r["pane"].get<double>()) << where << r.dump();
        EXPECT_LE(r["list_bottom"].get<double>(), r["pin_top"].get<double>() + 0.5)
            << where << r.dump();
    }

    // At each window size in both themes, the live view with the Config tab at its top and at
    // its bottom (the Remote card), every text whole; at 1024 x 640 at every UI size.
    void window_sizes() {
        const std::string body_class = page("return document.body.className;").get<std::string>();
        for (const test::ScreenSize& screen : test::kScreenSizes) {
            ASSERT_TRUE(test::resize_page(*fixture, *w, screen.width, screen.height))
                << screen.name;
            // The smallest window is where a larger UI size leaves the panes least room.
            const bool every_ui_size = screen.width == 1024;
            for (const char* theme : {"dark", "light"}) {
                for (const char* size : {"ui-tiny", "ui-small", ""}) {
                    if (!every_ui_size && std::string(size) != "ui-tiny") continue;
                    page(std::string("document.body.className = '") + theme + " " + size + "';");
                    for (const char* at : {"top", "bottom"}) {
                        page(std::string("const l = document.querySelector("
                                         "'[data-pane=right] > .kv-list'); l.scrollTop = ") +
                             (*at == 't' ? "0" : "l.scrollHeight") + ";");
                        fixture->settle(400ms);
                        const std::string where = std::string(screen.name) + " " + theme + " " +
                                                  (*size ? size + 3 : "normal") + " " + at;
                        nothing_cut(where);
                        if (std::string(size) != "ui-tiny") continue;
                        const std::string path = std::string(KV_LIVE_SHOTS) + "/live_" +
                                                 screen.name + "_" + theme + "_config_" + at +
                                                 ".png";
                        const auto shot =
                            test::save_snapshot(*fixture, test::webkit_view(*w), path);
                        EXPECT_TRUE(shot) << where << ": " << (shot ? "" : shot.error());
                    }
                }
            }
        }
        ASSERT_TRUE(test::resize_page(*fixture, *w, 1280, 800));
        page("document.body.className = " + Json(body_class).dump() + ";");
        fixture->settle(200ms);
    }

    std::map<std::string, double> status_heights;  // by UI size
    test::LiveWindowRig rig;
    test::ShellFixture* fixture = nullptr;
    WebviewInstance* w = nullptr;
};

TEST_F(LiveWindow, SpaceMeasuresTheLoopAndTheViewsAndTheFindDelayAlertAnswerTheKeys) {
    // No engine yet: the window is up and says so.
    ASSERT_TRUE(
        fixture->page_until("return !!document.querySelector('[data-pane=right].offline');"));
    screenshots("offline");
    const std::string offline_bars = tab_bars();

    start_engine();
    ASSERT_TRUE(
        fixture->page_until("return !document.querySelector('[data-pane=right].offline');", 30s))
        << "the window never connected";
    EXPECT_EQ(tab_bars(), offline_bars) << "the offline banner moved the panes' tabs";
    screenshots("idle");
    // The keyboard goes to the page once the user has clicked into it (here, the status line).
    const auto status = rect_of(".kv-status");
    xdotool("mousemove --window %1 " + std::to_string(static_cast<int>(status[0] + 20)) + " " +
            std::to_string(static_cast<int>(status[1] + status[3] / 2)) + " click 1");

    // Space starts the run: within 3 s the magnitude is drawn and the status line has the delay.
    key("space");
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        fixture->page_until("const d = document.getElementById('tf-mag').getAttribute('d'); "
                            "return !!d && d.length > 100 && "
                            "document.querySelector('.kv-status .readout').textContent"
                            ".includes('Delay');",
                            3s))
        << "no live magnitude and delay within 3 s of Space";
    EXPECT_LE(std::chrono::steady_clock::now() - pressed, 3500ms);
    EXPECT_NE(engine_log().find("input started"), std::string::npos) << "the run did not start";

    // D opens the find-delay alert over the run; Escape cancels it.
    key("d");
    ASSERT_TRUE(fixture->page_until("return !!document.querySelector('.alert-background');", 10s));
    screenshots("find_delay");
    key("Escape");
    ASSERT_TRUE(fixture->page_until("return !document.querySelector('.alert-background');", 10s))
        << "Escape did not end the search";
    // Again, and Enter accepts once a delay is found.
    key("d");
    ASSERT_TRUE(fixture->page_until("return !!document.querySelector('.alert-background');", 10s));
    ASSERT_TRUE(
        fixture->page_until("const b = [...document.querySelectorAll('.alert-card button')]"
                            ".find(b => b.textContent === 'Accept'); return !!b && !b.disabled;",
                            20s))
        << "no delay found";
    key("Return");
    ASSERT_TRUE(fixture->page_until("return !document.querySelector('.alert-background');", 10s))
        << "Enter did not accept";

    // With the found delay in use, the page's own readout at 1 kHz on the magnitude panel: the
    // loop through the null sink is flat at 0 dB once the average settles.
    const auto mag = rect_of(".tf-panel.mag");
    ASSERT_GT(mag[2], 100.0);
    const double x1k = std::log(1000.0 / 20.0) / std::log(1000.0);
    xdotool("mousemove --window %1 " + std::to_string(static_cast<int>(mag[0] + x1k * mag[2])) +
            " " + std::to_string(static_cast<int>(mag[1] + mag[3] / 2)));
    std::string readout;
    float level = 99.0f;
    float frequency = 0.0f;
    const bool flat = fixture->wait(
        [&] {
            auto r = fixture->eval(
                "const e = document.querySelector('.tf-panel.mag .tf-readout.on'); "
                "return e ? e.textContent : '';");
            if (!r || !r->is_string()) return false;
            readout = r->get<std::string>();
            // "1.00 kHz  -0.1 dB  0°  coh 0.99" (or "996 Hz  …" a pixel to the left); a point
            // not yet measured reads "1.00 kHz  —".
            const auto gap = readout.find("  ");
            if (gap == std::string::npos || readout.find(" dB") == std::string::npos) return false;
            const float f = std::strtof(readout.c_str(), nullptr) *
                            (readout.substr(0, gap).ends_with("kHz") ? 1000.0f : 1.0f);
            frequency = f;
            level = std::strtof(readout.c_str() + gap + 2, nullptr);
            return std::fabs(level) <= 0.5f;
        },
        15s);
    EXPECT_TRUE(flat) << "readout at 1 kHz: " << readout;
    EXPECT_NEAR(frequency, 1000.0f, 20.0f) << readout;
    screenshots("live");
    window_sizes();

    // A toggled button hovered keeps its text readable on its ground.
    const auto toggled = rect_of("[data-pane=right] .kv-card .button.toggled");
    ASSERT_GT(toggled[2], 0.0) << "no toggled button in the Config tab";
    xdotool("mousemove --window %1 " + std::to_string(static_cast<int>(toggled[0] + 8)) + " " +
            std::to_string(static_cast<int>(toggled[1] + toggled[3] / 2)));
    const Json contrast = page(
        "const b = document.querySelector('[data-pane=right] .kv-card .button.toggled'); "
        "const s = getComputedStyle(b); const lum = c => { const v = c.match(/[0-9.]+/g)"
        ".slice(0, 3).map(x => { x /= 255; return x <= 0.03928 ? x / 12.92 : "
        "Math.pow((x + 0.055) / 1.055, 2.4); }); return 0.2126 * v[0] + 0.7152 * v[1] + "
        "0.0722 * v[2]; }; const a = lum(s.color), g = lum(s.backgroundColor); "
        "return {hovered: b.matches(':hover'), ratio: (Math.max(a, g) + 0.05) / "
        "(Math.min(a, g) + 0.05), text: b.textContent};");
    ASSERT_TRUE(contrast.is_object());
    EXPECT_TRUE(contrast["hovered"].get<bool>()) << contrast.dump();
    EXPECT_GE(contrast["ratio"].get<double>(), 4.5) << contrast.dump();

    // S: the level view and back.
    key("s");
    ASSERT_TRUE(fixture->page_until("return !!document.querySelector('.spl-view');", 10s));
    ASSERT_TRUE(fixture->page_until("return !!document.getElementById('tf-spectrogram');", 5s));
    fixture->settle(1500ms);
    screenshots("level");
    key("s");
    ASSERT_TRUE(fixture->page_until("return !!document.getElementById('tf-plot');", 10s));
    key("space");
    ASSERT_TRUE(fixture->page_until(
        "return !!document.querySelector('.kv-transport .button.toggled');", 10s))
        << "the run did not start again";
}

}  // namespace
}  // namespace kv::shell
