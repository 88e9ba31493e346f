// The component library in the real page: a gallery of every component under a root that
// provides both layers, its sheets and font loaded from the library's head, screenshots of its
// states, and real keys and a real mouse on its fields and slider (xdotool on the private display).
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop-shell/gtk_window.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "dravik/dravik.hpp"
#include "shared-ui/button.hpp"
#include "shared-ui/context_menu.hpp"
#include "shared-ui/dropdown.hpp"
#include "shared-ui/head.hpp"
#include "shared-ui/library_assets.hpp"
#include "shared-ui/slider.hpp"
#include "shared-ui/stepper.hpp"
#include "shared-ui/text_input.hpp"
#include "shared-ui/tooltip.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
using namespace kv::shared_ui;
using test::ShellFixture;

// What the gallery's callers hold and heard.
struct Gallery {
    // This handle and the two below are empty until gallery_root has run. The tests dereference
    // them without a check, which holds because SetUp waits for the rendered gallery before any
    // test body starts.
    std::optional<TooltipStore> tooltip;
    std::optional<OpenDropdownSignal> open;
    std::optional<dravik::Signal<std::string>> name;
    // The menus: in the gallery itself, in a clipping box, in a scrolled box, in a box smaller
    // than the popup.
    std::vector<dravik::Signal<std::optional<MenuPoint>>> menus;
    // Every value the slider reported, in order: an empty list shows that a press moved nothing,
    // and the last entry is where a drag ended.
    std::vector<double> levels;
    // The text as the field last reported it, without the "*" that the caller adds to its own
    // copy.
    std::string typed;
};
// Carries the handles out of gallery_root, which is given to the VirtualDom as a plain function
// without arguments. It has to be set before the dom is built and stay set until the dom is gone,
// since the root and its input handlers dereference it unchecked.
Gallery* gallery = nullptr;

// A menu inside a box that clips its content; the box holds more than it shows.
dravik::Node boxed_menu(const char* id, const char* place, const char* overflow,
                        dravik::Signal<std::optional<MenuPoint>> at) {
    // The 600 by 600 px filler is larger than each box made here, so there is content to clip, and
    // the "overflow: auto" box can be scrolled. The menu is a child of the box and so is subject
    // to its clipping unless the popup escapes it.
    return dravik::el("div")
        .attr("id", id)
        .attr("style", std::string("position: absolute; ") + place + overflow)
        .children({dravik::el("div").attr("style", "height: 600px; width: 600px;"),
                   menu({.children = dravik::fragment({menu_item({.label = "    Flip polarity"})}),
                         .position = at})});
}

