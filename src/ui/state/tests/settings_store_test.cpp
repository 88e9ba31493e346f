// The settings store on the interface framework: a handler's change reaches the components
// that read the field, and settings.ron holds it at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"
#include "ui/state/settings_store.hpp"
#include "util/testing/scratch.hpp"

namespace kv::ui::state {
namespace {

namespace fs = std::filesystem;
using dravik::Node;

std::optional<SettingsStore> store;
int pane_renders = 0;
int theme_renders = 0;

Node pane_view() {
    ++pane_renders;
    return dravik::text(store->read(&settings::Settings::left_pane) ? "shown " : "hidden ");
}
Node theme_view() {
    ++theme_renders;
    return dravik::text(store->field(&settings::Settings::dark_mode).read() ? "dark" : "light");
}
Node root() {
    store = use_settings_store();
    return dravik::el("div")
        .child(dravik::component(pane_view, "pane"))
        .child(dravik::component(theme_view, "theme"));
}

class SettingsStoreTest : public testing::Test {
  protected:
    void SetUp() override { pane_renders = theme_renders = 0; }
    void TearDown() override { store.reset(); }

    test::ScratchDir home;
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().string()};
    fs::path file = home.path() / "velmora" / "karvelt" / "config" / "settings.ron";
};

TEST_F(SettingsStoreTest, HandlersWakeTheFieldsReadersAndSaveAtOnce) {
    fs::create_directories(file.parent_path());
    test::write_file(file, "(dark_mode: true, left_width: 50000.0)");
    dravik::test::TestApp app(root);
    EXPECT_EQ(app.html(), "<div>shown dark</div>");
    EXPECT_EQ(store->peek().left_width, 10000.0f);  // loaded through the clamps

    settings::toggle_left_pane(*store);
    EXPECT_FALSE(settings::Settings::read(file).left_pane);
    app.update();
    EXPECT_EQ(app.html(), "<div>hidden dark</div>");

    toggle_dark_mode(*store);
    EXPECT_FALSE(settings::Settings::read(file).dark_mode);
    const int panes = pane_renders;
    app.update();
    EXPECT_EQ(app.html(), "<div>hidden light</div>");
    EXPECT_EQ(pane_renders, panes) << "the projection wakes only the field's readers";

    // An ignored entry neither writes nor saves.
    const std::string before = test::read_file(file);
    const int themes = theme_renders;
    settings::set_weighting(*store, "B (unknown)");
    app.update();
    EXPECT_EQ(theme_renders, themes);
    EXPECT_EQ(test::read_file(file), before);

    set_ui_size(*store, settings::UiSize::Normal);
    EXPECT_EQ(settings::Settings::read(file).ui_size, settings::UiSize::Normal);
    EXPECT_EQ(settings::Settings::read(file).left_width, 0.0f);
}

}  // namespace
}  // namespace kv::ui::state
