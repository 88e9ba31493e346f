// The launch configuration's defaults and the rules of its two setters.
#include "desktop-shell/config.hpp"

#include <gtest/gtest.h>

#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

TEST(ConfigTest, DefaultsAreTheShellsOwn) {
    kv::test::ScopedEnv on_top("DRAVIK_ALWAYS_ON_TOP", "1");
    const Config config;
    EXPECT_EQ(config.window().title, "dravik | \xE2\x9B\xBA");
    EXPECT_EQ(config.window().class_name, "Window Class");
    EXPECT_TRUE(config.window().decorations);
    EXPECT_TRUE(config.window().visible);
    EXPECT_FALSE(config.window().always_on_top) << "the variable is read and discarded";
    EXPECT_FALSE(config.window().inner_size);
    EXPECT_TRUE(std::holds_alternative<DefaultMenu>(config.menu()));
    EXPECT_EQ(config.root_id, "main");
    EXPECT_FALSE(config.custom_head || config.custom_index || config.data_dir ||
                 config.background_color);
    EXPECT_TRUE(config.disable_context_menu);
    EXPECT_FALSE(config.disable_drag_drop_handler);
    EXPECT_TRUE(config.exit_on_last_window_close);
    EXPECT_TRUE(config.show_windows_on_tray_click);
    EXPECT_EQ(config.close_behaviour, CloseBehaviour::Close);
    EXPECT_TRUE(config.protocols.empty() && config.asynchronous_protocols.empty());
}

TEST(ConfigTest, AMenuNeedsDecorations) {
    const MenuBar bar{{{"File", {{MenuItem::Kind::Item, "quit", "Quit", "<Control>q", true}}}}};
    WindowAttributes bare;
    bare.decorations = false;
    struct Case {
        const char* what;
        std::function<void(Config&)> steps;
        std::size_t expected;  // index into MenuChoice
    };
    const Case cases[] = {
        {"a menu chosen with decorations is taken", [&](Config& c) { c.set_menu(bar); }, 1},
        {"no decorations turn the default menu into none", [&](Config& c) { c.set_window(bare); },
         2},
        {"a menu chosen before stays", [&](Config& c) { c.set_menu(bar).set_window(bare); }, 1},
        {"a menu chosen without decorations is dropped",
         [&](Config& c) { c.set_window(bare).set_menu(bar); }, 2},
    };
    for (const auto& c : cases) {
        Config config;
        c.steps(config);
        EXPECT_EQ(config.menu().index(), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace kv::shell