// Creates the state, provides the tooltip store and the dropdown signal as contexts for the
// components below, and copies the handles into `gallery`, through which a test reads or sets the
// same state that the page shows.
dravik::Node gallery_root() {
    auto store = dravik::use_store([] { return TooltipState{}; });
    auto open = dravik::use_signal([] { return std::optional<OpenDropdown>(); });
    auto name = dravik::use_signal([] { return std::string("Kick L"); });
    // The slider tests work out the thumb's place from this value: 50 in a range of 0 to 100 is
    // the middle of the track.
    auto level = dravik::use_signal([] { return 50.0; });
    auto step_value = dravik::use_signal([] { return 12.5; });
    // No point means a closed menu. A test opens one by setting a point and closes it by setting
    // nullopt.
    auto menu_at = dravik::use_signal([] { return std::optional<MenuPoint>(); });
    auto clip_menu_at = dravik::use_signal([] { return std::optional<MenuPoint>(); });
    auto scroll_menu_at = dravik::use_signal([] { return std::optional<MenuPoint>(); });
    auto small_menu_at = dravik::use_signal([] { return std::optional<MenuPoint>(); });
    dravik::provide_context(store);
    dravik::provide_context(open);
    gallery->tooltip = store;
    gallery->open = open;
    gallery->name = name;
    gallery->menus = {menu_at, clip_menu_at, scroll_menu_at, small_menu_at};

    auto row = [](std::vector<dravik::Node> nodes) {
        return dravik::el("div")
            .attr("class", "horizontal")
            .attr("style", "padding: 8px;")
            .children(std::move(nodes));
    };
    return dravik::el("div")
        .attr("class", "gallery")
        .children({
            row({button({.toggled = true, .label = "Toggled"}),
                 button({.flat = FlatStyle::Flat, .label = "Flat"}),
                 button({.flat = FlatStyle::FlatMini, .label = "Mini"}),
                 button({.label = "Disabled", .disabled = true}),
                 button({.icon = assets::plus, .label = "Icon"}),
                 button({.label = "Left", .align = LabelAlign::Left}),
                 // Clear of the window's edges, so that the tooltip can centre on it.
                 button({.label = "Normal", .hint = "A plain button", .class_ = "g-hint"})}),
            row({text_field({.value = name.read(),
                             .oninput =
                                 [name](std::string t) {
                                     // Typing "Snare" leaves "Snare" here and "Snare*" in the
                                     // signal, so a test can tell the field's own text from the
                                     // text its caller holds.
                                     gallery->typed = t;
                                     name.set(t + "*");  // the caller keeps something else
                                 },
                             .class_ = "g-text"}),
                 text_field({.value = "secret", .class_ = "g-masked", .masked = true})}),
            row({dravik::el("div")
                     .attr("id", "g-slider")
                     .attr("style", "width: 222px;")
                     .child(slider({.value = level.read(),
                                    .min = 0,
                                    .max = 100,
                                    .oninput =
                                        [level](double v) {
                                            // Recorded for the tests first, then written back, so
                                            // that the value passed to the slider follows the
                                            // drag.
                                            gallery->levels.push_back(v);
                                            level.set(v);
                                        }})),
                 stepper({.value = step_value.read(),
                          .step = 0.5,
                          .decimals = 1,
                          .onchange = [step_value](double v) { step_value.set(v); }}),
                 hint({.text = "Hover me", .class_ = "g-span"})}),
            dravik::el("div")
                .attr("id", "g-dropdown")
                .attr("style", "position: fixed; left: 20px; bottom: 20px; width: 140px;")
                .child(dropdown_trigger(
                    {.options = {{"lr", "Linkwitz-Riley"}, {"bw", "Butterworth"}}, .value = "lr"})),
            menu({.children = dravik::fragment({menu_item({.label = "✓ Impulse response"})}),
                  .position = menu_at}),
            boxed_menu("g-clip", "left: 700px; top: 300px; width: 300px; height: 200px;",
                       "overflow: hidden;", clip_menu_at),
            boxed_menu("g-scroll", "left: 1020px; top: 300px; width: 240px; height: 200px;",
                       "overflow: auto;", scroll_menu_at),
            boxed_menu("g-small", "left: 700px; top: 560px; width: 100px; height: 30px;",
                       "overflow: hidden;", small_menu_at),
            tooltip_layer(),
            dropdown_layer(),
        });
}

