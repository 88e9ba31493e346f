#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "util/workers.hpp"

// Each part runs once, the first on the calling thread, the others beside it; all are done when
// the call returns.
TEST(Workers, EachPartRunsOnceAndTheFirstHere) {
    for (const std::size_t count : {0u, 1u, 6u}) {
        std::mutex mutex;
        std::vector<int> runs(count, 0);
        std::vector<std::thread::id> where(count);
        kv::run_workers(count, [&](std::size_t i) {
            std::lock_guard lock(mutex);
            ++runs[i];
            where[i] = std::this_thread::get_id();
        });
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(runs[i], 1) << count << " parts, part " << i;
            EXPECT_EQ(where[i] == std::this_thread::get_id(), i == 0) << count << ", " << i;
        }
    }
}
