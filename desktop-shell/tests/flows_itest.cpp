// The window's flows end to end, as a user meets them: the real engine (`karvelt --engine` on
// the fake sound world, in a private configuration folder) and the window's root in this
// process's shell with the program's menu bar, on a private display, driven by real key presses,
// clicks, a file dragged from another program and the GTK file chooser. A test here: only the
// shell may include the window and the shell together. The update check answers that this build
// is the latest (no release server here). Screenshots of the dialog, the prompt, the capture card
// and the stacked overlays in both themes go beside the test log.
#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "desktop-shell/testing/flows_window.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "desktop-shell/window_host.hpp"
#include "update/check.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The transport's capture button takes a press: a frame of a run has come.
const std::string kCapturable =
    "const b = document.querySelector('.kv-transport > button:nth-child(3)'); "
    "return !!b && !b.disabled;";

// The focused field holds the source name typed into it.
const std::string kFocusHoldsMain =
    "const e = document.activeElement; return !!e && e.value === 'Main';";

class FlowsWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // No release server: Help › Check for Updates says this build is the latest, in a notice
        // (the message dialog the tests open over the prompts).
        ui::window::UpdateClient latest;
        latest.check = [] { return update::UpdateAnswer{update::UpToDate{}}; };
        rig.update = std::move(latest);
        std::string problem = rig.set_up();
        ASSERT_TRUE(problem.empty()) << problem;
        problem = rig.start_engine(KV_KARVELT);
        ASSERT_TRUE(problem.empty()) << problem;
        ASSERT_TRUE(
            rig.page_until("return !document.querySelector('[data-pane=right].offline');", 30s))
            << "the window never connected";
        // The keyboard goes to the page once the user has clicked into it.
        ASSERT_TRUE(rig.click(".kv-status"));
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "engine log:\n%s\n", rig.ended_engine_log().c_str());
    }

    std::string title() const { return rig.window->native.window->title(); }
    bool title_becomes(const std::string& wanted) {
        return rig.fixture->wait([&] { return title() == wanted; }, 20s);
    }
    std::string shown_title() {
        auto r = rig.fixture->eval(
            "const t = document.querySelector('.alert-card .alert-title'); "
            "return t ? t.textContent : '';");
        return r && r->is_string() ? r->get<std::string>() : std::string();
    }
    bool shows(const std::string& card_title) {
        return rig.fixture->wait([&] { return shown_title() == card_title; }, 20s);
    }
    // The text of the first element `css` selects, "" when there is none.
    std::string text_of(const std::string& css) {
        auto r = rig.fixture->eval("const e = document.querySelector(" + Json(css).dump() +
                                   "); return e ? e.textContent : '';");
        return r && r->is_string() ? r->get<std::string>() : std::string();
    }
    bool nothing_shown() {
        return rig.fixture->wait([&] { return shown_title().empty(); }, 20s);
    }

    // The open prompt's or alert's title (a card without a message body), "" when none shows.
    std::string overlay_title() {
        auto r = rig.fixture->eval(
            "const c = [...document.querySelectorAll('.alert-card')].find(c => "
            "!c.querySelector('.alert-content')); return c ? "
            "c.querySelector('.alert-title').textContent : '';");
        return r && r->is_string() ? r->get<std::string>() : std::string();
    }
    bool overlay_shows(const std::string& card_title) {
        return rig.fixture->wait([&] { return overlay_title() == card_title; }, 20s);
    }
    // Where the keyboard focus is: the title of the overlay whose layer holds it ("" outside
    // every overlay), whether that is the message dialog, and the focused field's text.
    Json focus() {
        auto r = rig.fixture->eval(
            "const e = document.activeElement; const l = e && e.closest('.alert-background'); "
            "return {overlay: l ? l.querySelector('.alert-title').textContent : '', "
            "dialog: !!l && !!l.querySelector('.alert-content'), field: !!e && "
            "e.tagName === 'INPUT', value: e && e.tagName === 'INPUT' ? e.value : null};");
        return r ? *r : Json();
    }
    bool focus_becomes(const Json& wanted) {
        return rig.fixture->wait([&] { return focus() == wanted; }, 10s);
    }

    // The control that has the keyboard focus: its text and whether its ring (or a list row's
    // mark) shows; "" and false when no control has it (the page, a layer or a field).
    Json focused_control() {
        auto r = rig.fixture->eval(
            "const e = document.activeElement; if (!e || e === document.body || "
            "e.hasAttribute('data-modal') || e.tagName === 'INPUT') return ['', false]; "
            "const s = getComputedStyle(e); "
            "return [e.textContent.trim(), s.outlineStyle !== 'none' || s.boxShadow !== 'none'];");
        return r ? *r : Json();
    }
    // The control of that text has the focus, with its ring.
    bool focus_on(const std::string& text) {
        return rig.fixture->wait(
            [&] {
                return focused_control() == Json::array({text, true});
            },
            10s);
    }
    // The transport's Run button shows a run.
    bool running() {
        auto r = rig.fixture->eval(
            "return !!document.querySelector('.kv-transport > button:last-child.toggled');");
        return r && *r == true;
    }
    bool runs(bool wanted) {
        return rig.fixture->wait([&] { return running() == wanted; }, 30s);
    }

    // The message dialog ("Up to date", from Help › Check for Updates) over the overlay titled
    // `title`, whose field holds the focus and `typed` (or, without a field, whose layer holds
    // the focus): once answered with Enter, once with Escape. Each key answers the dialog alone;
    // the overlay stays, with the focus back where it was and the text as typed.
    void dialog_over(const std::string& title, const std::optional<std::string>& typed,
                     const char* shot = nullptr) {
        ASSERT_TRUE(overlay_shows(title)) << "shown instead: '" << overlay_title() << "'";
        const Json before =
            typed
                ? Json{{"overlay", title}, {"dialog", false}, {"field", true}, {"value", *typed}}
                : Json{{"overlay", title}, {"dialog", false}, {"field", false}, {"value", nullptr}};
        ASSERT_TRUE(focus_becomes(before)) << title << ": the focus is at " << focus().dump();
        for (const char* key : {"Return", "Escape"}) {
            SCOPED_TRACE(title + " and " + key);
            ASSERT_TRUE(rig.menu("Check for Updates"));
            ASSERT_TRUE(shows("Up to date"));
            EXPECT_TRUE(focus_becomes({{"overlay", "Up to date"},
                                       {"dialog", true},
                                       {"field", false},
                                       {"value", nullptr}}))
                << "the dialog did not take the focus: " << focus().dump();
            if (shot && key == std::string("Return")) screenshots(shot);
            ASSERT_TRUE(rig.key(key));
            ASSERT_TRUE(rig.page_until("return !document.querySelector('.alert-content');"))
                << "the dialog stayed";
            EXPECT_EQ(overlay_title(), title) << "the key reached the overlay under the dialog";
            EXPECT_TRUE(focus_becomes(before)) << "the focus is at " << focus().dump();
        }
    }

    // `dialog_over` for a prompt whose field has the focus, `text` typed over what it held; then
    // Escape from the field closes the prompt.
    void typed_over(const std::string& title, const std::string& text, const char* shot = nullptr) {
        ASSERT_TRUE(overlay_shows(title)) << "shown instead: '" << overlay_title() << "'";
        ASSERT_TRUE(rig.page_until(
            "return !!document.activeElement && document.activeElement.tagName === 'INPUT' && "
            "!!document.activeElement.closest('.alert-card');"))
            << title << ": no field has the focus";
        ASSERT_TRUE(rig.key("ctrl+a"));
        ASSERT_TRUE(rig.type(text));
        ASSERT_TRUE(
            rig.page_until("return document.activeElement.value === " + Json(text).dump() + ";"));
        ASSERT_NO_FATAL_FAILURE(dialog_over(title, text, shot));
        ASSERT_TRUE(rig.key("Escape"));
        ASSERT_TRUE(rig.page_until("return !document.querySelector('.alert-card');"));
    }
    // Opens the context menu of the left pane's row (`row`: ".folder" or ".trace") named `name`
    // (the first such row without a name) and takes its item `item`.
    bool row_menu(const std::string& row, const std::string& name, const std::string& item) {
        const std::string css = "[data-pane=left] " + row + " .name";
        // The row may come a moment after its tab (a saved project's, from the engine).
        const bool there = rig.page_until(
            "return [...document.querySelectorAll(" + Json(css).dump() + ")].some(e => " +
            Json(name).dump() + " === '' || e.textContent.trim() === " + Json(name).dump() + ");");
        return there && (name.empty() ? rig.click(css, 3) : rig.click_text(css, name, 3)) &&
               rig.page_until("return !!document.querySelector('.context-menu-item');") &&
               rig.click_text(".context-menu-item", item);
    }
    bool left_tab(const std::string& tab) {
        return rig.click_text("[data-pane=left] .tab-bar button", tab);
    }
    // A run, and a capture of it as "take 1" of the new source Main; the run goes on.
    void capture_take_1() {
        ASSERT_TRUE(rig.click(".kv-transport > button:last-child"));
        ASSERT_TRUE(rig.page_until(kCapturable, 30s)) << "no frame of a run";
        ASSERT_TRUE(rig.key("Return"));
        ASSERT_TRUE(overlay_shows("Capture"));
        ASSERT_TRUE(
            rig.page_until("return document.activeElement?.placeholder === 'New source name';"));
        ASSERT_TRUE(rig.type("Main"));
        ASSERT_TRUE(rig.page_until(kFocusHoldsMain));
    }
    void store_take_1() {
        ASSERT_TRUE(rig.click_into("input[placeholder=\"The source's name if empty\"]"));
        ASSERT_TRUE(rig.type("take 1"));
        ASSERT_TRUE(rig.key("Return"));
        ASSERT_TRUE(nothing_shown());
        ASSERT_TRUE(
            rig.page_until("return document.querySelector('[data-pane=left]')"
                           ".textContent.includes('take 1');"))
            << "the capture stored nothing; the left pane reads \"" << text_of("[data-pane=left]")
            << "\", the status line \"" << text_of(".kv-status") << "\", the dialog \""
            << text_of(".alert-card") << "\"";
    }
    void save_as_show_a() {
        ASSERT_TRUE(rig.key("ctrl+s"));
        ASSERT_TRUE(overlay_shows("Save project as"));
        ASSERT_TRUE(rig.type("Show A"));
        ASSERT_TRUE(rig.key("Return"));
        ASSERT_TRUE(title_becomes("Karvelt - Show A")) << title();
    }

    void screenshots(const std::string& state) {
        const auto body = rig.fixture->eval("return document.body.className;");
        for (const char* theme : {"dark", "light"}) {
            ASSERT_TRUE(
                rig.fixture->eval(std::string("document.body.className = '") + theme + " ';"));
            rig.settle(400ms);
            const std::string path =
                std::string(KV_FLOWS_SHOTS) + "/flows_" + state + "_" + theme + ".png";
            const auto shot = test::save_snapshot(*rig.fixture, rig.view(), path);
            EXPECT_TRUE(shot) << state << ": " << (shot ? "" : shot.error());
        }
        if (body && body->is_string()) {
            ASSERT_TRUE(rig.fixture->eval("document.body.className = " + body->dump() + ";"));
        }
        rig.settle(200ms);
    }

    test::FlowsWindowRig rig;
    kv::test::ScratchDir out;
};