// Opens the gallery in a real window for each test. Tests act on it in three ways: scripts run in
// the page (page), events handed straight to the dom (dispatch), and real input sent to the window
// (xdotool). They then wait for the effect in `g` or in the page, since the page answers later
// than the call that caused the change.
class SharedUiWebkitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::start_gtk()) << "no display";
        // Before the VirtualDom below, whose root writes through this pointer.
        gallery = &g;
        Config config;
        WindowAttributes attributes;
        attributes.title = "Gallery";
        // The boxes and the menu test's points are laid out for this size: the rightmost box ends
        // at 1020 + 240 = 1260 px, and the point 1279, 799 is the last pixel of the page.
        attributes.inner_size = Size{1280, 800};
        attributes.decorations = false;  // no menu bar: the page starts at the window's top
        config.set_window(attributes);
        config.custom_head = library_head();
        fixture = std::make_unique<ShellFixture>(std::make_unique<dravik::VirtualDom>(gallery_root),
                                                 std::move(config));
        // The dropdown's id in the page's markup shows that the gallery has been rendered, and
        // with it that the root has filled in the handles of `g`.
        ASSERT_TRUE(fixture->wait(
            [&] { return fixture->page_html().find("g-dropdown") != std::string::npos; }));
        w = fixture->window();
        // xdotool searches with --onlyvisible, so the window has to be on the screen before a test
        // sends input.
        ASSERT_TRUE(fixture->wait([&] { return w->native.window->visible(); }));
    }
    // The fixture goes first: it holds the dom whose handlers use `gallery`. `w` points into the
    // fixture and is not valid after this.
    void TearDown() override {
        fixture.reset();
        gallery = nullptr;
    }

    // Asks the page's bridge for the id under which the dom knows the first element that matches.
    // The selector is dumped as JSON to become a quoted script string, so quotes inside it do no
    // harm. When there is no id the test is marked as failed and 0 is returned.
    dravik::ElementId id_of(const std::string& selector) {
        auto id = fixture->eval("return window.pageBridge.idOf(document.querySelector(" +
                                Json(selector).dump() + "));");
        EXPECT_TRUE(id && id->is_number_unsigned()) << selector;
        return id && id->is_number_unsigned() ? id->get<dravik::ElementId>() : 0;
    }
    // Gives the event to the dom directly, without the page: handlers run, but the browser does
    // nothing of its own, such as moving the focus or a native thumb.
    void dispatch(const std::string& selector, std::string_view name, dravik::EventPayload data) {
        w->dom->handle_event(name, id_of(selector), dravik::Event(std::move(data), true));
    }
    // Runs a script body, which has to `return` its result. A script error fails the test with its
    // text and gives a null value, so a comparison that follows fails too.
    Json page(const std::string& body) {
        auto r = fixture->eval(body);
        EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    // The condition never holds, so this waits the full 300 ms, giving the page time to handle and
    // draw what is pending. It proves nothing by itself; use it before a picture or before
    // checking that something did not happen.
    void settle() {
        fixture->wait([] { return false; }, 300ms);
    }

    // The window's visible area as a PNG beside the test log.
    void screenshot(const std::string& name) {
        // The caller owns the surface and destroys it below. A failed ASSERT leaves only this
        // function: the test is marked as failed but goes on.
        cairo_surface_t* surface =
            test::snapshot(*fixture, dynamic_cast<GtkPageView*>(w->native.view.get())->webkit());
        ASSERT_TRUE(surface) << "no picture of the page within 10 s";
        const std::string path = std::string(KV_SHARED_UI_SHOTS) + "/shared_ui_" + name + ".png";
        EXPECT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(surface);
    }

    // Runs xdotool against the window (%1, found by its title); coordinates are the page's.
    void xdotool(const std::string& args) {
        // std::system blocks this thread until xdotool is done, so GTK's loop does not run here
        // meanwhile; settle() then lets the window take the input. Each call searches for the
        // window again, so %1 is set for every command, even for a button press that does not name
        // it.
        const std::string command =
            "xdotool search --sync --onlyvisible --name '^Gallery$' " + args;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        settle();
    }
    // Declared before the fixture and so destroyed after it, which keeps the handlers' target
    // alive even without TearDown.
    Gallery g;
    std::unique_ptr<ShellFixture> fixture;
    WebviewInstance* w = nullptr;
};

