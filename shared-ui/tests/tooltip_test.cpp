// The tooltip requests and the layer: the request counter, the placement passes and the hint
// span.
#include "shared-ui/tooltip.hpp"

#include <gtest/gtest.h>

#include "shared-ui/tests/fixtures.hpp"

namespace kv::shared_ui {
namespace {

using namespace testing;
using dravik::Json;

struct TooltipTest : LayeredTest {
    // Shows the layer for an anchor, as a request that measured it would.
    void show_at(TestApp& app, float x, float top, float bottom, std::string text = "tip") {
        // The state is written straight into the store, so no anchor is measured and the layer's
        // own placement is the only thing under test.
        l.tooltip->update([&](TooltipState& s) { s = {true, std::move(text), x, top, bottom}; });
        app.update();
    }
    // The layer's div is in the page even while hidden, so it can be found and mounted before a
    // tooltip shows.
    ElementId layer(TestApp& app) { return find(app, "div", "class", "tooltip"); }
    std::string style(TestApp& app) { return attr(app, layer(app), "style"); }
};

TEST_F(TooltipTest, HideWithoutAStoreAdvancesTheCounterAndAnEmptyShowDoesNot) {
    l.content = [] { return dravik::placeholder(); };
    TestApp app(layered_root);
    auto el = std::make_shared<FakeMountedElement>();
    // The counter is shared by the process and moves on with other tests, so only the difference
    // from this value counts.
    const auto before = tooltip_generation();
    hide_tooltip(std::nullopt);
    EXPECT_EQ(tooltip_generation(), before + 1);
    // show_tooltip yields a task, which has to be spawned within a component's scope; the update
    // then runs it. With an empty text it must end before it measures the anchor or touches the
    // store.
    app.dom.in_scope(app.dom.root_scope(), [&] { dravik::spawn(show_tooltip("", el, l.tooltip)); });
    app.update();
    EXPECT_EQ(tooltip_generation(), before + 1);
    EXPECT_EQ(el->requests(), 0u);
    EXPECT_EQ(l.tooltip->peek(), TooltipState{});
}

TEST_F(TooltipTest, TheLayerCentresOnTheAnchorAndGoesAboveWhenThereIsNoRoomBelow) {
    struct Case {
        std::string name;
        float height;
        Json window_height;
        std::string top;
    };
    // The lower edge needed is the anchor's bottom, the layer's height and a gap of 8: 720 + 80 +
    // 8 = 808 is too much for 800, while a height of 72 gives exactly 800 and fits. An answer that
    // is no number falls back to 800.
    const Case cases[] = {
        {"808 > 800 goes above", 80, 800, "calc(700px - var(--padding) - 80px)"},
        {"exactly 800 stays below", 72, 800, "calc(720px + var(--padding))"},
        {"no height answered counts as 800", 80, "tall", "calc(700px - var(--padding) - 80px)"},
        {"a taller window", 80, 1000.5, "calc(720px + var(--padding))"},
    };
    for (const auto& c : cases) {
        l.content = [] { return dravik::placeholder(); };
        TestApp app(layered_root);
        auto el = mount(app, layer(app));
        show_at(app, 100, 700, 720);
        // The layer first goes to the corner, so its box is measured there and not where an
        // earlier tooltip left it.
        EXPECT_EQ(style(app), "left: 0px; top: 0px; opacity: 1;") << c.name;
        // A reference, so the evaluations added later show up in the size checks below.
        auto& docs = app.document->evaluations();
        ASSERT_EQ(docs.size(), 1u) << c.name;
        EXPECT_NE(docs[0]->script().find("el.style.width = Math.ceil("), std::string::npos);
        docs[0]->fail("no layer");  // its outcome is ignored
        app.update();
        // The layer is 60 wide, so centring it on x = 100 puts its left edge at 100 - 30 = 70. The
        // 40 in the box is its own position and plays no part.
        el->answer(0, FakeMountedElement::rect(40, 0, 60, c.height));
        app.update();
        // The window's height is asked for only after the box has been answered, so this second
        // script proves the order of the pass.
        ASSERT_EQ(docs.size(), 2u) << c.name;
        EXPECT_EQ(docs[1]->script(), "dravik.send(window.innerHeight)");
        docs[1]->send(c.window_height);
        app.update();
        EXPECT_EQ(style(app),
                  "left: clamp(var(--padding), 70px, calc(100vw - 60px - var(--padding))); "
                  "top: " +
                      c.top + "; opacity: 1;")
            << c.name;
    }
}

TEST_F(TooltipTest, AHiddenLayerMeasuresNothingAndKeepsItsPlace) {
    l.content = [] { return dravik::placeholder(); };
    TestApp app(layered_root);
    auto el = mount(app, layer(app));
    el->answer_at_once(FakeMountedElement::rect(0, 0, 60, 20));
    // Every script is answered as it is sent, so one update can carry a whole placement through.
    // Only the height script gets a value.
    app.document->on_evaluate([](auto& e) {
        if (e.script().rfind("dravik.send", 0) == 0) e.send(800);
        e.finish(nullptr);
    });
    show_at(app, 100, 10, 30);
    const std::string placed = style(app);
    ASSERT_NE(placed.find("70px"), std::string::npos) << placed;
    hide_tooltip(l.tooltip);
    app.update();
    const auto scripts = app.document->evaluations().size();
    // While the layer shows, a new text would change its size and call for a new placement.
    // Hidden, it must take the text without running a script.
    l.tooltip->update([](TooltipState& s) { s.text = "other"; });
    app.update();
    EXPECT_EQ(app.document->evaluations().size(), scripts) << "hidden: no placement pass";
    // The style ends in "1;", so swapping those two characters expects the same left and top with
    // only the opacity changed.
    EXPECT_EQ(style(app), placed.substr(0, placed.size() - 2) + "0;");
    EXPECT_EQ(app.page.text_content(layer(app)), "other");
}

TEST_F(TooltipTest, TheHintSpanShowsForTheMouseOnly) {
    l.content = [] { return hint({.text = "Level", .class_ = "kv-label"}); };
    TestApp app(layered_root);
    auto span = find(app, "span", "class", "kv-label");
    auto el = mount(app, span);
    app.dispatch("pointerenter", span, pointer("pen"));
    app.dispatch("pointerenter", span, pointer("touch"));
    EXPECT_EQ(el->requests(), 0u);

    app.dispatch("pointerenter", span, pointer("mouse"));
    app.dispatch("mouseleave", span, mouse());
    // The answer comes after the pointer has left. The request is out of date by then and must not
    // open the tooltip.
    el->answer(0, FakeMountedElement::rect(0, 0, 10, 10));
    app.update();
    EXPECT_FALSE(l.tooltip->peek().visible) << "left before the answer";

    app.dispatch("pointerenter", span, pointer("mouse"));
    // The second entry makes a request of its own, at index 1; the answer already given does not
    // serve it.
    el->answer(1, FakeMountedElement::rect(0, 0, 10, 10));
    app.update();
    EXPECT_TRUE(l.tooltip->peek().visible);
    EXPECT_EQ(l.tooltip->peek().text, "Level");
}

// A span replaced under a resting pointer (a list drawn anew) gets no mouseleave.
TEST_F(TooltipTest, AHintSpanTakenAwayUnderThePointerClosesItsTooltipOnly) {
    struct Case {
        const char* what;
        bool left_first;  // the pointer left the span, and another anchor's tooltip shows
        bool visible_after;
    };
    // In the first case the span's own tooltip is open and has to go with it. In the second the
    // open tooltip belongs to another anchor, so the span's removal must leave it alone.
    const Case cases[] = {
        {"the pointer rests on it", false, false},
        {"the pointer left it before", true, true},
    };
    for (const Case& c : cases) {
        bool shown = true;
        l.content = [&shown] {
            return shown ? hint({.text = "Main FOH", .class_ = "kv-label"}) : dravik::placeholder();
        };
        TestApp app(layered_root);
        auto span = find(app, "span", "class", "kv-label");
        auto el = mount(app, span);
        app.dispatch("pointerenter", span, pointer("mouse"));
        el->answer(0, FakeMountedElement::rect(0, 0, 10, 10));
        app.update();
        ASSERT_TRUE(l.tooltip->peek().visible) << c.what;
        if (c.left_first) {
            app.dispatch("mouseleave", span, mouse());
            show_at(app, 50, 10, 30, "another");
        }
        // The content reads this flag by reference, so the next render swaps the span for a
        // placeholder and takes it out of the page without any pointer event.
        shown = false;
        rerender(app);
        EXPECT_EQ(l.tooltip->peek().visible, c.visible_after) << c.what;
    }
}

}  // namespace
}  // namespace kv::shared_ui
