// A keyboard session through the real window as a screen reader follows it: the real engine
// (`karvelt --engine`, fake sound world) with a project this test writes, the window's root in
// this process's shell, real key presses (xdotool on the private display), and a process apart
// (a11y_events) that writes what the accessibility bus says as it goes: each focus with its role,
// name, states and dialog, and each text put into a live region. The session fails on a dialog
// without a role and a name, a focus without a name, an open list's row that is no selected
// option, a letter in an open list that reaches a shortcut, the focus lost by a view switch, a
// result not said through the live region, and a row's menu that Shift+F10 does not open. On a
// private display in a network namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "desktop-shell/testing/beside.hpp"
#include "desktop-shell/testing/live_window.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "project/file.hpp"
#include "settings/engine.hpp"
#include "settings/window.hpp"
#include "ui/link/commands.hpp"
#include "ui/state/dialog.hpp"
#include "ui/window/root_state.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

project::Trace take(const std::string& source, const std::string& position) {
    std::vector<tf::GridValue> values(tf::kGridLen, tf::GridValue{1.0f, 0.0f, 1.0f});
    project::Trace t = project::Trace::fresh(source + " take", 48000, 0, 0.5f, values);
    t.source = source;
    t.position = position;
    // Nothing ticked: Predicted has nothing to draw, and says so.
    t.used = false;
    return t;
}

project::Session keys_project() {
    project::Session s;
    s.name = "Keys";
    s.sources = {"Main"};
    s.design.sources = {project::Source::named("Main")};
    s.traces = {take("Main", "FOH")};
    s.position = "FOH";
    return s;
}

class KeyboardSession : public ::testing::Test, protected test::EngineWindowRig {
  protected:
    void SetUp() override {
        auto bytes = project::encode_session(keys_project());
        ASSERT_TRUE(bytes) << bytes.error();
        std::ofstream(projects() / "Keys.kvproject", std::ios::binary) << *bytes;
        accessible = true;
        ASSERT_EQ(open(KV_KARVELT, test::window_config()), "");
        ASSERT_EQ(wait_linked(), "");
        in_root([] { ui::link::queue_command(proto::Command{proto::cmd::Open{"Keys"}}); });
        ASSERT_TRUE(fixture->wait([&] { return state->link.file.peek().name == "Keys"; }, 20s))
            << "the project never opened";
        heard = scratch.path() / "heard.jsonl";
        listener = std::make_unique<test::Beside>(
            std::vector<std::string>{KV_A11Y_EVENTS, std::to_string(::getpid()), heard.string()});
        ASSERT_EQ(listener->error(), "");
        ASSERT_TRUE(fixture->wait(
            [&] {
                for (const Json& j : lines())
                    if (j["type"] == "ready") return true;
                return false;
            },
            20s))
            << "a11y_events never listened";
    }
    void TearDown() override { listener.reset(); }

    void in_root(const std::function<void()>& f) {
        auto* w = fixture->window();
        w->dom->in_scope(w->dom->root_scope(), f);
    }
    bool page_true(const std::string& body) {
        auto r = fixture->eval(body);
        return r && *r == true;
    }
    std::string page_text(const std::string& body) {
        auto r = fixture->eval(body);
        return r && r->is_string() ? r->get<std::string>() : std::string();
    }

