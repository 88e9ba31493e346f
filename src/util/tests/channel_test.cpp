#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough never to be reached when the channel works; a broken wake-up shows as a
// failure after it, not as a hang.
constexpr auto kNever = 20s;

template <class T>
RecvError error_of(const Result<T, RecvError>& r) {
    EXPECT_FALSE(r.ok());
    return r.ok() ? RecvError::empty : r.error();
}

TEST(Channel, DeliversInOrderAndTellsEmptyFromClosed) {
    auto [tx, rx] = channel<int>();
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(tx.send(i));
    for (int i = 1; i <= 3; ++i) {
        auto r = rx.try_recv();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, i);
    }
    EXPECT_EQ(error_of(rx.try_recv()), RecvError::empty);
    EXPECT_EQ(error_of(rx.recv_until(Clock::now() - 1s)), RecvError::timeout);
    { Sender<int> gone = std::move(tx); }
    EXPECT_EQ(error_of(rx.try_recv()), RecvError::closed);
    EXPECT_EQ(error_of(rx.recv_until(Clock::now() + kNever)), RecvError::closed);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, ClosesOnlyWithTheLastSenderAndDrainsBeforeClosed) {
    auto [tx, rx] = channel<std::string>();
    std::optional<Sender<std::string>> copy(tx);
    tx.send("a");
    { Sender<std::string> drop = std::move(tx); }
    EXPECT_EQ(rx.recv(), "a");
    // The copy still holds it open.
    EXPECT_EQ(error_of(rx.try_recv()), RecvError::empty);
    copy->send("b");
    copy->send("c");
    copy.reset();
    // Closed now, but what was queued comes first, by every way of receiving.
    EXPECT_EQ(rx.recv(), "b");
    auto c = rx.recv_until(Clock::now() - 1s);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, "c");
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, AssigningASenderReleasesTheOneItReplaces) {
    auto [tx_a, rx_a] = channel<int>();
    auto [tx_b, rx_b] = channel<int>();
    Sender<int> holder = tx_a;
    { Sender<int> drop = std::move(tx_a); }
    holder = tx_b;  // copy-assign: the channel a loses its last sender
    EXPECT_EQ(error_of(rx_a.try_recv()), RecvError::closed);
    Sender<int> other = std::move(holder);  // moved-from senders do not keep b open
    { Sender<int> drop = std::move(tx_b); }
    EXPECT_EQ(error_of(rx_b.try_recv()), RecvError::empty);
    other = Sender<int>();
    EXPECT_EQ(error_of(rx_b.try_recv()), RecvError::closed);
    EXPECT_FALSE(other.send(1));  // a sender of no channel
}

TEST(Channel, ReceiverGoneDropsQueuedAndLaterMessages) {
    auto token = std::make_shared<int>(7);
    auto [tx, rx] = channel<std::shared_ptr<int>>();
    EXPECT_TRUE(tx.send(token));
    EXPECT_EQ(token.use_count(), 2);
    { auto drop = std::move(rx); }
    EXPECT_EQ(token.use_count(), 1) << "queued messages are freed with the receiver";
    EXPECT_FALSE(tx.send(token));
    EXPECT_EQ(token.use_count(), 1) << "a message sent to nobody is dropped";
}

TEST(Channel, WaitingReceiverWakesForAMessageAndForTheClose) {
    auto [tx, rx] = channel<int>();
    std::optional<int> got;
    std::optional<RecvError> then;
    std::thread waiter([&, &rx = rx] {
        auto r = rx.recv_until(Clock::now() + kNever);
        if (r.ok()) got = *r;
        auto end = rx.recv_until(Clock::now() + kNever);
        if (!end.ok()) then = end.error();
    });
    const auto start = Clock::now();
    tx.send(42);
    { Sender<int> drop = std::move(tx); }
    waiter.join();
    EXPECT_EQ(got, 42);
    EXPECT_EQ(then, RecvError::closed);
    EXPECT_LT(Clock::now() - start, kNever / 2);
}

TEST(Channel, ManySendersOneReceiverLoseNothingAndKeepEachSendersOrder) {
    constexpr int kSenders = 4;
    constexpr int kEach = 20000;
    auto [tx, rx] = channel<std::pair<int, int>>();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([s, tx = tx] {
            for (int i = 0; i < kEach; ++i)
                tx.send({s, i});
        });
    }
    { Sender<std::pair<int, int>> drop = std::move(tx); }
    std::vector<int> next(kSenders, 0);
    int total = 0;
    while (auto m = rx.recv()) {
        ASSERT_EQ(m->second, next[m->first]) << "sender " << m->first;
        ++next[m->first];
        ++total;
    }
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(total, kSenders * kEach);
}

TEST(Oneshot, DeliversOneValueThenReportsClosed) {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_EQ(error_of(rx.try_recv()), RecvError::empty);
    EXPECT_EQ(error_of(rx.recv_until(Clock::now() - 1s)), RecvError::timeout);
    EXPECT_TRUE(tx.send("done"));
    EXPECT_FALSE(tx.send("again")) << "a spent sender sends nothing";
    EXPECT_EQ(rx.recv(), "done");
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(error_of(rx.try_recv()), RecvError::closed);
}

TEST(Oneshot, SenderDroppedUnsentClosesTheWait) {
    auto [tx, rx] = oneshot<int>();
    std::optional<RecvError> seen;
    std::thread waiter([&, &rx = rx] {
        auto r = rx.recv_until(Clock::now() + kNever);
        if (!r.ok()) seen = r.error();
    });
    { auto drop = std::move(tx); }
    waiter.join();
    EXPECT_EQ(seen, RecvError::closed);
}

TEST(Oneshot, ReceiverGoneMakesTheSendFailAndDropsTheValue) {
    auto token = std::make_shared<int>(1);
    auto [tx, rx] = oneshot<std::shared_ptr<int>>();
    { auto drop = std::move(rx); }
    EXPECT_FALSE(tx.send(token));
    EXPECT_EQ(token.use_count(), 1);

    // A value delivered but never taken is freed with its receiver.
    auto [tx2, rx2] = oneshot<std::shared_ptr<int>>();
    EXPECT_TRUE(tx2.send(token));
    EXPECT_EQ(token.use_count(), 2);
    { auto drop = std::move(rx2); }
    EXPECT_EQ(token.use_count(), 1);
}

TEST(Oneshot, AnswerFromAnotherThreadWakesTheWaiter) {
    auto [tx, rx] = oneshot<int>();
    std::thread answer([tx = std::move(tx)]() mutable { tx.send(5); });
    auto r = rx.recv_until(Clock::now() + kNever);
    answer.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 5);
}

}  // namespace
}  // namespace kv
