// Waiting on two channels at once, and on one channel with a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"

using namespace dravik;
using namespace dravik::test;
using namespace std::chrono_literals;

namespace {

Node empty_root() {
    return placeholder();
}

template <class F>
void run_task(TestApp& app, F make) {
    app.dom.in_scope(app.dom.root_scope(), [&] { spawn(make()); });
    app.update();
}

using IntOrText = std::variant<std::optional<int>, std::optional<std::string>>;

Task<void> select_once(MpscReceiver<int>* a, OneshotReceiver<std::string>* b,
                       std::optional<IntOrText>* out) {
    *out = co_await select(*a, *b);
}

TEST(SelectTest, TellsWhichReceiverAnsweredAndWhetherItClosed) {
    struct Case {
        std::string what;
        bool send_int, send_text, close_int, close_text;
        IntOrText expected;
    };
    const Case cases[] = {
        {"a queued value", true, false, false, false, IntOrText(std::in_place_index<0>, 7)},
        {"a one-shot value", false, true, false, false,
         IntOrText(std::in_place_index<1>, std::string("done"))},
        {"a queue whose senders are gone", false, false, true, false,
         IntOrText(std::in_place_index<0>, std::nullopt)},
        {"a one-shot whose sender went without a value", false, false, false, true,
         IntOrText(std::in_place_index<1>, std::nullopt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestApp app(empty_root);
        auto [itx, irx] = mpsc<int>();
        auto [stx, srx] = oneshot<std::string>();
        std::optional<IntOrText> got;
        run_task(app, [&] { return select_once(&irx, &srx, &got); });
        EXPECT_FALSE(got.has_value()) << "both empty: the task waits";
        if (c.send_int) itx.send(7);
        if (c.send_text) stx.send("done");
        if (c.close_int) {
            auto gone = std::move(itx);
        }
        if (c.close_text) {
            auto gone = std::move(stx);
        }
        app.update();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.expected);
    }
}

Task<void> select_many(MpscReceiver<int>* a, MpscReceiver<int>* b, int rounds, int* from_a,
                       int* from_b) {
    for (int i = 0; i < rounds; ++i) {
        auto r = co_await select(*a, *b);
        ++*(r.index() == 0 ? from_a : from_b);
    }
}

TEST(SelectTest, NeitherOfTwoBusyChannelsStarves) {
    TestApp app(empty_root);
    auto [atx, arx] = mpsc<int>();
    auto [btx, brx] = mpsc<int>();
    constexpr int kRounds = 2000;
    for (int i = 0; i < kRounds; ++i) {
        atx.send(i);
        btx.send(i);
    }
    int from_a = 0;
    int from_b = 0;
    run_task(app, [&] { return select_many(&arx, &brx, kRounds, &from_a, &from_b); });
    EXPECT_EQ(from_a + from_b, kRounds);
    // A fair coin gives about half each; a fixed first look would give all to one side.
    EXPECT_GT(from_a, kRounds / 4);
    EXPECT_GT(from_b, kRounds / 4);
}

Task<void> select_ints(MpscReceiver<int>* a, MpscReceiver<int>* b, std::optional<IntOrText>* out) {
    auto r = co_await select(*a, *b);
    if (r.index() == 0) {
        out->emplace(std::in_place_index<0>, std::get<0>(r));
    } else {
        out->emplace(std::in_place_index<1>, std::to_string(std::get<1>(r).value_or(-1)));
    }
}

TEST(SelectTest, ASendFromAnotherThreadToEitherChannelEndsTheWait) {
    for (int which : {0, 1}) {
        SCOPED_TRACE(which);
        TestApp app(empty_root);
        std::mutex mutex;
        std::condition_variable woken;
        bool wake_called = false;
        app.dom.set_waker([&] {
            std::lock_guard lock(mutex);
            wake_called = true;
            woken.notify_all();
        });
        auto [atx, arx] = mpsc<int>();
        auto [btx, brx] = mpsc<int>();
        std::optional<IntOrText> got;
        run_task(app, [&] { return select_ints(&arx, &brx, &got); });
        ASSERT_FALSE(got.has_value());
        std::thread sender([&, which] { (which == 0 ? atx : btx).send(5); });
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(woken.wait_for(lock, 10s, [&] { return wake_called; }));
        }
        sender.join();
        app.update();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->index(), static_cast<std::size_t>(which));
    }
}

