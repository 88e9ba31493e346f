#pragma once
// Counts the allocations of chosen threads: the test executable that includes this replaces the
// global operator new, and counts a call when it runs on a thread that is being watched.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

namespace kv::test {

inline std::atomic<std::uint64_t> g_allocations{0};
inline std::atomic<bool> g_count_other_threads{false};
inline thread_local bool t_counting = false;
inline thread_local bool t_never = false;

// While alive, allocations on this thread are counted.
struct CountAllocations {
    CountAllocations() { t_counting = true; }
    ~CountAllocations() { t_counting = false; }
};

// While alive, allocations on every other thread (the audio layer's) are counted, not this
// thread's.
struct CountOtherThreads {
    CountOtherThreads() {
        t_never = true;
        g_count_other_threads = true;
    }
    ~CountOtherThreads() {
        g_count_other_threads = false;
        t_never = false;
    }
};

inline void* counted_new(std::size_t n) {
    if (t_counting || (!t_never && g_count_other_threads.load(std::memory_order_relaxed))) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace kv::test

// Exactly one translation unit of the executable defines KV_DEFINE_COUNTING_NEW before including
// this header.
#ifdef KV_DEFINE_COUNTING_NEW
void* operator new(std::size_t n) {
    return kv::test::counted_new(n);
}
void* operator new[](std::size_t n) {
    return kv::test::counted_new(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
#endif
