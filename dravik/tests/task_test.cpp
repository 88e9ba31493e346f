// Tasks, their cancellation, channels across threads, and the virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dravik/dravik.hpp"
#include "dravik/testing/test_app.hpp"

using namespace dravik;
using namespace dravik::test;
using namespace std::chrono_literals;

namespace {

Node empty_root() {
    return placeholder();
}

// Sets a flag when the coroutine frame holding it is destroyed.
struct FrameSentinel {
    bool* destroyed;
    ~FrameSentinel() { *destroyed = true; }
};

Task<void> wait_for_message(MpscReceiver<int>* rx, bool* destroyed, std::optional<int>* got) {
    FrameSentinel sentinel{destroyed};
    *got = co_await rx->recv();
}

TEST(TaskTest, CancelDestroysTheFrameAndUnregistersTheWaker) {
    TestApp app(empty_root);
    auto [tx, rx] = mpsc<int>();
    bool destroyed = false;
    std::optional<int> got;
    TaskHandle handle = app.dom.in_scope(
        app.dom.root_scope(), [&] { return spawn(wait_for_message(&rx, &destroyed, &got)); });
    app.update();
    EXPECT_FALSE(destroyed);
    EXPECT_FALSE(app.dom.has_work()) << "parked on the channel";

    handle.cancel();
    EXPECT_TRUE(destroyed) << "the frame is destroyed at once";
    EXPECT_TRUE(handle.finished());
    tx.send(1);
    EXPECT_FALSE(app.dom.has_work()) << "the send finds no waker to wake";
    EXPECT_FALSE(got.has_value());
}

Task<void> sleeper(bool* destroyed) {
    FrameSentinel sentinel{destroyed};
    co_await sleep(1s);
}

TEST(TaskTest, CancellingASleepRemovesItsTimer) {
    TestApp app(empty_root);
    bool destroyed = false;
    TaskHandle handle =
        app.dom.in_scope(app.dom.root_scope(), [&] { return spawn(sleeper(&destroyed)); });
    app.update();
    ASSERT_TRUE(app.dom.next_deadline().has_value());
    handle.cancel();
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(app.dom.next_deadline().has_value());
}

// A component that owns a task parked forever; removing the component cancels it.
bool owned_task_destroyed = false;
std::optional<Signal<bool>> show_child;

Task<void> park_forever() {
    FrameSentinel sentinel{&owned_task_destroyed};
    auto [tx, rx] = oneshot<int>();
    auto keep = std::move(tx);
    co_await rx.recv();
}
Node task_owner() {
    use_task([] { return park_forever(); });
    return text("child");
}
Node task_parent() {
    auto show = use_signal([] { return true; });
    show_child = show;
    return el("div").child(show.read() ? component(task_owner, "task_owner") : placeholder());
}

TEST(TaskTest, RemovingAComponentCancelsItsTasks) {
    owned_task_destroyed = false;
    TestApp app(task_parent);
    app.update();
    EXPECT_FALSE(owned_task_destroyed);
    show_child->set(false);
    app.update();
    EXPECT_TRUE(owned_task_destroyed);
    EXPECT_EQ(app.html(), "<div><!--placeholder--></div>");
    show_child.reset();
}

TEST(TaskTest, ASendFromAnotherThreadWakesTheLoop) {
    TestApp app(empty_root);
    std::mutex mutex;
    std::condition_variable woken;
    bool wake_called = false;
    app.dom.set_waker([&] {
        std::lock_guard lock(mutex);
        wake_called = true;
        woken.notify_all();
    });
    auto [tx, rx] = mpsc<int>();
    bool destroyed = false;
    std::optional<int> got;
    app.dom.in_scope(app.dom.root_scope(), [&] { spawn(wait_for_message(&rx, &destroyed, &got)); });
    app.dom.run_until_idle();
    {
        std::lock_guard lock(mutex);
        wake_called = false;
    }
    std::thread sender([tx = std::move(tx)]() mutable { tx.send(42); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(woken.wait_for(lock, 10s, [&] { return wake_called; }));
    }
    sender.join();
    EXPECT_TRUE(app.dom.has_work());
    app.dom.run_until_idle();
    EXPECT_EQ(got, 42);
}

Task<void> collect(MpscReceiver<int>* rx, std::vector<int>* out) {
    while (auto v = co_await rx->recv())
        out->push_back(*v);
}

// A loop that is not polled for a while (a batch waits for the page) must not pile up one
// wake per send, nor be told once per send.
TEST(TaskTest, WakesOfATaskThatHasNotRunYetCollapseIntoOne) {
    TestApp app(empty_root);
    auto [tx, rx] = mpsc<int>();
    std::vector<int> got;
    app.dom.in_scope(app.dom.root_scope(), [&] { spawn(collect(&rx, &got)); });
    app.dom.run_until_idle();
    int told = 0;
    app.dom.set_waker([&] { ++told; });
    for (int i = 0; i < 1000; ++i)
        tx.send(i);
    EXPECT_EQ(told, 1);
    app.dom.run_until_idle();
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(got.back(), 999);
    tx.send(1000);
    EXPECT_EQ(told, 2) << "a wake after the loop ran tells it again";
    app.dom.run_until_idle();
    EXPECT_EQ(got.back(), 1000);
}

// Several threads send while the loop runs: every value arrives, each sender's in its order,
// and no wake is lost (the loop waits only for the waker, with a generous limit).
TEST(TaskTest, SendsFromManyThreadsWhileTheLoopRunsAllArrive) {
    TestApp app(empty_root);
    std::mutex mutex;
    std::condition_variable woken;
    bool wake_called = false;
    app.dom.set_waker([&] {
        std::lock_guard lock(mutex);
        wake_called = true;
        woken.notify_all();
    });
    auto [tx, rx] = mpsc<int>();
    std::vector<int> got;
    app.dom.in_scope(app.dom.root_scope(), [&] { spawn(collect(&rx, &got)); });
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([t, tx = tx] {
            for (int i = 0; i < kEach; ++i)
                tx.send(t * kEach + i);
        });
    { auto last = std::move(tx); }
    while (got.size() < std::size_t{kThreads * kEach}) {
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(
                woken.wait_for(lock, 10s, [&] { return wake_called || app.dom.has_work(); }))
                << "a wake was lost after " << got.size() << " values";
            wake_called = false;
        }
        app.dom.run_until_idle();
    }
    for (auto& s : senders)
        s.join();
    std::vector<int> last(kThreads, -1);
    for (int v : got) {
        EXPECT_GT(v, last[v / kEach]);
        last[v / kEach] = v;
    }
}

Task<void> oneshot_reader(OneshotReceiver<std::string>* rx,
                          std::optional<std::optional<std::string>>* out) {
    *out = co_await rx->recv();
}

TEST(ChannelTest, OneshotDeliversOnceAndReportsADroppedSender) {
    TestApp app(empty_root);
    {
        auto [tx, rx] = oneshot<std::string>();
        std::optional<std::optional<std::string>> out;
        app.dom.in_scope(app.dom.root_scope(), [&] { spawn(oneshot_reader(&rx, &out)); });
        app.dom.run_until_idle();
        EXPECT_TRUE(tx.send("hello"));
        EXPECT_FALSE(tx.send("again"));
        app.dom.run_until_idle();
        EXPECT_EQ(out, std::optional<std::string>("hello"));
    }
    {
        auto [tx, rx] = oneshot<std::string>();
        std::optional<std::optional<std::string>> out;
        app.dom.in_scope(app.dom.root_scope(), [&] { spawn(oneshot_reader(&rx, &out)); });
        app.dom.run_until_idle();
        { auto gone = std::move(tx); }
        app.dom.run_until_idle();
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, std::nullopt) << "the sender went without a value";
    }
}

