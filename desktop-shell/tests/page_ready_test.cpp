// Showing the window once its page is styled, on a fake window with the runtime's clock in the
// test's hands: the page's answer shows it at the next look, silence only at the limit.
#include "desktop-shell/page_ready.hpp"

#include <gtest/gtest.h>

#include "desktop-shell/testing/fake_window.hpp"
#include "desktop-shell/testing/page_client.hpp"
#include "dravik/dravik.hpp"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;

std::optional<bool> said_ready;

dravik::Task<void> show_when_ready(std::shared_ptr<DesktopService> service) {
    said_ready = co_await await_page_ready(std::move(service));
}

dravik::Node ready_root() {
    dravik::use_task([] { return show_when_ready(desktop_service()); });
    return dravik::el("p");
}

TEST(PageReadyTest, TheWindowShowsOnceThePageAnswersOrOnceTheLimitPasses) {
    struct Case {
        const char* name;
        std::optional<Json> answer;  // none: the page never answers
        std::chrono::milliseconds shown_after;
        bool ready;
    };
    const Case cases[] = {
        {"styled", Json(true), 16ms, true},
        {"not styled yet, every time it is asked", Json(false), kPageReadyLimit, false},
        {"silent", std::nullopt, kPageReadyLimit, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        said_ready.reset();
        auto dom = std::make_unique<dravik::VirtualDom>(ready_root);
        Config config;
        WindowAttributes attributes;
        attributes.visible = false;  // as the window process configures it
        config.set_window(attributes);
        test::AppHarness harness(std::move(dom), std::move(config));
        auto& window = *harness.app->find_webview(1);
        // Before the first render starts the wait.
        window.dom->set_clock(std::make_shared<dravik::VirtualClock>());
        auto& native = *harness.layer.windows.at(1);
        auto& view = *harness.layer.pages.at(1);
        harness.ipc(1, "initialize");
        test::PageClient page;
        ASSERT_TRUE(page.connect(window.edits->edits_url(), window.edits->server_key_text()));
        auto batch = page.receive();
        ASSERT_TRUE(batch);
        page.apply(*batch);
        page.ack();
        ASSERT_TRUE(harness.drain_until([&] { return !view.pending.empty(); }));
        EXPECT_EQ(view.ran.back(), kPageReadyScript);
        // The page answers each time it is asked, the clock moving a millisecond at a time.
        int asked = 0;
        auto run_for = [&](std::chrono::milliseconds span) {
            for (auto t = 0ms; t < span; t += 1ms) {
                if (c.answer && !view.pending.empty()) {
                    ++asked;
                    view.finish_scripts(*c.answer);
                }
                window.dom->advance(1ms);
                harness.drain();
            }
        };
        run_for(c.shown_after - 1ms);
        EXPECT_FALSE(native.visible());
        EXPECT_FALSE(said_ready.has_value());
        run_for(1ms);
        EXPECT_TRUE(native.visible());
        EXPECT_EQ(native.presented, 1);
        EXPECT_EQ(said_ready, c.ready);
        if (c.answer == Json(false)) {
            EXPECT_GT(asked, 80) << "asked about every 16 ms";
        }
    }
}

}  // namespace
}  // namespace kv::shell