    // A program run beside the window's loop, which keeps serving the display meanwhile.
    bool run(const std::vector<std::string>& args) {
        test::Beside command(args);
        return command.error().empty() && command.finish(*fixture);
    }
    // One key as the keyboard gives it, to the window (which has the display's input focus: a
    // private display has no window manager to give it).
    void key(const std::string& name) {
        ASSERT_TRUE(run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Karvelt",
                         "windowfocus", "--sync", "%1"}))
            << "the window takes no focus";
        ASSERT_TRUE(run({"xdotool", "key", "--clearmodifiers", name})) << name;
        fixture->settle(250ms);
    }

    // The page as it is drawn, beside the test log.
    void shot(const std::string& name) {
        const std::string path = std::string(KV_KEYS_SHOTS) + "/keys_" + name + ".png";
        const auto saved =
            test::save_snapshot(*fixture, test::webkit_view(*fixture->window()), path);
        EXPECT_TRUE(saved) << name << ": " << (saved ? "" : saved.error());
    }

    // What a11y_events has written so far, one JSON object a line.
    std::vector<Json> lines() {
        std::vector<Json> out;
        std::ifstream in(heard);
        std::string line;
        while (std::getline(in, line)) {
            Json j = Json::parse(line, nullptr, false);
            if (j.is_object()) out.push_back(std::move(j));
        }
        return out;
    }
    // Until a line after the first `from` matches; that line, else null.
    Json heard_after(std::size_t from, const std::function<bool(const Json&)>& wanted) {
        Json found;
        fixture->wait(
            [&] {
                const auto all = lines();
                for (std::size_t i = from; i < all.size(); ++i)
                    if (wanted(all[i])) {
                        found = all[i];
                        return true;
                    }
                return false;
            },
            10s);
        return found;
    }
    // What was heard from line `from` on, for a failure's message.
    std::string heard_since(std::size_t from) {
        const auto all = lines();
        std::string out = "\nheard:";
        for (std::size_t i = from; i < all.size(); ++i)
            out += "\n  " + all[i].dump();
        return out +
               "\nfocused: " + page_text("return document.activeElement.outerHTML.slice(0, 160);");
    }
    // Every focus heard from line `from` on has a name.
    void every_focus_named(std::size_t from, const std::string& where) {
        const auto all = lines();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].value("type", "") != "focus") continue;
            EXPECT_FALSE(all[i].value("name", "").empty())
                << where << ": a focus without a name: " << all[i].dump();
        }
    }
    static bool has_state(const Json& focus, const std::string& state) {
        for (const auto& s : focus.value("states", Json::array()))
            if (s == state) return true;
        return false;
    }

    kv::test::ScratchDir scratch;
    fs::path heard;
    std::unique_ptr<test::Beside> listener;
};