TEST_F(FlowsWindow, SaveNewExportAndADroppedProjectFile) {
    // Ctrl+S on the untitled project asks for its name, once (the menu binds no key).
    ASSERT_TRUE(rig.key("ctrl+s"));
    ASSERT_TRUE(shows("Save project as"));
    screenshots("prompt");
    ASSERT_TRUE(rig.type("Show 1"));
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(nothing_shown());
    const fs::path saved = rig.config() / "projects" / "Show 1.kvproject";
    ASSERT_TRUE(rig.fixture->wait([&] { return fs::exists(saved); }, 20s));
    ASSERT_TRUE(title_becomes("Karvelt - Show 1")) << title();

    // Ctrl+S on the named project saves it once: the page's listener takes the key, the menu
    // only shows it.
    const auto saves = [&] {
        const std::string log = rig.engine_log();
        std::size_t n = 0;
        for (auto at = log.find("project saved name=Show 1"); at != std::string::npos;
             at = log.find("project saved name=Show 1", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(rig.fixture->wait([&] { return saves() == 1; }, 10s));
    ASSERT_TRUE(rig.key("ctrl+s"));
    ASSERT_TRUE(rig.fixture->wait([&] { return saves() >= 2; }, 10s));
    rig.settle(1500ms);
    EXPECT_EQ(saves(), 2u);

    // Export through the menu and GTK's own file chooser.
    ASSERT_TRUE(rig.menu("Export"));
    ASSERT_TRUE(rig.run({"xdotool", "search", "--sync", "--onlyvisible", "--name",
                         "^Export Project$", "windowfocus", "--sync", "%1"}));
    const fs::path exported = out / "Show 1.kvproject";
    ASSERT_TRUE(rig.run({"xdotool", "key", "--delay", "40", "ctrl+a"}));
    ASSERT_TRUE(rig.type(exported.string()));
    ASSERT_TRUE(rig.run({"xdotool", "key", "--delay", "40", "Return"}));
    ASSERT_TRUE(rig.fixture->wait([&] { return fs::exists(exported); }, 20s));
    ASSERT_TRUE(rig.fixture->wait([&] { return fs::file_size(exported) > 0; }, 5s));

    // A new project; the exported file, dragged from another program onto the window, is
    // imported and opened: it holds the saved project's bytes, so the engine takes it as that
    // project again.
    ASSERT_TRUE(rig.click(".kv-status"));
    ASSERT_TRUE(rig.key("ctrl+n"));
    ASSERT_TRUE(title_becomes("Karvelt - Untitled")) << title();
    EXPECT_TRUE(nothing_shown()) << "a clean project asks nothing";
    {
        test::Beside source({KV_SHELL_DRAG_SOURCE, "1000", "600", exported.string()});
        ASSERT_TRUE(
            rig.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Drag source$"}));
        gint ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(rig.view())), &ox, &oy);
        const auto at = [&](int x, int y) {
            return rig.run(
                {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
        };
        ASSERT_TRUE(at(1060, 660));
        ASSERT_TRUE(rig.run({"xdotool", "mousedown", "1"}));
        ASSERT_TRUE(at(1075, 675));
        ASSERT_TRUE(at(1090, 690));
        ASSERT_TRUE(at(ox + 600, oy + 400));
        rig.settle(300ms);
        ASSERT_TRUE(at(ox + 604, oy + 402));
        // A busy drag source may start its drag late: the release waits until the drag is over
        // the page, or it would come before the drag began.
        ASSERT_TRUE(rig.page_until("return !!window.lastDragTarget;", 20s))
            << "the drag never reached the page";
        rig.settle(300ms);
        ASSERT_TRUE(rig.run({"xdotool", "mouseup", "1"}));
    }
    ASSERT_TRUE(title_becomes("Karvelt - Show 1")) << title();
    int files = 0;
    for (const auto& e : fs::directory_iterator(rig.config() / "projects"))
        files += e.path().extension() == ".kvproject" ? 1 : 0;
    EXPECT_EQ(files, 1) << "the same bytes make no second project";

    // Ctrl+N, then Ctrl+O shows the project list (also with the left pane hidden) and a click on
    // the project opens it.
    ASSERT_TRUE(rig.click(".kv-status"));
    ASSERT_TRUE(rig.key("ctrl+n"));
    ASSERT_TRUE(title_becomes("Karvelt - Untitled")) << title();
    ASSERT_TRUE(rig.key("q"));
    ASSERT_TRUE(rig.page_until("return !document.querySelector('[data-pane=left]');"));
    ASSERT_TRUE(rig.key("ctrl+o"));
    ASSERT_TRUE(
        rig.page_until("return !!document.querySelector('[data-pane=left] .tab-btn.active') && "
                       "document.querySelector('[data-pane=left] .tab-btn.active').textContent === "
                       "'Projects';"));
    ASSERT_TRUE(rig.click_text("[data-pane=left] .trace", "Show 1"));
    ASSERT_TRUE(title_becomes("Karvelt - Show 1")) << title();
}

TEST_F(FlowsWindow, TheCaptureCardNamesAMeasurement) {
    ASSERT_TRUE(rig.key("space"));
    ASSERT_TRUE(
        rig.page_until("return !!document.querySelector('.kv-transport') && "
                       "document.querySelector('.kv-status').textContent.length > 0;"));
    // Enter captures once a frame says the measurement runs.
    ASSERT_TRUE(rig.fixture->wait(
        [&] {
            rig.key("Return");
            return shown_title() == "Capture";
        },
        30s));
    // A project without sources: the Source row waits for a new name, and has the focus.
    ASSERT_TRUE(rig.page_until(
        "return document.activeElement && document.activeElement.placeholder === 'New source "
        "name';"));
    screenshots("capture");
    ASSERT_TRUE(rig.key("Return"));
    EXPECT_EQ(shown_title(), "Capture") << "no source yet: the prompt stays";
    ASSERT_TRUE(rig.type("Main"));
    // WebKit queues keys and presses apart: a busy web process can take the click first.
    ASSERT_TRUE(rig.page_until(kFocusHoldsMain));
    ASSERT_TRUE(rig.click_into("input[placeholder=\"The source's name if empty\"]"));
    ASSERT_TRUE(rig.type("FOH 1"));
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(nothing_shown());
    EXPECT_TRUE(title_becomes("Karvelt - Untitled*")) << "the trace is stored: " << title();
}

// The run button's tooltip shows while the pointer rests on it; the click that starts the run
// hides it, and it stays hidden while the pointer moves on over the button: the user looks at
// what the click started. It comes back when the pointer enters the button again.
TEST_F(FlowsWindow, AClickHidesTheTooltipOfWhatWasClicked) {
    const std::string button = ".kv-transport > button:last-child";
    // The tooltip layer's text while it shows, "" while it is hidden.
    const std::string tooltip =
        "const t = document.querySelector('.tooltip'); "
        "return t && t.style.opacity === '1' ? t.textContent : '';";
    const auto shown = [&] {
        auto r = rig.fixture->eval(tooltip);
        return r && r->is_string() ? r->get<std::string>() : std::string("?");
    };
    // The pointer, without a click, to `dx` px right of the middle of what `css` selects.
    const auto pointer_to = [&](const std::string& css, int dx) {
        auto r = rig.fixture->eval("const r = document.querySelector(" + Json(css).dump() +
                                   ").getBoundingClientRect(); return [Math.round(r.left + "
                                   "r.width / 2), Math.round(r.top + r.height / 2)];");
        ASSERT_TRUE(r && r->is_array()) << css;
        gint ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(rig.view())), &ox, &oy);
        ASSERT_TRUE(
            rig.run({"xdotool", "mousemove", "--sync", std::to_string(ox + (*r)[0].get<int>() + dx),
                     std::to_string(oy + (*r)[1].get<int>())}));
    };
    ASSERT_NO_FATAL_FAILURE(pointer_to(button, 0));
    ASSERT_TRUE(rig.fixture->wait([&] { return shown() == "Run (Space)"; }, 20s))
        << "the tooltip shows \"" << shown() << "\"";
    screenshots("tooltip_hovered");
    ASSERT_TRUE(rig.run({"xdotool", "click", "1"}));
    ASSERT_TRUE(rig.page_until(kCapturable, 30s)) << "the click started no run";
    ASSERT_NO_FATAL_FAILURE(pointer_to(button, 3));
    rig.settle(500ms);
    EXPECT_EQ(shown(), "") << "the tooltip stayed after the click";
    screenshots("tooltip_after_click");
    ASSERT_NO_FATAL_FAILURE(pointer_to(".kv-status", 0));
    ASSERT_NO_FATAL_FAILURE(pointer_to(button, 0));
    EXPECT_TRUE(rig.fixture->wait([&] { return shown() == "Stop (Space)"; }, 20s))
        << "entered again, the tooltip shows \"" << shown() << "\"";
}

TEST_F(FlowsWindow, ClosingAsksAndTheEngineStaysOrStops) {
    // Ctrl+Q and File › Exit ask as the close button does; Escape keeps the window.
    ASSERT_TRUE(rig.key("ctrl+q"));
    ASSERT_TRUE(shows("Quit Karvelt")) << "Ctrl+Q";
    ASSERT_TRUE(rig.key("Escape"));
    ASSERT_TRUE(nothing_shown());
    ASSERT_TRUE(rig.menu("Exit"));
    ASSERT_TRUE(shows("Quit Karvelt")) << "File › Exit";
    ASSERT_TRUE(rig.key("Escape"));
    ASSERT_TRUE(nothing_shown());
    EXPECT_TRUE(rig.host->exits.empty());

    rig.close_window();
    ASSERT_TRUE(shows("Quit Karvelt"));
    screenshots("dialog");
    ASSERT_TRUE(rig.click_button("Leave Running"));
    ASSERT_TRUE(rig.fixture->wait([&] { return !rig.host->exits.empty(); }, 10s));
    EXPECT_EQ(rig.host->exits.front().code, 0);
    rig.settle(500ms);
    EXPECT_TRUE(test::engine_listening()) << "Leave Running leaves the engine";

    rig.close_window();
    ASSERT_TRUE(shows("Quit Karvelt"));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.click_button("Shut Down Engine"));
    ASSERT_TRUE(rig.fixture->wait([&] { return rig.host->exits.size() == 2; }, 10s));
    EXPECT_EQ(rig.host->exits.back().code, 0);
    EXPECT_LT(rig.host->exits.back().at - asked, 7s);
    EXPECT_TRUE(rig.fixture->wait([&] { return rig.engine_ended(); }, 7s)) << "the engine stopped";
    EXPECT_FALSE(test::engine_listening());
}

// Overlays over overlays, and the keys and clicks that go with them, during a run: the keypad's
// Enter after a click on Run, Enter that commits a number field, a press beside a list opened in
// the capture card, Tab through the card, and a message dialog that opens over a prompt.
TEST_F(FlowsWindow, OverlaysStackAndKeysGoToWhatIsOnTop) {
    const auto focused_on = [&](const std::string& placeholder) {
        return rig.page_until(
            "return !!document.activeElement && "
            "document.activeElement.placeholder === " +
                Json(placeholder).dump() + ";",
            10s);
    };
    const auto left_pane_has = [&](const std::string& text) {
        return rig.page_until(
            "const p = document.querySelector('[data-pane=left]'); return !!p && "
            "p.textContent.includes(" +
            Json(text).dump() + ");");
    };
    const std::string name_field = "The source's name if empty";
    const std::string capturable =
        "const b = document.querySelector('.kv-transport > button:nth-child(3)'); "
        "return !!b && !b.disabled;";

    // Run by a click, which leaves no focus on the transport's button: the keypad's Enter
    // captures, as Enter does, and does not press the button (which would stop the run).
    ASSERT_TRUE(rig.click(".kv-transport > button:last-child"));
    ASSERT_TRUE(rig.page_until(capturable, 30s)) << "no frame of a run";
    ASSERT_TRUE(rig.key("KP_Enter"));
    ASSERT_TRUE(shows("Capture")) << "the keypad's Enter";
    ASSERT_TRUE(focused_on("New source name"));
    ASSERT_TRUE(rig.type("Main"));
    ASSERT_TRUE(rig.page_until(kFocusHoldsMain));
    ASSERT_TRUE(rig.click_into("input[placeholder=\"" + name_field + "\"]"));
    ASSERT_TRUE(rig.type("take 1"));
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(nothing_shown());
    ASSERT_TRUE(rig.page_until(capturable)) << "the run goes on";

    // Enter that commits a number field (Delay ms) is no shortcut: nothing opens and the field
    // keeps the focus; once it is left, the next key reaches the window (a Capture prompt would
    // take it).
    auto delay = rig.fixture->eval(
        "const i = [...document.querySelectorAll('input.stepper')].find((i) => i.closest('.row') "
        "&& i.closest('.row').textContent.includes('Delay ms')); if (!i) return false; "
        "i.id = i.id || 'kv-delay'; return '#' + i.id;");
    ASSERT_TRUE(delay && delay->is_string()) << "no Delay ms field";
    ASSERT_TRUE(rig.click_into(delay->get<std::string>()));
    ASSERT_TRUE(rig.key("ctrl+a"));
    ASSERT_TRUE(rig.type("1.5"));
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(rig.page_until("return document.activeElement?.id === " +
                               Json(delay->get<std::string>().substr(1)).dump() + ";"))
        << "the Enter took the focus from the field";
    EXPECT_EQ(shown_title(), "");
    ASSERT_TRUE(rig.fixture->eval("document.activeElement.blur(); return true;"));
    ASSERT_TRUE(rig.key("q"));
    ASSERT_TRUE(rig.page_until("return !document.querySelector('[data-pane=left]');"))
        << "the Enter opened something that took the next key: " << shown_title();
    EXPECT_EQ(shown_title(), "");
    ASSERT_TRUE(rig.key("q"));
    ASSERT_TRUE(rig.page_until("return !!document.querySelector('[data-pane=left]');"));

    // The second capture: Source and Position are lists. A press beside an open list closes the
    // list only; the prompt and the typed name stay.
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(shows("Capture"));
    ASSERT_TRUE(focused_on(name_field));
    ASSERT_TRUE(rig.type("take 2"));
    const std::string name_value = "document.querySelector(" +
                                   Json("input[placeholder=\"" + name_field + "\"]").dump() +
                                   ")?.value";
    const std::string typed_name = "return " + name_value + ";";
    EXPECT_TRUE(rig.page_until("return " + name_value + " === 'take 2';"))
        << "the name reads " << rig.fixture->eval(typed_name)->dump();
    ASSERT_TRUE(rig.click(".alert-card .kv-card .dropdown-container .button"));
    ASSERT_TRUE(rig.page_until("return !!document.querySelector('.dropdown-content');"));
    screenshots("list_in_prompt");
    ASSERT_TRUE(rig.click_at(12, 12));
    ASSERT_TRUE(rig.page_until("return !document.querySelector('.dropdown-content');"));
    EXPECT_EQ(shown_title(), "Capture") << "the press beside the list cancelled the prompt";
    const auto typed = rig.fixture->eval(typed_name);
    EXPECT_EQ(typed ? *typed : Json(), Json("take 2"));

    // Tab from a new position's name goes on to the trace's name.
    ASSERT_TRUE(rig.click(".alert-card .kv-card .row:nth-child(2) .dropdown-container .button"));
    ASSERT_TRUE(rig.page_until("return !!document.querySelector('.dropdown-content');"));
    ASSERT_TRUE(rig.click_text(".dropdown-link", "New position…"));
    ASSERT_TRUE(focused_on("New position name"));
    ASSERT_TRUE(rig.type("Stage"));
    ASSERT_TRUE(rig.key("Tab"));
    ASSERT_TRUE(focused_on(name_field)) << "Tab from the new position's name";
    ASSERT_TRUE(rig.key("ctrl+a"));
    ASSERT_TRUE(rig.type("take 3"));
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(nothing_shown());
    EXPECT_TRUE(left_pane_has("Stage"));
    EXPECT_TRUE(left_pane_has("take 3"));

    // A message dialog that opens over a prompt (New Project with unsaved changes, from the menu
    // while the New position prompt is open) is drawn on top and takes the click and the keys.
    ASSERT_TRUE(title_becomes("Karvelt - Untitled*")) << title();
    ASSERT_TRUE(rig.click("[data-pane=left] .tab-bar > .button"));
    ASSERT_TRUE(shows("New position"));
    ASSERT_TRUE(rig.page_until(
        "return !!document.activeElement && document.activeElement.tagName === 'INPUT';"));
    ASSERT_TRUE(rig.type("Balcony"));
    // The keys are typed when the field holds them all: the menu would come between them.
    ASSERT_TRUE(rig.page_until("return document.activeElement.value === 'Balcony';"));
    const std::string dialog_open = "return !!document.querySelector('.alert-content');";
    const std::string dialog_gone = "return !document.querySelector('.alert-content');";
    ASSERT_TRUE(rig.menu("New Project"));
    ASSERT_TRUE(rig.page_until(dialog_open));
    auto on_top = rig.fixture->eval(
        "const card = document.querySelector('.alert-content').parentElement; "
        "const r = card.getBoundingClientRect(); "
        "return card.contains(document.elementFromPoint(r.left + r.width / 2, r.top + 8));");
    EXPECT_EQ(on_top ? *on_top : Json(), Json(true)) << "the dialog is drawn on top";
    screenshots("dialog_over_prompt");
    ASSERT_TRUE(rig.click_text(".alert-content + .horizontal button", "Cancel"));
    ASSERT_TRUE(rig.page_until(dialog_gone)) << "the click meant for the dialog missed it";
    EXPECT_EQ(shown_title(), "New position");
    ASSERT_TRUE(rig.menu("New Project"));
    ASSERT_TRUE(rig.page_until(dialog_open));
    ASSERT_TRUE(rig.key("Escape"));
    ASSERT_TRUE(rig.page_until(dialog_gone));
    EXPECT_EQ(shown_title(), "New position") << "Escape answered the dialog only";
    ASSERT_TRUE(rig.click_into(".alert-card input"));
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(nothing_shown());
    EXPECT_TRUE(left_pane_has("Balcony"));
    EXPECT_EQ(title(), "Karvelt - Untitled*") << "no new project";
}

// Over every prompt with a text field, a message dialog takes the keys from the field the user
// left the focus in: Enter and Escape answer the dialog alone, and the field has the focus back
// with what was typed. The prompts come as a user opens them: the capture card during a run, Save
// As by its shortcut, the lists' new and rename entries, and the Export card's console send.
TEST_F(FlowsWindow, ADialogOverAPromptsFieldTakesEnterAndEscapeAndGivesTheFieldBack) {
    ASSERT_NO_FATAL_FAILURE(capture_take_1());
    ASSERT_NO_FATAL_FAILURE(dialog_over("Capture", "Main"));
    // The capture goes on from there and stores its trace.
    ASSERT_NO_FATAL_FAILURE(store_take_1());
    // Stopped before the next key: a key can reach the page before the press, which would then
    // land on the prompt's backdrop.
    ASSERT_TRUE(rig.click(".kv-transport > button:last-child"));
    ASSERT_TRUE(runs(false));

    ASSERT_TRUE(rig.key("ctrl+shift+s"));
    ASSERT_NO_FATAL_FAILURE(typed_over("Save project as", "Show A"));
    ASSERT_NO_FATAL_FAILURE(save_as_show_a());

    ASSERT_TRUE(left_tab("Positions"));
    ASSERT_TRUE(rig.click("[data-pane=left] .tab-bar > .button"));
    ASSERT_NO_FATAL_FAILURE(typed_over("New position", "Balcony", "dialog_over_field"));
    ASSERT_TRUE(row_menu(".folder", "", "Rename"));
    ASSERT_NO_FATAL_FAILURE(typed_over("Rename position", "Front"));
    ASSERT_TRUE(row_menu(".trace", "take 1", "Rename"));
    ASSERT_NO_FATAL_FAILURE(typed_over("Rename trace", "take one"));

    ASSERT_TRUE(left_tab("Sources"));
    ASSERT_TRUE(rig.click("[data-pane=left] .tab-bar > .button"));
    ASSERT_NO_FATAL_FAILURE(typed_over("New source", "Sub"));
    ASSERT_TRUE(row_menu(".trace", "Main", "Rename"));
    ASSERT_NO_FATAL_FAILURE(typed_over("Rename source", "Mains"));

    ASSERT_TRUE(left_tab("Projects"));
    ASSERT_TRUE(row_menu(".trace", "Show A", "Rename"));
    ASSERT_NO_FATAL_FAILURE(typed_over("Rename project", "Show B"));

    ASSERT_TRUE(rig.click_text("[data-pane=right] .tab-bar button", "EQ"));
    // The Export card lies below the fold of the right pane: scrolled to, then pressed.
    const auto wing = rig.fixture->eval(
        "const b = [...document.querySelectorAll('[data-pane=right] .kv-card button')].find(b => "
        "b.textContent.trim() === 'Wing'); if (!b) return false; b.scrollIntoView({block: "
        "'center'}); return !b.disabled;");
    ASSERT_EQ(wing ? *wing : Json(), Json(true)) << "no Wing button to press";
    rig.settle();
    ASSERT_TRUE(rig.click_text("[data-pane=right] .kv-card button", "Wing"));
    ASSERT_NO_FATAL_FAILURE(typed_over("Send Main to Wing", "10.0.0.9"));
    EXPECT_EQ(title(), "Karvelt - Show A");
}

// Over the find-delay alert and over a deletion's question (neither has a field), a message
// dialog takes Enter and Escape alike, and the overlay has the keys back once it is answered: the
// last deletion is confirmed by Enter. Under the alert, a field that kept the focus gives its keys
// to the alert.
TEST_F(FlowsWindow, ADialogOverADeletionOrTheFindDelayAlertTakesTheKeysAlone) {
    ASSERT_NO_FATAL_FAILURE(capture_take_1());
    ASSERT_NO_FATAL_FAILURE(store_take_1());
    ASSERT_NO_FATAL_FAILURE(save_as_show_a());

    ASSERT_TRUE(rig.key("d"));
    ASSERT_NO_FATAL_FAILURE(dialog_over("Find delay", std::nullopt));
    auto delay = rig.fixture->eval(
        "const i = [...document.querySelectorAll('input.stepper')].find((i) => i.closest('.row') "
        "&& i.closest('.row').textContent.includes('Delay ms')); if (!i) return null; "
        "i.focus(); return i.value;");
    ASSERT_TRUE(delay && delay->is_string()) << "no Delay ms field";
    ASSERT_TRUE(rig.key("Escape"));
    ASSERT_TRUE(rig.page_until("return !document.querySelector('.alert-card');"))
        << "Escape from the field under the alert did not reach the alert";
    ASSERT_TRUE(rig.click(".kv-transport > button:last-child"));
    ASSERT_TRUE(runs(false));

    const auto closed = [&] {
        return rig.key("Escape") &&
               rig.page_until("return !document.querySelector('.alert-card');");
    };
    ASSERT_TRUE(left_tab("Projects"));
    ASSERT_TRUE(row_menu(".trace", "Show A", "Delete"));
    ASSERT_NO_FATAL_FAILURE(
        dialog_over("Delete the project Show A?", std::nullopt, "dialog_over_question"));
    ASSERT_TRUE(closed());
    ASSERT_TRUE(left_tab("Sources"));
    ASSERT_TRUE(row_menu(".trace", "Main", "Delete"));
    ASSERT_NO_FATAL_FAILURE(dialog_over("Delete Main and its 1 traces?", std::nullopt));
    ASSERT_TRUE(closed());
    ASSERT_TRUE(left_tab("Positions"));
    const auto position = rig.fixture->eval(
        "return document.querySelector('[data-pane=left] .folder .name')?.textContent;");
    ASSERT_TRUE(position && position->is_string());
    ASSERT_TRUE(row_menu(".folder", "", "Delete"));
    ASSERT_NO_FATAL_FAILURE(
        dialog_over("Delete " + position->get<std::string>() + " and its 1 traces?", std::nullopt));
    ASSERT_TRUE(closed());
    ASSERT_TRUE(row_menu(".trace", "take 1", "Delete"));
    ASSERT_NO_FATAL_FAILURE(dialog_over("Delete take 1?", std::nullopt));
    EXPECT_TRUE(
        rig.page_until("return document.querySelector('[data-pane=left]')"
                       ".textContent.includes('take 1');"))
        << "a key under a dialog deleted the trace";
    // The question has the keys again: Enter deletes.
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(rig.page_until("return !document.querySelector('.alert-card');"));
    EXPECT_TRUE(
        rig.page_until("return !document.querySelector('[data-pane=left]')"
                       ".textContent.includes('take 1');"))
        << "Enter did not confirm the deletion";
}

// A message dialog from the keyboard: the default answer's button has the focus and its ring as
// the dialog opens, Tab walks the buttons round, and Enter answers with the focused one: "Don't
// Save" leaves the project file as it was and the new project opens.
TEST_F(FlowsWindow, EnterOnDontSaveLeavesTheProjectFileAndOpensTheNewProject) {
    ASSERT_NO_FATAL_FAILURE(capture_take_1());
    ASSERT_NO_FATAL_FAILURE(store_take_1());
    ASSERT_NO_FATAL_FAILURE(save_as_show_a());
    ASSERT_TRUE(rig.click(".kv-transport > button:last-child"));
    ASSERT_TRUE(runs(false));
    const fs::path file = rig.config() / "projects" / "Show A.kvproject";
    const auto bytes = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(rig.fixture->wait([&] { return !bytes().empty(); }, 10s));
    const std::string saved = bytes();

    // An unsaved deletion: the question's Enter confirms it (its Delete has the focus).
    ASSERT_TRUE(left_tab("Positions"));
    ASSERT_TRUE(row_menu(".trace", "take 1", "Delete"));
    ASSERT_TRUE(overlay_shows("Delete take 1?"));
    EXPECT_TRUE(focus_on("Delete")) << focused_control().dump();
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(title_becomes("Karvelt - Show A*")) << title();

    ASSERT_TRUE(rig.key("ctrl+n"));
    ASSERT_TRUE(shows("Unsaved Changes"));
    EXPECT_TRUE(focus_on("Save")) << "the default answer: " << focused_control().dump();
    screenshots("dialog_default_focused");
    ASSERT_TRUE(rig.key("Tab"));
    EXPECT_TRUE(focus_on("Cancel")) << "Tab goes round: " << focused_control().dump();
    ASSERT_TRUE(rig.key("Tab"));
    ASSERT_TRUE(focus_on("Don't Save")) << focused_control().dump();
    screenshots("dialog_dont_save_focused");
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(title_becomes("Karvelt - Untitled")) << title();
    EXPECT_TRUE(nothing_shown());
    rig.settle(1s);
    EXPECT_TRUE(bytes() == saved) << "the project file changed: " << saved.size() << " -> "
                                  << bytes().size() << " bytes";
}

// The Quit question from the keyboard: Space on the focused Cancel keeps the window, Enter on the
// focused "Leave Running" closes it and leaves the engine running.
TEST_F(FlowsWindow, SpaceAndEnterOnTheQuitQuestionsFocusedButtons) {
    ASSERT_TRUE(rig.key("ctrl+q"));
    ASSERT_TRUE(shows("Quit Karvelt"));
    EXPECT_TRUE(focus_on("Shut Down Engine")) << focused_control().dump();
    ASSERT_TRUE(rig.key("Tab"));
    ASSERT_TRUE(focus_on("Cancel")) << focused_control().dump();
    ASSERT_TRUE(rig.key("space"));
    ASSERT_TRUE(nothing_shown());
    rig.settle(500ms);
    EXPECT_TRUE(rig.host->exits.empty());

    ASSERT_TRUE(rig.key("ctrl+q"));
    ASSERT_TRUE(shows("Quit Karvelt"));
    ASSERT_TRUE(rig.key("Tab"));
    ASSERT_TRUE(rig.key("Tab"));
    ASSERT_TRUE(focus_on("Leave Running")) << focused_control().dump();
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(rig.fixture->wait([&] { return !rig.host->exits.empty(); }, 10s));
    EXPECT_EQ(rig.host->exits.front().code, 0);
    rig.settle(1s);
    EXPECT_TRUE(test::engine_listening()) << "Enter on Leave Running stopped the engine";
    EXPECT_FALSE(rig.engine_ended());
}

// After a mouse click on a tab, a button or a card no control keeps the keys: Space starts and
// stops the measurement and Enter captures. A tab that Tab reached takes Space and Enter itself.
TEST_F(FlowsWindow, AClickLeavesTheShortcutsAndATabbedControlTakesItsKeys) {
    ASSERT_TRUE(left_tab("Projects"));
    EXPECT_EQ(focused_control(), Json::array({"", false})) << "the click left the focus";
    ASSERT_TRUE(rig.key("space"));
    ASSERT_TRUE(runs(true)) << "Space after a click on a tab";
    ASSERT_TRUE(rig.click_text("[data-pane=right] .tab-bar button", "EQ"));
    ASSERT_TRUE(rig.key("space"));
    ASSERT_TRUE(runs(false)) << "Space after a click on a tab stops the run";
    ASSERT_TRUE(rig.click_text("[data-pane=right] .tab-bar button", "Config"));
    ASSERT_TRUE(rig.key("space"));
    ASSERT_TRUE(runs(true));
    ASSERT_TRUE(rig.page_until(kCapturable, 30s)) << "no frame of a run";
    ASSERT_TRUE(rig.click("[data-pane=right] .kv-card > .folder.static"));
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(shows("Capture")) << "Enter after a click on a card";
    ASSERT_TRUE(rig.key("Escape"));
    ASSERT_TRUE(nothing_shown());

    // The keys go on from the clicked tab: Tab puts the ring on Projects (the bar's one stop),
    // Right on Positions, which shows it; Space and Enter on a tab start and capture nothing.
    ASSERT_TRUE(left_tab("Projects"));
    ASSERT_TRUE(rig.key("Tab"));
    ASSERT_TRUE(focus_on("Projects")) << focused_control().dump();
    ASSERT_TRUE(rig.key("Right"));
    ASSERT_TRUE(focus_on("Positions")) << focused_control().dump();
    screenshots("tab_focused");
    ASSERT_TRUE(rig.key("space"));
    ASSERT_TRUE(rig.page_until(
        "return document.querySelector('[data-pane=left] .tab-btn.active')?.textContent === "
        "'Positions';"));
    ASSERT_TRUE(left_tab("Projects"));
    ASSERT_TRUE(rig.key("Tab"));
    ASSERT_TRUE(rig.key("Right"));
    ASSERT_TRUE(focus_on("Positions")) << focused_control().dump();
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(rig.page_until(
        "return document.querySelector('[data-pane=left] .tab-btn.active')?.textContent === "
        "'Positions';"));
    rig.settle(500ms);
    EXPECT_TRUE(running()) << "Space on the tab stopped the run";
    EXPECT_EQ(shown_title(), "") << "Enter on the tab captured";
    // Escape lets go of the tab: Space is the window's again.
    ASSERT_TRUE(rig.key("Escape"));
    ASSERT_TRUE(rig.key("space"));
    EXPECT_TRUE(runs(false));
}

// The left pane's rows from the keyboard: Tab reaches a row's name, and Enter and Space press it
// as a click on the row does (a trace marked and let go, a position made the current one); the
// keys start no run.
TEST_F(FlowsWindow, TheLeftPanesRowsArePressedByKeys) {
    ASSERT_NO_FATAL_FAILURE(capture_take_1());
    ASSERT_NO_FATAL_FAILURE(store_take_1());
    ASSERT_TRUE(rig.click(".kv-transport > button:last-child"));
    ASSERT_TRUE(runs(false));
    const std::string first = rig.state->link.position.peek();
    ASSERT_FALSE(first.empty());
    rig.window->dom->in_scope(rig.window->dom->root_scope(),
                              [&] { rig.state->prompt.set(ui::state::prompt::NewPosition{}); });
    ASSERT_TRUE(rig.page_until("return document.activeElement?.tagName === 'INPUT';"));
    ASSERT_TRUE(rig.type("Stage"));
    ASSERT_TRUE(rig.page_until("return document.activeElement.value === 'Stage';"));
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(nothing_shown());
    ASSERT_TRUE(rig.fixture->wait([&] { return rig.state->link.position.peek() == "Stage"; }, 10s))
        << "the new position is not the current one";

    // Tab from the clicked tab until the row's name has the focus.
    const auto tab_to = [&](const std::string& name) {
        for (int i = 0; i < 20; ++i) {
            if (!rig.key("Tab")) return false;
            rig.settle(100ms);
            if (focused_control()[0] == name) return focus_on(name);
        }
        return false;
    };
    const std::string marked =
        "return document.querySelector('[data-pane=left] .trace.selected .name')?.textContent";
    ASSERT_TRUE(left_tab("Positions"));
    ASSERT_TRUE(tab_to("take 1")) << focused_control().dump();
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(rig.page_until(marked + " === 'take 1';")) << "Enter on the trace's name";
    ASSERT_TRUE(rig.key("space"));
    ASSERT_TRUE(rig.page_until(marked + " === undefined;")) << "Space on the marked trace";

    ASSERT_TRUE(left_tab("Positions"));
    ASSERT_TRUE(tab_to(first)) << focused_control().dump();
    screenshots("row_focused");
    ASSERT_TRUE(rig.key("space"));
    EXPECT_TRUE(rig.fixture->wait([&] { return rig.state->link.position.peek() == first; }, 10s))
        << "Space on the position's name";
    rig.settle(500ms);
    EXPECT_FALSE(running()) << "a key on a row started a run";
    EXPECT_EQ(shown_title(), "") << "a key on a row opened a prompt";
}

// The capture card's Position list, by keys alone: Shift+Tab from the name reaches it, Space opens
// it and Escape closes only the list, Down opens it on the current position and walks on to
// "New position…", Enter chooses that, and the trace is stored at the new position.
TEST_F(FlowsWindow, AListIsWalkedAndChosenByKeysAlone) {
    ASSERT_NO_FATAL_FAILURE(capture_take_1());
    ASSERT_NO_FATAL_FAILURE(store_take_1());
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(shows("Capture"));
    const std::string name_field = "input[placeholder=\"The source's name if empty\"]";
    ASSERT_TRUE(rig.page_until("return document.activeElement === document.querySelector(" +
                               Json(name_field).dump() + ");"));
    const auto position = rig.fixture->eval(
        "return document.querySelector('.alert-card .kv-card .row:nth-child(2) "
        ".dropdown-container .button').textContent.trim();");
    ASSERT_TRUE(position && position->is_string());
    ASSERT_TRUE(rig.key("shift+Tab"));
    ASSERT_TRUE(focus_on(position->get<std::string>())) << focused_control().dump();

    const std::string list_open = "return !!document.querySelector('.dropdown-content');";
    const std::string list_closed = "return !document.querySelector('.dropdown-content');";
    ASSERT_TRUE(rig.key("space"));
    ASSERT_TRUE(rig.page_until(list_open)) << "Space on the list";
    ASSERT_TRUE(focus_on(position->get<std::string>())) << "the current row has the focus";
    ASSERT_TRUE(rig.key("Escape"));
    ASSERT_TRUE(rig.page_until(list_closed));
    EXPECT_EQ(shown_title(), "Capture") << "Escape in the list closed the prompt";
    ASSERT_TRUE(focus_on(position->get<std::string>())) << "the trigger has the focus back";

    ASSERT_TRUE(rig.key("Down"));
    ASSERT_TRUE(rig.page_until(list_open)) << "Down on the list";
    ASSERT_TRUE(focus_on(position->get<std::string>()));
    ASSERT_TRUE(rig.key("Down"));
    ASSERT_TRUE(focus_on("New position…")) << focused_control().dump();
    screenshots("list_walked");
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(rig.page_until(list_closed));
    ASSERT_TRUE(
        rig.page_until("return document.activeElement?.placeholder === 'New position name';"));
    ASSERT_TRUE(rig.type("Stage"));
    ASSERT_TRUE(rig.page_until("return document.activeElement.value === 'Stage';"));
    ASSERT_TRUE(rig.key("Tab"));
    ASSERT_TRUE(rig.page_until("return document.activeElement === document.querySelector(" +
                               Json(name_field).dump() + ");"));
    ASSERT_TRUE(rig.key("ctrl+a"));
    ASSERT_TRUE(rig.type("take 2"));
    ASSERT_TRUE(rig.page_until("return document.activeElement.value === 'take 2';"));
    ASSERT_TRUE(rig.key("Return"));
    ASSERT_TRUE(nothing_shown());
    ASSERT_TRUE(left_tab("Positions"));
    EXPECT_TRUE(rig.page_until(
        "const p = document.querySelector('[data-pane=left]'); return p.textContent.includes("
        "'Stage') && p.textContent.includes('take 2');"))
        << "the left pane reads " << text_of("[data-pane=left]");
}

// What the shell's host does at the end: the log flushed, then the process ends at once with the
// code, threads still running.
TEST(WindowHostExit, TheProcessEndsWithItsCode) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::thread([] {
            for (;;)
                ::pause();
        }).detach();
        window_host()->exit_process(0);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kv::shell
