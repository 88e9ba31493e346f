#include "util/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kv {
namespace {

BroadcastGap gap_of(const Result<int, BroadcastGap>& r) {
    EXPECT_FALSE(r.ok());
    return r.ok() ? BroadcastGap{} : r.error();
}

std::vector<int> drain(BroadcastReceiver<int>& rx) {
    std::vector<int> got;
    for (auto r = rx.try_recv(); r.ok(); r = rx.try_recv())
        got.push_back(*r);
    return got;
}

TEST(Broadcast, EveryReceiverGetsEveryItemInOrder) {
    auto [tx, a] = broadcast<int>(8);
    auto b = tx.subscribe();
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(tx.send(i), 2u);
    EXPECT_EQ(drain(a), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(drain(b), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(gap_of(a.try_recv()).kind, BroadcastGap::empty);
}

TEST(Broadcast, FallingBehindCountsTheMissedItemsAndGoesOnFromTheOldestKept) {
    struct Case {
        int sent;
        std::uint64_t missed;
    };
    for (const Case c : {Case{256, 0}, Case{257, 1}, Case{300, 44}, Case{1000, 744}}) {
        SCOPED_TRACE(c.sent);
        auto [tx, rx] = broadcast<int>(256);
        for (int i = 0; i < c.sent; ++i)
            tx.send(i);
        if (c.missed > 0) {
            EXPECT_EQ(gap_of(rx.try_recv()), (BroadcastGap{BroadcastGap::lagged, c.missed}));
        }
        const auto got = drain(rx);
        ASSERT_EQ(got.size(), 256u);
        EXPECT_EQ(got.front(), static_cast<int>(c.missed));
        EXPECT_EQ(got.back(), c.sent - 1);
        EXPECT_EQ(gap_of(rx.try_recv()).kind, BroadcastGap::empty);
    }
}

TEST(Broadcast, LagIsPerReceiver) {
    auto [tx, slow] = broadcast<int>(4);
    auto fast = tx.subscribe();
    for (int i = 0; i < 6; ++i) {
        tx.send(i);
        ASSERT_EQ(*fast.try_recv(), i);
    }
    EXPECT_EQ(gap_of(slow.try_recv()), (BroadcastGap{BroadcastGap::lagged, 2}));
    EXPECT_EQ(drain(slow), (std::vector<int>{2, 3, 4, 5}));
}

TEST(Broadcast, ANewReceiverSeesOnlyLaterItems) {
    auto [tx, first] = broadcast<int>(16);
    tx.send(1);
    tx.send(2);
    auto later = tx.subscribe();
    EXPECT_EQ(gap_of(later.try_recv()).kind, BroadcastGap::empty);
    tx.send(3);
    EXPECT_EQ(drain(later), (std::vector<int>{3}));
    EXPECT_EQ(drain(first), (std::vector<int>{1, 2, 3}));
}

TEST(Broadcast, WithoutReceiversAnItemIsDroppedAtOnce) {
    auto tx = std::move(broadcast<std::shared_ptr<int>>(4).first);
    EXPECT_EQ(tx.receiver_count(), 0u);
    auto item = std::make_shared<int>(7);
    EXPECT_EQ(tx.send(item), 0u);
    EXPECT_EQ(item.use_count(), 1);  // nothing kept it
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_FALSE(rx.try_recv().ok());
}

TEST(Broadcast, CountsReceiversThroughMovesAndDrops) {
    auto [tx, rx] = broadcast<int>(4);
    EXPECT_EQ(tx.receiver_count(), 1u);
    {
        auto a = tx.subscribe();
        auto b = std::move(a);
        BroadcastReceiver<int> c;
        c = std::move(b);
        EXPECT_EQ(tx.receiver_count(), 2u);
    }
    EXPECT_EQ(tx.receiver_count(), 1u);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Broadcast, KeepsOnlyCapacityItemsAlive) {
    auto [tx, rx] = broadcast<std::shared_ptr<int>>(4);
    std::vector<std::weak_ptr<int>> sent;
    for (int i = 0; i < 10; ++i) {
        auto item = std::make_shared<int>(i);
        sent.push_back(item);
        tx.send(std::move(item));
    }
    int alive = 0;
    for (const auto& w : sent)
        alive += w.expired() ? 0 : 1;
    EXPECT_EQ(alive, 4);
    EXPECT_FALSE(sent[5].lock());
    EXPECT_TRUE(sent[6].lock());
}

TEST(Broadcast, ClosingLetsReceiversDrainFirst) {
    auto [tx, rx] = broadcast<int>(4);
    tx.send(1);
    tx.send(2);
    { auto gone = std::move(tx); }
    EXPECT_EQ(drain(rx), (std::vector<int>{1, 2}));
    EXPECT_EQ(gap_of(rx.try_recv()).kind, BroadcastGap::closed);
    EXPECT_EQ(gap_of(rx.try_recv()).kind, BroadcastGap::closed);
}

TEST(Broadcast, WakeHookRunsOnEverySendAndTheCloseUntilItsReceiverGoes) {
    auto [tx, rx] = broadcast<int>(4);
    int woken = 0;
    auto other = tx.subscribe();
    int other_woken = 0;
    rx.set_wake([&] { ++woken; });
    other.set_wake([&] { ++other_woken; });
    tx.send(1);
    tx.send(2);
    EXPECT_EQ(woken, 2);
    auto moved = std::move(rx);  // the hook goes with the receiver
    tx.send(3);
    EXPECT_EQ(woken, 3);
    { auto gone = std::move(other); }
    tx.send(4);
    EXPECT_EQ(other_woken, 3);
    EXPECT_EQ(woken, 4);
    moved.set_wake({});
    tx.send(5);
    EXPECT_EQ(woken, 4);
    moved.set_wake([&] { woken += 10; });
    tx.close();
    EXPECT_EQ(woken, 14);
}

TEST(Broadcast, AWakeHookRunsOutsideTheLockSoItMayReceiveAtOnce) {
    auto [tx, rx] = broadcast<int>(4);
    std::vector<int> got;
    bool closed = false;
    rx.set_wake([&, &rx = rx] {
        for (auto r = rx.try_recv(); r.ok(); r = rx.try_recv())
            got.push_back(*r);
        closed = rx.try_recv().error().kind == BroadcastGap::closed;
    });
    tx.send(1);
    tx.send(2);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    tx.close();
    EXPECT_TRUE(closed);
}

// A sender thread and a receiver that sleeps on its wake hook: every item is either received,
// in order, or counted as missed; the close always wakes it.
TEST(Broadcast, AcrossThreadsNothingIsLostUncounted) {
    constexpr int kItems = 200000;
    auto [tx, rx] = broadcast<int>(256);
    std::mutex mu;
    std::condition_variable cv;
    bool poked = false;
    rx.set_wake([&] {
        std::lock_guard lock(mu);
        poked = true;
        cv.notify_one();
    });
    std::thread sender([&tx = tx] {
        for (int i = 0; i < kItems; ++i)
            tx.send(i);
        tx.close();
    });
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    int last = -1;
    bool in_order = true;
    for (;;) {
        auto r = rx.try_recv();
        if (r.ok()) {
            in_order = in_order && *r > last;
            last = *r;
            ++received;
            continue;
        }
        if (r.error().kind == BroadcastGap::closed) break;
        if (r.error().kind == BroadcastGap::lagged) {
            missed += r.error().missed;
            continue;
        }
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return poked; });
        poked = false;
    }
    sender.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(last, kItems - 1);
    EXPECT_EQ(received + missed, static_cast<std::uint64_t>(kItems));
}

}  // namespace
}  // namespace kv
