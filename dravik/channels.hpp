#pragma once
// Channels between tasks. Senders work from any thread; a send wakes the waiting task through
// its waker, which tells the loop's owner to poll. Receivers belong to tasks of one runtime.
// Every wait registers its waker for as long as it waits and removes it when it ends or when
// its task is cancelled.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "dravik/task.hpp"

namespace dravik {

namespace detail {
// A waker slot that a wait fills while it is parked and empties when it is destroyed.
template <class State>
class WaitSlot {
public:
    WaitSlot(std::shared_ptr<State> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        id_ = ++state_->next_wait;
    }
    ~WaitSlot() {
        std::lock_guard lock(state_->mutex);
        state_->waiters.erase(id_);
    }
    WaitSlot(const WaitSlot&) = delete;
    WaitSlot& operator=(const WaitSlot&) = delete;
    // Caller holds the state's mutex.
    void arm_locked() { state_->waiters[id_] = Waker::current(); }

private:
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
};

struct WaitList {
    std::mutex mutex;
    std::map<std::uint64_t, Waker> waiters;
    std::uint64_t next_wait = 0;
    // Caller holds the mutex.
    void wake_all_locked() {
        for (auto& [id, waker] : waiters) waker.wake();
    }
};
}  // namespace detail

// ---- Oneshot: one value, once.

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&& other) noexcept : state_(std::move(other.state_)) {}
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }
    // False when the receiver is gone (the value is dropped) or a value was sent already.
    bool send(T value) {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone || state_->done) return false;
        state_->value.emplace(std::move(value));
        state_->done = true;
        state_->wake_all_locked();
        return true;
    }
    bool receiver_gone() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    struct State : detail::WaitList {
        std::optional<T> value;
        bool done = false;  // a value was sent or the sender went without one
        bool receiver_gone = false;
        bool taken = false;
    };
    explicit OneshotSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->done) {
                state_->done = true;
                state_->wake_all_locked();
            }
        }
        // After the unlock: the last reference frees the mutex with the state.
        state_.reset();
    }
    std::shared_ptr<State> state_;
    friend class OneshotReceiver<T>;
};

template <class T>
class OneshotReceiver {
public:
    using State = typename OneshotSender<T>::State;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }
    // The value, or none when the sender went without sending (or the value was taken).
    Task<std::optional<T>> recv() {
        auto state = state_;
        detail::WaitSlot<State> slot(state);
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->done) {
                    if (state->taken || !state->value) co_return std::nullopt;
                    state->taken = true;
                    co_return std::move(*state->value);
                }
                slot.arm_locked();
            }
            co_await Park{};
        }
    }
    // Pending gives none and leaves the channel as it was.
    std::optional<std::optional<T>> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (!state_->done) return std::nullopt;
        if (state_->taken || !state_->value) return std::optional<T>{};
        state_->taken = true;
        return std::optional<T>(std::move(*state_->value));
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<typename OneshotSender<T>::State>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---- Mpsc: an unbounded queue from any number of senders to one receiver.

template <class T>
class MpscReceiver;

template <class T>
class MpscSender {
public:
    MpscSender(const MpscSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    MpscSender(MpscSender&& other) noexcept : state_(std::move(other.state_)) {}
    MpscSender& operator=(MpscSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~MpscSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->wake_all_locked();
    }
    // False when the receiver is gone; the value is dropped.
    bool send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return false;
        state_->queue.push_back(std::move(value));
        state_->wake_all_locked();
        return true;
    }

private:
    template <class U>
    friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc();
    struct State : detail::WaitList {
        std::deque<T> queue;
        std::size_t senders = 1;
        bool receiver_gone = false;
    };
    explicit MpscSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
    friend class MpscReceiver<T>;
};

template <class T>
class MpscReceiver {
public:
    using State = typename MpscSender<T>::State;
    MpscReceiver(MpscReceiver&&) noexcept = default;
    MpscReceiver& operator=(MpscReceiver&&) noexcept = default;
    ~MpscReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->queue.clear();
    }
    // The next value in order of sending; none once every sender is gone and the queue is empty.
    Task<std::optional<T>> recv() {
        auto state = state_;
        detail::WaitSlot<State> slot(state);
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->queue.empty()) {
                    T value = std::move(state->queue.front());
                    state->queue.pop_front();
                    co_return std::optional<T>(std::move(value));
                }
                if (state->senders == 0) co_return std::nullopt;
                slot.arm_locked();
            }
            co_await Park{};
        }
    }
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

private:
    template <class U>
    friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc();
    explicit MpscReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc() {
    auto state = std::make_shared<typename MpscSender<T>::State>();
    return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

// ---- Watch: the latest value with a version; a receiver sees what it has not seen yet.

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { close(); }
    // Replaces the value, advances the version and wakes every waiting receiver.
    void send(T value) const {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->wake_all_locked();
    }
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // A receiver that has seen the current value.
    WatchReceiver<T> subscribe() const;

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    struct State : detail::WaitList {
        explicit State(T v) : value(std::move(v)) {}
        T value;
        std::uint64_t version = 0;
        bool sender_gone = false;
    };
    explicit WatchSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
            state_->wake_all_locked();
        }
        // After the unlock: the last reference frees the mutex with the state.
        state_.reset();
    }
    std::shared_ptr<State> state_;
    friend class WatchReceiver<T>;
};

template <class T>
class WatchReceiver {
public:
    using State = typename WatchSender<T>::State;
    // A copy starts at the version this receiver has seen.
    WatchReceiver(const WatchReceiver&) = default;
    WatchReceiver& operator=(const WatchReceiver&) = default;
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }
    void mark_seen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }
    // Waits for a value newer than the last one seen and marks it seen; false once the sender
    // is gone and nothing newer is there.
    Task<bool> changed() {
        auto state = state_;
        detail::WaitSlot<State> slot(state);
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->version != seen_) {
                    seen_ = state->version;
                    co_return true;
                }
                if (state->sender_gone) co_return false;
                slot.arm_locked();
            }
            co_await Park{};
        }
    }

private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    WatchReceiver(std::shared_ptr<State> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<typename WatchSender<T>::State>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace dravik