// Each sender below goes last and so frees its channel; a close that freed the state while
// still holding the state's lock shows under the thread sanitizer build.
TEST(ChannelTest, ASenderThatOutlivesItsReceiverEndsCleanly) {
    {
        auto [tx, rx] = oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.receiver_gone());
        EXPECT_FALSE(tx.send(1));
    }
    {
        auto [tx, rx] = watch<int>(0);
        { auto gone = std::move(rx); }
        tx.send(1);
        EXPECT_EQ(tx.borrow(), 1);
    }
    {
        auto [tx, rx] = mpsc<int>();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send(1));
    }
}

// A receiver goes when it is destroyed and when another is assigned over it. Its queue is freed
// after the channel's lock is let go: a queued message may hold a sender of the same channel,
// whose close takes that lock.
TEST(ChannelTest, AReceiverThatGoesFreesItsQueueAndFailsLaterSends) {
    auto token = std::make_shared<int>(0);
    {
        auto [tx, rx] = mpsc<std::function<void()>>();
        EXPECT_TRUE(tx.send([keep = tx, token] {}));
        EXPECT_EQ(token.use_count(), 2);
        { auto gone = std::move(rx); }
        EXPECT_EQ(token.use_count(), 1) << "the queued message goes with the receiver";
        EXPECT_FALSE(tx.send([] {}));
    }
    {
        auto [old_tx, old_rx] = mpsc<int>();
        auto [tx, rx] = mpsc<int>();
        old_rx = std::move(rx);
        EXPECT_FALSE(old_tx.send(1));
        EXPECT_TRUE(tx.send(1));
        EXPECT_EQ(old_rx.try_recv(), 1);
    }
    {
        auto [old_tx, old_rx] = oneshot<int>();
        auto [tx, rx] = oneshot<int>();
        old_rx = std::move(rx);
        EXPECT_TRUE(old_tx.receiver_gone());
        EXPECT_FALSE(tx.receiver_gone());
    }
}

