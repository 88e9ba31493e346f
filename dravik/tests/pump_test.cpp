// What the shell's edit pump relies on: wakes, one batch per render, rendering into nowhere,
// and the root's single placeholder.
#include <gtest/gtest.h>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_dom.hpp"

using namespace dravik;
using namespace dravik::test;

namespace {

std::optional<Signal<int>> first, second;
std::optional<Signal<bool>> recovering;

Node pair_root() {
    auto a = use_signal([] { return 0; });
    auto b = use_signal([] { return 0; });
    auto r = use_signal([] { return false; });
    first = a, second = b, recovering = r;
    if (r.read()) return placeholder();
    return el("p")
        .on("click",
            [a, b] {
                a.set(1);
                b.set(2);
            })
        .child(text(std::to_string(a.read()) + "," + std::to_string(b.read())));
}

TEST(PumpTest, TwoChangesInOneHandlerMakeOneRenderAndOneBatch) {
    VirtualDom dom(pair_root);
    int wakes = 0;
    dom.set_waker([&] { ++wakes; });
    EditWriter writer;
    dom.rebuild(writer);
    auto first_batch = writer.finish();
    EXPECT_EQ(first_batch[2], 1) << "the first batch is number 1";

    Event click(MouseData{}, true);
    dom.handle_event("click", 1, click);
    EXPECT_GT(wakes, 0) << "the pump is told that work is ready";
    ASSERT_TRUE(dom.has_pending_render());
    dom.render_immediate(writer);
    EXPECT_FALSE(dom.has_pending_render());
    TestDom page;
    ASSERT_TRUE(replay_batch(first_batch, page).ok());
    auto batch = writer.finish();
    auto sequence = replay_batch(batch, page);
    ASSERT_TRUE(sequence.ok());
    EXPECT_EQ(*sequence, 2u);
    EXPECT_EQ(page.log().back(), "set_text 2 \"1,2\"");
    EXPECT_EQ(page.html(), "<p>1,2</p>");
}

TEST(PumpTest, WhileRecoveringTheRootRendersItsPlaceholderIntoNowhere) {
    VirtualDom dom(pair_root);
    TestDom page;
    dom.rebuild(page);
    EXPECT_EQ(dom.root_placeholder(), std::nullopt);

    recovering->set(true);
    DiscardSink nowhere;
    dom.render_immediate(nowhere);
    auto id = dom.root_placeholder();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(page.html(), "<p>0,0</p>") << "nothing reached the old page";

    // The new page gets the placeholder, then the root renders its content against it.
    TestDom fresh;
    fresh.create_placeholder(*id);
    std::vector<ElementId> top{*id};
    fresh.append_children(kRootElement, top);
    recovering->set(false);
    dom.mark_dirty(dom.root_scope());
    dom.render_immediate(fresh);
    EXPECT_EQ(fresh.html(), "<p>0,0</p>");
    first.reset(), second.reset(), recovering.reset();
}

}  // namespace
