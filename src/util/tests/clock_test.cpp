#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// What a timed rule sees: time only through the interface.
std::chrono::nanoseconds elapsed_since(const kv::Clock& c, kv::Clock::Mono start) {
    return c.now() - start;
}

TEST(ManualClock, MovesOnlyWhenTold) {
    kv::ManualClock clock;
    const auto t0 = clock.now();
    EXPECT_EQ(clock.wall_now(), kv::ManualClock::default_wall_start());
    EXPECT_EQ(system_clock::to_time_t(clock.wall_now()), 1704067200);  // 2024-01-01T00:00:00Z
    EXPECT_EQ(clock.now(), t0);

    clock.advance(33ms);
    EXPECT_EQ(elapsed_since(clock, t0), 33ms);
    EXPECT_EQ(clock.wall_now() - kv::ManualClock::default_wall_start(), 33ms);

    clock.set(t0 + 10s);
    EXPECT_EQ(clock.now() - t0, 10s);
    EXPECT_EQ(clock.wall_now() - kv::ManualClock::default_wall_start(), 33ms);  // unmoved

    const auto earlier = system_clock::time_point{} + 1h;
    clock.set_wall(earlier);
    EXPECT_EQ(clock.wall_now(), earlier);
    EXPECT_EQ(clock.now() - t0, 10s);  // a wall jump leaves monotonic time alone
}

TEST(ManualClock, MonotonicTimeNeverGoesBack) {
    kv::ManualClock clock(system_clock::time_point{} + 5s);
    EXPECT_EQ(clock.wall_now(), system_clock::time_point{} + 5s);
    const auto t0 = clock.now();
    EXPECT_LT(t0 - 1s, t0);  // instants before the start exist
    EXPECT_THROW(clock.advance(-1ns), std::invalid_argument);
    EXPECT_THROW(clock.set(t0 - 1ns), std::invalid_argument);
    EXPECT_EQ(clock.now(), t0);
    clock.advance(0ns);
    clock.set(t0);
    EXPECT_EQ(clock.now(), t0);
}

TEST(ManualClock, AdvancesFromManyThreadsAddUp) {
    kv::ManualClock clock;
    const auto t0 = clock.now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                clock.advance(1ms);
                (void)clock.now();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(clock.now() - t0, 4s);
}

TEST(SystemClock, FollowsTheMachine) {
    kv::Clock& c = kv::system_clock();
    EXPECT_EQ(&c, &kv::system_clock());
    const auto a = c.now();
    const auto b = c.now();
    EXPECT_LE(a, b);
    const auto wall = c.wall_now();
    const auto diff = wall - system_clock::now();
    EXPECT_LT(diff < diff.zero() ? -diff : diff, 5s);
}

}  // namespace
