// The left pane in the root's layout, against the scripted engine: the marked row stays on its
// trace as the engine's list changes under it, and a tick goes to the engine and comes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ui/window/layout.hpp"
#include "ui/window/tests/fixtures.hpp"
#include "ui/window/tests/root_harness.hpp"

namespace kv::ui::window::test {
namespace {

dravik::Node layout_child() {
    const auto& st = dravik::use_context<state::WindowState>();
    return render_layout(*st);
}

project::Trace trace(std::uint32_t id, std::string name, std::string source) {
    return flat_trace(id, std::move(name), std::move(source), "FOH", -10.0f);
}

class SidebarLayout : public RootHarness {
  protected:
    void SetUp() override {
        setup.child = layout_child;
        start_connected(engine_state(
            "Venue", {trace(1, "A", "Main"), trace(2, "B", "Sub"), trace(3, "C", "Main")}));
        app->update();
    }
    // The rows of the left pane's list: "class text" each.
    std::vector<std::string> rows() {
        const auto pane = *app->page.find("div", "data-pane", "left");
        std::vector<std::string> out;
        for (auto list : app->page.children(pane))
            if (app->page.attribute(list, "class") == "kv-list")
                for (auto row : app->page.children(list))
                    if (auto cls = app->page.attribute(row, "class"))
                        out.push_back(*cls + " " + app->page.text_content(row));
        return out;
    }
    dravik::ElementId row(std::size_t k) {
        const auto pane = *app->page.find("div", "data-pane", "left");
        std::vector<dravik::ElementId> ids;
        for (auto list : app->page.children(pane))
            if (app->page.attribute(list, "class") == "kv-list")
                for (auto row : app->page.children(list))
                    if (app->page.attribute(row, "class")) ids.push_back(row);
        return ids.at(k);
    }
    bool traces_are(std::vector<project::Trace> traces) {
        const auto wanted = traces.size();
        return push(proto::delta::Traces{std::move(traces)},
                    [&] { return s().link.traces.peek().size() == wanted; });
    }
};

TEST_F(SidebarLayout, TheMarkedRowStaysOnItsTrace) {
    EXPECT_EQ(rows(), (std::vector<std::string>{"folder selected FOH3", "trace c0 AMain",
                                                "trace c1 BSub", "trace c0 CMain"}));
    app->click(row(2));
    EXPECT_EQ(rows()[2], "trace selected c1 BSub");
    // A deleted before it, then a new capture after it: B stays the marked row.
    ASSERT_TRUE(traces_are({trace(2, "B", "Sub"), trace(3, "C", "Main")}));
    app->update();
    EXPECT_EQ(rows(), (std::vector<std::string>{"folder selected FOH2", "trace selected c1 BSub",
                                                "trace c0 CMain"}));
    ASSERT_TRUE(traces_are({trace(2, "B", "Sub"), trace(3, "C", "Main"), trace(4, "D", "Main")}));
    app->update();
    EXPECT_EQ(rows()[1], "trace selected c1 BSub");
    EXPECT_EQ(rows()[3], "trace c0 DMain");
}

TEST_F(SidebarLayout, ATickGoesToTheEngineAndItsEchoShows) {
    // B's tick: the engine gets the edit, and the row follows only its echo.
    const auto tick = app->page.children(row(2)).at(1);
    app->click(tick);
    const auto edit = command_of<proto::cmd::Edit>();
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->edit, proto::Edit(proto::edit::Trace{2, proto::trace_set::Used{false}}));
    EXPECT_TRUE(s().link.traces.peek()[1].used);
    ASSERT_TRUE(
        push(proto::delta::Edit{edit->edit}, [&] { return !s().link.traces.peek()[1].used; }));
    EXPECT_EQ(app->page.attribute(app->page.children(row(2)).at(1), "class")->find("toggled"),
              std::string::npos);
}

TEST_F(SidebarLayout, AFoldIsSavedOnceAndNotOnEveryRender) {
    const auto file = home.path() / "velmora" / "karvelt" / "config" / "settings.ron";
    app->click(app->page.children(row(0)).at(0));
    EXPECT_EQ(settings::Settings::load().folded, std::vector<std::string>{"FOH"});
    EXPECT_EQ(rows(), std::vector<std::string>{"folder selected FOH3"});
    // Renders for other reasons write nothing.
    std::filesystem::remove(file);
    ASSERT_TRUE(traces_are({trace(1, "A", "Main"), trace(2, "B", "Sub")}));
    app->update();
    EXPECT_FALSE(std::filesystem::exists(file));
    app->click(app->page.children(row(0)).at(0));
    EXPECT_TRUE(settings::Settings::load().folded.empty());
    EXPECT_EQ(rows().size(), 3u);
}

}  // namespace
}  // namespace kv::ui::window::test
