// The panels from the keyboard, where a common action used to drop the focus: the real engine
// (`karvelt --engine`, fake sound world) with a project this test writes, the window's root in
// this process's shell on a private display, and real key presses through xdotool. Align on a
// strip card takes the focus into the alignment card and Accept and Escape give it back to that
// Align; Fit keeps it while it fits; Enter in a number field commits and stays in the field, and
// Tab goes on from there. Screenshots of the focus ring after each go beside the test log.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "desktop-shell/testing/beside.hpp"
#include "desktop-shell/testing/live_window.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/testing/small_project.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "project/file.hpp"
#include "shared-ui/stepper.hpp"
#include "ui/link/commands.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/window/root_state.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;

// Where the keyboard focus is, as the page has it.
const std::string kFocused =
    "const e = document.activeElement; if (!e || e === document.body) return null; "
    "const s = getComputedStyle(e); "
    "return {name: e.getAttribute('aria-label') || e.textContent.trim(), tag: e.tagName, "
    "value: e.tagName === 'INPUT' ? e.value : null, "
    "in_align: !!e.closest('.kv-align'), strip: e.closest('[data-strip]')?.dataset.strip ?? null, "
    "ring: s.outlineStyle !== 'none' || s.boxShadow !== 'none'};";

class PanelKeys : public ::testing::Test, protected test::EngineWindowRig {
  protected:
    void SetUp() override {
        auto bytes = project::encode_session(test::two_sources_two_positions("Keys"));
        ASSERT_TRUE(bytes) << bytes.error();
        std::ofstream(projects() / "Keys.kvproject", std::ios::binary) << *bytes;
        ASSERT_EQ(open(KV_KARVELT, test::window_config()), "");
        ASSERT_EQ(wait_linked(), "");
        in_root([] { ui::link::queue_command(proto::Command{proto::cmd::Open{"Keys"}}); });
        ASSERT_TRUE(fixture->wait(
            [&] {
                return state->link.file.peek().name == "Keys" &&
                       state->link.traces.peek().size() == 4;
            },
            20s))
            << "the project never opened";
        ASSERT_TRUE(run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Karvelt",
                         "windowfocus", "--sync", "%1"}))
            << "the window takes no keys";
    }

    void in_root(const std::function<void()>& f) {
        auto* w = fixture->window();
        w->dom->in_scope(w->dom->root_scope(), f);
    }
    // Runs a program beside the shell's loop; true when it exited with 0 within 20 s.
    bool run(const std::vector<std::string>& args) {
        test::Beside command(args);
        if (!fixture->wait([&] { return command.ended(); }, 20s)) return false;
        fixture->settle(150ms);
        return command.succeeded();
    }
    bool key(const std::string& name) { return run({"xdotool", "key", "--delay", "40", name}); }
    bool type(const std::string& text) { return run({"xdotool", "type", "--delay", "40", text}); }
    bool page_true(const std::string& body) {
        auto r = fixture->eval(body);
        return r && *r == true;
    }
    Json focused() {
        auto r = fixture->eval(kFocused);
        return r ? *r : Json();
    }
    // Until the focus holds a control whose fields include `wanted`'s.
    bool focus_becomes(const Json& wanted, std::chrono::milliseconds limit = 10s) {
        return fixture->wait(
            [&] {
                const Json f = focused();
                if (!f.is_object()) return false;
                for (const auto& [k, v] : wanted.items())
                    if (!f.contains(k) || f[k] != v) return false;
                return true;
            },
            limit);
    }
    // The focus put on the first element `css` selects, as where the keys start.
    bool start_at(const std::string& css) {
        return page_true("const e = document.querySelector(" + Json(css).dump() +
                         "); if (!e) return false; e.focus(); return document.activeElement === "
                         "e;");
    }
    bool click_tab(const std::string& label) {
        const bool ok = page_true(
            "const e = [...document.querySelectorAll('[role=tab]')].find(e => "
            "e.textContent.trim() === " +
            Json(label).dump() + "); if (!e) return false; e.click(); e.blur(); return true;");
        fixture->settle(300ms);
        return ok;
    }
    void shot(const std::string& name) {
        const std::string path = std::string(KV_KEYS_SHOTS) + "/panel_keys_" + name + ".png";
        const auto saved =
            test::save_snapshot(*fixture, test::webkit_view(*fixture->window()), path);
        EXPECT_TRUE(saved) << name << ": " << (saved ? "" : saved.error());
    }
    float gain(const std::string& source) {
        return ui::panels::strip_by_name(state->link.design, source).gain_db;
    }
};

