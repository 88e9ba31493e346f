#pragma once
// The single-threaded executor of a VirtualDom: its task table, the wake queue into which any
// thread pushes woken tasks, and its timers.
//
// A task's slot keeps its outermost frame, destroyed when the task ends or is cancelled, and
// the innermost frame that parked, resumed when the task is woken. A task cancelled while it
// runs is destroyed as soon as it parks.
#include <coroutine>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dravik/clock.hpp"
#include "dravik/detail/context.hpp"
#include "dravik/task.hpp"

namespace dravik::detail {

class ReactiveGraph;

class Executor {
  public:
    explicit Executor(VirtualDom& dom);
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Takes the task's frame and queues it to run; `tracker` is the observer whose current run
    // the task's reads subscribe (a resource's), if any.
    TaskKey spawn(ScopeId owner, std::coroutine_handle<Promise<void>> top, ObserverKey tracker);
    bool finished(TaskKey key) const {
        if (!key.valid() || key.index >= tasks_.size()) return true;
        const auto& slot = tasks_[key.index];
        return !slot.alive || slot.generation != key.generation;
    }
    void cancel(TaskKey key);
    // Destroys every task that is left; the VirtualDom is going.
    void destroy_all();
    // The running task parks at `handle`: a wake resumes it there.
    void note_parked(std::coroutine_handle<> handle) {
        TaskKey key = context().task;
        if (finished(key)) fail("a wait parked outside its task");
        tasks_[key.index].resume_at = handle;
    }
    // Resumes every task woken so far, once each, in its owner's scope and with its tracker's
    // run. A task that ends with an exception is destroyed and the first such exception is kept
    // in `error`; the rest still run.
    void resume_woken(const ReactiveGraph& graph, std::exception_ptr& error);
    const std::shared_ptr<WakeQueue>& wake_queue() const { return wake_queue_; }

    // ---- Timers: wakers that fire at a deadline, earliest first, in the order they were added
    // at equal deadlines.
    std::uint64_t add_timer(TimePoint deadline, Waker waker);
    // An id that fired or was removed already is ignored.
    void remove_timer(std::uint64_t id);
    std::optional<TimePoint> next_deadline() const;
    // Fires, and forgets, every timer due at `now`.
    void fire_due(TimePoint now) {
        while (!timers_.empty() && timers_.begin()->first.first <= now) {
            auto it = timers_.begin();
            Waker waker = it->second;
            timer_deadlines_.erase(it->first.second);
            timers_.erase(it);
            waker.wake();
        }
    }

  private:
    struct Slot {
        std::uint32_t generation = 0;
        bool alive = false;
        bool running = false;
        bool cancel_requested = false;
        std::coroutine_handle<Promise<void>> top;
        std::coroutine_handle<> resume_at;
        ScopeId owner;
        ObserverKey tracker;
    };
    void destroy(std::uint32_t index);

    VirtualDom& dom_;
    std::vector<Slot> tasks_;
    std::vector<std::uint32_t> free_;
    std::shared_ptr<WakeQueue> wake_queue_;

    std::map<std::pair<TimePoint, std::uint64_t>, Waker> timers_;
    std::unordered_map<std::uint64_t, TimePoint> timer_deadlines_;
    std::uint64_t timer_ids_ = 0;
};

}  // namespace dravik::detail
