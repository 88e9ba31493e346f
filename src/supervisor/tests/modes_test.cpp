#include "supervisor/modes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::supervisor {
namespace {

TEST(ChooseMode, FlagsPickTheProcessAndItsLogPrefix) {
    struct Case {
        std::vector<std::string> argv;
        Mode mode;
        const char* prefix;
    };
    const Case cases[] = {
        {{"karvelt"}, Mode::Window, "karvelt-ui"},
        {{"karvelt", "--engine"}, Mode::Engine, "karvelt-engine"},
        {{"karvelt", "--engine", "--supervise"}, Mode::Supervisor, "karvelt-supervisor"},
        {{"karvelt", "--supervise", "--engine"}, Mode::Supervisor, "karvelt-supervisor"},
        {{"karvelt", "--web"}, Mode::Web, "karvelt-web"},
        {{"karvelt", "--web", "--child"}, Mode::Web, "karvelt-web"},
        // The engine wins over the web remote, in either order.
        {{"karvelt", "--engine", "--web"}, Mode::Engine, "karvelt-engine"},
        {{"karvelt", "--web", "--engine"}, Mode::Engine, "karvelt-engine"},
        {{"karvelt", "--web", "--supervise", "--engine"}, Mode::Supervisor, "karvelt-supervisor"},
        // Half a pair, or a flag spelled otherwise, opens the window.
        {{"karvelt", "--supervise"}, Mode::Window, "karvelt-ui"},
        {{"karvelt", "--child"}, Mode::Window, "karvelt-ui"},
        {{"karvelt", "--Engine"}, Mode::Window, "karvelt-ui"},
        {{"karvelt", "-engine"}, Mode::Window, "karvelt-ui"},
        {{"karvelt", "--engine=1"}, Mode::Window, "karvelt-ui"},
        {{"karvelt", "--web=yes"}, Mode::Window, "karvelt-ui"},
        // A project path is left to the window.
        {{"karvelt", "/home/a/Show.kvproject"}, Mode::Window, "karvelt-ui"},
        {{"karvelt", "/home/a/Show.kvproject", "--web"}, Mode::Web, "karvelt-web"},
        // The program path itself is never a flag.
        {{"--engine"}, Mode::Window, "karvelt-ui"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.argv)
            line += a + " ";
        const ModeChoice got = choose_mode(c.argv);
        EXPECT_EQ(got.mode, c.mode) << line;
        EXPECT_EQ(got.log_prefix, c.prefix) << line;
    }
}

}  // namespace
}  // namespace kv::supervisor