// The right pane's tabs as a tab bar: Right and Left show the tab beside and the focus goes
// along, round the ends; the shown tab is the bar's one Tab stop.
TEST_F(PanelKeys, TheArrowsWalkThePanesTabs) {
    ASSERT_TRUE(click_tab("Config"));
    ASSERT_TRUE(start_at("[data-tablist=\"Right pane\"] > [aria-selected=true]"));
    ASSERT_TRUE(key("Right"));
    EXPECT_TRUE(
        fixture->wait([&] { return state->right_tab.peek() == ui::state::RightTab::Align; }, 10s));
    EXPECT_TRUE(focus_becomes({{"name", "Align"}, {"ring", true}})) << focused();
    ASSERT_TRUE(key("Right"));
    ASSERT_TRUE(key("Right"));
    EXPECT_TRUE(
        fixture->wait([&] { return state->right_tab.peek() == ui::state::RightTab::Config; }, 10s))
        << "Right on the last tab goes round to the first";
    EXPECT_TRUE(focus_becomes({{"name", "Config"}})) << focused();
    ASSERT_TRUE(key("Left"));
    EXPECT_TRUE(
        fixture->wait([&] { return state->right_tab.peek() == ui::state::RightTab::EQ; }, 10s));
    EXPECT_TRUE(focus_becomes({{"name", "EQ"}})) << focused();
    shot("tab_walked");
}

// Align on Sub's card from the keyboard opens the card with the focus in it; Tab walks to Accept,
// Enter accepts and the focus is on Sub's Align again, with its ring. Escape in a card opened the
// same way cancels it and gives the focus back too.
TEST_F(PanelKeys, AlignTakesTheFocusIntoItsCardAndAcceptAndEscapeGiveItBack) {
    ASSERT_TRUE(click_tab("Align"));
    ASSERT_TRUE(start_at("[data-strip=\"Sub\"] .align-open"));
    ASSERT_TRUE(key("Return"));
    ASSERT_TRUE(fixture->wait([&] { return state->alignment.peek().has_value(); }, 10s))
        << "Enter on Align opened no alignment";
    EXPECT_TRUE(focus_becomes({{"in_align", true}}))
        << "the focus is not in the card: " << focused();
    shot("align_opened");

    bool on_accept = false;
    for (int i = 0; i < 30 && !on_accept; ++i) {
        ASSERT_TRUE(key("Tab"));
        const Json f = focused();
        ASSERT_TRUE(f.is_object()) << "Tab " << i + 1 << " in the card lost the focus";
        EXPECT_TRUE(f["in_align"].get<bool>() || f["strip"].is_string())
            << "Tab left the Align tab: " << f;
        on_accept = f["name"] == "Accept";
    }
    ASSERT_TRUE(on_accept) << "Tab never reached Accept";
    ASSERT_TRUE(key("Return"));
    ASSERT_TRUE(fixture->wait([&] { return !state->alignment.peek().has_value(); }, 10s))
        << "Enter on Accept closed nothing";
    EXPECT_TRUE(focus_becomes({{"name", "Align Sub"}, {"ring", true}}))
        << "after Accept the focus is on " << focused();
    shot("align_accepted");

    ASSERT_TRUE(key("Return"));
    ASSERT_TRUE(fixture->wait([&] { return state->alignment.peek().has_value(); }, 10s));
    EXPECT_TRUE(focus_becomes({{"in_align", true}})) << focused();
    ASSERT_TRUE(key("Escape"));
    ASSERT_TRUE(fixture->wait([&] { return !state->alignment.peek().has_value(); }, 10s))
        << "Escape did not cancel the alignment";
    EXPECT_TRUE(focus_becomes({{"name", "Align Sub"}, {"ring", true}}))
        << "after Escape the focus is on " << focused();
    shot("align_cancelled");
}

// Enter in Sub's gain field commits what was typed and leaves the focus there; a value the strip
// cannot hold shows as the strip keeps it, in the focused field; Tab goes on to the field's plus.
TEST_F(PanelKeys, EnterInANumberFieldCommitsAndStays) {
    ASSERT_TRUE(click_tab("Align"));
    const std::string field = "[data-strip=\"Sub\"] input[aria-label=\"Sub gain dB\"]";
    ASSERT_TRUE(start_at(field));
    ASSERT_TRUE(key("ctrl+a"));
    ASSERT_TRUE(type("4.5"));
    ASSERT_TRUE(key("Return"));
    ASSERT_TRUE(fixture->wait([&] { return gain("Sub") == 4.5f; }, 10s))
        << "Enter did not commit: Sub's gain is " << gain("Sub");
    EXPECT_TRUE(focus_becomes({{"name", "Sub gain dB"}, {"value", "4.5"}}))
        << "after Enter the focus is on " << focused();
    shot("field_entered");

    ASSERT_TRUE(key("ctrl+a"));
    // xdotool would read "-999" as an option.
    ASSERT_TRUE(key("minus"));
    ASSERT_TRUE(type("999"));
    ASSERT_TRUE(key("Return"));
    ASSERT_TRUE(fixture->wait([&] { return gain("Sub") != 4.5f; }, 10s))
        << "the second Enter did not commit";
    const float kept = gain("Sub");
    EXPECT_GT(kept, -999.0f) << "the strip holds any gain";
    EXPECT_TRUE(
        focus_becomes({{"name", "Sub gain dB"}, {"value", shared_ui::stepper_text(kept, 1)}}))
        << "the focused field does not show the gain the strip kept (" << kept
        << "): " << focused();

    ASSERT_TRUE(key("Tab"));
    EXPECT_TRUE(focus_becomes({{"name", "Sub gain dB +"}}))
        << "Tab after Enter went to " << focused();
}

