#include "web/page_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "util/testing/scratch.hpp"

namespace kv::web {
namespace {

namespace fs = std::filesystem;

TEST(PageFiles, PathSafety) {
    const std::pair<const char*, bool> cases[] = {
        {"index.html", true}, {"a/./b.js", true},      {"a//b.js", true}, {"...", true},
        {"a..b", true},       {"x/..y/z", true},       {"../x", false},   {"a/../b", false},
        {"a\\..\\b", false},  {"./index.html", false}, {".", false},      {"C:/x", false},
        {"c:", false},        {"\\x", false},          {"a/..", false},   {"1:/x", true},
        {"%2e%2e/x", true},
    };
    for (const auto& [path, safe] : cases)
        EXPECT_EQ(page_path_is_safe(path), safe) << path;
}

TEST(PageFiles, RelativePath) {
    EXPECT_EQ(relative_page_path("/"), "index.html");
    EXPECT_EQ(relative_page_path("///"), "index.html");
    EXPECT_EQ(relative_page_path("//a/b"), "a/b");
    EXPECT_EQ(relative_page_path("/\\x"), "\\x");
}

TEST(PageFiles, ContentTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.js", "application/javascript"},
        {"a.mjs", "application/javascript"},
        {"a.css", "text/css"},
        {"a.png", "image/png"},
        {"a.svg", "image/svg+xml"},
        {"a.ttf", "font/ttf"},
        {"index.html", "text/html; charset=utf-8"},
        {"a.wasm", "application/wasm"},
        {"a.json", "application/json"},
        {"a.woff2", "font/woff2"},
        {"APP.JS", "application/octet-stream"},
        {"readme.htm", "application/octet-stream"},
        {"favicon.ico", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"v1.js/x", "application/octet-stream"},  // the whole path's last "."
        {"a.", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(page_content_type(path), type) << path;
}

TEST(PageFiles, CacheHeaders) {
    const std::string mark(kContentHashMark);
    const std::string immutable = "public, max-age=31536000, immutable";
    const std::pair<std::string, std::string> cases[] = {
        {"assets/app" + mark + "3f9a.js", immutable},
        {"assets/sub/x" + mark + "1.css", immutable},
        {"assets/app.js", "no-cache"},
        {"app" + mark + "3f9a.js", "no-cache"},
        {"x/assets/app" + mark + "3f9a.js", "no-cache"},
        {"ASSETS/app" + mark + "3f9a.js", "no-cache"},
        {"index.html", "no-cache"},
    };
    EXPECT_EQ(kContentHashMark.size(), 4u);
    EXPECT_EQ(kContentHashMark.front(), '-');
    for (const auto& [path, cache] : cases)
        EXPECT_EQ(page_cache_control(path), cache) << path;
}

// A page folder with the files and traps the cases below need.
class PageFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        put("index.html", "<p>index</p>");
        put("a/b.js", "b");
        put("readme.htm", "htm");
        put("noext", "no extension");
        put("APP.JS", "upper");
        put("assets/app.js", "plain asset");
        put("ASSETS/x-kv~1.js", "upper folder");
        fs::create_directories(page / "assets" / "sub");
        fs::create_symlink("/etc", page / "etc-link");
        fs::create_symlink("../../", page / "up");
        fs::create_symlink("a/b.js", page / "inside.js");
        ASSERT_EQ(::mkfifo((page / "pipe.txt").c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((page / "pipe").c_str(), 0600), 0);
    }
    void put(const fs::path& name, std::string_view text) {
        fs::create_directories((page / name).parent_path());
        std::ofstream(page / name) << text;
    }
    test::ScratchDir scratch;
    fs::path page = scratch / "page";
};

TEST_F(PageFolder, AnswersByPath) {
    struct Case {
        const char* path;
        unsigned status;
        std::string body;
        std::string_view type;
        std::string_view cache;
    };
    const std::string index = "<p>index</p>";
    const std::string_view html = "text/html; charset=utf-8";
    const std::string_view octets = "application/octet-stream";
    const Case cases[] = {
        {"/", 200, index, html, "no-cache"},
        {"///", 200, index, html, "no-cache"},
        {"/a/./b.js", 200, "b", "application/javascript", "no-cache"},
        {"/a//b.js", 200, "b", "application/javascript", "no-cache"},
        {"/readme.htm", 200, "htm", octets, "no-cache"},
        {"/noext", 200, "no extension", octets, "no-cache"},
        {"/APP.JS", 200, "upper", octets, "no-cache"},
        {"/assets/app.js", 200, "plain asset", "application/javascript", "no-cache"},
        {"/ASSETS/x-kv~1.js", 200, "upper folder", "application/javascript", "no-cache"},
        {"/inside.js", 200, "b", "application/javascript", "no-cache"},  // a link that stays in
        {"/../x", 404, "", "", ""},
        {"/a/../b", 404, "", "", ""},
        {"/a\\..\\b", 404, "", "", ""},
        {"/./index.html", 404, "", "", ""},
        {"/.", 404, "", "", ""},
        {"/C:/x", 404, "", "", ""},
        {"/\\x", 404, "", "", ""},
        {"/%2e%2e/x", 200, index, html, "no-cache"},  // not decoded: an in-page route
        {"/settings", 200, index, html, "no-cache"},
        {"/assets", 200, index, html, "no-cache"},  // a folder
        {"/assets/sub", 200, index, html, "no-cache"},
        {"/missing.png", 404, "", "", ""},
        {"/etc-link/host.conf", 404, "", "", ""},  // the link leads out of the folder
        {"/etc-link/hostname", 200, index, html, "no-cache"},
        {"/up/etc/host.conf", 404, "", "", ""},
        {"/pipe.txt", 404, "", "", ""},  // a FIFO is never opened for reading
        {"/pipe", 200, index, html, "no-cache"},
    };
    for (const auto& c : cases) {
        const PageAnswer a = answer_page_request(page, c.path);
        EXPECT_EQ(a.status, c.status) << c.path;
        EXPECT_EQ(a.body, c.body) << c.path;
        EXPECT_EQ(a.content_type, c.type) << c.path;
        EXPECT_EQ(a.cache_control, c.cache) << c.path;
    }
}

TEST_F(PageFolder, WithoutIndex) {
    fs::remove(page / "index.html");
    const PageAnswer root = answer_page_request(page, "/");
    EXPECT_EQ(root.status, 404u);
    EXPECT_EQ(root.body, "");
    const PageAnswer route = answer_page_request(page, "/settings");
    EXPECT_EQ(route.status, 404u);
    EXPECT_EQ(route.body, kNoPageText);
    EXPECT_EQ(route.content_type, "text/plain; charset=utf-8");
}

TEST(PageFiles, NoPageFolder) {
    for (const char* path : {"/", "/../x", "/index.html", "/settings"}) {
        const PageAnswer a = answer_page_request(std::nullopt, path);
        EXPECT_EQ(a.status, 404u) << path;
        EXPECT_EQ(a.body, "This build has no web remote") << path;
        EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << path;
        EXPECT_EQ(a.cache_control, "") << path;
    }
}

TEST(PageFiles, ReadBeneathRefusesWhatIsNotARegularFile) {
    test::ScratchDir scratch;
    fs::create_directories(scratch / "d");
    ASSERT_EQ(::mkfifo((scratch / "f").c_str(), 0600), 0);
    EXPECT_FALSE(read_beneath(scratch.path(), "d"));
    EXPECT_FALSE(read_beneath(scratch.path(), "f"));
    EXPECT_FALSE(read_beneath(scratch.path(), "/etc/hostname"));  // absolute: not beneath
    EXPECT_FALSE(read_beneath(scratch / "missing", "x"));
}

}  // namespace
}  // namespace kv::web
