// The context menu: where its popup moves, which replies it accepts, and what closes it.
#include "shared-ui/context_menu.hpp"

#include <gtest/gtest.h>

#include "shared-ui/tests/fixtures.hpp"

namespace kv::shared_ui {
namespace {

using namespace testing;
using dravik::Json;

// Bounds are given as left, top, right, bottom, and the shift is subtracted from the click point.
// A popup 200 wide at x 950 in a 1000 px window has to start at 1000 - 200 - 6 = 794, hence 156.
// In the clipping box the same sum gives 500 - 100 - 6 = 394 and 480 - 394 = 86.
TEST(ContextMenuShiftTest, ThePopupMovesLeftAndUpJustEnough) {
    struct Case {
        std::string name;
        MenuPoint at;
        MenuMeasure m;
        double sx, sy;
    };
    // With 95 px of popup in 100 px of room a full 6 px margin no longer fits, so the spare 5 px
    // is halved: left becomes 2.5, a shift of 47.5. A click at 2 is already inside the margin and
    // stays there, because a shift is never negative.
    const Case cases[] = {
        {"room for a 6 px margin", {950, 10}, {200, 50, 0, 0, 1000, 800}, 156, 0},
        {"little room: the margin is split", {50, 0}, {95, 10, 0, 0, 100, 800}, 47.5, 0},
        {"wider than the bounds: 6 px inside the left one",
         {900, 0},
         {1200, 10, 0, 0, 1000, 800},
         894,
         0},
        {"never moved right", {2, 2}, {100, 10, 0, 0, 1000, 800}, 0, 0},
        {"moved up at the bottom", {10, 790}, {100, 40, 0, 0, 1000, 800}, 0, 36},
        {"inside a clipping box", {480, 300}, {100, 100, 200, 100, 500, 350}, 86, 56},
    };
    for (const auto& c : cases) {
        const auto [sx, sy] = context_menu_shift(c.at, c.m);
        EXPECT_DOUBLE_EQ(sx, c.sx) << c.name;
        EXPECT_DOUBLE_EQ(sy, c.sy) << c.name;
    }
}

// A reply is width, height and a nested array of four bounds, all numbers, whole or fractional.
// Any other shape has to come back empty rather than half read, so a longer array is refused as
// well as a shorter one.
TEST(ContextMenuReplyTest, OnlyTheExactShapeIsRead) {
    struct Case {
        std::string name;
        Json reply;
        bool read;
    };
    const Case cases[] = {
        {"floats", Json::parse("[200.5, 50, [0, 0, 1000, 800.5]]"), true},
        {"whole numbers", Json::parse("[200, 50, [0, 0, 1000, 800]]"), true},
        {"null: no popup", nullptr, false},
        {"three bounds", Json::parse("[200, 50, [0, 0, 1000]]"), false},
        {"four items", Json::parse("[200, 50, [0, 0, 1000, 800], 1]"), false},
        {"a text size", Json::parse(R"(["200", 50, [0, 0, 1000, 800]])"), false},
        {"a text bound", Json::parse(R"([200, 50, [0, 0, "1000", 800]])"), false},
        {"an object", Json::parse(R"({"w": 200})"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_menu_measure(c.reply).has_value(), c.read) << c.name;
}

// What the rendered tree hands back to the test. The signal is optional because it doesn't exist
// until menu_owner() has rendered once.
struct Caller {
    std::optional<dravik::Signal<std::optional<MenuPoint>>> position;
    std::vector<std::string> calls;
};
// The handlers below capture nothing and menu_owner() takes no arguments, so they reach the
// running test's Caller through this pointer. It has to be set before an app is built.
Caller* caller = nullptr;

// Renders the menu inside a div that logs its own clicks, so a click that bubbles out of the menu
// shows up as "page click" in the calls. The position starts empty, which means closed.
Node menu_owner() {
    auto position = dravik::use_signal([] { return std::optional<MenuPoint>(); });
    caller->position = position;
    return dravik::el("div")
        .on("click", [] { caller->calls.push_back("page click"); })
        .child(menu({.children = dravik::fragment({menu_item(
                         {.label = "    Flip polarity",
                          .onclick = [](dravik::Event&) { caller->calls.push_back("flip"); }})}),
                     .position = position}));
}

struct ContextMenuTest : ::testing::Test {
    Caller c;
    void SetUp() override { caller = &c; }
    void TearDown() override { caller = nullptr; }
    // The app has to be built first: its first render fills c.position, which is dereferenced on
    // the next line. The update then draws the popup at the point just set.
    std::unique_ptr<TestApp> open(MenuPoint at) {
        auto app = std::make_unique<TestApp>(menu_owner);
        c.position->set(at);
        app->update();
        return app;
    }
    static ElementId popup(TestApp& app) { return find(app, "div", "class", "context-menu-popup"); }
    static ElementId overlay(TestApp& app) {
        return find(app, "div", "class", "context-menu-overlay");
    }
};

TEST_F(ContextMenuTest, ClosedItPutsNothingOnThePage) {
    TestApp app(menu_owner);
    // While the position is empty neither overlay nor popup is rendered, so no invisible layer can
    // catch clicks meant for the page.
    EXPECT_EQ(app.html(), "<div><!--placeholder--></div>");
}

// The placing scripts asked for since evaluation `from` (a mounted popup also takes the focus,
// as the modal layer it is).
std::vector<dravik::test::FakeDocument::Evaluation*> placings(TestApp& app, std::size_t from) {
    // The pointers are borrowed from the document's own list, so they must not be used after the
    // app is gone.
    std::vector<dravik::test::FakeDocument::Evaluation*> out;
    const auto& all = app.document->evaluations();
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i]->script() == kPlaceContextMenuScript) out.push_back(all[i].get());
    return out;
}

TEST_F(ContextMenuTest, AMeasuredPopupIsRedrawnInsideTheWindow) {
    auto app = open({950, 10});
    EXPECT_EQ(attr(*app, popup(*app), "style"), "left: 950px; top: 10px;");
    mount(*app, popup(*app));
    // Mounting the popup is what asks for its measurement, and it must ask exactly once.
    const auto first = placings(*app, 0);
    ASSERT_EQ(first.size(), 1u);
    auto& evaluation = *first[0];
    evaluation.send(Json::parse("[200, 50, [0, 0, 1000, 800]]"));
    app->update();
    // The shift worked out from the reply is 950 + 200 + 6 - 1000 = 156, so left goes from 950 to
    // 794. The top has room and keeps its 10.
    EXPECT_EQ(attr(*app, popup(*app), "style"), "left: 794px; top: 10px;");

    // Closed and opened again: unmoved until its own measurement.
    app->click(overlay(*app));
    // A shift of 156 left over from the first opening would put this popup at -68.5 instead of
    // 87.5.
    c.position->set(MenuPoint{87.5, 20});
    app->update();
    EXPECT_EQ(attr(*app, popup(*app), "style"), "left: 87.5px; top: 20px;");
    // and measured again once mounted.
    const auto before = app->document->evaluations().size();
    mount(*app, popup(*app));
    const auto again = placings(*app, before);
    ASSERT_EQ(again.size(), 1u);
    // The popup is now wider than the 100 px bounds, so it lands 6 px inside the left one.
    again[0]->send(Json::parse("[200, 50, [0, 0, 100, 800]]"));
    app->update();
    EXPECT_EQ(attr(*app, popup(*app), "style"), "left: 6px; top: 20px;");
}

TEST_F(ContextMenuTest, AFailedPlacementLeavesThePopupWhereItIs) {
    // 0 answers with null, the reply that means no popup was found; 1 makes the script itself
    // fail. Neither yields a measurement, so the click point must survive unchanged.
    for (auto fail : {0, 1}) {
        auto app = open({950, 10});
        mount(*app, popup(*app));
        const auto placing = placings(*app, 0);
        ASSERT_EQ(placing.size(), 1u);
        auto& evaluation = *placing[0];
        if (fail)
            evaluation.fail("boom");
        else
            evaluation.send(nullptr);
        evaluation.drop();
        app->update();
        EXPECT_EQ(attr(*app, popup(*app), "style"), "left: 950px; top: 10px;") << fail;
    }
}

TEST_F(ContextMenuTest, WhatClosesTheMenu) {
    struct Case {
        std::string name;
        std::string event;
        // A function rather than an id, since the elements don't exist until the case has opened
        // its own app.
        std::function<ElementId(TestApp&)> target;
        // Prevented tells whether the event's default action was stopped. For a right click that
        // default is the browser's own menu, which must not appear over this one, whether the
        // click closes the menu or, on the popup, leaves it open.
        bool open_after, prevented;
        std::vector<std::string> calls;
    };
    auto item = [](TestApp& app) { return find(app, "div", "class", "context-menu-item"); };
    const Case cases[] = {
        {"overlay click", "click", overlay, false, false, {}},
        {"overlay right click", "contextmenu", overlay, false, true, {}},
        {"popup click", "click", popup, false, false, {}},
        {"popup right click", "contextmenu", popup, true, true, {}},
        {"item click", "click", item, false, false, {"flip"}},
    };
    for (const auto& k : cases) {
        // The fixture is shared by the cases, so calls logged by the previous one have to go
        // first.
        c.calls.clear();
        auto app = open({10, 10});
        const bool prevented = app->dispatch(k.event, k.target(*app), mouse());
        EXPECT_EQ(c.position->peek().has_value(), k.open_after) << k.name;
        EXPECT_EQ(prevented, k.prevented) << k.name;
        // The whole list is compared: an item click must log "flip" alone, with no "page click"
        // after it.
        EXPECT_EQ(c.calls, k.calls) << k.name << ": nothing reaches the page under the menu";
    }
}

}  // namespace
}  // namespace kv::shared_ui