// Enter on Fit runs the fit and the focus stays on Fit, busy and then ready again.
TEST_F(PanelKeys, FitKeepsTheFocusWhileItFits) {
    ASSERT_TRUE(click_tab("Sources"));
    ASSERT_TRUE(
        page_true("const n = [...document.querySelectorAll('[data-pane=left] .name')].find(e => "
                  "e.textContent === 'Main'); if (!n) return false; n.click(); return true;"));
    ASSERT_TRUE(
        fixture->page_until("return [...document.querySelectorAll('.kv-card button')].some(e => "
                            "e.textContent.trim() === 'Fit' && !e.disabled);",
                            10s))
        << "no Fit to press";
    ASSERT_TRUE(page_true(
        "const b = [...document.querySelectorAll('.kv-card button')].find(e => "
        "e.textContent.trim() === 'Fit'); b.focus(); return document.activeElement === b;"));
    const std::string before = state->status_message.peek();
    ASSERT_TRUE(key("Return"));
    ASSERT_TRUE(fixture->wait(
        [&] { return !state->fit_busy.peek() && state->status_message.peek() != before; }, 30s))
        << "the fit never ended";
    EXPECT_NE(state->status_message.peek().find("EQ fit"), std::string::npos)
        << state->status_message.peek();
    EXPECT_TRUE(focus_becomes({{"name", "Fit"}, {"ring", true}}))
        << "after Fit the focus is on " << focused();
    EXPECT_TRUE(page_true("return document.activeElement.getAttribute('aria-disabled') === null;"))
        << "Fit still reads as busy";
    shot("fit_done");
}

// At 1.5 text scale (the desktop's font resolution, which the web view follows) the axis labels
// grow while their lines stay apart: no two labels still shown on an axis meet.
TEST_F(PanelKeys, AtALargeTextScaleNoTwoAxisLabelsMeet) {
    const std::string width =
        "return document.querySelector('.tf-panel.ir > .tf-label.x.last').getBoundingClientRect()"
        ".width;";
    auto normal = fixture->eval(width);
    ASSERT_TRUE(normal && normal->is_number());
    g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", 96 * 1024 * 3 / 2, nullptr);
    fixture->settle(1500ms);
    const std::string meeting =
        "const out = []; "
        "for (const p of document.querySelectorAll('.tf-panel')) "
        "  for (const axis of ['x', 'y']) { "
        "    const shown = [...p.querySelectorAll(':scope > .tf-label.' + axis)].filter(l => "
        "        getComputedStyle(l).visibility !== 'hidden').map(l => "
        "        l.getBoundingClientRect()); "
        "    for (let i = 1; i < shown.length; i++) { "
        "      const gap = axis === 'x' ? shown[i].left - shown[i - 1].right "
        "                               : shown[i].top - shown[i - 1].bottom; "
        "      if (gap < 2) out.push(p.className + ' ' + axis + ' ' + i + ' gap ' + gap); } } "
        "return out;";
    auto scaled = fixture->eval(width);
    ASSERT_TRUE(scaled);
    std::cout << "the impulse response's last time label: " << *normal << " px wide, " << *scaled
              << " px at 1.5 text scale\n";
    auto r = fixture->eval(meeting);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json::array()) << "labels that meet: " << r->dump();
    auto hidden = fixture->eval("return document.querySelectorAll('.tf-label.thin').length;");
    ASSERT_TRUE(hidden);
    std::cout << "labels thinned out at 1.5 text scale: " << hidden->dump() << "\n";
    shot("text_scale_1_5");
    g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", 96 * 1024, nullptr);
    fixture->settle(1500ms);
    auto back = fixture->eval("return document.querySelectorAll('.tf-label.thin').length;");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, 0) << "labels stay thinned at the normal text scale";
    shot("text_scale_1");
}

}  // namespace
}  // namespace kv::shell
