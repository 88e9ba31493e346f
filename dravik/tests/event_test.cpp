// Event dispatch by element id: bubbling, stopping, non-bubbling events, unknown ids, and the
// prevent-default flag returned to the caller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"

using namespace dravik;
using namespace dravik::test;

namespace {

std::vector<std::string> order;

// outer > middle > [inner button]; inner sits in a child component so the walk crosses it.
Node inner_button() {
    return el("button")
        .on("click",
            [](Event& e) {
                order.push_back("inner");
                if (e.data<MouseData>().ctrl_key) e.stop_propagation();
            })
        .on("click", [](Event&) { order.push_back("inner-2"); })
        .on("mouseenter", [](Event&) { order.push_back("inner-enter"); })
        .child(text("press"));
}
Node nested() {
    return el("div")
        .attr("id", "outer")
        .on("click",
            [](Event& e) {
                order.push_back("outer");
                e.prevent_default();
            })
        .on("mouseenter", [](Event&) { order.push_back("outer-enter"); })
        .child(el("p")
                   .attr("id", "middle")
                   .on("click",
                       [](Event& e) {
                           order.push_back("middle");
                           if (e.data<MouseData>().shift_key) e.stop_propagation();
                       })
                   .child(component(inner_button, "inner_button")));
}

class EventTest : public ::testing::Test {
  protected:
    void SetUp() override { order.clear(); }
};

TEST_F(EventTest, BubblingRunsTheTargetFirstThenEachAncestor) {
    TestApp app(nested);
    bool prevented = app.click(app.element("button", "press"));
    EXPECT_EQ(order, (std::vector<std::string>{"inner", "inner-2", "middle", "outer"}));
    EXPECT_TRUE(prevented) << "the outer listener prevented the default";
}

TEST_F(EventTest, StopPropagationEndsTheWalk) {
    TestApp app(nested);
    MouseData shift;
    shift.shift_key = true;
    bool prevented = app.dispatch("click", app.element("button", "press"), shift, true);
    EXPECT_EQ(order, (std::vector<std::string>{"inner", "inner-2", "middle"}));
    EXPECT_FALSE(prevented);

    order.clear();
    MouseData ctrl;
    ctrl.ctrl_key = true;
    app.dispatch("click", app.element("button", "press"), ctrl, true);
    EXPECT_EQ(order, (std::vector<std::string>{"inner"}))
        << "the walk ends on the same element too";
}

TEST_F(EventTest, ANonBubblingEventRunsTheTargetsListenersAndNoAncestors) {
    TestApp app(nested);
    ElementId button = app.element("button", "press");
    app.dispatch("mouseenter", button, MouseData{}, false);
    EXPECT_EQ(order, (std::vector<std::string>{"inner-enter"}));
    order.clear();
    MouseData ctrl;
    ctrl.ctrl_key = true;
    app.dispatch("click", button, ctrl, false);
    EXPECT_EQ(order, (std::vector<std::string>{"inner", "inner-2"}))
        << "each of the target's listeners once, even after one stopped propagation";
}

TEST_F(EventTest, AnIdThatNamesNoLiveElementRunsNothing) {
    TestApp app(nested);
    EXPECT_FALSE(app.click(9999));
    ElementId text_node = app.page.children(app.element("button", "press")).front();
    EXPECT_FALSE(app.click(text_node)) << "a text node holds no listeners";
    EXPECT_TRUE(order.empty());
}

std::optional<Signal<bool>> shown;
Node removable() {
    auto show = use_signal([] { return true; });
    shown = show;
    if (!show.read()) return placeholder();
    return el("button").on("click", [] { order.push_back("removed one"); }).child(text("x"));
}

TEST_F(EventTest, AnEventForARemovedElementRunsNothing) {
    TestApp app(removable);
    ElementId button = app.element("button", "x");
    shown->set(false);
    app.update();
    EXPECT_FALSE(app.click(button));
    EXPECT_TRUE(order.empty());
    shown.reset();
}

// A handler's tasks belong to the component whose element it listens on.
std::optional<Signal<bool>> child_shown;
bool handler_task_destroyed = false;
struct Flag {
    bool* f;
    ~Flag() { *f = true; }
};
Task<void> wait_long() {
    Flag flag{&handler_task_destroyed};
    co_await sleep(std::chrono::hours(1));
}
Node spawning_child() {
    return el("button").on("click", [] { spawn(wait_long()); }).child(text("start"));
}
Node spawning_parent() {
    auto show = use_signal([] { return true; });
    child_shown = show;
    return el("div").child(show.read() ? component(spawning_child, "spawning_child")
                                       : placeholder());
}

TEST_F(EventTest, TasksStartedByAListenerEndWithItsComponent) {
    handler_task_destroyed = false;
    TestApp app(spawning_parent);
    app.click(app.element("button", "start"));
    EXPECT_FALSE(handler_task_destroyed);
    child_shown->set(false);
    app.update();
    EXPECT_TRUE(handler_task_destroyed);
    child_shown.reset();
}

Node wrong_kind() {
    return el("input").on("input", [](Event& e) { (void)e.data<MouseData>(); }).child(text("in"));
}

TEST_F(EventTest, AListenerAskingForAnotherKindStopsWithAMessage) {
    EXPECT_DEATH(
        {
            TestApp app(wrong_kind);
            app.dispatch("input", 1, FormData{}, true);
        },
        "asked for dravik::MouseData of a Form event");
}

TEST(EventKindTest, NamesSelectTheirKind) {
    struct Case {
        const char* name;
        std::optional<EventKind> kind;
    };
    const Case cases[] = {
        {"click", EventKind::Mouse},      {"auxclick", EventKind::Pointer},
        {"load", EventKind::Image},       {"error", EventKind::Image},
        {"scrollend", EventKind::Scroll}, {"beforetoggle", EventKind::Toggle},
        {"mounted", EventKind::Mounted},  {"resize", EventKind::Resize},
        {"Click", std::nullopt},          {"beforeinput", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(event_kind(c.name), c.kind) << c.name;
}

}  // namespace
