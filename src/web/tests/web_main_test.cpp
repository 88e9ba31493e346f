#include "web/web_main.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "util/testing/scratch.hpp"

namespace kv::web {
namespace {

namespace fs = std::filesystem;

TEST(PageDir, CandidatesNearestFirst) {
    const auto c = page_dir_candidates("/opt/karvelt/bin/karvelt");
    ASSERT_GE(c.size(), 4u);
    EXPECT_EQ(c[0], "/opt/karvelt/bin/karvelt/Resources/web");
    EXPECT_EQ(c[1], "/opt/karvelt/bin/karvelt/web");
    EXPECT_EQ(c[2], "/opt/karvelt/bin/Resources/web");
    EXPECT_EQ(c[3], "/opt/karvelt/bin/web");
    // Up to seven entries of the ancestor chain, stopping at the root.
    EXPECT_EQ(page_dir_candidates("/a/b/c/d/e/f/g/h/exe").size(), 14u);
    EXPECT_EQ(page_dir_candidates("/a/exe").back(), "/web");
    EXPECT_EQ(page_dir_candidates("/a/exe").size(), 6u);
}

class Tree : public ::testing::Test {
  protected:
    void page(const fs::path& folder) {
        fs::create_directories(folder);
        std::ofstream(folder / "index.html") << "x";
    }
    std::optional<fs::path> search() {
        const auto c = page_dir_candidates(exe);
        return first_page_dir(c);
    }
    test::ScratchDir scratch;
    fs::path exe = scratch / "app" / "bin" / "karvelt";
};

TEST_F(Tree, NearestLevelWins) {
    page(scratch / "app" / "Resources" / "web");
    page(scratch / "app" / "bin" / "web");
    EXPECT_EQ(search(), scratch / "app" / "bin" / "web");
}

TEST_F(Tree, ResourcesBeforeWebAtOneLevel) {
    page(scratch / "app" / "bin" / "web");
    page(scratch / "app" / "bin" / "Resources" / "web");
    EXPECT_EQ(search(), scratch / "app" / "bin" / "Resources" / "web");
}

TEST_F(Tree, FolderNamedIndexIsSkipped) {
    fs::create_directories(scratch / "app" / "bin" / "web" / "index.html");
    page(scratch / "app" / "web");
    EXPECT_EQ(search(), scratch / "app" / "web");
}

TEST_F(Tree, LinkedIndexCounts) {
    fs::create_directories(scratch / "app" / "bin" / "web");
    std::ofstream(scratch / "real.html") << "x";
    fs::create_symlink(scratch / "real.html", scratch / "app" / "bin" / "web" / "index.html");
    EXPECT_EQ(search(), scratch / "app" / "bin" / "web");
}

TEST_F(Tree, NothingFound) {
    EXPECT_FALSE(search());
}

TEST(PageDir, EnvironmentWinsUnexamined) {
    test::ScopedEnv env("KV_WEB_DIR", "/no/such/folder");
    EXPECT_EQ(find_page_dir(), fs::path("/no/such/folder"));
}

}  // namespace
}  // namespace kv::web
