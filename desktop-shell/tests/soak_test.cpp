// Many batches through the real edit socket to a page that drops its connection at random
// points, also between applying a batch and acknowledging it: the page applies every batch
// once, in order, and ends with the interface the shell holds.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "desktop-shell/testing/fake_window.hpp"
#include "desktop-shell/testing/page_client.hpp"
#include "dravik/dravik.hpp"

namespace kv::shell {
namespace {

std::optional<dravik::Signal<std::vector<int>>> soak_items;

dravik::Node soak_root() {
    auto items = dravik::use_signal([] { return std::vector<int>{}; });
    soak_items = items;
    std::vector<dravik::Node> rows;
    for (int v : items.read())
        rows.push_back(dravik::el("li")
                           .key(std::to_string(v))
                           .child(dravik::text("row " + std::to_string(v))));
    return dravik::el("ul").children(std::move(rows));
}

TEST(EditSoakTest, EveryBatchIsAppliedOnceInOrderWhateverTheConnectionDoes) {
    constexpr std::uint32_t kBatches = 10000;
    test::AppHarness harness(std::make_unique<dravik::VirtualDom>(soak_root), Config{});
    const WindowId id = 1;
    harness.ipc(id, "initialize");
    auto& w = *harness.app->find_webview(id);
    const std::string url = w.edits->edits_url();
    const std::string key = w.edits->server_key_text();

    test::PageClient page;
    std::atomic<bool> stop{false};
    std::atomic<int> drops{0};
    std::thread client([&] {
        std::mt19937 random(7);
        bool connected = false;
        while (!stop) {
            if (!connected) {
                connected = page.connect(url, key);
                if (!connected) continue;
            }
            auto batch = page.receive();
            if (!batch) {
                connected = false;
                continue;
            }
            const auto roll = random() % 100;
            if (roll < 4) {  // the connection goes before the page applies the batch
                page.drop();
                connected = false;
                ++drops;
                continue;
            }
            page.apply(*batch);
            if (roll < 8) {  // applied, but the acknowledgement never leaves
                page.drop();
                connected = false;
                ++drops;
                continue;
            }
            page.ack();
            if (roll < 10) {  // acknowledged, then gone
                page.drop();
                connected = false;
                ++drops;
            }
        }
        page.drop();
    });

    std::mt19937 random(11);
    int next_value = 0;
    for (std::uint32_t n = 2; n <= kBatches; ++n) {
        const auto before = soak_items->peek();
        auto items = before;
        // Every step changes the list, so every step is one batch.
        while (items == before) {
            const auto roll = random() % 4;
            if (items.empty() || roll == 0) {
                items.insert(items.begin() + static_cast<long>(random() % (items.size() + 1)),
                             next_value++);
            } else if (roll == 1) {
                items.erase(items.begin() + static_cast<long>(random() % items.size()));
            } else {
                const auto from = random() % items.size();
                const int moved = items[from];
                items.erase(items.begin() + static_cast<long>(from));
                items.insert(items.begin() + static_cast<long>(random() % (items.size() + 1)),
                             moved);
            }
        }
        soak_items->set(items);
        ASSERT_TRUE(harness.drain_until([&] {
            return w.edits->writer().next_sequence() > n && !w.edits->in_flight();
        })) << "batch "
            << n << " next " << w.edits->writer().next_sequence() << " in flight "
            << w.edits->in_flight() << " waiting "
            << harness.shared->edit_socket->connections()->waiting(w.edits->webview_socket_id())
            << " connected "
            << harness.shared->edit_socket->connections()->connected(w.edits->webview_socket_id())
            << " applied " << page.applied.size() << " drops " << drops;
    }
    // The interface as the shell holds it, written whole into an in-memory page.
    dravik::test::TestDom expected;
    w.dom->rebuild(expected);
    stop = true;
    w.desktop->close();  // the window goes, and with it the page's connection
    harness.drain();
    client.join();

    ASSERT_EQ(page.applied.size(), kBatches);
    for (std::uint32_t i = 0; i < kBatches; ++i)
        ASSERT_EQ(page.applied[i], i + 1);
    EXPECT_GT(drops.load(), 100);
    EXPECT_EQ(page.dom.html(), expected.html());
    EXPECT_NE(expected.html(), "<ul></ul>");
}

}  // namespace
}  // namespace kv::shell