TEST_F(KeyboardSession, AListADialogAViewSwitchAResultAndARowsMenuFromTheKeyboard) {
    // Tab into the window: the first control, named.
    std::size_t mark = lines().size();
    key("Tab");
    const Json first = heard_after(mark, [](const Json& j) { return j["type"] == "focus"; });
    ASSERT_TRUE(first.is_object()) << "Tab focused nothing the bus told" << heard_since(mark);
    EXPECT_FALSE(first.value("name", "").empty()) << first.dump() << heard_since(mark);

    // The Config tab's Signal list: Space opens it on its current row, an option that is
    // selected in a list box; "s" goes to Sine without leaving the transfer view.
    ASSERT_TRUE(page_true(
        "const b = [...document.querySelectorAll('.dropdown-container > button')].find(e => "
        "(e.getAttribute('aria-label') || '').startsWith('Signal')); if (!b) return false; "
        "b.focus(); return true;"));
    fixture->settle(200ms);
    EXPECT_EQ(page_text("return document.activeElement.getAttribute('aria-expanded');"), "false");
    mark = lines().size();
    key("space");
    const Json row = heard_after(mark, [](const Json& j) {
        return j["type"] == "focus" && j.value("role", "") == "list item";
    });
    ASSERT_TRUE(row.is_object()) << "the open list's row never had the focus" << heard_since(mark);
    EXPECT_FALSE(row.value("name", "").empty()) << row.dump();
    EXPECT_TRUE(has_state(row, "selected")) << "the current row is not selected: " << row.dump();
    EXPECT_EQ(row["parent"].value("role", ""), "list box") << row.dump();
    key("s");
    EXPECT_EQ(page_text("return document.activeElement.textContent.trim();"), "Sine");
    EXPECT_NE(state->link.settings.peek().view, settings::View::Spl)
        << "a letter in the open list reached the S shortcut";
    EXPECT_TRUE(state->open_dropdown.peek().has_value()) << "the letter closed the list";
    key("Escape");
    EXPECT_FALSE(state->open_dropdown.peek().has_value());
    const std::string trigger =
        page_text("return document.activeElement.getAttribute('aria-label') || '';");
    EXPECT_TRUE(trigger.starts_with("Signal"))
        << "the focus did not go back to the trigger: " << trigger;

    // S to the level view and back: the focus is on Signal again.
    key("s");
    ASSERT_TRUE(fixture->wait(
        [&] { return state->link.settings.peek().view == settings::View::Spl; }, 10s));
    key("s");
    ASSERT_TRUE(fixture->wait(
        [&] { return state->link.settings.peek().view != settings::View::Spl; }, 10s));
    EXPECT_TRUE(fixture->page_until(
        "return (document.activeElement.getAttribute('aria-label') || '').startsWith('Signal');",
        10s))
        << "the focus was lost by the view switch: "
        << page_text("return document.activeElement.outerHTML.slice(0, 120);");

    // Ctrl+Q asks the question: an alert named by its title, the focus on its default answer.
    mark = lines().size();
    key("ctrl+q");
    const Json answer = heard_after(
        mark, [](const Json& j) { return j["type"] == "focus" && j.contains("dialog"); });
    ASSERT_TRUE(answer.is_object()) << "no focus inside a dialog" << heard_since(mark);
    EXPECT_EQ(answer["dialog"].value("role", ""), "alert") << answer.dump();
    EXPECT_EQ(answer["dialog"].value("name", ""), "Quit Karvelt") << answer.dump();
    EXPECT_FALSE(answer["dialog"].value("description", "").empty()) << answer.dump();
    EXPECT_EQ(answer.value("name", ""), "Shut Down Engine") << answer.dump();
    shot("quit_dialog_focus");
    // A letter under the question is no shortcut.
    key("s");
    EXPECT_NE(state->link.settings.peek().view, settings::View::Spl);
    key("Escape");
    EXPECT_FALSE(state->dialog.dialog.peek().has_value());

    // X with nothing ticked: the warning is said at once through the live region.
    mark = lines().size();
    key("Escape");
    key("x");
    const Json said = heard_after(mark, [](const Json& j) {
        return j["type"] == "live" &&
               j.value("text", "").find("Predicted is empty") != std::string::npos;
    });
    EXPECT_TRUE(said.is_object())
        << "the warning was not said through a live region; the regions hold "
        << page_text(
               "return [...document.querySelectorAll('[aria-live]')].map(e => "
               "e.getAttribute('role') + ': ' + e.textContent).join(' | ');")
        << heard_since(mark);
    if (said.is_object()) {
        EXPECT_EQ(said.value("live", ""), "assertive") << said.dump();
    }

    // A trace's row: Shift+F10 opens its menu on its first item, Down walks it, Escape gives the
    // focus back to the row.
    ASSERT_TRUE(
        page_true("const n = [...document.querySelectorAll('[data-pane=left] .name')].find(e => "
                  "e.textContent.trim() === 'Main take'); if (!n) return false; n.focus(); "
                  "return document.activeElement === n;"));
    fixture->settle(200ms);
    mark = lines().size();
    key("shift+F10");
    const Json item = heard_after(mark, [](const Json& j) {
        return j["type"] == "focus" && j.value("role", "") == "menu item";
    });
    ASSERT_TRUE(item.is_object()) << "Shift+F10 opened no menu" << heard_since(mark);
    EXPECT_EQ(item.value("name", ""), "Rename") << item.dump();
    key("Down");
    EXPECT_EQ(page_text("return document.activeElement.textContent.trim();"), "Delete");
    shot("row_menu_from_keys");
    key("Escape");
    EXPECT_EQ(page_text("return document.activeElement.textContent.trim();"), "Main take");

    // F6 goes to the next region; Tab from the window's last control comes round to its first.
    key("F6");
    EXPECT_TRUE(page_true("return !!document.activeElement.closest('.kv-main');"))
        << page_text("return document.activeElement.outerHTML.slice(0, 120);");
    ASSERT_TRUE(page_true(
        "const all = [...document.querySelectorAll('button, input, select, textarea, "
        "[tabindex]')].filter(e => !e.disabled && e.tabIndex >= 0 && e.checkVisibility()); "
        "window.kvStops = [all[0], all[all.length - 1]]; all[all.length - 1].focus(); "
        "return true;"));
    key("Tab");
    EXPECT_TRUE(page_true("return document.activeElement === window.kvStops[0];"))
        << "Tab left the page from its last control";

    every_focus_named(0, "the whole session");
}

