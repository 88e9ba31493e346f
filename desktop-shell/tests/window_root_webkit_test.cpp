// The window's root component in the real page (a test here: only the shell may include the root
// and the shell together): its page listeners and their messages, two keyed instances, the
// stepper's Enter script and the keys it commits, and all of them back after the web content
// process was killed, with the interface drawn again.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/testing/shell_fixture.hpp"
#include "desktop-shell/testing/web_view.hpp"
#include "desktop-shell/window_host.hpp"
#include "dravik/dravik.hpp"
#include "ui/link/commands.hpp"
#include "ui/link/testing/fake_engine.hpp"
#include "ui/window/app.hpp"
#include "ui/window/head.hpp"
#include "ui/window/root_state.hpp"
#include "util/clock.hpp"
#include "util/testing/scratch.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;
using test::ShellFixture;
using ui::window::PageMessage;

struct Heard {
    std::vector<PageMessage> keys;
    std::vector<PageMessage> splitter;
    bool wired = false;
};

class WindowRootWebkit : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::start_gtk()) << "no display";
        ui::link::detail::reset_process_link_for_tests();
        ui::window::AppOptions options;
        options.link.probe.port = nothing.port();
        options.link.spawn_supervisor = [] {};
        options.link.first_render_clock = &clock;
        options.link.first_render_sleep = [this](std::chrono::milliseconds d) { clock.advance(d); };
        options.host = window_host();
        options.on_render = [this](const ui::window::Root& root) {
            if (heard.wired) return;
            heard.wired = true;
            root.input.keys.set([this](const PageMessage& m) { heard.keys.push_back(m); });
            root.input.splitter.set([this](const PageMessage& m) { heard.splitter.push_back(m); });
        };
        auto dom = std::make_unique<dravik::VirtualDom>(ui::window::app);
        dom->provide_root_context(std::move(options));
        Config config;
        config.custom_head = ui::window::window_head();
        fixture = std::make_unique<ShellFixture>(std::move(dom), std::move(config));
        ASSERT_TRUE(fixture->wait([&] { return page_has(".kv-container"); }));
    }
    void TearDown() override {
        fixture.reset();
        ui::link::detail::reset_process_link_for_tests();
    }

    bool page_has(const std::string& selector) {
        auto found =
            fixture->eval("return document.querySelector('" + selector + "') !== null;", 2s);
        return found && found->is_boolean() && found->get<bool>();
    }
    void run(const std::string& script) { ASSERT_TRUE(fixture->eval(script)) << script; }

    // Runs `script` in the page and waits until both instances have heard at least `n`
    // messages; what they heard.
    // Key-ups of the modifiers come with every real focus of the view too; only the focus step
    // (`focus` set) looks at them.
    std::vector<PageMessage> after(const std::string& script, std::size_t n, bool focus = false) {
        heard.keys.clear();
        heard.splitter.clear();
        run(script + " return true;");
        auto kept = [&](const std::vector<PageMessage>& all) {
            std::vector<PageMessage> out;
            for (const auto& m : all)
                if (focus || m.type != PageMessage::Type::KeyUp) out.push_back(m);
            return out;
        };
        fixture->wait([&] { return kept(heard.keys).size() >= n; });
        fixture->wait([] { return false; }, 100ms);  // and nothing more comes
        EXPECT_EQ(kept(heard.splitter), kept(heard.keys)) << "the second instance hears the same";
        return kept(heard.keys);
    }
    static std::vector<std::string> codes(const std::vector<PageMessage>& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages)
            out.push_back(m.code);
        return out;
    }
    static std::vector<PageMessage::Type> types(const std::vector<PageMessage>& messages) {
        std::vector<PageMessage::Type> out;
        for (const auto& m : messages)
            out.push_back(m.type);
        return out;
    }

    // The listener checks, run on each page the window had.
    void listeners_answer() {
        const std::string press =
            "const press = (code, extra, target) => (target || document.body).dispatchEvent("
            "new KeyboardEvent('keydown', Object.assign({code, bubbles: true, cancelable: true}, "
            "extra || {})));";
        auto typed = after(press +
                               "const f = document.createElement('input'); f.type = 'text';"
                               "document.body.appendChild(f); f.focus();"
                               "press('Space', {}, f); press('Enter', {}, f);"
                               "press('Backspace', {ctrlKey: true}, f); f.remove();",
                           1);
        ASSERT_EQ(codes(typed), (std::vector<std::string>{"Backspace"}))
            << "Space and Enter while typing post nothing";
        EXPECT_TRUE(typed[0].typing);
        EXPECT_TRUE(typed[0].ctrl);

        // Enter that commits a stepper's field (which the stepper's script blurs before the
        // listener sees the key) is no shortcut, from the keypad neither; the keypad's Enter
        // outside a field is Enter.
        auto committed = after(press +
                                   "const st = document.createElement('input');"
                                   "st.type = 'number'; st.className = 'stepper';"
                                   "document.body.appendChild(st);"
                                   "st.focus(); press('Enter', {key: 'Enter'}, st);"
                                   "st.focus(); press('NumpadEnter', {key: 'Enter'}, st);"
                                   "st.remove(); press('NumpadEnter', {key: 'Enter'});",
                               1);
        ASSERT_EQ(codes(committed), (std::vector<std::string>{"Enter"}));
        EXPECT_FALSE(committed[0].typing);

        auto held = after(press +
                              "press('ArrowDown', {repeat: true}); press('KeyS', {repeat: true});"
                              "press('KeyS');",
                          2);
        EXPECT_EQ(codes(held), (std::vector<std::string>{"ArrowDown", "KeyS"}))
            << "a held arrow repeats, a held S posts once";
        EXPECT_FALSE(held[0].typing);

        auto focus = after("window.dispatchEvent(new FocusEvent('focus'));", 8, true);
        EXPECT_EQ(codes(focus),
                  (std::vector<std::string>{"MetaLeft", "MetaRight", "ControlLeft", "ControlRight",
                                            "ShiftLeft", "ShiftRight", "AltLeft", "AltRight"}));
        for (const auto& m : focus)
            EXPECT_EQ(m.type, PageMessage::Type::KeyUp);

        auto drag = after(
            "const move = (buttons) => document.body.dispatchEvent(new MouseEvent('mousemove', "
            "{bubbles: true, buttons, clientX: 5, clientY: 6}));"
            "move(0); move(1);"
            "document.body.dispatchEvent(new MouseEvent('mouseup', {bubbles: true, button: 0}));"
            "move(0); move(0);",
            3);
        using T = PageMessage::Type;
        EXPECT_EQ(types(drag), (std::vector<T>{T::MouseMove, T::MouseUp, T::MouseMove}))
            << "moves with the button held and the first one after the release";
        if (!drag.empty()) {
            EXPECT_EQ(drag[0].page_x, 5);
        }

        // Enter commits a stepper's value and keeps the focus there, as in any other input.
        auto blurred = fixture->eval(
            "const s = document.createElement('input'); s.className = 'stepper';"
            "const o = document.createElement('input');"
            "document.body.append(s, o);"
            "const enter = (el) => el.dispatchEvent(new KeyboardEvent('keydown', "
            "{key: 'Enter', code: 'Enter', bubbles: true}));"
            "s.focus(); enter(s); const stepper = document.activeElement === s;"
            "o.focus(); enter(o); const other = document.activeElement === o;"
            "s.remove(); o.remove(); return [stepper, other];");
        ASSERT_TRUE(blurred);
        EXPECT_EQ(*blurred, Json::parse("[true, true]"));
    }

    // The page globals of the two instances: their keys, in the names of the handlers.
    std::vector<std::string> instance_keys() {
        auto keys = fixture->eval(
            "return Object.keys(window).filter((k) => k.endsWith('_keydown')).sort();");
        std::vector<std::string> out;
        if (keys && keys->is_array())
            for (const auto& k : *keys)
                out.push_back(k.get<std::string>());
        return out;
    }

    kv::ManualClock clock;
    ui::link::test::ClosedPort nothing;
    Heard heard;
    std::unique_ptr<ShellFixture> fixture;
};

