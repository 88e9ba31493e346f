// Static asset registrations resolve to their served names under "/assets/".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "dravik_test_assets.hpp"

namespace {

TEST(AssetTest, HandlesResolveToTheServedNameAndCompareByRegistration) {
    EXPECT_TRUE(std::regex_match(test_assets::button.url(),
                                 std::regex("/assets/button-[0-9a-f]{16}\\.css")))
        << test_assets::button.url();
    EXPECT_TRUE(std::regex_match(test_assets::chevron_down.url(),
                                 std::regex("/assets/chevron-down-[0-9a-f]{16}\\.svg")));
    // The same file registered again: another handle, one address.
    static const dravik::AssetRegistration second = test_assets::chevron_down.registration();
    dravik::Asset again(second);
    EXPECT_FALSE(again == test_assets::chevron_down);
    EXPECT_EQ(again.url(), test_assets::chevron_down.url());

    // The stem keeps every dot but the extension's.
    EXPECT_TRUE(std::regex_match(test_assets::button_dark.url(),
                                 std::regex("/assets/button\\.dark-[0-9a-f]{16}\\.css")))
        << test_assets::button_dark.url();

    constexpr dravik::AssetRegistration slashed{"x.css", "/x-0.css"};
    EXPECT_EQ(dravik::Asset(slashed).url(), "/assets/x-0.css");
}

TEST(AssetTest, ExactlyTheRegisteredServedNamesAreInTheProcessTable) {
    EXPECT_EQ(test_assets::served_names.size(), 3u);
    for (auto asset : {test_assets::button, test_assets::button_dark, test_assets::chevron_down}) {
        const std::string name(asset.registration().served_name);
        EXPECT_TRUE(dravik::is_served_asset(name)) << name;
        // Only the whole name: no prefix, no source path, no other spelling.
        EXPECT_FALSE(dravik::is_served_asset(name.substr(0, name.size() - 1))) << name;
        EXPECT_FALSE(dravik::is_served_asset("/" + name)) << name;
    }
    EXPECT_FALSE(dravik::is_served_asset(test_assets::button.registration().source_path));
    EXPECT_FALSE(dravik::is_served_asset(""));
}

TEST(AssetTest, TheBuildPlacesEachFileUnderItsServedName) {
    auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    auto placed = exe_dir / fmt::format(".{}", test_assets::button.url());
    std::ifstream in(placed);
    ASSERT_TRUE(in) << placed;
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(content.find(".button"), std::string::npos);
}

}  // namespace