TEST_F(KeyboardSession, TheFocusedControlStaysInSightAsTheUiGrowsAt1024By640) {
    // The page of a 1024 x 640 screen below a menu bar, the UI size Small; the UI size row's
    // "Normal" has the focus. Space on it grows every control: the button would slide under the
    // pinned card below the list, and is scrolled back into sight.
    in_root(
        [&] { state->settings.field(&settings::Settings::ui_size).set(settings::UiSize::Small); });
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(test::webkit_view(*fixture->window())));
    gtk_window_resize(GTK_WINDOW(top), 1024, 615);
    ASSERT_TRUE(fixture->page_until("return innerWidth === 1024 && innerHeight === 615;", 20s))
        << page_text("return innerWidth + ' x ' + innerHeight;");
    ASSERT_TRUE(fixture->page_until("return document.body.className.includes('ui-small');", 10s));
    const std::string normal =
        "[...document.querySelectorAll('[data-pane=right] .row')].find(r => "
        "r.querySelector('.label')?.textContent.trim() === 'UI size')?.querySelector("
        "'button:last-child')";
    ASSERT_EQ(page_text("const b = " + normal + "; return b ? b.textContent.trim() : '';"),
              "Normal");
    // Reached by Tab from the control before it, as a user would.
    ASSERT_TRUE(page_true("const b = " + normal +
                          "; const all = [...document.querySelectorAll('button, input, "
                          "[tabindex]')].filter(e => !e.disabled && e.tabIndex >= 0 && "
                          "e.checkVisibility()); all[all.indexOf(b) - 1].focus(); return true;"));
    key("Tab");
    ASSERT_TRUE(page_true("return document.activeElement === " + normal + ";"))
        << page_text("return document.activeElement.outerHTML.slice(0, 160);");
    key("space");
    ASSERT_TRUE(fixture->wait(
        [&] { return state->settings.peek().ui_size == settings::UiSize::Normal; }, 10s));
    ASSERT_TRUE(fixture->page_until("return !document.body.className.includes('ui-small');", 10s));
    // In the window, and the point at its middle is the button's own, not the card's over it.
    const std::string in_sight =
        "const b = document.activeElement; const r = b.getBoundingClientRect(); "
        "if (r.top < 0 || r.bottom > innerHeight || r.left < 0 || r.right > innerWidth) "
        "return false; const hit = document.elementFromPoint(r.left + r.width / 2, "
        "r.top + r.height / 2); return !!hit && (hit === b || b.contains(hit));";
    EXPECT_TRUE(fixture->page_until(in_sight, 5s))
        << "the focused button is out of sight: "
        << page_text(
               "const r = document.activeElement.getBoundingClientRect(); return "
               "document.activeElement.textContent + ' ' + JSON.stringify(r) + ' under ' + "
               "document.elementFromPoint(r.left + r.width / 2, r.top + r.height / "
               "2)?.outerHTML.slice(0, 120);");
    EXPECT_TRUE(page_true("return document.activeElement === " + normal + ";"));
    fixture->settle(300ms);
    shot("1024x640_normal_focused");
}

}  // namespace
}  // namespace kv::shell
