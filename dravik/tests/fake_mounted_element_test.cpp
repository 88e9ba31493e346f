// The fake mounted element answers measurements at once, later, out of order or with an error.
#include "dravik/testing/fake_mounted_element.hpp"

#include <gtest/gtest.h>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"

using namespace dravik;
using namespace dravik::test;

namespace {

Node empty_root() {
    return placeholder();
}

using Answers = std::vector<std::string>;

// Records "x,w" of a rectangle or "error" under the waiter's name.
Task<void> measure(std::shared_ptr<FakeMountedElement> el, std::string name, Answers* out) {
    auto r = co_await el->client_rect();
    out->push_back(name + ":" +
                   (r ? std::to_string(int(r->origin.x)) + "," + std::to_string(int(r->size.width))
                      : "error"));
}

struct Fixture {
    TestApp app{empty_root};
    std::shared_ptr<FakeMountedElement> el = std::make_shared<FakeMountedElement>(7);
    Answers answers;
    TaskHandle start(std::string name) {
        auto h = app.dom.in_scope(app.dom.root_scope(),
                                  [&] { return spawn(measure(el, std::move(name), &answers)); });
        app.update();
        return h;
    }
};

TEST(FakeMountedElementTest, RequestsAreRecordedWhenAskedAndAnsweredInAnyOrder) {
    Fixture f;
    f.start("a");
    f.start("b");
    f.start("c");
    EXPECT_EQ(f.el->requests(), 3u);
    EXPECT_EQ(f.el->pending(), 3u);
    EXPECT_TRUE(f.answers.empty());

    f.el->answer(2, FakeMountedElement::rect(30, 0, 300, 10));
    f.app.update();
    f.el->fail(0);
    f.app.update();
    f.el->answer_next(FakeMountedElement::rect(20, 0, 200, 10));
    f.app.update();
    EXPECT_EQ(f.answers, (Answers{"c:30,300", "a:error", "b:20,200"}));
    EXPECT_EQ(f.el->pending(), 0u);
}

TEST(FakeMountedElementTest, AnAnswerAtOnceServesNewRequestsOnly) {
    Fixture f;
    f.start("held");
    f.el->answer_at_once(FakeMountedElement::rect(5, 0, 50, 10));
    f.start("quick");
    EXPECT_EQ(f.answers, (Answers{"quick:5,50"}));
    EXPECT_EQ(f.el->pending(), 1u) << "a request asked before stays pending";

    f.el->fail_at_once();
    f.start("failing");
    f.el->hold();
    f.start("late");
    EXPECT_EQ(f.answers, (Answers{"quick:5,50", "failing:error"}));
    EXPECT_EQ(f.el->pending(), 2u);
}

TEST(FakeMountedElementTest, AnAnswerForACancelledWaiterIsHarmless) {
    Fixture f;
    auto h = f.start("gone");
    h.cancel();
    f.el->answer(0, FakeMountedElement::rect(1, 0, 1, 1));
    f.app.update();
    EXPECT_TRUE(f.answers.empty());
    EXPECT_EQ(f.el->id(), 7u);
}

}  // namespace
