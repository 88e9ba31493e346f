// The window page's head names every file by the name the shell serves, and the build puts each
// one beside the program.
#include "ui/window/head.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "dravik/assets.hpp"

namespace kv::ui::window {
namespace {

TEST(WindowHead, EverySheetAndTheFontAreServedAndBesideTheProgram) {
    const std::string head = window_head();
    std::vector<std::string> files;
    const std::regex url(R"((?:href=\"|url\(')/assets/([^\"']+))");
    for (auto it = std::sregex_iterator(head.begin(), head.end(), url);
         it != std::sregex_iterator(); ++it)
        files.push_back((*it)[1]);
    ASSERT_GE(files.size(), 3u) << head;
    EXPECT_TRUE(files.back().starts_with("window-")) << "the window's own sheet comes last";
    EXPECT_TRUE(files.front().starts_with("InterVariable-")) << "the font first";
    for (const std::string& file : files) {
        EXPECT_TRUE(dravik::is_served_asset(file)) << file;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(KV_PROGRAM_DIR) /
                                                     "assets" / file))
            << file << " is not beside the program";
    }
}

}  // namespace
}  // namespace kv::ui::window
