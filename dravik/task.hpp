#pragma once
// Tasks are C++20 coroutines run by the single-threaded executor of a VirtualDom. A task is
// lazy; `spawn` hands it to the executor, which owns its frame until it ends or its scope goes.
// Every leaf wait in the framework is a loop of "poll, register the waker, park", so a wake that
// comes early, twice or from another thread is always harmless.
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dravik/base.hpp"

namespace dravik {

template <class T = void>
class Task;

using TaskKey = SlotKey<struct TaskTag>;

// The thread-safe half of an executor: the list of woken tasks and the callback that tells
// the owner of the loop (the shell's event loop, or a test) that something is ready.
class WakeQueue {
  public:
    // A task already waiting to be resumed is not queued (nor announced) again, so a loop that
    // is not polled for a while holds one entry per task, however often they are woken.
    void push(TaskKey key);
    std::vector<TaskKey> drain();
    bool empty() const;
    // Called from any thread after a wake; set once, before tasks can be woken.
    void set_notify(std::function<void()> notify);
    void notify();

  private:
    mutable std::mutex mutex_;
    std::vector<TaskKey> woken_;
    std::unordered_set<std::uint64_t> queued_;
    std::function<void()> notify_;
};

// Wakes one task. Copyable and usable from any thread; waking a task that has ended or was
// cancelled does nothing.
class Waker {
  public:
    Waker() = default;
    Waker(std::shared_ptr<WakeQueue> queue, TaskKey key) : queue_(std::move(queue)), key_(key) {}
    void wake() const {
        if (queue_) queue_->push(key_);
    }
    bool valid() const { return queue_ != nullptr; }
    TaskKey key() const { return key_; }
    // The waker of the task that is running on this thread; aborts outside a task.
    static Waker current();

  private:
    std::shared_ptr<WakeQueue> queue_;
    TaskKey key_;
};

namespace detail {

// Records the coroutine that parks, so the executor resumes the innermost frame.
void note_parked(std::coroutine_handle<> handle);

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            auto next = h.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
  public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool valid() const { return static_cast<bool>(handle_); }

    // Awaiting a task runs it inline and hands its result (or exception) to the awaiter.
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().continuation = awaiting;
        return handle_;
    }
    T await_resume() {
        auto& p = handle_.promise();
        if (p.error) std::rethrow_exception(p.error);
        if constexpr (!std::is_void_v<T>) return std::move(*p.value);
    }

    Handle release() { return std::exchange(handle_, {}); }

  private:
    void reset() {
        if (handle_) handle_.destroy();
        handle_ = {};
    }
    Handle handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Suspends the running task until its waker is woken. The caller must have handed the waker
// to whatever will wake it before parking.
struct Park {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const noexcept { detail::note_parked(h); }
    void await_resume() const noexcept {}
};

// Gives the other ready tasks a turn.
Task<void> yield_now();

}  // namespace dravik
