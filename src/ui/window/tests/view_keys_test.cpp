// The transfer view's keys that change what the plot shows, against a scripted engine: X shows
// and hides Predicted as the toolbar's button does (showing it warns when no ticked trace stands
// at the current position), and L locks the level the traces are drawn at, then unlocks it.
#include <gtest/gtest.h>

#include "ui/panels/predicted.hpp"
#include "ui/window/tests/fixtures.hpp"
#include "ui/window/tests/flows_harness.hpp"

namespace kv::ui::window::test {
namespace {

class ViewKeys : public FlowHarness {
  protected:
    // The toolbar's Predicted button (hints go to the tooltip layer, so found by its place:
    // the first of the toolbar's right-hand group).
    dravik::ElementId predicted_button() {
        const auto toolbar = *app->page.find("div", "class", "kv-toolbar");
        return app->page.children(app->page.children(toolbar).back()).at(0);
    }
};

TEST_F(ViewKeys, PredictedByKeyAndButtonWarnsWhenNothingTickedStandsHere) {
    struct Case {
        const char* what;
        std::vector<project::Trace> traces;  // the current position is FOH
        std::string warning;
    };
    const std::string empty(panels::kPredictedEmpty);
    const Case cases[] = {
        {"a ticked trace here", {flat_trace(1, "Main FOH", "Main", "FOH", 0.0f)}, ""},
        {"ticked only elsewhere", {flat_trace(2, "Main Stage", "Main", "Stage", 0.0f)}, empty},
        {"here but unticked",
         {flat_trace(3, "Main FOH", "Main", "FOH", 0.0f, /*used=*/false)},
         empty},
    };
    setup.child = [] { return render_layout(*dravik::use_context<state::WindowState>()); };
    start_connected(engine_state("Venue", {}));
    for (const Case& c : cases) {
        ASSERT_TRUE(push(proto::delta::Traces{c.traces}, [&] {
            const auto& held = s().link.traces.peek();
            return held.size() == 1 && held[0].id == c.traces[0].id;
        })) << c.what;
        on_ui([&] {
            s().status_message.set("");
            s().trace_mark.set(0);
        });
        key("KeyX");
        EXPECT_TRUE(s().predicted_shown.peek()) << c.what;
        EXPECT_EQ(s().status_message.peek(), c.warning) << c.what;
        EXPECT_FALSE(s().trace_mark.peek()) << c.what << ": showing Predicted drops the mark";
        key("KeyX");
        EXPECT_FALSE(s().predicted_shown.peek()) << c.what;

        on_ui([&] { s().status_message.set(""); });
        app->click(predicted_button());
        EXPECT_TRUE(s().predicted_shown.peek()) << c.what << " (button)";
        EXPECT_EQ(s().status_message.peek(), c.warning) << c.what << " (button)";
        app->click(predicted_button());
        EXPECT_FALSE(s().predicted_shown.peek()) << c.what << " (button)";
    }
}

TEST_F(ViewKeys, LLocksTheLevelShownNowAndUnlocksIt) {
    start_connected();
    on_ui([&] { s().level_now.set(-12.5f); });
    key("KeyL");
    ASSERT_TRUE(s().locked_level.peek());
    EXPECT_EQ(s().locked_level.peek()->level, -12.5f);
    EXPECT_EQ(s().locked_level.peek()->offset, 0.0f);
    key("KeyL");
    EXPECT_FALSE(s().locked_level.peek());
    key("KeyL", /*ctrl=*/false, /*shift=*/false, /*typing=*/true);
    EXPECT_FALSE(s().locked_level.peek()) << "L typed into a field is the field's";
}

}  // namespace
}  // namespace kv::ui::window::test