using Timed = std::variant<std::optional<int>, TimedOut>;

Task<void> receive_until(MpscReceiver<int>* rx, Duration limit, std::optional<Timed>* out) {
    *out = co_await recv_until(*rx, now() + limit);
}

TEST(SelectTest, RecvUntilEndsAtTheDeadlineOfTheRuntimeClock) {
    TestApp app(empty_root);
    auto [tx, rx] = mpsc<int>();
    std::optional<Timed> got;
    run_task(app, [&] { return receive_until(&rx, 6s, &got); });
    app.advance(6s - 1ns);
    EXPECT_FALSE(got.has_value()) << "not before the deadline";
    app.advance(1ns);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, Timed(TimedOut{}));
    EXPECT_FALSE(app.dom.next_deadline().has_value());
}

TEST(SelectTest, RecvUntilTakesAValueBeforeTheDeadlineAndDropsItsTimer) {
    TestApp app(empty_root);
    auto [tx, rx] = mpsc<int>();
    std::optional<Timed> got;
    run_task(app, [&] { return receive_until(&rx, 6s, &got); });
    app.advance(2s);
    EXPECT_TRUE(app.dom.next_deadline().has_value());
    tx.send(3);
    app.update();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, Timed(std::optional<int>(3)));
    EXPECT_FALSE(app.dom.next_deadline().has_value()) << "the timer went with the wait";
}

TEST(SelectTest, RecvUntilReportsAClosedChannelBeforeItsDeadline) {
    TestApp app(empty_root);
    auto [tx, rx] = mpsc<int>();
    std::optional<Timed> got;
    run_task(app, [&] { return receive_until(&rx, 6s, &got); });
    { auto gone = std::move(tx); }
    app.update();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, Timed(std::optional<int>()));
}

}  // namespace

namespace {

using WatchWait = WatchReceiver<int>::Wait;

Task<void> watch_until(WatchReceiver<int>* rx, Duration limit, std::optional<WatchWait>* out) {
    *out = co_await rx->changed_until(now() + limit);
}

}  // namespace

TEST(SelectTest, WatchChangedUntilEndsAtANewValueAGoneSenderOrTheDeadline) {
    TestApp app(empty_root);
    auto [tx, rx] = watch<int>(0);
    std::optional<WatchWait> got;
    run_task(app, [&] { return watch_until(&rx, 33ms, &got); });
    app.advance(33ms - 1ns);
    EXPECT_FALSE(got.has_value());
    app.advance(1ns);
    EXPECT_EQ(got, WatchWait::TimedOut);

    got.reset();
    run_task(app, [&] { return watch_until(&rx, 33ms, &got); });
    app.advance(10ms);
    tx.send(1);
    app.update();
    EXPECT_EQ(got, WatchWait::Changed);
    EXPECT_EQ(rx.borrow(), 1);
    EXPECT_FALSE(rx.has_changed()) << "the value is marked seen";
    EXPECT_FALSE(app.dom.next_deadline().has_value()) << "its timer went with the wait";

    // A value sent before the sender went is still new: it wins over the end.
    got.reset();
    tx.send(2);
    { auto gone = std::move(tx); }
    run_task(app, [&] { return watch_until(&rx, 33ms, &got); });
    EXPECT_EQ(got, WatchWait::Changed);
    got.reset();
    run_task(app, [&] { return watch_until(&rx, 33ms, &got); });
    EXPECT_EQ(got, WatchWait::SenderGone);
}
