// The stepper: the text it shows, its classes, the values its buttons and its field report, and
// when it writes the field.
#include "shared-ui/stepper.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "shared-ui/script_text.hpp"
#include "shared-ui/tests/fixtures.hpp"

namespace kv::shared_ui {
namespace {

using namespace testing;

TEST(StepperTextTest, FixedDigitsWithTrailingZerosDropped) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::size_t decimals;
        std::string text;
    };
    // Rounding works on the stored binary value. 12.25 is an exact tie and goes to the even digit,
    // 12.2; 12.35 is stored just below the tie and gives 12.3; 0.05 is stored just above it and
    // gives 0.1. Zeros are dropped only after a decimal point, so 100 and 1500 keep theirs, and a
    // result of zero loses its minus sign.
    const Case cases[] = {
        {12, 1, "12"},
        {12.25, 1, "12.2"},
        {12.35, 1, "12.3"},
        {0.05, 1, "0.1"},
        {-0.04, 1, "0"},
        {-0.0, 0, "0"},
        {-12.5, 1, "-12.5"},
        {100, 0, "100"},
        {1500, 0, "1500"},
        {1500, 1, "1500"},
        {12.04, 1, "12"},
        {0.1, 20, "0.10000000000000000555"},
        {std::numeric_limits<double>::quiet_NaN(), 1, "NaN"},
        {std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0), 1, "NaN"},
        {inf, 1, "inf"},
        {-inf, 1, "-inf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stepper_text(c.value, c.decimals), c.text) << c.value << " " << c.decimals;
}

// This is the stepper as an app root: props are read from the current owner on each render, and
// values sent to onchange land in o.reported.
constexpr auto stepper_owner = owned_component<StepperProps, stepper, &StepperProps::onchange>;

struct StepperTest : OwnerTest<StepperProps> {
    ElementId field(TestApp& app) { return find(app, "input"); }
    // The class sits on a wrapping div whose first child is the button itself, so clicks must go
    // to that child.
    ElementId minus(TestApp& app) {
        return app.page.children(find(app, "div", "class", "stepper-button-left")).at(0);
    }
    ElementId plus(TestApp& app) {
        return app.page.children(find(app, "div", "class", "stepper-button-right")).at(0);
    }
    // Counts the scripts that check the focus before they write. The rewrite sent on focusout has
    // no such check and is not counted.
    std::size_t syncs(TestApp& app) {
        std::size_t n = 0;
        for (const auto& s : app.document->scripts())
            if (s.find("el !== document.activeElement") != std::string::npos) ++n;
        return n;
    }
};

TEST_F(StepperTest, MarkupAndClassesFollowTheFlags) {
    struct Case {
        bool disabled, fill;
        std::string cls, start_value;
    };
    // Each flag has a fixed slot in the class string, and an unset flag leaves its spaces behind.
    // The lookup matches the whole string, so the spacing matters.
    const Case cases[] = {
        {false, false, "horizontal stepper-wrapper  ", "12.5"},
        {true, false, "horizontal stepper-wrapper disabled ", ""},
        {false, true, "horizontal stepper-wrapper  stepper-fill", "12.5"},
    };
    for (const auto& c : cases) {
        o.props = {
            .value = 12.5, .step = 0.5, .decimals = 1, .disabled = c.disabled, .fill = c.fill};
        TestApp app(stepper_owner);
        EXPECT_EQ(attr(app, find(app, "div", "class", c.cls), "class"), c.cls);
        auto id = field(app);
        EXPECT_EQ(attr(app, id, "value"), c.start_value) << "the field's default value";
        EXPECT_EQ(attr(app, id, "step"), "0.5");
        EXPECT_EQ(attr(app, id, "type"), "number");
        EXPECT_EQ(app.page.attribute(id, "disabled").has_value(), c.disabled);
        EXPECT_EQ(attr(app, minus(app), "class"), "button horizontal  flat   ");
        EXPECT_FALSE(app.page.attribute(minus(app), "disabled")) << "its buttons stay enabled";
        // The owner does not adopt what is reported, so both clicks start from 12.5 and give 12
        // and 13. When disabled, the clicks still reach enabled buttons, and the stepper itself
        // has to drop them.
        app.click(minus(app));
        app.click(plus(app));
        const std::vector<double> expected =
            c.disabled ? std::vector<double>{} : std::vector<double>{12, 13};
        EXPECT_EQ(o.reported, expected);
        o.reported.clear();
    }
}

TEST_F(StepperTest, TheFieldAndItsButtonsAreCalledByTheRow) {
    struct Case {
        std::string name;
        std::optional<std::string> field, minus, plus;
    };
    // The minus label uses the sign U+2212, not a hyphen. With an empty name the buttons are
    // called by their sign alone, without a leading space, and the field gets no label.
    const Case cases[] = {
        {"Delay ms", "Delay ms", "Delay ms \u2212", "Delay ms +"},
        {"", std::nullopt, "\u2212", "+"},
    };
    for (const auto& c : cases) {
        o.props = {.value = 1, .name = c.name};
        TestApp app(stepper_owner);
        // The optionals are compared directly, so a missing attribute and an empty one count as
        // different.
        EXPECT_EQ(app.page.attribute(field(app), "aria-label"), c.field) << c.name;
        EXPECT_EQ(app.page.attribute(minus(app), "aria-label"), c.minus) << c.name;
        EXPECT_EQ(app.page.attribute(plus(app), "aria-label"), c.plus) << c.name;
    }
}

TEST_F(StepperTest, ButtonsStepFromTheExactValueNotTheShownText) {
    o.props = {.value = 12.04, .step = 0.5, .decimals = 1};
    TestApp app(stepper_owner);
    EXPECT_EQ(attr(app, field(app), "value"), "12");
    app.click(plus(app));
    app.click(minus(app));
    // Stepping from the shown "12" would report 12.5 and 11.5. Both clicks start from 12.04,
    // because the owner's props do not change in between.
    EXPECT_EQ(o.reported, (std::vector<double>{12.04 + 0.5, 12.04 - 0.5}));
    EXPECT_EQ(o.reported[0], 12.54);
}

TEST_F(StepperTest, TypedTextIsReportedWhenItReadsAsANumber) {
    o.props = {.value = 5, .step = 1, .decimals = 1};
    TestApp app(stepper_owner);
    auto id = field(app);
    // Of the six texts only "1e3", "-2.5" and "inf" are reported. The empty text, the letters and
    // the number after a space are dropped without a call.
    for (auto text : {"1e3", "", "abc", "-2.5", "inf", " 4"})
        app.dispatch("change", id, form(text));
    // An assertion, because the lines below index into the list.
    ASSERT_EQ(o.reported.size(), 3u);
    EXPECT_EQ(o.reported[0], 1000);
    EXPECT_EQ(o.reported[1], -2.5);
    EXPECT_TRUE(std::isinf(o.reported[2]));

    // Leaving the field puts the caller's value back without a condition. The props still hold 5,
    // so "5" replaces whatever was typed last.
    app.dispatch("focusout", id, dravik::FocusData{});
    const std::string ids = json_literal(attr(app, id, "id"));
    EXPECT_EQ(app.document->scripts().back(),
              "{ const el = document.getElementById(" + ids + "); if (el) el.value = \"5\"; }");
}

TEST_F(StepperTest, TheFieldIsWrittenOnlyWhenTheShownTextChanges) {
    o.props = {.value = 12.02, .step = 1, .decimals = 1};
    TestApp app(stepper_owner);
    EXPECT_EQ(syncs(app), 1u) << "once after the first render";
    // 12.02 and 12.01 both show as "12" with one decimal, so no script is due. The click below
    // still has to step from the new value: 12.01 + 1.
    o.props.value = 12.01;  // the same text
    rerender(app);
    EXPECT_EQ(syncs(app), 1u);
    app.click(plus(app));
    EXPECT_EQ(o.reported.back(), 13.01) << "the buttons step from the new value";
    o.props.value = 12.4;
    rerender(app);
    EXPECT_EQ(syncs(app), 2u);
    // A disabled stepper shows an empty text, which differs from "12.4" and so causes a third
    // write. That write skips a focused field and one that is already empty.
    o.props.disabled = true;
    rerender(app);
    EXPECT_EQ(syncs(app), 3u);
    const std::string ids = json_literal(attr(app, field(app), "id"));
    EXPECT_EQ(app.document->scripts().back(),
              "{ const el = document.getElementById(" + ids +
                  "); if (el && el !== document.activeElement && el.value !== \"\") el.value = "
                  "\"\"; }");
}

TEST_F(StepperTest, StepperIdsAreConsecutive) {
    // The counter is shared by the steppers of the whole process, so the expected ids are relative
    // to its value before the two apps are built.
    const auto first = stepper_count();
    o.props = {.value = 1};
    TestApp a(stepper_owner), b(stepper_owner);
    EXPECT_EQ(attr(a, field(a), "id"), "stepper-input-" + std::to_string(first));
    EXPECT_EQ(attr(b, field(b), "id"), "stepper-input-" + std::to_string(first + 1));
}

// Enter commits through the field's change and leaves the focus there: the field then shows what
// the caller kept of the typed text, a value rounded or refused, until the user types on.
TEST_F(StepperTest, ACommittedFieldShowsWhatTheCallerKeptWhileFocused) {
    struct Case {
        std::string name;
        std::string typed;
        std::optional<double> kept;  // what the caller holds after the change; none: refused
        std::string shown;
    };
    // The kept value still goes through the field's own formatting: 3.14159 shows as "3.1" with
    // one decimal. A refused 7 and the text "abc" both leave the props at 5.
    const Case cases[] = {
        {"rounded to its decimals", "3.14159", 3.14159, "3.1"},
        {"clamped by the caller", "500", 100, "100"},
        {"refused: the old value again", "7", std::nullopt, "5"},
        {"text that is no number", "abc", std::nullopt, "5"},
    };
    for (const auto& c : cases) {
        o.props = {.value = 5, .step = 1, .decimals = 1};
        TestApp app(stepper_owner);
        auto id = field(app);
        app.dispatch("change", id, form(c.typed));
        if (c.kept) o.props.value = *c.kept;
        // In the refused cases the props are the same as before the change, yet a script must
        // still follow, or the field would go on showing the typed text.
        rerender(app);
        const std::string ids = json_literal(attr(app, id, "id"));
        // A focused field is overwritten only while it still holds exactly the committed text.
        // Once the user types on, the values differ and the script leaves the field alone.
        EXPECT_EQ(app.document->scripts().back(),
                  "{ const el = document.getElementById(" + ids +
                      "); if (el && (el !== document.activeElement || el.value === " +
                      json_literal(c.typed) + ") && el.value !== " + json_literal(c.shown) +
                      ") el.value = " + json_literal(c.shown) + "; }")
            << c.name;
    }
}

}  // namespace
}  // namespace kv::shared_ui