// The script asks for the font explicitly, because a browser loads a face only when something
// needs it. It counts the links, then the sheets that arrived with rules in them, then the loaded
// Inter faces; the last two values pin which sheet comes first and which last.
TEST_F(SharedUiWebkitTest, TheSheetsAndTheFontLoadAndTheThemesApply) {
    auto loaded = page(
        "await document.fonts.load('16px Inter');\n"
        "const links = [...document.querySelectorAll('link[rel=stylesheet]')];\n"
        "const sheets = [...document.styleSheets].filter((s) => s.href && s.cssRules.length > 0);\n"
        "const inter = [...document.fonts].filter((f) => f.family.includes('Inter') &&\n"
        "  f.status === 'loaded').length;\n"
        "return [links.length, sheets.length, inter, links[0].href.includes('/assets/main-'),\n"
        "  links[18].href.includes('/assets/window_overlay-')];");
    // A sheet added to the library's head or removed from it changes both counts, and the index 18
    // in the script with them.
    EXPECT_EQ(loaded, Json::parse("[19, 19, 1, true, true]"));

    for (const auto& [theme, colour] :
         {std::pair{"light", "rgb(244, 245, 247)"}, {"dark", "rgb(23, 25, 29)"}}) {
        // The theme is a class of the body, and assigning className replaces the theme set before.
        // The computed background shows that the sheet's rules for that class are in force.
        page("document.body.className = " + Json(theme).dump() + "; return true;");
        EXPECT_EQ(page("return getComputedStyle(document.body).backgroundColor;"), colour);
        settle();
        screenshot(theme);
    }
}

TEST_F(SharedUiWebkitTest, AMaskedFieldBecomesATextFieldWithTheMaskedClass) {
    // Polled, because the first markup may not have this type and class yet. The script after the
    // failure text runs only when the wait has failed, and then prints what the field was.
    ASSERT_TRUE(fixture->wait([&] {
        auto r = fixture->eval(
            "const el = document.querySelector('.g-masked'); return [el.type, el.className];");
        return r && *r == Json::parse(R"(["text", "g-masked masked"])");
    })) << page("const el = document.querySelector('.g-masked'); return [el.type, el.className];");
}

TEST_F(SharedUiWebkitTest, ATooltipShowsUnderItsButtonAndADropdownNearTheBottomOpensUpward) {
    page("document.body.className = 'light'; return true;");
    dravik::PointerData mouse;
    mouse.pointer_type = "mouse";
    dispatch(".g-hint", "pointerenter", mouse);
    // The store changes before the page does, so there are two waits: for the state here, then for
    // an inline `top` that starts with calc(, before any rectangle is measured.
    ASSERT_TRUE(fixture->wait([&] { return g.tooltip->peek().visible; }));
    ASSERT_TRUE(fixture->wait([&] {
        auto style = fixture->eval("return document.querySelector('.tooltip').style.top;");
        return style && style->get<std::string>().starts_with("calc(");
    }));
    // The centres may differ by less than 2 px, which leaves room for rounding: a button from 100
    // to 200 and a tooltip from 120 to 181 have centres at 150 and 150.5, which passes.
    auto placed = page(
        "const t = document.querySelector('.tooltip').getBoundingClientRect();\n"
        "const b = document.querySelector('.g-hint').getBoundingClientRect();\n"
        "return [t.top >= b.bottom, Math.abs((t.left + t.right) / 2 - (b.left + b.right) / 2) < "
        "2,\n"
        "  document.querySelector('.tooltip').textContent];");
    EXPECT_EQ(placed, Json::parse(R"([true, true, "A plain button"])"));
    settle();
    screenshot("tooltip");

    dispatch("#g-dropdown button", "click", dravik::MouseData{});
    // Open from the press; placed once its trigger is measured.
    ASSERT_TRUE(fixture->wait([&] { return g.open->peek() && g.open->peek()->placed; }));
    // The trigger sits 20 px above the window's bottom edge, too little room for a list below it.
    EXPECT_TRUE(g.open->peek()->upward);
    // The signal says upward; this checks that the page drew it so, with the list's bottom edge at
    // or above the trigger's top.
    ASSERT_TRUE(fixture->wait([&] {
        auto r = fixture->eval(
            "const c = document.querySelector('.dropdown-content'); if (!c) return false;\n"
            "const t = document.querySelector('#g-dropdown').getBoundingClientRect();\n"
            "return c.getBoundingClientRect().bottom <= t.top;");
        return r && *r == true;
    }));
    settle();
    screenshot("dropdown");
}

