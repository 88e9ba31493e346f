// The window against the program's own engine, on a private display in a network namespace of its
// own with a private configuration folder and the fake sound world: the root renders and titles
// the window, follows the engine away and back, and comes back with working keys after its web
// content process was killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/testing/live_window.hpp"
#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "desktop-shell/window_host.hpp"
#include "dravik/dravik.hpp"
#include "ui/link/commands.hpp"
#include "ui/window/app.hpp"
#include "ui/window/head.hpp"
#include "ui/window/root_state.hpp"
#include "util/process.hpp"
#include "util/testing/scratch.hpp"

extern char** environ;

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
using test::ShellFixture;
using ui::window::PageMessage;

class WindowEngine : public ::testing::Test, protected test::EngineWindowRig {
  protected:
    void SetUp() override {
        first_render = [this](const ui::window::Root& root) {
            root.input.keys.set([this](const PageMessage& m) { keys.push_back(m); });
        };
        Config config;
        config.custom_head = ui::window::window_head();
        ASSERT_EQ(open(KV_KARVELT, std::move(config)), "");
    }
    void TearDown() override { close(); }

    bool connected_to(pid_t pid) {
        const auto* c = std::get_if<ui::link::status::Connected>(&state->link.status.peek());
        return c && c->pid == static_cast<std::uint32_t>(pid);
    }
    std::string title() { return fixture->window()->native.window->title(); }

    std::vector<PageMessage> keys;
};

TEST_F(WindowEngine, TheRootRendersFollowsTheEngineAndSurvivesItsWebProcess) {
    ASSERT_TRUE(fixture->wait([&] { return state && fixture->page_has(".kv-container"); }));
    const pid_t first = engine->pid();
    ASSERT_TRUE(fixture->wait([&] { return connected_to(first); }));
    EXPECT_TRUE(fixture->wait([&] { return title() == "Karvelt - Untitled"; })) << title();
    EXPECT_EQ(spawns, 0);

    // The engine dies: the window says it is offline and reconnects to the next one.
    engine->end(SIGKILL);
    ASSERT_TRUE(fixture->wait([&] { return !connected_to(first); }));
    EXPECT_FALSE(ui::link::link_connected.load());
    EXPECT_EQ(state->link.run.peek().status, "Engine lost: reconnecting\u2026");
    engine = std::make_unique<test::EngineProcess>(KV_KARVELT);
    const pid_t second = engine->pid();
    ASSERT_TRUE(fixture->wait([&] { return connected_to(second); }, 30s)) << "reconnected";

    // The web content process dies: the page is back within 10 s (what a user still calls
    // working) and keys reach the window.
    auto* w = fixture->window();
    const pid_t web = test::web_process();
    ASSERT_GT(web, 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(web, SIGKILL), 0);
    ASSERT_TRUE(fixture->wait([&] { return w->desktop->page_generation() == 1; }));
    ASSERT_TRUE(fixture->wait([&] { return fixture->page_has(".kv-container"); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
    keys.clear();
    ASSERT_TRUE(
        fixture->eval("document.body.dispatchEvent(new KeyboardEvent('keydown', "
                      "{code: 'Space', bubbles: true})); return true;"));
    ASSERT_TRUE(fixture->wait(
        [&] {
            for (const auto& k : keys)
                if (k.type == PageMessage::Type::KeyDown && k.code == "Space") return true;
            return false;
        },
        10s));
    EXPECT_EQ(title(), "Karvelt - Untitled");
}

}  // namespace
}  // namespace kv::shell
