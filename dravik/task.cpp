#include "dravik/task.hpp"

#include <random>

#include "dravik/channels.hpp"
#include "dravik/runtime.hpp"

namespace dravik {

void WakeQueue::push(TaskKey key) {
    {
        std::lock_guard lock(mutex_);
        auto packed = (static_cast<std::uint64_t>(key.generation) << 32) | key.index;
        if (!queued_.insert(packed).second) return;
        woken_.push_back(key);
    }
    notify();
}

std::vector<TaskKey> WakeQueue::drain() {
    std::lock_guard lock(mutex_);
    queued_.clear();
    return std::exchange(woken_, {});
}

bool WakeQueue::empty() const {
    std::lock_guard lock(mutex_);
    return woken_.empty();
}

void WakeQueue::set_notify(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
}

void WakeQueue::notify() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        fn = notify_;
    }
    if (fn) fn();
}

Waker Waker::current() {
    auto& ctx = detail::context();
    if (!ctx.dom || !ctx.task.valid())
        fail("a wait can only run inside a task spawned on a VirtualDom");
    return Waker(ctx.dom->executor().wake_queue(), ctx.task);
}

Task<void> yield_now() {
    Waker::current().wake();
    co_await Park{};
}

namespace detail {
void note_parked(std::coroutine_handle<> handle) {
    current_dom_checked("a wait").executor().note_parked(handle);
}

bool select_coin() {
    thread_local std::minstd_rand bits(std::random_device{}());
    return (bits() & 1u) != 0;
}
}  // namespace detail

}  // namespace dravik