TEST_F(SharedUiWebkitTest, RealKeysSurviveACallerUpdateAndFocusOutRestoresTheCallersText) {
    // Selecting the text makes the first key replace "Kick L" instead of adding to it.
    page(
        "document.querySelector('.g-text').focus(); document.querySelector('.g-text').select();"
        " return true;");
    xdotool("windowfocus --sync %1");
    xdotool("type --delay 30 Snare");
    // Each key makes the caller store the text with a "*". If that update reached the focused
    // field, "S" would become "S*" and the next key would give "S*n", so "Snare" arrives whole
    // only when the field keeps its own text.
    ASSERT_TRUE(fixture->wait([&] { return g.typed == "Snare"; })) << g.typed;
    settle();
    EXPECT_EQ(page("return document.querySelector('.g-text').value;"), "Snare")
        << "the caller's update did not overwrite the focused field";
    // Without the focus the field no longer protects what was typed and takes the caller's value,
    // "Snare*".
    page("document.querySelector('.g-text').blur(); return true;");
    ASSERT_TRUE(fixture->wait([&] {
        auto v = fixture->eval("return document.querySelector('.g-text').value;");
        return v && *v == "Snare*";
    }));
}

TEST_F(SharedUiWebkitTest, ARealMouseDragsTheSliderFromItsThumbOnly) {
    // The slider keeps a press to its thumb only once it has measured its track (until then a
    // press anywhere is the native input's): wait for that, asking as a press far from the thumb
    // does, and undo a press taken before it.
    const auto input = id_of("#g-slider input");
    ASSERT_TRUE(fixture->wait([&] {
        dravik::PointerData far;
        far.pointer_type = "mouse";
        dravik::Event press(far, true);
        // The event is a named variable so that default_prevented() can be read after the handlers
        // ran: a prevented press is one the slider has refused to pass to the native input.
        w->dom->handle_event("pointerdown", input, press);
        if (press.default_prevented()) return true;
        w->dom->handle_event("pointercancel", input, dravik::Event(far, true));
        return false;
    })) << "the slider never measured its track";

    // The thumb's centre at 50 % of a 222 px track: 11 + 100 px from its left edge.
    auto track = page(
        "const r = document.querySelector('#g-slider input').getBoundingClientRect();\n"
        "return [r.x, r.y + r.height / 2];");
    // The thumb is 22 px wide, so its centre travels 222 - 22 = 200 px for 100 units: 2 px are one
    // unit.
    const int x = static_cast<int>(track[0].get<double>()) + 111;
    const int y = static_cast<int>(track[1].get<double>());
    // 40 px left of the centre is well outside the thumb's 11 px radius. A native range input
    // would jump there, to about 30, and report it.
    xdotool("mousemove --window %1 " + std::to_string(x - 40) + " " + std::to_string(y));
    xdotool("mousedown 1");
    xdotool("mousemove --window %1 " + std::to_string(x + 20) + " " + std::to_string(y));
    xdotool("mouseup 1");
    EXPECT_TRUE(g.levels.empty()) << "a press 40 px from the thumb moves nothing";

    // The same gesture from the thumb's centre: 50 px to the right are 25 units, so the level
    // should end at 50 + 25 = 75. The tolerance of 3 units allows for 6 px.
    xdotool("mousemove --window %1 " + std::to_string(x) + " " + std::to_string(y));
    xdotool("mousedown 1");
    xdotool("mousemove --window %1 " + std::to_string(x + 50) + " " + std::to_string(y));
    xdotool("mouseup 1");
    // The page's answers come when they come on a busy machine.
    EXPECT_TRUE(fixture->wait([&] {
        return !g.levels.empty() && std::abs(g.levels.back() - 75) <= 3;
    })) << (g.levels.empty() ? std::string("no level") : std::to_string(g.levels.back()));
    EXPECT_TRUE(fixture->wait([&] {
        auto focused = fixture->eval("return document.activeElement.type === 'range';");
        return focused && *focused == false;
    })) << "the range input lost the focus when the drag ended";
}

