#include "util/workers.hpp"

#include <system_error>
#include <thread>
#include <vector>

namespace kv {

void run_workers(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::vector<std::thread> threads;
    threads.reserve(count);
    std::size_t started = 1;
    try {
        for (; started < count; ++started)
            threads.emplace_back(work, started);
    } catch (const std::system_error&) {
        // No more threads to be had: the parts left run here.
    }
    if (count > 0) work(0);
    for (std::size_t i = started; i < count; ++i)
        work(i);
    for (auto& t : threads)
        t.join();
}

}  // namespace kv
