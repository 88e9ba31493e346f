#include "dravik/detail/executor.hpp"

#include <unordered_set>

#include "dravik/detail/reactive_graph.hpp"
#include "dravik/detail/slots.hpp"

namespace dravik::detail {

Executor::Executor(VirtualDom& dom) : dom_(dom), wake_queue_(std::make_shared<WakeQueue>()) {}

TaskKey Executor::spawn(ScopeId owner, std::coroutine_handle<Promise<void>> top,
                        ObserverKey tracker) {
    TaskKey key = put_slot<TaskKey>(
        tasks_, free_,
        Slot{.alive = true, .top = top, .resume_at = top, .owner = owner, .tracker = tracker});
    wake_queue_->push(key);
    return key;
}

void Executor::cancel(TaskKey key) {
    if (finished(key)) return;
    auto& slot = tasks_[key.index];
    if (slot.running) {
        slot.cancel_requested = true;
        return;
    }
    destroy(key.index);
}

void Executor::destroy_all() {
    for (std::uint32_t i = 0; i < tasks_.size(); ++i)
        if (tasks_[i].alive) destroy(i);
}

void Executor::destroy(std::uint32_t index) {
    auto top = tasks_[index].top;
    ScopeId owner = tasks_[index].owner;
    tasks_[index].alive = false;
    tasks_[index].top = {};
    tasks_[index].resume_at = {};
    ++tasks_[index].generation;
    free_.push_back(index);
    // The frame's waits unregister their wakers and timers as it is destroyed.
    ContextGuard ctx(&dom_, owner);
    top.destroy();
}

void Executor::resume_woken(const ReactiveGraph& graph, std::exception_ptr& error) {
    auto woken = wake_queue_->drain();
    std::unordered_set<std::uint32_t> resumed;
    for (TaskKey key : woken) {
        if (finished(key) || tasks_[key.index].running) continue;
        if (!resumed.insert(key.index).second) continue;
        auto handle = tasks_[key.index].resume_at;
        tasks_[key.index].running = true;
        {
            ContextGuard ctx(&dom_, tasks_[key.index].owner);
            context().task = key;
            TrackingGuard tracking(graph.tracking_of(tasks_[key.index].tracker));
            handle.resume();
        }
        // The slot is looked up again: the task may have spawned others.
        auto& slot = tasks_[key.index];
        slot.running = false;
        if (slot.top.done()) {
            auto e = slot.top.promise().error;
            destroy(key.index);
            if (e && !error) error = e;
        } else if (slot.cancel_requested) {
            destroy(key.index);
        }
    }
}

// ---- Timers

std::uint64_t Executor::add_timer(TimePoint deadline, Waker waker) {
    std::uint64_t id = ++timer_ids_;
    timers_.emplace(std::make_pair(deadline, id), std::move(waker));
    timer_deadlines_.emplace(id, deadline);
    return id;
}

void Executor::remove_timer(std::uint64_t id) {
    auto it = timer_deadlines_.find(id);
    if (it == timer_deadlines_.end()) return;
    timers_.erase({it->second, id});
    timer_deadlines_.erase(it);
}

std::optional<TimePoint> Executor::next_deadline() const {
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
}

}  // namespace dravik::detail