// A slider reached from the keyboard shows it: its thumb wears a ring that a slider without the
// focus does not.
TEST_F(SharedUiWebkitTest, ASliderWithTheFocusShowsARingAroundItsThumb) {
    // Just above the thumb's top edge (50 % of a 222 px track: 11 + 100 px from its left).
    auto track = page(
        "document.body.className = 'dark';\n"
        "const r = document.querySelector('#g-slider input').getBoundingClientRect();\n"
        "return [r.x + 111, r.y + r.height / 2 - 11 - 2];");
    // The thumb reaches 11 px above the track's middle; the extra 2 px put the point just outside
    // it, where only a ring can change the colour.
    const int x = static_cast<int>(track[0].get<double>());
    const int y = static_cast<int>(track[1].get<double>());
    // Takes a fresh picture and returns the one pixel at x, y as a 32-bit value, or 0 when there
    // is no picture. The page's coordinates index the picture directly, so both must have the same
    // scale.
    const auto pixel = [&] {
        settle();
        cairo_surface_t* surface =
            test::snapshot(*fixture, dynamic_cast<GtkPageView*>(w->native.view.get())->webkit());
        if (!surface) return std::uint32_t{0};
        // Cairo requires a flush before a surface's bytes are read directly. Rows are stride bytes
        // apart, which can be more than the width needs, so the row is found in bytes and only
        // then indexed by pixel.
        cairo_surface_flush(surface);
        const auto* row = cairo_image_surface_get_data(surface) +
                          static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(surface);
        const std::uint32_t argb = reinterpret_cast<const std::uint32_t*>(row)[x];
        cairo_surface_destroy(surface);
        return argb;
    };
    // Taken before the focus is set, as the reference for both comparisons below.
    const std::uint32_t without = pixel();
    page("document.querySelector('#g-slider input').focus(); return true;");
    const std::uint32_t with = pixel();
    screenshot("slider_focused");
    page("document.activeElement.blur(); return true;");
    EXPECT_NE(with, without) << "no ring above the thumb";
    EXPECT_EQ(pixel(), without) << "the ring stayed after the focus went";
}

