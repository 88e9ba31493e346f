// The index page, the routing of request paths, and which files the scheme serves.
#include "desktop-shell/protocol.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log/log.hpp"
#include "shell_test_assets.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

const PageScripts kScripts{"/*edit*/", "/*native*/", "/*query*/", "/*glue*/"};

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(IndexPageTest, TheDefaultIndexIsTwelveLinesOf329Bytes) {
    const auto index = default_index();
    EXPECT_EQ(index.size(), 329u);
    EXPECT_EQ(count(index, "\r\n"), 12u);
    EXPECT_TRUE(index.ends_with("</html>\r\n"));
    EXPECT_NE(index.find("        <div id=\"main\"></div>\r\n"), std::string_view::npos);
}

TEST(IndexPageTest, TheHeadAndTheLoaderGoBeforeTheFirstClosingTags) {
    IndexParams params;
    params.root_id = "app";
    params.edits_url = "ws://127.0.0.1:4000/0/key";
    params.server_key = "server";
    params.headless = false;
    const std::string plain = compose_index(params, kScripts);
    EXPECT_NE(plain.find("<!-- CUSTOM HEAD -->\r\n    </head>"), std::string::npos)
        << "without a head the marker line stays";
    const auto loader = module_loader(params, kScripts);
    EXPECT_NE(plain.find(loader + "</body>"), std::string::npos);
    EXPECT_NE(plain.find("<div id=\"main\">"), std::string::npos) << "the default keeps main";
    // The loader: the bridge, then the values the page glue starts with, each script once.
    for (auto part : {"/*edit*/", "/*native*/", "/*glue*/", "/*query*/"})
        EXPECT_EQ(count(loader, part), 1u);
    EXPECT_NE(loader.find("new window.ShellBridge(\"dravik://index.html/\", false);"),
              std::string::npos);
    EXPECT_NE(
        loader.find(R"(rootId: "app", editsUrl: "ws://127.0.0.1:4000/0/key", serverKey: "server")"),
        std::string::npos);
    EXPECT_LT(loader.find("/*glue*/"), loader.find("/*query*/"));
    EXPECT_EQ(count(loader, "<script type=\"module\">"), 2u);

    params.custom_head = "<style>x</style>";
    params.custom_index = "<html><head></head><body></body><head></head></body></html>";
    const std::string custom = compose_index(params, kScripts);
    EXPECT_TRUE(custom.starts_with("<html><head><style>x</style></head><body>"));
    EXPECT_NE(custom.find("</script>\n</body><head></head></body></html>"), std::string::npos);
}

TEST(IndexPageTest, ACustomIndexMustHaveTheTagsTheShellInsertsBefore) {
    IndexParams params;
    params.custom_index = "<html><head></head></html>";
    EXPECT_THROW(compose_index(params, kScripts), log::Panic);
    params.custom_index = "<html><body></body></html>";
    params.custom_head = "<meta>";
    EXPECT_THROW(compose_index(params, kScripts), log::Panic);
}

TEST(IndexPageTest, ValuesCannotEndTheirScriptElement) {
    EXPECT_EQ(script_string("</script><b>\"\n"), R"("\u003c/script>\u003cb>\"\n")");
}

TEST(RoutingTest, PathsGoToTheirHandling) {
    auto has = [](std::string_view name) { return name == "icons" || name == ""; };
    using K = Route::Kind;
    const std::tuple<std::string_view, K, std::string_view> cases[] = {
        {"/", K::Index, ""},
        {"", K::Index, ""},
        {"/index.html", K::File, ""},
        {"//__events", K::Events, ""},
        {"__events", K::Events, ""},
        {"///__events//", K::Events, ""},
        {"/x/__events", K::File, ""},
        {"//__file_dialog", K::FileDialog, ""},
        {"/icons/a.svg", K::Handler, "icons"},
        {"/icons", K::Handler, "icons"},
        {"/assets/icons", K::File, ""},
        {"//icons", K::Handler, ""},
    };
    for (const auto& [path, kind, name] : cases) {
        const auto route = route_request(path, has);
        EXPECT_EQ(route.kind, kind) << path;
        EXPECT_EQ(route.handler, name) << path;
    }
}

class AssetFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(folder);
        probe = std::string(shell_test_assets::probe.registration().served_name);
        dot = std::string(shell_test_assets::dot.registration().served_name);
        const auto sources = std::filesystem::path(KV_SHELL_TEST_ASSETS);
        std::filesystem::copy_file(sources / "probe.css", folder / probe);
        std::filesystem::copy_file(sources / "dot.png", folder / dot);
    }
    kv::test::ScratchDir scratch;
    std::filesystem::path folder = scratch / "assets";
    std::string probe, dot;
};

std::string content_type(const Response& r) {
    for (const auto& [name, value] : r.headers)
        if (name == "Content-Type") return value;
    return {};
}

TEST_F(AssetFilesTest, ARegisteredAssetIsServedWithItsType) {
    const auto css = serve_asset_file("/assets/" + probe, folder);
    EXPECT_EQ(css.status, 200u);
    EXPECT_EQ(content_type(css), "text/css; charset=utf-8");
    EXPECT_EQ(std::string(css.body.begin(), css.body.end()), ".probe { color: rgb(1, 2, 3); }\n");
    EXPECT_EQ(css.headers.back(), (Header{"Access-Control-Allow-Origin", "*"}));
    EXPECT_EQ(content_type(serve_asset_file("/assets/" + dot, folder)), "image/png");
}

TEST_F(AssetFilesTest, NothingElseIsServedAndNothingOutsideIsOpened) {
    kv::test::ScratchDir outside;
    {
        std::ofstream secret(outside / "secret.txt");
        secret << "secret";
    }
    // A link under a registered name, leading out of the folder.
    std::filesystem::remove(folder / dot);
    std::filesystem::create_symlink(outside / "secret.txt", folder / dot);
    std::ofstream(folder / "unregistered.css") << "x";

    for (const std::string& path : std::vector<std::string>{
             "/assets/" + dot,
             "/assets/unregistered.css",
             "/assets/../assets/" + probe,
             "/assets/%2e%2e/assets/" + probe,
             "/assets/" + probe + "/",
             "/assets/%2F" + probe,
             "/assets/",
             "/" + probe,
             (outside / "secret.txt").string(),
             "/assets/" + (outside / "secret.txt").string(),
             "/etc/passwd",
         }) {
        const auto r = serve_asset_file(path, folder);
        EXPECT_EQ(r.status, 404u) << path;
        EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "Not Found") << path;
    }
    // A registered name that is no file answers 500.
    std::filesystem::remove(folder / probe);
    std::filesystem::create_directory(folder / probe);
    EXPECT_EQ(serve_asset_file("/assets/" + probe, folder).status, 500u);
}

TEST(ContentTypeTest, SvgByNameThenLeadingBytesThenExtension) {
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const std::vector<std::uint8_t> text = {'a', 'b', 'c'};
    EXPECT_EQ(content_type_of("x.svg", png), "image/svg+xml");
    EXPECT_EQ(content_type_of("x.css", png), "image/png");
    EXPECT_EQ(content_type_of("x.css", text), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_of("x.txt", text), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_of("x", text), "application/octet-stream");
}

}  // namespace
}  // namespace kv::shell
