// Debian's Chromium against `karvelt --web` and a stand-in engine, in a network namespace of its
// own; see process_fixture.hpp and browser/remote_page.mjs.
#include <stdio.h>

#include <nlohmann/json.hpp>

#include "web/tests/process_fixture.hpp"

namespace kv::web::process_test {
namespace {

TEST_F(WebProcess, ChromiumLoadsThePageAndRelays) {
    start();
    const std::string command = std::string("node '") + KV_BROWSER_SCRIPT + "' '" + KV_NODE_TOOLS +
                                "' " + std::to_string(kPort) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        output.append(chunk, n);
    ASSERT_EQ(::pclose(pipe), 0) << output;
    const auto last = output.find_last_of('{');
    ASSERT_NE(last, std::string::npos) << output;
    const auto seen = nlohmann::json::parse(output.substr(output.rfind("\n{") + 1), nullptr, false);
    ASSERT_FALSE(seen.is_discarded()) << output;
    ASSERT_FALSE(seen.contains("error")) << output;

    EXPECT_EQ(seen["status"], 200);
    EXPECT_EQ(seen["first"], nlohmann::json::array({"Hello", "State"}));
    EXPECT_EQ(seen["open"], "open");
    ASSERT_TRUE(engine->wait_commands(0, 1));
    EXPECT_EQ(engine->commands(0), std::vector<std::string>{"Stop"}) << "pong lines stay here";

    EXPECT_EQ(seen["foreign"], "error");
    bool refused = false;
    for (const auto& line : seen["foreignConsole"])
        refused = refused || line.get<std::string>().find("403") != std::string::npos;
    EXPECT_TRUE(refused) << seen["foreignConsole"].dump();
    EXPECT_EQ(seen["evil"], 403);
    EXPECT_EQ(seen["studio"], 200);
    EXPECT_EQ(seen["studioHello"], true);
    EXPECT_EQ(engine->connections(), 2u) << "the foreign page's socket never reached the engine";
}

}  // namespace
}  // namespace kv::web::process_test