// Where the menu of each box ends up once it has measured itself: inside the window, and inside
// a clipping box that can hold it, 6 px from the edges it would have crossed; never cut.
TEST_F(SharedUiWebkitTest, ContextMenusStayInsideTheWindowAndAreNotCutByClippingBoxes) {
    // With the box scrolled, positions in its content differ from positions on the screen by 120
    // px, so a popup placed without regard to scrolling would land in the wrong place.
    page("document.querySelector('#g-scroll').scrollTop = 120; return true;");
    struct Case {
        const char* name;
        // Index into Gallery::menus: 0 is the gallery's own menu, then the clipping, the scrolled
        // and the small box.
        std::size_t menu;
        const char* box;  // whose rectangle bounds the popup; none: the window's
        double x, y;      // in the box's rectangle when there is one, else the window's
        // Whether the popup must leave the opening point on that axis to fit.
        bool moves_x, moves_y;
    };
    // For the clipping box, which spans 700 to 1000 and 300 to 500, the point 290, 195 is 990, 495
    // in the window; the popup must end at 994, 494. From the window's corner it must end at 1274,
    // 794.
    const Case cases[] = {
        {"bottom edge", 0, nullptr, 600, 797, false, true},
        {"right edge", 0, nullptr, 1275, 400, true, false},
        {"bottom right corner", 0, nullptr, 1279, 799, true, true},
        {"clipping box corner", 1, "#g-clip", 290, 195, true, true},
        {"scrolled box corner", 2, "#g-scroll", 230, 190, true, true},
        // Smaller than the popup: the box is no bound and the popup stands out of it whole.
        {"box smaller than the popup", 3, nullptr, 710, 570, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Left, top, right and bottom in both cases, so that the checks below can use the same
        // indices for a box and for the window.
        const Json box = c.box ? page("const b = document.querySelector(" + Json(c.box).dump() +
                                      ").getBoundingClientRect(); return [b.left, b.top, "
                                      "b.right, b.bottom];")
                               : page("return [0, 0, innerWidth, innerHeight];");
        const double x = (c.box ? box[0].get<double>() : 0) + c.x;
        const double y = (c.box ? box[1].get<double>() : 0) + c.y;
        auto& at = g.menus[c.menu];
        at.set(MenuPoint{x, y});
        // Placed: drawn where the measurement put it (or left where it was opened).
        const std::string where =
            "const p = document.querySelector('.context-menu-popup'); if (!p) return null;\n"
            "const r = p.getBoundingClientRect();\n"
            "const inside = (px, py) => p.contains(document.elementFromPoint(px, py));\n"
            "return [r.left, r.top, r.right, r.bottom, inside(r.left + 2, r.top + 2) &&\n"
            "  inside(r.right - 2, r.top + 2) && inside(r.left + 2, r.bottom - 2) &&\n"
            "  inside(r.right - 2, r.bottom - 2)];";
        // The script gives null until the popup exists. Its last value tests a point 2 px inside
        // each corner: elementFromPoint finds what is really drawn there, so a clipped or covered
        // corner gives false although the rectangle looks whole.
        const bool placed = fixture->wait([&] {
            auto r = fixture->eval(where);
            if (!r || !r->is_array()) return false;
            const bool left_moved = std::abs((*r)[0].get<double>() - x) > 0.5;
            const bool top_moved = std::abs((*r)[1].get<double>() - y) > 0.5;
            return left_moved == c.moves_x && top_moved == c.moves_y;
        });
        // Where no move is expected, the wait can succeed before the popup has measured itself.
        // Settling and reading the rectangle again catches a late move.
        settle();
        const Json r = page(where);
        ASSERT_TRUE(placed) << r << " opened at " << x << ", " << y;
        const double left = r[0].get<double>(), top = r[1].get<double>();
        const double right = r[2].get<double>(), bottom = r[3].get<double>();
        EXPECT_TRUE(r[4].get<bool>()) << "a corner of the popup is cut or covered: " << r;
        if (c.moves_x) {
            EXPECT_NEAR(right, box[2].get<double>() - 6, 0.5) << r;
        }
        if (c.moves_y) {
            EXPECT_NEAR(bottom, box[3].get<double>() - 6, 0.5) << r;
        }
        // Checked for every case, since a popup that stands out of a small box still has to stay
        // inside the window.
        const Json window = page("return [innerWidth, innerHeight];");
        EXPECT_GE(left, 0);
        EXPECT_GE(top, 0);
        EXPECT_LE(right, window[0].get<double>());
        EXPECT_LE(bottom, window[1].get<double>());
        if (c.box) {
            EXPECT_GE(left, box[0].get<double>()) << r;
            EXPECT_GE(top, box[1].get<double>()) << r;
        }
        // Compared as a string_view because == on two char pointers compares addresses.
        if (std::string_view(c.name) == "bottom right corner") screenshot("context_menu");
        // The next case finds its popup by class alone, so this one has to be gone from the page
        // first, or its rectangle could be measured instead.
        at.set(std::nullopt);
        ASSERT_TRUE(fixture->wait([&] {
            auto gone = fixture->eval("return !document.querySelector('.context-menu-popup');");
            return gone && *gone == true;
        }));
    }
}

}  // namespace
}  // namespace kv::shell
