#include "util/job_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr auto kNever = 20s;

// A shared record of what the jobs did, with a gate that holds them until the test opens it.
struct Log {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int running = 0;
    std::vector<std::string> ran;
    std::vector<std::pair<std::string, std::string>> dropped;  // job, why
    std::set<std::thread::id> threads;
    std::vector<std::string> thread_names;

    // A job that says it started, waits at the gate, then says it ran.
    std::function<void()> gated(std::string name) {
        return [this, name] {
            char buf[16] = {};
            ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
            std::unique_lock lock(mu);
            threads.insert(std::this_thread::get_id());
            thread_names.emplace_back(buf);
            ++running;
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
            --running;
            ran.push_back(name);
            cv.notify_all();
        };
    }
    std::function<void(std::string_view)> dropper(std::string name) {
        return [this, name](std::string_view why) {
            std::lock_guard lock(mu);
            dropped.emplace_back(name, std::string(why));
            cv.notify_all();
        };
    }
    void post(JobPool& pool, std::string name) { pool.post(gated(name), dropper(name)); }

    // Waits until `done` holds; false when it never does.
    bool wait_for(const std::function<bool()>& done) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, kNever, done);
    }
    void open_gate() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

// Opens the gate when a test ends early, so that the pool's stop is not left waiting on it.
struct OpenAtExit {
    Log& log;
    ~OpenAtExit() { log.open_gate(); }
};

// Counts the threads that began and ended a job's thread-local life: a thread whose count of
// ends is behind has not finished.
std::atomic<int> threads_begun{0};
std::atomic<int> threads_ended{0};
struct ThreadMark {
    ThreadMark() { ++threads_begun; }
    ~ThreadMark() { ++threads_ended; }
};
void mark_this_thread() {
    thread_local ThreadMark mark;
    (void)mark;
}

TEST(JobPool, ABurstUsesNoMoreThreadsThanTheBoundAndRunsEveryJob) {
    Log log;
    {
        JobPool pool("pool-test", 3);
        OpenAtExit opener{log};
        for (int i = 0; i < 10; ++i)
            log.post(pool, "job " + std::to_string(i));
        // Three jobs hold three threads at once; an unbounded pool would have started one for
        // each job.
        ASSERT_TRUE(log.wait_for([&] { return log.running >= 3; }));
        log.open_gate();
        ASSERT_TRUE(log.wait_for([&] { return log.ran.size() == 10; }));
    }
    EXPECT_EQ(log.threads.size(), 3u);
    EXPECT_TRUE(log.dropped.empty());
    for (const auto& name : log.thread_names)
        EXPECT_EQ(name, "pool-test");
}

TEST(JobPool, StopDropsQueuedJobsWaitsForRunningOnesAndJoinsEveryThread) {
    Log log;
    const int begun = threads_begun;
    const int ended = threads_ended;
    auto pool = std::make_unique<JobPool>("pool-test", 2);
    for (const char* name : {"a", "b"}) {
        pool->post(
            [&log, run = log.gated(name)] {
                mark_this_thread();
                run();
            },
            log.dropper(name));
    }
    log.post(*pool, "c");
    log.post(*pool, "d");
    ASSERT_TRUE(log.wait_for([&] { return log.running == 2; }));

    std::atomic<bool> stop_returned{false};
    std::jthread stopper([&] {
        pool->stop();
        stop_returned = true;
    });
    OpenAtExit opener{log};
    // The queued jobs are told at once, while the running ones still hold the stop.
    ASSERT_TRUE(log.wait_for([&] { return log.dropped.size() == 2; }));
    EXPECT_FALSE(stop_returned);
    {
        std::lock_guard lock(log.mu);
        EXPECT_TRUE(log.ran.empty());
        using D = std::pair<std::string, std::string>;
        EXPECT_EQ(log.dropped, (std::vector<D>{{"c", std::string(JobPool::kStopped)},
                                               {"d", std::string(JobPool::kStopped)}}));
    }
    log.open_gate();
    stopper.join();
    EXPECT_EQ(log.ran.size(), 2u);
    // Both threads had ended, thread-local destructors and all, when stop returned.
    EXPECT_EQ(threads_begun - begun, 2);
    EXPECT_EQ(threads_ended - ended, 2);

    // Posted after the stop: dropped on the posting thread, before post returns.
    log.post(*pool, "late");
    ASSERT_EQ(log.dropped.size(), 3u);
    EXPECT_EQ(log.dropped[2],
              (std::pair<std::string, std::string>{"late", std::string(JobPool::kStopped)}));
    pool->stop();  // a second stop has nothing left to do
    pool.reset();
    EXPECT_EQ(log.ran.size(), 2u);
}

TEST(JobPool, EveryJobIsRunOrDroppedExactlyOnceWhenStopRacesWithPosts) {
    std::atomic<int> ran{0};
    std::atomic<int> dropped{0};
    std::atomic<int> posted{0};
    JobPool pool("pool-test", 4);
    std::vector<std::thread> posters;
    std::atomic<bool> go{false};
    for (int p = 0; p < 4; ++p) {
        posters.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                pool.post([&] { ++ran; }, [&](std::string_view) { ++dropped; });
                ++posted;
            }
        });
    }
    go = true;
    while (posted < 1000 || ran == 0)
        std::this_thread::yield();
    pool.stop();
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(posted, 8000);
    EXPECT_EQ(ran + dropped, 8000);
}

TEST(JobPool, AJobsCapturesAreReleasedOnceItHasRun) {
    // A caller that waits for the last holder of something to let go (a channel closing when
    // its last sender goes) must not wait for the next job to come along.
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    JobPool pool("pool-test", 1);
    pool.post(
        [held = std::move(held), &mu, &cv, &ran] {
            std::lock_guard lock(mu);
            ran = true;
            cv.notify_all();
        },
        [](std::string_view) {});
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kNever, [&] { return ran; }));
    lock.unlock();
    // The job is gone right after it ran: spin a little for the worker to let go.
    const auto until = std::chrono::steady_clock::now() + kNever;
    while (!watch.expired() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kv
