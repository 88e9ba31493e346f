#pragma once
// A few threads for one piece of work split in parts, joined before it returns.
#include <cstddef>
#include <functional>

namespace kv {

// Runs work(0) … work(count - 1) at once: work(0) on the calling thread, each other on a thread
// of its own where one can be had, and any that gets none on the calling thread after its own.
// Returns once every call has returned. `work` throws nothing.
void run_workers(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace kv