TEST_F(WindowRootWebkit, PageListenersAnswerAndComeBackWithTheInterfaceAfterACrash) {
    listeners_answer();
    const std::vector<std::string> keys = instance_keys();
    ASSERT_EQ(keys.size(), 2u) << "two instances, each under its own key";
    EXPECT_NE(keys[0], keys[1]);
    auto title = fixture->eval("return document.title;");

    auto* w = fixture->window();
    const pid_t pid = test::web_process();
    ASSERT_GT(pid, 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // What shows until the new page paints is the dark theme's ground, not a white flash.
    GdkRGBA ground{};
    webkit_web_view_get_background_color(test::webkit_view(*w), &ground);
    EXPECT_EQ((std::array<int, 3>{static_cast<int>(ground.red * 255 + 0.5),
                                  static_cast<int>(ground.green * 255 + 0.5),
                                  static_cast<int>(ground.blue * 255 + 0.5)}),
              (std::array<int, 3>{0x0b, 0x0c, 0x0e}));
    ASSERT_TRUE(fixture->wait([&] { return w->desktop->page_generation() == 1; }));
    // The limit is a user's on a busy machine: a window that takes longer than 10 s is broken.
    ASSERT_TRUE(fixture->wait([&] { return page_has(".kv-container .kv-main"); }, 10s));
    const auto back = std::chrono::steady_clock::now() - killed;
    EXPECT_LT(back, 10s) << "the interface is back within 10 s";
    EXPECT_EQ(instance_keys(), keys) << "the same keys, installed again";
    listeners_answer();
    auto body = fixture->eval("return document.body.className;");
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "dark ui-tiny") << "the theme class of a new page";
}

}  // namespace
}  // namespace kv::shell