TEST(ChannelTest, MpscKeepsOrderAndEndsWhenEverySenderIsGone) {
    TestApp app(empty_root);
    auto [tx, rx] = mpsc<int>();
    std::vector<int> got;
    bool ended = false;
    auto reader = [](MpscReceiver<int>* r, std::vector<int>* out, bool* end) -> Task<void> {
        while (auto v = co_await r->recv())
            out->push_back(*v);
        *end = true;
    };
    app.dom.in_scope(app.dom.root_scope(), [&] { spawn(reader(&rx, &got, &ended)); });
    auto second = tx;
    tx.send(1);
    second.send(2);
    tx.send(3);
    app.dom.run_until_idle();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    {
        auto a = std::move(tx);
        auto b = std::move(second);
    }
    app.dom.run_until_idle();
    EXPECT_TRUE(ended);
}

TEST(ChannelTest, WatchReceiversSeeOnlyWhatIsNewToThem) {
    auto [tx, rx] = watch<int>(0);
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    tx.send(2);
    EXPECT_TRUE(rx.has_changed());
    auto copy = rx;  // starts where rx is: the newest value is new to it too
    EXPECT_EQ(rx.borrow_and_update(), 2);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(copy.has_changed());
    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());

    TestApp app(empty_root);
    std::vector<int> seen;
    bool ended = false;
    auto follower = [](WatchReceiver<int> r, std::vector<int>* out, bool* end) -> Task<void> {
        while (co_await r.changed())
            out->push_back(r.borrow());
        *end = true;
    };
    app.dom.in_scope(app.dom.root_scope(), [&] { spawn(follower(late, &seen, &ended)); });
    app.dom.run_until_idle();
    tx.send(3);
    tx.send(4);  // both before the task runs: it sees the latest once
    app.dom.run_until_idle();
    EXPECT_EQ(seen, (std::vector<int>{4}));
    { auto gone = std::move(tx); }
    app.dom.run_until_idle();
    EXPECT_TRUE(ended);
}

Task<void> ticker(std::vector<long>* ticks) {
    auto start = now();
    for (int i = 0; i < 3; ++i) {
        co_await sleep(50ms);
        ticks->push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count());
    }
}

TEST(ClockTest, AdvanceFiresTimersInOrderAtTheirDeadlines) {
    TestApp app(empty_root);
    std::vector<long> ticks;
    app.dom.in_scope(app.dom.root_scope(), [&] { spawn(ticker(&ticks)); });
    app.update();
    app.advance(49ms);
    EXPECT_TRUE(ticks.empty());
    app.advance(1ms);
    EXPECT_EQ(ticks, (std::vector<long>{50}));
    app.advance(1s);
    EXPECT_EQ(ticks, (std::vector<long>{50, 100, 150})) << "each sleep starts at its own deadline";
}

Task<void> thrower() {
    co_await yield_now();
    throw std::runtime_error("task failed");
}

TEST(TaskTest, AnExceptionInATaskReachesTheLoopOwner) {
    TestApp app(empty_root);
    app.dom.in_scope(app.dom.root_scope(), [&] { spawn(thrower()); });
    EXPECT_THROW(app.dom.run_until_idle(), std::runtime_error);
    EXPECT_FALSE(app.dom.has_work());
}

// A resource reruns when a signal read by its task changes.
std::optional<Signal<int>> resource_input;
int resource_starts = 0;
Task<int> doubled(Signal<int> input) {
    ++resource_starts;
    co_await sleep(10ms);
    co_return input.read() * 2;
}
Node resource_view() {
    auto input = use_signal([] { return 1; });
    resource_input = input;
    auto value = use_resource([input] { return doubled(input); });
    const auto& v = value.read();
    return text(v ? std::to_string(*v) : "pending");
}

TEST(ResourceTest, RestartsWhenWhatItsTaskReadChanges) {
    resource_starts = 0;
    TestApp app(resource_view);
    EXPECT_EQ(app.html(), "pending");
    app.advance(10ms);
    EXPECT_EQ(app.html(), "2");
    resource_input->set(5);
    app.update();
    EXPECT_EQ(app.html(), "2") << "the old value stays until the new one is there";
    app.advance(10ms);
    EXPECT_EQ(app.html(), "10");
    EXPECT_EQ(resource_starts, 2);
    resource_input.reset();
}

// Two resources of one input; the first cannot start while the input is 1.
std::optional<Signal<int>> shared_input;
Task<int> at_once(int v) {
    co_return v * 10;
}
Node two_resources() {
    auto input = use_signal([] { return 0; });
    shared_input = input;
    auto first = use_resource([input] {
        int v = input.read();
        if (v == 1) throw std::runtime_error("cannot start");
        return at_once(v);
    });
    auto second = use_resource([input] { return at_once(input.read()); });
    auto show = [](const std::optional<int>& v) { return v ? std::to_string(*v) : "-"; };
    return text(show(first.read()) + " " + show(second.read()));
}

TEST(ResourceTest, AResourceThatFailsToStartStopsNoOtherRestart) {
    TestApp app(two_resources);
    app.update();
    EXPECT_EQ(app.html(), "0 0");
    shared_input->set(1);
    EXPECT_THROW(app.update(), std::runtime_error);
    app.update();
    EXPECT_EQ(app.html(), "0 10") << "the second resource restarted in the same pass";
    shared_input->set(2);
    app.update();
    EXPECT_EQ(app.html(), "20 20") << "both still restart on later changes";
    shared_input.reset();
}

}  // namespace
