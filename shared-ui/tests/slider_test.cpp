// The slider: its fill and shown value, and its mouse, pen and finger handling over a measured
// track.
#include "shared-ui/slider.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "shared-ui/tests/fixtures.hpp"

namespace kv::shared_ui {
namespace {

using namespace testing;

// The test app takes a root without arguments, so the props travel through Owner::current instead.
// Each render copies them and replaces oninput with a callback that appends to o.reported.
constexpr auto slider_owner = owned_component<SliderProps, slider, &SliderProps::oninput>;

struct SliderTest : OwnerTest<SliderProps> {
    // A slider from 0 to 100 at 50 over a 222 px track at x = 100: the thumb's centre is at
    // client x 211 (11 px into the input's box plus 100 px of the 200 px run).
    std::unique_ptr<TestApp> measured(std::optional<double> limit = std::nullopt) {
        // The props must be in place before the app is built, because building it renders the
        // slider from them.
        o.props = {.value = 50, .min = 0, .max = 100, .limit = limit};
        auto app = std::make_unique<TestApp>(slider_owner);
        area = find(*app, "div", "class", "slider-touch fill");
        input = find(*app, "input");
        el = mount(*app, area);
        // Index 0 is the box request that mounting the touch area caused. The update after it lets
        // the slider take in the answer, so the tests start with a known track.
        el->answer(0, FakeMountedElement::rect(100, 0, 222, 22));
        app->update();
        return app;
    }
    // These stay 0 and null until measured() fills them, and each further call points them at the
    // newest app.
    ElementId area = 0, input = 0;
    std::shared_ptr<FakeMountedElement> el;
};

TEST_F(SliderTest, TheFillAndTheShownValueFollowTheProps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The numbers alone: a table of whole props, callback and all, is one GCC 12 misreads as
    // destroying an uninitialised shared pointer.
    struct Case {
        std::string name;
        double value, min, max;
        std::optional<double> limit;
        std::string shown, style;
    };
    // The fill is the capped value's share of the range: 0.8 under a limit of 0.5 fills 50.0%, yet
    // the value shown stays 0.8. An empty range divides by zero, so 0 / 0 prints NaN and -1 / 0
    // prints -inf instead of failing. A NaN limit caps nothing.
    const Case cases[] = {
        {"a quarter", 0.25, 0, 1, std::nullopt, "0.25", "--slider-fill: 25.0%"},
        {"under a limit", 0.8, 0, 1, 0.5, "0.8", "--slider-fill: 50.0%"},
        {"two thirds", 2, 0, 3, std::nullopt, "2", "--slider-fill: 66.7%"},
        {"an empty range", 0, 0, 0, std::nullopt, "0", "--slider-fill: NaN%"},
        {"below an empty range", -1, 0, 0, std::nullopt, "-1", "--slider-fill: -inf%"},
        {"a NaN limit", 0.5, 0, 1, nan, "0.5", "--slider-fill: 50.0%"},
    };
    for (const auto& c : cases) {
        o.props = {.value = c.value, .min = c.min, .max = c.max, .limit = c.limit};
        TestApp app(slider_owner);
        auto id = find(app, "input");
        EXPECT_EQ(attr(app, id, "value"), c.shown) << c.name;
        EXPECT_EQ(attr(app, id, "style"), c.style) << c.name;
        // The trailing space is where "dragging" is added during a drag. The comparison is exact,
        // so the space counts.
        EXPECT_EQ(attr(app, id, "class"), "slider ") << c.name;
        EXPECT_EQ(attr(app, id, "step"), "any") << c.name;
    }
}

TEST_F(SliderTest, WhileDraggingTheSliderShowsItsOwnValue) {
    // The owner records reports but never writes them back to its props. The value passed in
    // therefore stays 0.2, and a shown 0.4 can only come from the slider itself.
    o.props = {.value = 0.2, .min = 0, .max = 1};
    TestApp app(slider_owner);
    auto id = find(app, "input");
    // Not measured yet: any press starts a native drag.
    EXPECT_FALSE(app.dispatch("pointerdown", id, pointer("mouse", 0, 190)));
    app.dispatch("input", id, form("0.4"));
    EXPECT_EQ(o.reported, (std::vector<double>{0.4}));
    EXPECT_EQ(attr(app, id, "value"), "0.4") << "the caller still passes 0.2";
    EXPECT_EQ(attr(app, id, "class"), "slider dragging");
    // The release ends the slider's own value, so the caller's 0.2 shows again, and the blur
    // script must be the last one sent.
    app.dispatch("pointerup", id, pointer("mouse"));
    EXPECT_EQ(attr(app, id, "value"), "0.2");
    EXPECT_EQ(app.document->scripts().back(), std::string(kRangeBlurScript));
}

TEST_F(SliderTest, AMousePressTakesTheThumbOnlyWithin14Pixels) {
    struct Case {
        double offset;
        bool drags;
    };
    // The bound is inclusive on both sides: an offset of 14 presses at x 125 and drags, 15 presses
    // at 126 and does not. A fresh app for each case keeps one case's drag out of the next.
    for (const Case c : {Case{14, true}, Case{-14, true}, Case{15, false}, Case{-40, false}}) {
        auto app = measured();
        // The input's own x of the thumb's centre is 111.
        const bool prevented =
            app->dispatch("pointerdown", input, pointer("mouse", 0, 111 + c.offset));
        // A press too far from the thumb has its default prevented, so the native input does not
        // jump there. A press that takes the thumb must go through, since the native input does
        // that drag.
        EXPECT_EQ(prevented, !c.drags) << c.offset;
        EXPECT_EQ(attr(*app, input, "class"), c.drags ? "slider dragging" : "slider ") << c.offset;
    }
}

TEST_F(SliderTest, AFingerTakesTheThumbWithin30PixelsAndMovesItByTheTrack) {
    // The finger's reach is also inclusive, at 30 px. These presses go to the touch area and are
    // placed by client x, so the thumb's centre is 211 here, not 111.
    for (const auto& [offset, drags] : {std::pair{30.0, true}, {-30.0, true}, {31.0, false}}) {
        auto app = measured();
        // A finger press asks for the track's box again. Answering at once lets the move that
        // follows find the drag already decided.
        el->answer_at_once(FakeMountedElement::rect(100, 0, 222, 22));
        app->dispatch("pointerdown", area, pointer("touch", 211 + offset));
        EXPECT_EQ(attr(*app, input, "class"), drags ? "slider dragging" : "slider ") << offset;
        app->dispatch("pointermove", area, pointer("touch", 211 + offset + 40));
        // A held thumb reports the 40 px move once; a press that missed leaves the move without
        // effect.
        EXPECT_EQ(o.reported.size(), drags ? 1u : 0u) << offset;
        // The owner belongs to the fixture and outlives each app, so its reports must be emptied
        // between cases.
        o.reported.clear();
    }

    auto app = measured();
    el->answer_at_once(FakeMountedElement::rect(100, 0, 222, 22));
    app->dispatch("pointerdown", area, pointer("touch", 211));
    app->dispatch("pointermove", area, pointer("touch", 311));
    app->dispatch("pointermove", area, pointer("touch", 1000));
    app->dispatch("pointermove", area, pointer("touch", -1000));
    // The first move covers 100 px of the 200 px run, which is 50 of the 100 units. The two far
    // moves are clamped to max and min and are still reported, even when the value stays at 100.
    EXPECT_EQ(o.reported, (std::vector<double>{100, 100, 0})) << "50 + 50, then the ends";
    app->dispatch("pointerup", area, pointer("touch"));
    app->dispatch("pointermove", area, pointer("touch", 311));
    EXPECT_EQ(o.reported.size(), 3u) << "lifted: moves change nothing";
}

TEST_F(SliderTest, ALimitCapsEveryReportAndTheFill) {
    // The finger moves 189 px, or 94.5 units, which would take 50 to 144.5; the report is 80. The
    // native input's 95 is capped the same way, and the two texts that are no numbers report
    // nothing, which leaves two entries.
    auto app = measured(80);
    el->answer_at_once(FakeMountedElement::rect(100, 0, 222, 22));
    app->dispatch("pointerdown", area, pointer("touch", 211));
    app->dispatch("pointermove", area, pointer("touch", 400));
    app->dispatch("input", input, form("95"));
    app->dispatch("input", input, form("abc"));
    app->dispatch("input", input, form(""));
    EXPECT_EQ(o.reported, (std::vector<double>{80, 80}));
    // The caller still passes 50, so a fill of 80.0% shows that the capped value of the drag is
    // the one drawn.
    EXPECT_EQ(attr(*app, input, "style"), "--slider-fill: 80.0%");
}

TEST_F(SliderTest, APenDragsTheNativeInputOnly) {
    auto app = measured();
    // Mounting has already made one request, so the test compares with this count and not with
    // zero.
    const auto requests = el->requests();
    app->dispatch("pointerdown", input, pointer("pen", 211, 111));
    EXPECT_EQ(el->requests(), requests) << "the touch area never saw the press";
    EXPECT_EQ(attr(*app, input, "class"), "slider dragging");

    // A finger on the input reaches the touch area after the input.
    app->dispatch("pointerup", input, pointer("pen"));
    app->dispatch("pointerdown", input, pointer("touch", 211, 111));
    EXPECT_EQ(el->requests(), requests + 1);
}

TEST_F(SliderTest, AFingerLiftedBeforeTheMeasurementTakesNothing) {
    auto app = measured();
    app->dispatch("pointerdown", area, pointer("touch", 211));
    app->dispatch("pointerup", area, pointer("touch"));
    // Request 1 is the one the press made; request 0 was answered in measured(). Its answer
    // arrives after the finger has lifted and must not start a drag that no later release would
    // end.
    el->answer(1, FakeMountedElement::rect(100, 0, 222, 22));
    app->update();
    EXPECT_EQ(attr(*app, input, "class"), "slider ");
    el->answer_at_once(FakeMountedElement::rect(100, 0, 0, 22));
    app->dispatch("pointerdown", area, pointer("touch", 100));
    EXPECT_EQ(attr(*app, input, "class"), "slider ") << "a track of width 0 takes nothing";
}

TEST_F(SliderTest, NumbersReadAsTheInputWritesThem) {
    struct Case {
        std::string text;
        std::optional<double> number;
    };
    // The whole text must be a number: a space on either side, a decimal comma, hex or a lone sign
    // gives nullopt. A leading plus, an exponent and a missing leading zero are accepted, so
    // "+1e2" reads as 100 and ".5" as 0.5.
    const Case cases[] = {{"0.25", 0.25},         {"-3", -3},
                          {"+1e2", 100},          {"1.5E-1", 0.15},
                          {"", std::nullopt},     {" 1", std::nullopt},
                          {"1 ", std::nullopt},   {"inf", std::nullopt},
                          {"0x10", std::nullopt}, {"1,5", std::nullopt},
                          {"-", std::nullopt},    {".5", 0.5}};
    for (const auto& c : cases)
        EXPECT_EQ(parse_number(c.text), c.number) << c.text;
    // Passing true as the second argument admits the words for infinity and NaN; without it "inf"
    // in the table above is refused.
    EXPECT_TRUE(std::isinf(*parse_number("-Infinity", true)));
    EXPECT_TRUE(std::isnan(*parse_number("NaN", true)));
}

}  // namespace
}  // namespace kv::shared_ui
