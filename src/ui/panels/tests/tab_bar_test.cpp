// The panes' tab bars: which tab each key goes to, and a bar on the test page as a screen reader
// and the keyboard meet it: the tab list, the shown tab its one Tab stop, and the arrows showing
// the tab beside with the focus taken along.
#include "ui/panels/tab_bar.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dravik/testing/test_app.hpp"

namespace kv::ui::panels {
namespace {

using dravik::ElementId;
using dravik::test::TestApp;

TEST(TabBar, KeysGoToTheTabBesideRoundTheEndsAndToEitherEnd) {
    struct Case {
        std::string key;
        std::size_t at;
        std::optional<std::size_t> to;
    };
    const Case cases[] = {
        {"ArrowRight", 0, 1}, {"ArrowRight", 2, 0}, {"ArrowLeft", 1, 0},
        {"ArrowLeft", 0, 2},  {"Home", 2, 0},       {"End", 0, 2},
        {"ArrowDown", 1, {}}, {"Tab", 1, {}},       {"a", 0, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tab_after_key(c.key, c.at, 3), c.to) << c.key << " from " << c.at;
    EXPECT_EQ(tab_after_key("ArrowRight", 0, 0), std::nullopt) << "no tabs";
}

// A bar of three tabs whose shown one the test keeps.
std::size_t g_shown = 0;
std::vector<std::string> g_shows;

dravik::Node three_tabs() {
    auto tick = dravik::use_signal([] { return 0; });
    std::vector<PaneTab> tabs;
    for (const char* label : {"Config", "Align", "EQ"})
        tabs.push_back({label, [tick, label = std::string(label)] {
                            g_shows.push_back(label);
                            g_shown = label == "Config" ? 0 : label == "Align" ? 1 : 2;
                            tick.set(tick.peek() + 1);
                        }});
    (void)tick.read();
    return pane_tab_bar("Right pane", tabs, g_shown, {}, "right-list");
}

dravik::KeyboardData key(std::string k, bool shift = false) {
    dravik::KeyboardData d;
    d.key = k;
    d.code = k;
    d.shift_key = shift;
    return d;
}

TEST(TabBar, ATabListWhoseArrowsShowTheTabBesideAndTakeTheFocusAlong) {
    g_shown = 1;
    g_shows.clear();
    TestApp app(three_tabs);
    const auto found = app.page.find("div", "role", "tablist");
    ASSERT_TRUE(found);
    const ElementId bar = *found;
    EXPECT_EQ(app.page.attribute(bar, "aria-label"), "Right pane");
    const auto tabs = app.page.children(bar);
    ASSERT_EQ(tabs.size(), 3u);
    auto attr = [&](std::size_t i, const char* name) { return app.page.attribute(tabs[i], name); };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(attr(i, "role"), "tab");
        EXPECT_EQ(attr(i, "aria-selected"), i == 1 ? "true" : "false") << i;
        EXPECT_EQ(attr(i, "tabindex"), i == 1 ? "0" : "-1") << "one Tab stop: the shown tab";
        EXPECT_EQ(attr(i, "aria-controls"), "right-list");
    }

    EXPECT_TRUE(app.dispatch("keydown", tabs[1], key("ArrowRight")))
        << "the arrow's own default (a scroll) is kept back";
    EXPECT_EQ(g_shows, std::vector<std::string>{"EQ"});
    EXPECT_EQ(attr(2, "aria-selected"), "true");
    EXPECT_EQ(attr(2, "tabindex"), "0");
    EXPECT_EQ(app.document->scripts().back(), focus_tab_script("Right pane", 2));

    app.dispatch("keydown", tabs[2], key("ArrowRight"));
    EXPECT_EQ(g_shows.back(), "Config") << "round the end";
    // A key with Shift, or one that means nothing to a tab bar, leaves it alone.
    const auto scripts = app.document->scripts().size();
    app.dispatch("keydown", tabs[0], key("ArrowLeft", true));
    app.dispatch("keydown", tabs[0], key("ArrowDown"));
    EXPECT_EQ(g_shows.size(), 2u);
    EXPECT_EQ(app.document->scripts().size(), scripts);
    app.click(tabs[1]);
    EXPECT_EQ(g_shows.back(), "Align") << "a click shows its tab";
}

}  // namespace
}  // namespace kv::ui::panels
