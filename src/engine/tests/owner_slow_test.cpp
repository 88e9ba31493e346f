// The shutdown's waits at their real length.
#include <gtest/gtest.h>

#include "engine/tests/shutdown_check.hpp"

namespace kv::engine::test {
namespace {

TEST(OwnerLoopSlow, ShutdownWaitsThreeSecondsPerFlushForAStuckDiskThread) {
    shut_down_against_a_stuck_disk(EngineTiming{}.flush_wait);
}

}  // namespace
}  // namespace kv::engine::test
