// The button: its class text and children over the fillings the window uses, its title with and
// without a tooltip layer, and its hover requests racing their measurements.
#include "shared-ui/button.hpp"

#include <gtest/gtest.h>

#include <map>

#include "shared-ui/library_assets.hpp"
#include "shared-ui/tests/fixtures.hpp"

namespace kv::shared_ui {
namespace {

using namespace testing;

// Renders one button from stored props. Tests that need several buttons, or a button that changes
// between renders, set the content callback themselves. Callbacks append to `calls`, so one
// comparison checks both which of them ran and in what order.
struct ButtonTest : LayeredTest {
    std::vector<std::string> calls;
    ButtonProps props;
    // Only stores the props and the callback, which reads them when the page renders; call it
    // before creating the app.
    void show(ButtonProps p) {
        props = std::move(p);
        l.content = [this] { return button(props); };
    }
};

// The expected class text has five places after "button horizontal", in the order toggled, flat,
// hint, fill and the caller's class. Each place is preceded by a space even when empty, so a
// button with nothing set ends in five spaces, and "toggled flat hint" is followed by two. Being
// disabled or a dropdown trigger leaves no trace in the class text.
TEST_F(ButtonTest, ClassTextAndChildrenFollowTheFillings) {
    auto icon = assets::plus;
    // Markup is compared as text, so the order of the attributes matters as well as their values.
    const std::string img = "<img draggable=\"false\" alt=\"\" src=\"" + icon.url() + "\">";
    const std::string chevron = "<img draggable=\"false\" alt=\"\" class=\"padding-right\" src=\"" +
                                assets::chevron_down.url() + "\">";
    auto label = [](std::string text, std::string align = "text-center") {
        return "<div class=\"label no-min-width nowrap-elipsis fill " + align + "\">" + text +
               "</div>";
    };
    struct Case {
        std::string name;
        ButtonProps props;
        std::string cls;
        bool disabled;
        std::string inner;
    };
    const FlatStyle flat = FlatStyle::Flat;
    // Fields left out of a row keep their defaults. A button with nothing set has no children, but
    // a dropdown trigger gets a label element even when its label is empty, followed by the
    // chevron. When all are present the order is icon, label, chevron.
    std::vector<Case> cases = {
        {"1 icon toggled disabled flat",
         {.flat = flat, .icon = icon, .toggled = true, .hint = "h", .disabled = true},
         "button horizontal toggled flat hint  ",
         true,
         img},
        {"2 icon toggled flat",
         {.flat = flat, .icon = icon, .toggled = true, .hint = "h"},
         "button horizontal toggled flat hint  ",
         false,
         img},
        {"3 icon disabled flat",
         {.flat = flat, .icon = icon, .hint = "h", .disabled = true},
         "button horizontal  flat hint  ",
         true,
         img},
        {"4 icon flat",
         {.flat = flat, .icon = icon, .hint = "h"},
         "button horizontal  flat hint  ",
         false,
         img},
        {"5 icon disabled",
         {.icon = icon, .hint = "h", .disabled = true},
         "button horizontal   hint  ",
         true,
         img},
        {"6 label toggled flat",
         {.flat = flat, .toggled = true, .label = "L", .hint = "h"},
         "button horizontal toggled flat hint  ",
         false,
         label("L")},
        {"7 label disabled flat",
         {.flat = flat, .label = "L", .hint = "h", .disabled = true},
         "button horizontal  flat hint  ",
         true,
         label("L")},
        {"8 label flat",
         {.flat = flat, .label = "L", .hint = "h"},
         "button horizontal  flat hint  ",
         false,
         label("L")},
        {"9 label toggled fill",
         {.toggled = true, .label = "L", .hint = "h", .fill = true},
         "button horizontal toggled  hint fill ",
         false,
         label("L")},
        {"10 label toggled",
         {.toggled = true, .label = "L", .hint = "h"},
         "button horizontal toggled  hint  ",
         false,
         label("L")},
        {"11 label", {.label = "L", .hint = "h"}, "button horizontal   hint  ", false, label("L")},
        {"12 label toggled flat, no hint",
         {.flat = flat, .toggled = true, .label = "L"},
         "button horizontal toggled flat   ",
         false,
         label("L")},
        {"13 label flat, no hint",
         {.flat = flat, .label = "L"},
         "button horizontal  flat   ",
         false,
         label("L")},
        {"nothing set", {}, "button horizontal     ", false, ""},
        {"flat mini toggled with a class",
         {.flat = FlatStyle::FlatMini, .toggled = true, .class_ = "C"},
         "button horizontal toggled flat mini   C",
         false,
         ""},
        {"dropdown trigger, empty label",
         {.dropdown_trigger = true},
         "button horizontal     ",
         false,
         label("") + chevron},
        {"left and right labels",
         {.label = "a", .align = LabelAlign::Right},
         "button horizontal     ",
         false,
         label("a", "text-right")},
        {"icon, label and chevron",
         {.icon = icon, .label = "x", .dropdown_trigger = true},
         "button horizontal     ",
         false,
         img + label("x") + chevron},
    };
    for (auto& c : cases) {
        show(c.props);
        // A new app for each row, so no element or attribute carries over from the row before.
        TestApp app(layered_root);
        auto id = find(app, "button");
        EXPECT_EQ(attr(app, id, "class"), c.cls) << c.name;
        EXPECT_EQ(app.page.attribute(id, "disabled").has_value(), c.disabled) << c.name;
        EXPECT_EQ(attr(app, id, "title"), "") << c.name << ": a layer shows the hint";
        // Cuts the button's own opening and closing tags away and leaves its children. The first
        // ">" ends the opening tag only while no attribute value contains that character, which a
        // new row has to respect.
        std::string html = app.page.html(id);
        html = html.substr(html.find('>') + 1);
        html.resize(html.size() - std::string("</button>").size());
        EXPECT_EQ(html, c.inner) << c.name;
    }
}

// The rows set the precedence: an explicit name wins over label and hint, a label names the button
// by its own text and needs no attribute, and a hint serves as the name only where there is no
// label. With none of these the attribute is absent.
TEST_F(ButtonTest, TheNameAScreenReaderHears) {
    auto icon = assets::plus;
    struct Case {
        std::string name;
        ButtonProps props;
        std::optional<std::string> aria_label;  // none: the label names it
        // Whether the button must announce that it opens a list, through `aria-haspopup`. The rows
        // expect it of dropdown triggers, named or not.
        bool list = false;
    };
    const Case cases[] = {
        {"an icon is called by its hint",
         {.icon = icon, .hint = "Delete this source"},
         "Delete this source"},
        {"a label names itself",
         {.label = "Fit", .hint = "Bring this source to the target"},
         std::nullopt},
        {"a name wins over the hint",
         {.icon = icon, .hint = "h", .name = "Delay ms +"},
         "Delay ms +"},
        {"a name wins over the label",
         {.label = "Off", .name = "Find on start Off"},
         "Find on start Off"},
        {"a list's trigger",
         {.label = "Off", .dropdown_trigger = true, .name = "Signal Off"},
         "Signal Off",
         true},
        {"a trigger without a name is its label",
         {.label = "Off", .dropdown_trigger = true},
         std::nullopt,
         true},
        {"nothing to call it by", {.icon = icon}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each row runs with and without a tooltip layer. The layer decides whether the hint also
        // becomes the title, and the accessible name must not depend on that.
        for (const bool layer : {true, false}) {
            show(c.props);
            TestApp app(layer ? layered_root : bare_root);
            auto id = find(app, "button");
            // Optionals are compared, so an empty attribute does not pass for an absent one. An
            // empty value here would fail the rows in which the label is the name.
            EXPECT_EQ(app.page.attribute(id, "aria-label"), c.aria_label) << c.name;
            EXPECT_EQ(app.page.attribute(id, "aria-haspopup"),
                      c.list ? std::optional<std::string>("listbox") : std::nullopt)
                << c.name;
        }
    }
}

// What a screen reader is told besides the name: a toggle's state, a choice's, a tab's, and the
// hint as the longer explanation where the hint is not the name.
TEST_F(ButtonTest, RoleStateAndDescriptionAScreenReaderHears) {
    using Attrs = std::map<std::string, std::optional<std::string>>;
    // Every attribute in this list is checked for every row, so one that appears where it should
    // not fails too. A toggle that is off, for example, must have `aria-pressed` "false" and none
    // of the other six.
    const std::vector<std::string> names = {"role",          "aria-pressed",     "aria-checked",
                                            "aria-selected", "aria-description", "tabindex",
                                            "aria-controls"};
    struct Case {
        std::string name;
        ButtonProps props;
        Attrs wanted;  // the attributes of `names` that are set; the others are absent
    };
    const auto icon = assets::plus;
    // Toggled shows up under a different attribute for each role: pressed for a toggle, checked
    // for a radio, selected for a tab, and none for a plain push button. The off state is written
    // out as "false" instead of being left away. Among tabs only the unselected ones get a
    // tabindex of -1, which keeps the bar to a single Tab stop.
    const Case cases[] = {
        {"a push button never says pressed, even toggled", {.toggled = true, .label = "Run"}, {}},
        {"a toggle off", {.label = "On", .role = ButtonRole::Toggle}, {{"aria-pressed", "false"}}},
        {"a toggle on",
         {.toggled = true, .label = "On", .role = ButtonRole::Toggle},
         {{"aria-pressed", "true"}}},
        {"a choice not chosen",
         {.label = "Tiny", .name = "UI size Tiny", .role = ButtonRole::Radio},
         {{"role", "radio"}, {"aria-checked", "false"}}},
        {"the chosen choice",
         {.toggled = true, .label = "Small", .role = ButtonRole::Radio},
         {{"role", "radio"}, {"aria-checked", "true"}}},
        {"the shown tab is the bar's one stop",
         {.toggled = true, .label = "EQ", .role = ButtonRole::Tab, .controls = "panel"},
         {{"role", "tab"}, {"aria-selected", "true"}, {"aria-controls", "panel"}}},
        {"another tab is reached by the arrows",
         {.label = "Config", .role = ButtonRole::Tab},
         {{"role", "tab"}, {"aria-selected", "false"}, {"tabindex", "-1"}}},
        {"a short name with the hint as its explanation",
         {.icon = icon,
          .toggled = true,
          .hint = "Show or hide this trace",
          .name = "Show FOH take 1",
          .role = ButtonRole::Toggle},
         {{"aria-pressed", "true"}, {"aria-description", "Show or hide this trace"}}},
        {"a label with a hint",
         {.label = "Fit", .hint = "Bring this source to the target"},
         {{"aria-description", "Bring this source to the target"}}},
        {"an icon called by its hint is not explained twice",
         {.icon = icon, .hint = "Delete this source"},
         {}},
    };
    for (const auto& c : cases) {
        show(c.props);
        TestApp app(layered_root);
        auto id = find(app, "button");
        for (const std::string& n : names) {
            // An attribute missing from the row's map is expected to be absent, so a row lists
            // only what it wants set.
            auto it = c.wanted.find(n);
            EXPECT_EQ(app.page.attribute(id, n), it == c.wanted.end() ? std::nullopt : it->second)
                << c.name << ": " << n;
        }
    }
}

// Busy with what it started, a button keeps the focus (it is not disabled), reads as disabled and
// takes no click; once done it takes them again.
TEST_F(ButtonTest, ABusyButtonKeepsTheFocusAndTakesNoClick) {
    bool busy = true;
    // `busy` is captured by reference, so the change made further down reaches the next render
    // without replacing the callback.
    l.content = [this, &busy] {
        return button({.label = "Fit",
                       .onclick = [this](dravik::Event&) { calls.push_back("click"); },
                       .busy = busy});
    };
    TestApp app(layered_root);
    auto id = find(app, "button");
    EXPECT_FALSE(app.page.attribute(id, "disabled").has_value());
    EXPECT_EQ(app.page.attribute(id, "aria-disabled"), std::optional<std::string>("true"));
    // Without a disabled attribute a browser still delivers clicks, so the button's own handler
    // has to drop this one.
    app.click(id);
    EXPECT_TRUE(calls.empty()) << "a busy button ran its action again";
    busy = false;
    rerender(app);
    EXPECT_EQ(find(app, "button"), id) << "the same element, so the focus stays on it";
    EXPECT_FALSE(app.page.attribute(id, "aria-disabled").has_value());
    // The log ends with one click, which also shows that the click made while busy was not kept
    // and run later.
    app.click(id);
    EXPECT_EQ(calls, std::vector<std::string>{"click"});
}

TEST_F(ButtonTest, WithoutALayerTheHintIsTheTitleAndHoveringShowsNothing) {
    show({.hint = "Save it"});
    TestApp app(bare_root);
    auto id = find(app, "button");
    EXPECT_EQ(attr(app, id, "title"), "Save it");
    auto el = mount(app, id);
    // The counter is compared with an earlier reading, not with a fixed number, because other
    // hovers in the same process may have advanced it.
    const auto before = tooltip_generation();
    app.dispatch("pointerenter", id, pointer("mouse"));
    EXPECT_EQ(el->requests(), 0u) << "no element is kept without a layer";
    EXPECT_EQ(tooltip_generation(), before);
    app.dispatch("mouseleave", id, mouse());
    EXPECT_EQ(tooltip_generation(), before + 1) << "leaving still advances the requests";
}

// Two hovers overlap and their measurements come back in the opposite order. The second button's
// answer must be shown, and the first one's late answer must not replace it.
TEST_F(ButtonTest, OnlyTheLatestHoverIsShown) {
    l.content = [] {
        return dravik::fragment(
            {button({.label = "A", .hint = "first"}), button({.label = "B", .hint = "second"})});
    };
    TestApp app(layered_root);
    auto a = app.element("button", "A"), b = app.element("button", "B");
    // The fake elements hold each measurement until the test answers it by index, which lets the
    // test choose the order of the answers.
    auto ea = mount(app, a), eb = mount(app, b);

    app.dispatch("pointerenter", a, pointer("mouse"));
    app.dispatch("pointerenter", b, pointer("mouse"));
    eb->answer(0, FakeMountedElement::rect(10, 20, 100, 30));
    app.update();
    ea->answer(0, FakeMountedElement::rect(500, 500, 10, 10));  // A answers last: stale
    app.update();
    const auto& s = l.tooltip->peek();
    EXPECT_TRUE(s.visible);
    EXPECT_EQ(s.text, "second");
    // The anchor comes from the second button's rectangle at 10, 20 with size 100 by 30: centre 10
    // + 100 / 2 = 60, top 20, bottom 20 + 30 = 50. The rectangle of the first would have given 505
    // as its centre.
    EXPECT_EQ(s.anchor_x, 60.0f);
    EXPECT_EQ(s.anchor_top, 20.0f);
    EXPECT_EQ(s.anchor_bottom, 50.0f);
}

TEST_F(ButtonTest, HoverRequestsThatMustWriteNothing) {
    struct Case {
        std::string name;
        std::function<void(TestApp&, ElementId, FakeMountedElement&)> act;
        // Whether the request counter must differ afterwards. This separates a hover that started
        // and came to nothing from an event that was ignored altogether.
        bool counter_moves;
    };
    // In the first row leaving makes the pending request stale before its answer arrives. In the
    // second the request is still current but has no rectangle to show. In the third a touch
    // starts no request, so the counter stays where it was.
    const Case cases[] = {
        {"leave before the answer",
         [](TestApp& app, ElementId id, FakeMountedElement& el) {
             app.dispatch("pointerenter", id, pointer("mouse"));
             app.dispatch("mouseleave", id, mouse());
             el.answer(0, FakeMountedElement::rect(0, 0, 10, 10));
         },
         true},
        {"the measurement fails",
         [](TestApp& app, ElementId id, FakeMountedElement& el) {
             app.dispatch("pointerenter", id, pointer("mouse"));
             el.fail(0);
         },
         true},
        {"a finger enters",
         [](TestApp& app, ElementId id, FakeMountedElement&) {
             app.dispatch("pointerenter", id, pointer("touch"));
         },
         false},
    };
    for (const auto& c : cases) {
        show({.label = "x", .hint = "tip"});
        TestApp app(layered_root);
        auto id = find(app, "button");
        auto el = mount(app, id);
        const auto before = tooltip_generation();
        c.act(app, id, *el);
        // The update comes after the answer or failure, so a request that wrongly survived has had
        // its chance to write before the checks.
        app.update();
        EXPECT_FALSE(l.tooltip->peek().visible) << c.name;
        EXPECT_EQ(tooltip_generation() != before, c.counter_moves) << c.name;
    }

    // The empty hint is checked outside the table because it also demands that no measurement was
    // requested, which the rows do not look at.
    show({.label = "x"});
    TestApp app(layered_root);
    auto id = find(app, "button");
    auto el = mount(app, id);
    const auto before = tooltip_generation();
    app.dispatch("pointerenter", id, pointer("mouse"));
    EXPECT_EQ(el->requests(), 0u);
    EXPECT_EQ(tooltip_generation(), before) << "an empty hint asks nothing";
}

// No leave event is sent in this test: the button disappears from under the pointer, so its
// removal alone has to hide the tooltip.
TEST_F(ButtonTest, RemovedWhileHoveredItsTooltipGoes) {
    bool shown = true;
    l.content = [&] {
        return shown ? button({.label = "x", .hint = "tip"}) : dravik::placeholder();
    };
    TestApp app(layered_root);
    auto id = find(app, "button");
    auto el = mount(app, id);
    // Set before the pointer enters, so the tooltip is up right after the event, with no separate
    // answer.
    el->answer_at_once(FakeMountedElement::rect(0, 0, 10, 10));
    app.dispatch("pointerenter", id, pointer("mouse"));
    ASSERT_TRUE(l.tooltip->peek().visible);
    shown = false;
    rerender(app);
    EXPECT_FALSE(l.tooltip->peek().visible);
    EXPECT_EQ(l.tooltip->peek().text, "tip") << "hiding keeps the text";
}

// What a click opens shows under the pointer: the clicked button's tooltip goes, whether shown
// or still measuring its anchor, and comes back when the pointer enters again. A button pressed
// from the keyboard leaves the tooltip of the one the pointer rests on.
TEST_F(ButtonTest, AClickHidesTheClickedButtonsTooltip) {
    struct Case {
        std::string name;
        // True when the tooltip is already up at the click; false when its measurement is still
        // pending and is answered only afterwards.
        bool answered_before_click;
        bool click_the_other;
        bool visible_after;
    };
    // The first two rows click the hovered button, once with its tooltip shown and once still
    // waiting for it. The third clicks the other button, which must leave the hovered one's
    // tooltip in place.
    const Case cases[] = {
        {"shown", true, false, false},
        {"still measuring", false, false, false},
        {"another button clicked from the keyboard", true, true, true},
    };
    for (const auto& c : cases) {
        // The fixture lives through the whole loop, so the log is emptied for each row.
        calls.clear();
        l.content = [this] {
            auto clicked = [this](std::string name) {
                return [this, name](dravik::Event&) { calls.push_back(name); };
            };
            return dravik::fragment(
                {button({.label = "A", .hint = "first", .onclick = clicked("A")}),
                 button({.label = "B", .hint = "second", .onclick = clicked("B")})});
        };
        TestApp app(layered_root);
        auto a = app.element("button", "A"), b = app.element("button", "B");
        auto ea = mount(app, a);
        mount(app, b);
        app.dispatch("pointerenter", a, pointer("mouse"));
        if (c.answered_before_click) {
            ea->answer(0, FakeMountedElement::rect(10, 20, 100, 30));
            app.update();
            ASSERT_TRUE(l.tooltip->peek().visible) << c.name;
        }
        // B gets a click without a pointer entering it first, as happens when it is pressed from
        // the keyboard while the pointer rests on A.
        app.click(c.click_the_other ? b : a);
        // In the row still measuring, the rectangle arrives after the click. The click must have
        // made that request stale, or the tooltip would appear over what the click opened.
        if (!c.answered_before_click) ea->answer(0, FakeMountedElement::rect(10, 20, 100, 30));
        app.update();
        EXPECT_EQ(l.tooltip->peek().visible, c.visible_after) << c.name;
        EXPECT_EQ(calls, std::vector<std::string>{c.click_the_other ? "B" : "A"}) << c.name;
        // A tooltip that stayed up has nothing to bring back, so the check of a second entry is
        // skipped.
        if (c.visible_after) continue;
        app.dispatch("mouseleave", a, mouse());
        app.dispatch("pointerenter", a, pointer("mouse"));
        // Index 1 is the request made by the second entry; index 0 was answered earlier in every
        // row that gets here.
        ea->answer(1, FakeMountedElement::rect(10, 20, 100, 30));
        app.update();
        EXPECT_TRUE(l.tooltip->peek().visible) << c.name << ": entered again";
        EXPECT_EQ(l.tooltip->peek().text, "first") << c.name;
    }
}

// The wrapper logs clicks that bubble up to it. The expected list has no "parent click", so the
// button must stop its click from reaching the elements around it.
TEST_F(ButtonTest, PressesAndClicksReachTheCallerAsTheyShould) {
    l.content = [this] {
        return dravik::el("div")
            .on("click", [this] { calls.push_back("parent click"); })
            .child(button({.label = "x",
                           .onclick = [this](dravik::Event&) { calls.push_back("click"); },
                           .onblur = [this](dravik::Event&) { calls.push_back("blur"); },
                           .onmousedown = [this](dravik::Event&) { calls.push_back("down"); }}));
    };
    TestApp app(layered_root);
    auto id = find(app, "button");
    // Three presses with different mouse buttons must leave a single "down" in the log. In the DOM
    // 0 is the primary button, 1 the middle and 2 the secondary.
    app.dispatch("mousedown", id, mouse(2));
    app.dispatch("mousedown", id, mouse(1));
    app.dispatch("mousedown", id, mouse(0));
    app.click(id);
    app.dispatch("blur", id, dravik::FocusData{});
    // The whole list is compared, so an extra press, a bubbled click or a changed order fails as
    // surely as a missing callback.
    EXPECT_EQ(calls, (std::vector<std::string>{"down", "click", "blur"}));
}

}  // namespace
}  // namespace kv::shared_ui
