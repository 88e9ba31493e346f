// Showing the window once its page is styled, on a fake window with the runtime's clock in the
// test's hands: the page's answer shows it at the next look, silence only at the limit.
#include "desktop-shell/page_ready.hpp"

#include "desktop-shell/query.hpp"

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

TEST(PageReadyTest, TheWindowShowsOnceThePageSaysSoOrOnceTheLimitPasses) {
    struct Case {
        const char* name;
        std::optional<Json> data;  // the page's message; none: it never says anything
        std::chrono::milliseconds answer_at;
        std::chrono::milliseconds shown_after;
        bool ready;
    };
    const Case cases[] = {
        {"styled at once", Json{{"method", "send"}, {"data", true}}, 0ms, 16ms, true},
        {"styled later", Json{{"method", "send"}, {"data", true}}, 700ms, 704ms, true},
        {"the script failed", Json{{"method", "return_error"}, {"data", "Invalid JS: x"}}, 0ms,
         16ms, false},
        {"silent", std::nullopt, 0ms, kPageReadyLimit, false},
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
        EXPECT_EQ(view.ran.back(), query_wrapper(0, 0, kPageReadyScript));
        view.finish_scripts();
        auto run_for = [&](std::chrono::milliseconds from, std::chrono::milliseconds span) {
            for (auto t = from; t < from + span; t += 1ms) {
                if (c.data && t == c.answer_at)
                    harness.ipc(1, "query", Json{{"id", 0}, {"generation", 0}, {"data", *c.data}});
                window.dom->advance(1ms);
                harness.drain();
            }
        };
        run_for(0ms, c.shown_after - 1ms);
        EXPECT_FALSE(native.visible());
        EXPECT_FALSE(said_ready.has_value());
        run_for(c.shown_after - 1ms, 1ms);
        EXPECT_TRUE(native.visible());
        EXPECT_EQ(native.presented, 1);
        EXPECT_EQ(said_ready, c.ready);
    }
}

}  // namespace
}  // namespace kv::shell
