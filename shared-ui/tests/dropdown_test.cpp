// The dropdown: where its list opens, the states of the layer, and which removals close it.
#include "shared-ui/dropdown.hpp"

#include <gtest/gtest.h>

#include "shared-ui/modal_layer.hpp"
#include "shared-ui/tests/fixtures.hpp"

namespace kv::shared_ui {
namespace {

using namespace testing;
using dravik::Json;

// The list keeps 8 px from the viewport's edges and 4 px from its trigger. At y 100 with height 30
// it opens at 100 + 30 + 4 = 134. Near the right edge, left is held to 1280 - 160 - 8 = 1112.
TEST(DropdownPlacementTest, TheListOpensWhereThereIsRoom) {
    struct Case {
        std::string name;
        // The trigger's rectangle, then the viewport's width and height in capitals.
        double x, y, w, h, W, H;
        // The offset counts from the viewport's top when the list opens downward and from its
        // bottom when it opens upward: a trigger at y 700 of 800 gives 800 - 700 + 4 = 104.
        double left, offset, min_width, max_height;
        bool upward;
    };
    // The height is the room left, between 80 and 320. In a viewport 300 high, 300 - 134 - 8 = 158
    // remains below. At 200 high there is 58 below and 100 - 4 - 8 = 88 above, so the list turns
    // upward. At 120 high the sides offer 38 and 28, so it stays downward and takes the minimum of
    // 80. A trigger wider than 160 raises the minimum width to its own.
    const Case cases[] = {
        {"near the right edge", 1200, 100, 100, 30, 1280, 800, 1112, 134, 160, 320, false},
        {"near the left edge", 2, 100, 100, 30, 1280, 800, 8, 134, 160, 320, false},
        {"a wide trigger in a narrow viewport", 300, 100, 200, 30, 300, 800, 92, 134, 200, 320,
         false},
        {"a viewport narrower than the list", 50, 100, 100, 30, 150, 800, 8, 134, 160, 320, false},
        {"at the bottom", 2, 700, 100, 30, 1280, 800, 8, 104, 160, 320, true},
        {"a short viewport, room below", 2, 100, 100, 30, 1280, 300, 8, 134, 160, 158, false},
        {"a shorter one, more room above", 2, 100, 100, 30, 1280, 200, 8, 104, 160, 88, true},
        {"too little room either way", 2, 40, 100, 30, 1280, 120, 8, 74, 160, 80, false},
        {"equal room opens downward", 2, 385, 100, 30, 1280, 800, 8, 419, 160, 320, false},
        {"a fractional x", 12.5, 100, 100, 30, 1280, 800, 12.5, 134, 160, 320, false},
    };
    for (const auto& c : cases) {
        // Compared exactly, which works because the inputs and results are whole numbers or halves
        // that a double holds without rounding.
        const auto p = place_dropdown(c.x, c.y, c.w, c.h, c.W, c.H);
        EXPECT_EQ(p.left, c.left) << c.name;
        EXPECT_EQ(p.offset, c.offset) << c.name;
        EXPECT_EQ(p.min_width, c.min_width) << c.name;
        EXPECT_EQ(p.max_height, c.max_height) << c.name;
        EXPECT_EQ(p.upward, c.upward) << c.name;
    }
}

// The flags are read again at each render, so a test removes a trigger by clearing its flag and
// calling rerender().
struct Scene {
    // Which triggers are shown; each trigger's options name it.
    bool first = true, second = true;
    // One entry per pick, the trigger's name and then the option's value, such as "one one-b".
    std::vector<std::string> picked;
};
// Lets the content function and the select callbacks, which don't capture the fixture, reach the
// running test's Scene. Null outside a test.
Scene* scene = nullptr;

// The name goes into the option values, so the current value of an open list tells whose list it
// is: "two-b" can come from the second trigger alone. The second option is the current one.
Node trigger(const std::string& name) {
    return dropdown_trigger(
        {.options = {{name + "-a", "A of " + name}, {name + "-b", "B of " + name}},
         .value = name + "-b",
         .on_select = [name](DropdownOption o) { scene->picked.push_back(name + " " + o.value); }});
}

struct DropdownTest : LayeredTest {
    Scene s;
    void SetUp() override {
        // The base fixture is set up before its layer state is used here, and torn down last,
        // after the Scene pointer is cleared.
        LayeredTest::SetUp();
        scene = &s;
        l.content = [] {
            // A hidden trigger leaves a placeholder in its slot, so the fragment keeps two
            // children and the other trigger keeps its index.
            return dravik::fragment({scene->first ? trigger("one") : dravik::placeholder(),
                                     scene->second ? trigger("two") : dravik::placeholder()});
        };
    }
    void TearDown() override {
        scene = nullptr;
        LayeredTest::TearDown();
    }
    // The nth child of the root is the trigger's outer element, the one mounted for measuring; its
    // first child is the button that takes the clicks.
    ElementId container(TestApp& app, int n) {
        ElementId id = app.page.children(find(app, "div", "id", "root")).at(n);
        return id;
    }
    ElementId trigger_button(TestApp& app, int n) {
        return app.page.children(container(app, n)).at(0);
    }
    // Answers the viewport script of the newest evaluation.
    void viewport(TestApp& app, Json answer) {
        // Takes the newest evaluation whatever its script is, so call this right after the step
        // that asked for the viewport.
        app.document->evaluations().back()->send(std::move(answer));
        app.update();
    }
    // Empty when no list is open. A list still being measured counts as open, with nothing in its
    // placed field.
    std::optional<OpenDropdown> open() { return l.open->peek(); }
};

// Opening takes two answers in turn: the trigger's rectangle, then the viewport's size. The test
// gives them by hand to look at the state in between.
TEST_F(DropdownTest, AClickMeasuresThenOpensTheListInTheLayer) {
    TestApp app(layered_root);
    EXPECT_EQ(app.page.text_content(trigger_button(app, 0)), "B of one");
    // Mounted before the click, so that there is an element to measure when the list is asked for.
    auto el = mount(app, container(app, 0));
    app.click(trigger_button(app, 0));
    // Asked for, the list has the keys at once and its trigger says it is open; it is drawn
    // once measured.
    ASSERT_TRUE(open());
    EXPECT_FALSE(open()->placed);
    EXPECT_EQ(attr(app, trigger_button(app, 0), "aria-expanded"), "true");
    EXPECT_FALSE(app.page.find("div", "class", "dropdown-content dropdown-global"));
    // The same rectangle as the "at the bottom" placement, so with the fallback viewport the list
    // opens upward: left raised from 2 to 8, bottom at 104.
    el->answer(0, FakeMountedElement::rect(2, 700, 100, 30));
    app.update();
    // The viewport is asked for after the rectangle has arrived, not along with it.
    EXPECT_EQ(app.document->evaluations().back()->script(),
              "dravik.send([window.innerWidth, window.innerHeight])");
    viewport(app, "no numbers");  // taken as 1280 by 800
    ASSERT_TRUE(open());
    auto content = find(app, "div", "class", "dropdown-content dropdown-global");
    EXPECT_EQ(attr(app, content, "style"),
              "left: 8px; top: auto; bottom: 104px; min-width: 160px; max-height: 320px;");
    // The list is a modal layer with its rows focusable by script, the current one taking the
    // focus as it opens.
    const std::string layer = attr(app, content, "id");
    EXPECT_EQ(app.page.html(content),
              "<div class=\"dropdown-content dropdown-global\" role=\"listbox\" style=\"left: 8px; "
              "top: auto; bottom: 104px; min-width: 160px; max-height: 320px;\" id=\"" +
                  layer +
                  "\" data-modal=\"\" tabindex=\"-1\">"
                  "<div class=\"dropdown-link\" role=\"option\" aria-selected=\"false\" "
                  "tabindex=\"-1\"><div class=\"label nowrap-elipsis\">A of one</div></div>"
                  "<div class=\"dropdown-link dropdown-current\" role=\"option\" "
                  "aria-selected=\"true\" tabindex=\"-1\" data-default-focus=\"\">"
                  "<div class=\"label nowrap-elipsis\">B of one</div></div>"
                  "</div>");

    // Picking the current row still reports it, after the list closed, which gives the focus
    // back to whatever had it before the list.
    app.click(find(app, "div", "class", "dropdown-link dropdown-current"));
    EXPECT_FALSE(open());
    EXPECT_EQ(attr(app, trigger_button(app, 0), "aria-expanded"), "false");
    EXPECT_EQ(s.picked, (std::vector<std::string>{"one one-b"}));
    EXPECT_EQ(app.document->evaluations().back()->script(), give_focus_back_script(layer));
}

TEST_F(DropdownTest, WhatHappensWhileAListIsOpen) {
    TestApp app(layered_root);
    auto one = mount(app, container(app, 0)), two = mount(app, container(app, 1));
    // With both measurements answered as soon as they are asked for, one click is enough to open a
    // list in this test.
    one->answer_at_once(FakeMountedElement::rect(2, 100, 100, 30));
    two->answer_at_once(FakeMountedElement::rect(200, 100, 100, 30));
    app.document->on_evaluate([](auto& e) { e.send(Json::array({1280, 800})); });

    app.click(trigger_button(app, 0));
    ASSERT_TRUE(open());
    // The first list is open, so this click closes it without opening the second. It takes another
    // click to open that one.
    app.click(trigger_button(app, 1));
    EXPECT_FALSE(open()) << "a click on any trigger only closes";
    app.click(trigger_button(app, 1));
    ASSERT_TRUE(open());
    EXPECT_EQ(open()->current, "two-b");
    app.click(find(app, "div", "class", "dropdown-overlay dropdown-global-overlay"));
    EXPECT_FALSE(open());
    // Closing by a trigger or by the overlay must not count as a choice.
    EXPECT_TRUE(s.picked.empty());
}

TEST_F(DropdownTest, AListClosedWhileItIsMeasuredStaysClosed) {
    // A list is open from the press that asks for it (it has the keys at once): a second
    // trigger's press, or Escape, while it is still measured closes it, and its late measurement
    // draws nothing.
    TestApp app(layered_root);
    auto one = mount(app, container(app, 0)), two = mount(app, container(app, 1));
    app.click(trigger_button(app, 0));
    ASSERT_TRUE(open());
    app.click(trigger_button(app, 1));
    EXPECT_FALSE(open()) << "a press on any trigger while a list is asked for only closes it";
    // The closing press must not start a measurement of its own, or the second list would open
    // once it was answered.
    EXPECT_EQ(two->requests(), 0u);
    // The answer to the first trigger's request arrives after its list was closed. It and the
    // viewport reply that follows have to be ignored.
    one->answer(0, FakeMountedElement::rect(2, 100, 100, 30));
    app.update();
    viewport(app, Json::array({1280, 800}));
    EXPECT_FALSE(open()) << "the late measurement opened a closed list";
    EXPECT_FALSE(app.page.find("div", "class", "dropdown-content dropdown-global"));

    app.click(trigger_button(app, 1));
    ASSERT_TRUE(open());
    EXPECT_EQ(open()->current, "two-b");
    // Stands for Escape. No handler is running here, so the root scope is entered for the call.
    app.dom.in_scope(app.dom.root_scope(), [] { close_dropdown(); });
    app.update();
    EXPECT_FALSE(open()) << "Escape while measuring left the list open";
    // Request 0 belongs to the list that was just closed.
    two->answer(0, FakeMountedElement::rect(200, 100, 100, 30));
    app.update();
    EXPECT_FALSE(open());

    // Asked for again, it opens once measured.
    app.click(trigger_button(app, 1));
    // The new press made a request of its own, numbered 1. Only the answer to that one may place
    // the list.
    two->answer(1, FakeMountedElement::rect(200, 100, 100, 30));
    app.update();
    viewport(app, Json::array({1280, 800}));
    ASSERT_TRUE(open());
    EXPECT_TRUE(open()->placed);
    EXPECT_TRUE(app.page.find("div", "class", "dropdown-content dropdown-global"));
}

TEST_F(DropdownTest, RemovingTheOpenerClosesItsListAndNoOther) {
    for (bool remove_opener : {true, false}) {
        // The first pass clears a flag, so both triggers are put back before the next app renders.
        s.first = s.second = true;
        TestApp app(layered_root);
        auto el = mount(app, container(app, 0));
        el->answer_at_once(FakeMountedElement::rect(2, 100, 100, 30));
        app.document->on_evaluate([](auto& e) { e.send(Json::array({1280, 800})); });
        app.click(trigger_button(app, 0));
        ASSERT_TRUE(open());
        // The parent renders again first: the trigger's callback is re-pointed, not replaced.
        rerender(app);
        (remove_opener ? s.first : s.second) = false;
        rerender(app);
        EXPECT_EQ(open().has_value(), !remove_opener) << remove_opener;
    }
}

// Without the layer there is nowhere to draw a list, so a click must not even ask for a
// measurement. Removing the trigger and calling close_dropdown() have to get by without the layer
// too.
TEST_F(DropdownTest, WithoutAProviderATriggerDoesNothing) {
    TestApp app(bare_root);
    auto el = mount(app, app.page.children(find(app, "div")).at(0));
    app.click(find(app, "button"));
    EXPECT_EQ(el->requests(), 0u);
    s.first = false;
    rerender(app);
    app.dom.in_scope(app.dom.root_scope(), [] { close_dropdown(); });
    EXPECT_TRUE(s.picked.empty());
}

TEST_F(DropdownTest, AHintShowsWhileThePointerRestsAndGoesAsTheListOpens) {
    l.content = [] {
        return dropdown_trigger(
            {.options = {{"a", "A"}}, .value = "a", .name = "Clocks", .hint = "What it means"});
    };
    {
        // With the layer present it draws the hint, so the button's title stays empty; otherwise
        // the browser would show a second tooltip over it.
        TestApp app(layered_root);
        auto button = find(app, "button");
        EXPECT_EQ(attr(app, button, "title"), "") << "the layer shows it";
        EXPECT_EQ(app.page.attribute(button, "aria-label"), "Clocks A") << "the hint names nothing";
        // The button itself is mounted here, not its container, because the hint is placed by the
        // button's rectangle.
        auto tip = mount(app, button);
        app.dispatch("pointerenter", button, pointer("mouse"));
        tip->answer(0, FakeMountedElement::rect(10, 20, 100, 30));
        app.update();
        EXPECT_TRUE(l.tooltip->peek().visible);
        EXPECT_EQ(l.tooltip->peek().text, "What it means");
        // The pointer still rests on the button after the click, so no leave event hides the hint;
        // opening the list has to do it.
        app.click(button);
        EXPECT_FALSE(l.tooltip->peek().visible) << "the list it opens is what the user looks at";
    }
    TestApp bare(bare_root);
    // Without the layer the hint falls back to the native title attribute.
    EXPECT_EQ(attr(bare, find(bare, "button"), "title"), "What it means");
}

TEST_F(DropdownTest, LabelsAndCurrentRows) {
    struct Case {
        std::string name;
        // An empty label differs from none: it is shown as it is, while with no label the trigger
        // shows the first option whose value matches.
        DropdownProps props;
        std::string shown;
        std::size_t current_rows;
        // What a screen reader calls the trigger; none: what it shows.
        std::optional<std::string> aria_label;
    };
    // Two options share a value. Both rows are marked current, yet the trigger shows "first", the
    // earlier one.
    const std::vector<DropdownOption> twice = {{"x", "first"}, {"x", "second"}};
    const Case cases[] = {
        {"no options", {}, "", 0, std::nullopt},
        {"an empty label wins", {.options = twice, .value = "x", .label = ""}, "", 2, std::nullopt},
        {"the first match", {.options = twice, .value = "x"}, "first", 2, std::nullopt},
        {"no match", {.options = twice, .value = "y"}, "", 0, std::nullopt},
        {"its row and its choice",
         {.options = twice, .value = "x", .name = "Signal"},
         "first",
         2,
         "Signal first"},
        {"its row alone when it shows nothing",
         {.options = twice, .value = "x", .label = "", .name = "Zone"},
         "",
         2,
         "Zone"},
    };
    for (const auto& c : cases) {
        // The lambda refers to the loop's case, which outlives the app built on the next line.
        l.content = [&] { return dropdown_trigger(c.props); };
        TestApp app(layered_root);
        auto button = find(app, "button");
        EXPECT_EQ(app.page.text_content(button), c.shown) << c.name;
        // The name and the shown text are joined by a space, as in "Signal first"; with nothing
        // shown it is "Zone" with no trailing space. Without a name the attribute must be absent,
        // not empty, so that the button's own text is read out.
        EXPECT_EQ(app.page.attribute(button, "aria-label"), c.aria_label) << c.name;
        EXPECT_EQ(app.page.attribute(button, "aria-haspopup"), "listbox") << c.name;
        EXPECT_NE(app.page.html(button).find("padding-right"), std::string::npos) << c.name;
        auto el = mount(app, app.page.children(find(app, "div", "id", "root")).at(0));
        el->answer_at_once(FakeMountedElement::rect(2, 100, 100, 30));
        app.document->on_evaluate([](auto& e) { e.send(Json::array({1280, 800})); });
        app.click(button);
        // The list opens even when there are no options or none matches; it just has no current
        // row.
        ASSERT_TRUE(open()) << c.name;
        const auto html = app.html();
        std::size_t n = 0;
        // Counts the class name in the whole page's markup, moving one character past each match
        // so that the search ends.
        for (auto at = html.find("dropdown-current"); at != std::string::npos;
             at = html.find("dropdown-current", at + 1))
            ++n;
        EXPECT_EQ(n, c.current_rows) << c.name;
    }
}

}  // namespace
}  // namespace kv::shared_ui
