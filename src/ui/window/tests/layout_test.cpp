// The window's layout over the root's real state, on the framework's test page.
#include "ui/window/layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/plot/ids.hpp"
#include "ui/window/plot_loop.hpp"
#include "ui/window/tests/root_harness.hpp"

namespace kv::ui::window::test {
namespace {

dravik::Node layout_child() {
    const auto& st = dravik::use_context<state::WindowState>();
    return render_layout(*st);
}

class Layout : public RootHarness {
  protected:
    void SetUp() override {
        setup.child = layout_child;
        start_offline();
        app->update();
    }
    void on_settings(const std::function<void(settings::Settings&)>& f) {
        on_ui([&] { s().settings.update(f); });
    }
    void to_view(settings::View v) {
        on_ui([&] { s().link.settings.field(&settings::EngineSettings::view).set(v); });
    }
    dravik::ElementId container() { return *app->page.find("div", "class", "kv-container"); }
    // The top-level children of the page: "class" of elements, "-" for placeholders.
    std::vector<std::string> children() {
        std::vector<std::string> out;
        for (auto id : app->page.children(container())) {
            auto cls = app->page.attribute(id, "class");
            auto pane = app->page.attribute(id, "data-pane");
            out.push_back(pane ? "pane " + *pane : cls ? *cls : "-");
        }
        return out;
    }
    // The toolbar's own buttons, by their place (hints go to the tooltip layer, not the page):
    // positions pane, dark mode, SPL view, Predicted, config pane.
    dravik::ElementId button(std::size_t place) {
        const auto toolbar = *app->page.find("div", "class", "kv-toolbar");
        const auto parts = app->page.children(toolbar);
        const auto left = app->page.children(parts.front());
        const auto right = app->page.children(parts.back());
        return place < 3 ? left.at(place) : right.at(place - 3);
    }
    bool has_class_word(dravik::ElementId id, std::string_view word) {
        const std::string cls = " " + app->page.attribute(id, "class").value_or("") + " ";
        return cls.find(" " + std::string(word) + " ") != std::string::npos;
    }
    std::string src(dravik::ElementId button) {
        return *app->page.attribute(app->page.children(button).front(), "src");
    }
    std::vector<std::string> card_titles() {
        std::vector<std::string> out;
        for (dravik::ElementId id = 1; id < 5000; ++id)
            if (app->page.attached(id) && app->page.attribute(id, "class") == "name")
                out.push_back(app->page.text_content(id));
        return out;
    }
};

TEST_F(Layout, ChildOrderAndTheRightPaneOffline) {
    const auto top = children();
    ASSERT_EQ(top.size(), 11u) << ::testing::PrintToString(top);
    // Tooltip and dropdown layers, dialog, left pane, its menu, alert, prompt, splitter, main,
    // splitter, right pane.
    EXPECT_EQ(top[2], "-");
    EXPECT_EQ(top[3], "pane left");
    EXPECT_EQ(top[4], "-");
    EXPECT_EQ(top[5], "-");
    EXPECT_EQ(top[6], "-");
    EXPECT_EQ(top[7], "kv-splitter touch-drag no-hold-menu");
    EXPECT_EQ(top[8], "kv-main");
    EXPECT_EQ(top[9], "kv-splitter touch-drag no-hold-menu");
    EXPECT_EQ(top[10], "pane right");
    const auto right = *app->page.find("div", "data-pane", "right");
    EXPECT_EQ(app->page.attribute(right, "class"), "kv-sidebar right offline");
    EXPECT_EQ(app->page.attribute(right, "style"), "");
    // Main column: toolbar, the plot's menu, the plot, the status line and its two live regions.
    const auto main = app->page.children(*app->page.find("div", "class", "kv-main"));
    ASSERT_GE(main.size(), 5u);
    EXPECT_EQ(app->page.attribute(main.front(), "class"), "kv-toolbar");
    // ("kv-status warn" once the offline link has said why.)
    EXPECT_TRUE(app->page.attribute(main[main.size() - 3], "class")->starts_with("kv-status"));
    EXPECT_EQ(app->page.attribute(main[main.size() - 2], "role"), "status");
    EXPECT_EQ(app->page.attribute(main.back(), "role"), "alert");
    EXPECT_TRUE(app->page.find("div", "id", "tf-plot"));
    // The Engine card once start at login has been read; the Remote card only with an address.
    ASSERT_TRUE(pump_until([&] { return card_titles().size() == 5; }));
    EXPECT_EQ(card_titles(),
              (std::vector<std::string>{"Input", "Measurement", "Readout", "Generator", "Engine"}));
}

TEST_F(Layout, PanesComeAndGoWithTheirSettingsAndKeepTheirWidth) {
    on_settings([](auto& st) {
        st.right_pane = false;
        st.left_width = 199.6f;
    });
    auto top = children();
    EXPECT_EQ(top.size(), 9u);
    EXPECT_EQ(top.back(), "kv-main");
    EXPECT_EQ(app->page.attribute(*app->page.find("div", "data-pane", "left"), "style"),
              "width: 200px");
    on_settings([](auto& st) {
        st.right_pane = true;
        st.right_width = 320.0f;
        st.left_pane = false;
    });
    top = children();
    EXPECT_EQ(top[3], "-");
    EXPECT_EQ(top[7], "-");
    EXPECT_EQ(app->page.attribute(*app->page.find("div", "data-pane", "right"), "style"),
              "width: 320px");
}

TEST_F(Layout, ToolbarAndPaneInTheTwoViews) {
    const auto positions = button(0);
    EXPECT_NE(src(positions).find("chevron-left"), std::string::npos);
    EXPECT_FALSE(app->page.attribute(positions, "disabled"));
    const auto dark = button(1);
    EXPECT_NE(src(dark).find("/sun-"), std::string::npos);  // dark by default
    app->click(dark);
    EXPECT_FALSE(s().settings.peek().dark_mode);
    EXPECT_NE(src(button(1)).find("/moon-"), std::string::npos);
    const auto predicted = button(3);
    EXPECT_FALSE(app->page.attribute(predicted, "disabled"));
    app->click(predicted);
    EXPECT_TRUE(has_class_word(button(3), "toggled"));
    EXPECT_TRUE(app->page.find("div", "class", "tab-bar"));

    to_view(settings::View::Spl);
    EXPECT_TRUE(app->page.attribute(button(0), "disabled"));
    EXPECT_NE(src(button(0)).find("chevron-right"), std::string::npos);
    EXPECT_TRUE(has_class_word(button(2), "toggled"));
    EXPECT_TRUE(app->page.attribute(button(3), "disabled"));
    EXPECT_FALSE(has_class_word(button(3), "toggled"));
    EXPECT_FALSE(app->page.find("div", "class", "tab-bar"));
    EXPECT_FALSE(app->page.find("div", "class", "kv-card pinned"));
    EXPECT_EQ(card_titles(), (std::vector<std::string>{"SPL Input", "SPL", "SPL log"}));
    EXPECT_FALSE(app->page.find("div", "data-pane", "left"));
    EXPECT_TRUE(app->page.find("div", "class", "spl-view with-history"));

    to_view(settings::View::Transfer);
    EXPECT_TRUE(app->page.find("div", "class", "tab-bar"));
}

TEST_F(Layout, TabsAndThePlotsCurveMenu) {
    app->click(*app->page.find_text("button", "EQ"));
    EXPECT_EQ(s().right_tab.peek(), state::RightTab::EQ);
    EXPECT_EQ(app->page.attribute(*app->page.find_text("button", "EQ"), "class"), "tab-btn active");
    // The EQ tab's cards (the shaping's section names carry the same class).
    EXPECT_EQ(card_titles(), (std::vector<std::string>{"Fit", "EQ", "Shaping", "Low", "Lo-mid",
                                                       "Hi-mid", "High", "Zones", "Export"}));
    app->click(*app->page.find_text("button", "Align"));
    EXPECT_EQ(card_titles(), (std::vector<std::string>{})) << "an offline window has no sources";

    on_ui([&] { s().plot_menu_at.set(shared_ui::MenuPoint{10, 10}); });
    const auto phase = app->page.find_text("div", "✓ Phase");
    ASSERT_TRUE(phase) << app->html();
    app->click(*phase);
    EXPECT_FALSE(s().settings.peek().show_phase);
    on_ui([&] { s().plot_menu_at.set(shared_ui::MenuPoint{10, 10}); });
    EXPECT_TRUE(app->page.find_text("div", "    Phase"));
}

// The curve menu names what Predicted draws: the sum outside the EQ tab, the tuned source alone
// on it; its entry shows and hides Predicted as the toolbar's button does.
TEST_F(Layout, TheCurveMenuNamesThePredictedCurve) {
    on_ui([&] { s().plot_menu_at.set(shared_ui::MenuPoint{10, 10}); });
    const auto sum = app->page.find_text("div", "    Predicted: the sum of every ticked source");
    ASSERT_TRUE(sum) << app->html();
    app->click(*sum);
    EXPECT_TRUE(s().predicted_shown.peek());
    on_ui([&] {
        s().link.sources.set({"Main", "Sub"});
        s().selected_source.set("Sub");
        s().right_tab.set(state::RightTab::EQ);
        s().plot_menu_at.set(shared_ui::MenuPoint{10, 10});
    });
    EXPECT_TRUE(app->page.find_text("div", "✓ Predicted: Sub alone, through its strip"))
        << app->html();
}

project::Trace trace_at(std::uint32_t id, std::string source, std::string position,
                        bool visible = true) {
    project::Trace t;
    t.id = id;
    t.name = position + " " + source;
    t.source = std::move(source);
    t.position = std::move(position);
    t.visible = visible;
    return t;
}

// The stored curves behind the live one are worked out once per change of the project: a render
// for the theme, a hovered label or the trace mark walks no trace list, and each change of the
// traces, the position or the seats shows in the curves the plot holds.
TEST_F(Layout, TheStoredCurvesAreWorkedOutOncePerChangeOfTheProject) {
    // The magnitude panel's stored curves, as "trace:class".
    auto stored = [&] {
        std::vector<std::string> out;
        for (std::size_t k = 0; k < 8; ++k)
            if (auto id = app->page.find("path", "id", plot::stored_mag_id(k)))
                out.push_back(std::to_string(k) + ":" +
                              app->page.attribute(*id, "class").value_or(""));
        return out;
    };
    on_ui([&] {
        s().link.sources.set({"Main", "Sub"});
        s().link.position.set("FOH");
        s().link.traces.set({trace_at(1, "Main", "FOH"), trace_at(2, "Main", "Stage"),
                             trace_at(3, "Sub", "FOH"), trace_at(4, "Sub", "FOH", false)});
    });
    using V = std::vector<std::string>;
    EXPECT_EQ(stored(), (V{"0:tf-trace stored c0", "2:tf-trace stored c1"}));

    const std::uint64_t walks = plot_overlay_walks();
    on_settings([](auto& st) { st.dark_mode = !st.dark_mode; });
    on_ui([&] { s().hovered_arrival.set(std::size_t{1}); });
    on_ui([&] { s().plot_mark.set(std::size_t{2}); });
    EXPECT_EQ(stored(), (V{"0:tf-trace stored c0", "2:tf-trace stored c1 marked"}));
    // The marked trace stands in the live curve's place, in its own colour.
    on_ui([&] { s().trace_mark.set(std::size_t{2}); });
    EXPECT_EQ(stored(), V{"0:tf-trace stored c0"});
    const auto live_curve = app->page.find("path", "id", plot::kMagId);
    ASSERT_TRUE(live_curve);
    EXPECT_EQ(app->page.attribute(*live_curve, "class"), "tf-trace c1");
    on_ui([&] { s().trace_mark.set(std::nullopt); });
    EXPECT_EQ(plot_overlay_walks(), walks) << "a render that changes nothing in the project";

    // Each change of the project: the position, a trace shown, the source list's order.
    on_ui([&] { s().link.position.set("Stage"); });
    EXPECT_EQ(stored(), V{"1:tf-trace stored c0"});
    on_ui([&] { s().link.position.set("FOH"); });
    on_ui([&] { s().link.traces.update([](auto& t) { t[3].visible = true; }); });
    EXPECT_EQ(stored(),
              (V{"0:tf-trace stored c0", "2:tf-trace stored c1 marked", "3:tf-trace stored c1"}));
    on_ui([&] { s().link.sources.set({"Sub", "Main"}); });
    EXPECT_EQ(stored(),
              (V{"0:tf-trace stored c1", "2:tf-trace stored c0 marked", "3:tf-trace stored c0"}));
    EXPECT_EQ(plot_overlay_walks(), walks + 4);
}

}  // namespace
}  // namespace kv::ui::window::test
