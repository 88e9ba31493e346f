// The pane splitters on the root: a drag measures its pane, follows the pointer through a page
// script without rendering, and saves the width the page shows once it ends; a release before
// the measurement, or a move under a pixel, saves nothing; a new page ends a drag under way.
#include "ui/window/splitters.hpp"

#include <gtest/gtest.h>

#include "dravik/testing/fake_mounted_element.hpp"
#include "ui/window/tests/flows_harness.hpp"

namespace kv::ui::window::test {
namespace {

using dravik::test::FakeMountedElement;
using Phase = state::PaneDrag::Phase;

class Splitters : public FlowHarness {
  protected:
    void SetUp() override {
        setup.child = [] { return render_layout(*dravik::use_context<state::WindowState>()); };
        start_offline();
        for (auto [side, pane] : {std::pair{"left", &left}, std::pair{"right", &right}}) {
            const auto id = *app->page.find("div", "data-pane", side);
            *pane = std::make_shared<FakeMountedElement>(id);
            app->dispatch("mounted", id, dravik::MountedData{*pane}, false);
        }
    }
    dravik::ElementId splitter(PaneSide side) {
        std::vector<dravik::ElementId> found;
        for (dravik::ElementId id = 1; id < 5000; ++id)
            if (app->page.attached(id) &&
                app->page.attribute(id, "class") == "kv-splitter touch-drag no-hold-menu")
                found.push_back(id);
        EXPECT_EQ(found.size(), 2u);
        return side == PaneSide::Left ? found.front() : found.back();
    }
    void press(PaneSide side, double x) {
        dravik::MouseData m;
        m.page_x = x;
        EXPECT_TRUE(app->dispatch("mousedown", splitter(side), m)) << "the default is prevented";
    }
    void page(PageMessage::Type type, double x = 0) {
        PageMessage m;
        m.type = type;
        m.page_x = x;
        on_ui([&] { setup.root->input.splitter.get()(m); });
    }
    std::vector<std::string> width_scripts() const {
        std::vector<std::string> out;
        for (const auto& script : app->document->scripts())
            if (script.starts_with("const p = document.querySelector('[data-pane="))
                out.push_back(script);
        return out;
    }
    float saved(PaneSide side) const {
        const auto loaded = settings::Settings::load();
        return side == PaneSide::Left ? loaded.left_width : loaded.right_width;
    }

    std::shared_ptr<FakeMountedElement> left, right;
};

TEST_F(Splitters, ADragFollowsThePointerAndSavesWhatThePageShows) {
    press(PaneSide::Left, 300);
    EXPECT_EQ(s().pane_drag.peek().phase, Phase::Measuring);
    EXPECT_TRUE(s().resizing.peek());
    page(PageMessage::Type::MouseMove, 320);
    EXPECT_TRUE(width_scripts().empty()) << "no move before the width is known";
    left->answer(0, FakeMountedElement::rect(0, 0, 260, 700));
    app->update();
    EXPECT_EQ(s().pane_drag.peek().phase, Phase::Dragging);
    const int renders = setup.renders;
    page(PageMessage::Type::MouseMove, 350.4);
    page(PageMessage::Type::MouseMove, -900);
    EXPECT_EQ(setup.renders, renders) << "moves never render";
    EXPECT_EQ(width_scripts(), (std::vector<std::string>{pane_width_script(PaneSide::Left, 310.4),
                                                         pane_width_script(PaneSide::Left, 0)}));
    EXPECT_EQ(width_scripts().front(),
              "const p = document.querySelector('[data-pane=\"left\"]'); if (p) p.style.width = "
              "'310px';");
    page(PageMessage::Type::MouseUp);
    EXPECT_FALSE(s().resizing.peek());
    // The page keeps the pane within its style's limits: that width is stored.
    left->answer(1, FakeMountedElement::rect(0, 0, 180, 700));
    app->update();
    EXPECT_EQ(saved(PaneSide::Left), 180.0f);
}

TEST_F(Splitters, TheRightPaneWidensToTheLeft) {
    press(PaneSide::Right, 1000);
    right->answer(0, FakeMountedElement::rect(900, 0, 320, 700));
    app->update();
    page(PageMessage::Type::MouseMove, 960);
    EXPECT_EQ(width_scripts().back(), pane_width_script(PaneSide::Right, 360));
}

TEST_F(Splitters, AReleaseBeforeTheMeasurementOrUnderAPixelSavesNothing) {
    press(PaneSide::Left, 300);
    page(PageMessage::Type::MouseUp);
    EXPECT_EQ(s().pane_drag.peek().phase, Phase::Idle);
    EXPECT_FALSE(s().resizing.peek());
    left->answer(0, FakeMountedElement::rect(0, 0, 260, 700));
    app->update();
    EXPECT_EQ(s().pane_drag.peek().phase, Phase::Idle) << "the late answer starts nothing";

    press(PaneSide::Left, 300);
    left->answer(1, FakeMountedElement::rect(0, 0, 260, 700));
    app->update();
    page(PageMessage::Type::MouseMove, 300.6);
    page(PageMessage::Type::MouseUp);
    app->update();
    EXPECT_EQ(left->requests(), 2u) << "no measurement to save";
    EXPECT_EQ(saved(PaneSide::Left), settings::Settings{}.left_width);
}

std::uint32_t g_page = 0;
std::uint32_t page_now() {
    return g_page;
}

// After a crash the page is made anew: the old page's release never comes, so a drag under way
// must not wait for it and steer the next press (inside the plot) into a pane width.
TEST_F(Splitters, ANewPageEndsADragUnderWayAndForgetsTheHover) {
    g_page = 0;
    app->dom.provide_root_context(dravik::PageGeneration{&page_now});
    const auto new_page = [&] {
        ++g_page;
        app->dom.mark_page_generation_readers_dirty();
        app->update();
    };
    press(PaneSide::Left, 300);
    left->answer(0, FakeMountedElement::rect(0, 0, 260, 700));
    app->update();
    ASSERT_EQ(s().pane_drag.peek().phase, Phase::Dragging);
    on_ui([&] { s().hovered_arrival.set(1); });
    new_page();
    EXPECT_EQ(s().pane_drag.peek().phase, Phase::Idle);
    EXPECT_FALSE(s().resizing.peek());
    EXPECT_FALSE(s().hovered_arrival.peek());
    page(PageMessage::Type::MouseMove, 496);
    page(PageMessage::Type::MouseUp);
    app->update();
    EXPECT_TRUE(width_scripts().empty());
    EXPECT_EQ(left->requests(), 1u) << "no width to save";

    // A drag still measuring when the page goes starts nothing with the late answer.
    press(PaneSide::Right, 1000);
    new_page();
    right->answer(0, FakeMountedElement::rect(900, 0, 320, 700));
    app->update();
    EXPECT_EQ(s().pane_drag.peek().phase, Phase::Idle);
    page(PageMessage::Type::MouseMove, 700);
    EXPECT_TRUE(width_scripts().empty());
}

}  // namespace
}  // namespace kv::ui::window::test
