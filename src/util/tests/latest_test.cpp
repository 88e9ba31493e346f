#include "util/latest.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kv {
namespace {

TEST(Latest, TheFirstReceiverHasSeenTheInitialValue) {
    auto [tx, rx] = latest<int>(5);
    EXPECT_FALSE(rx.changed());
    EXPECT_EQ(rx.take(), std::nullopt);
    EXPECT_EQ(tx.get(), 5);
    EXPECT_EQ(tx.version(), 0u);
}

TEST(Latest, AReceiverTakesOnlyTheNewestValueAndEachVersionOnce) {
    auto [tx, rx] = latest<int>(0);
    tx.set(1);
    tx.set(2);
    tx.set(3);
    EXPECT_TRUE(rx.changed());
    EXPECT_EQ(rx.take(), 3);
    EXPECT_EQ(rx.seen_version(), 3u);
    EXPECT_EQ(rx.take(), std::nullopt);
    // The same value set again is a new version.
    tx.set(3);
    EXPECT_EQ(rx.take(), 3);
}

TEST(Latest, CopiesStartFromTheVersionTheirSourceHadSeen) {
    auto [tx, rx] = latest<int>(0);
    tx.set(1);
    LatestReceiver<int> before = rx;  // has not seen 1
    EXPECT_EQ(rx.take(), 1);
    LatestReceiver<int> after = rx;  // has
    EXPECT_EQ(before.take(), 1);
    EXPECT_EQ(after.take(), std::nullopt);
    tx.set(2);
    EXPECT_EQ(after.take(), 2);
    rx.mark_seen();
    EXPECT_FALSE(rx.changed());
}

TEST(Latest, ClosingKeepsTheLastValueTakable) {
    auto [tx, rx] = latest<int>(0);
    tx.set(9);
    EXPECT_FALSE(rx.closed());
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.closed());
    EXPECT_EQ(rx.take(), 9);
    EXPECT_EQ(rx.take(), std::nullopt);
}

TEST(Latest, WakeHookRunsOnEverySetAndTheCloseUntilItsReceiverGoes) {
    auto [tx, rx] = latest<int>(0);
    int woken = 0;
    int copy_woken = 0;
    rx.set_wake([&] { ++woken; });
    {
        LatestReceiver<int> copy = rx;  // a copy has no hook of its own
        tx.set(1);
        EXPECT_EQ(woken, 1);
        copy.set_wake([&] { ++copy_woken; });
        tx.set(2);
    }
    tx.set(3);
    EXPECT_EQ(copy_woken, 1);
    EXPECT_EQ(woken, 3);
    auto moved = std::move(rx);
    tx.close();
    EXPECT_EQ(woken, 4);
}

TEST(Latest, AWakeHookRunsOutsideTheLockSoItMayTakeAtOnce) {
    auto [tx, rx] = latest<int>(0);
    std::vector<int> got;
    rx.set_wake([&, &rx = rx] {
        if (auto v = rx.take()) got.push_back(*v);
    });
    tx.set(4);
    tx.set(5);
    EXPECT_EQ(got, (std::vector<int>{4, 5}));
}

TEST(Latest, AcrossThreadsTheReaderSeesRisingValuesAndTheLastOne) {
    constexpr int kSets = 100000;
    auto [tx, rx] = latest<std::shared_ptr<const int>>(std::make_shared<const int>(0));
    std::mutex mu;
    std::condition_variable cv;
    bool poked = false;
    rx.set_wake([&] {
        std::lock_guard lock(mu);
        poked = true;
        cv.notify_one();
    });
    std::thread writer([&tx = tx] {
        for (int i = 1; i <= kSets; ++i)
            tx.set(std::make_shared<const int>(i));
        tx.close();
    });
    int last = 0;
    bool rising = true;
    for (;;) {
        if (auto v = rx.take()) {
            rising = rising && **v > last;
            last = **v;
            continue;
        }
        if (rx.closed() && !rx.changed()) break;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return poked; });
        poked = false;
    }
    writer.join();
    EXPECT_TRUE(rising);
    EXPECT_EQ(last, kSets);
}

}  // namespace
}  // namespace kv
