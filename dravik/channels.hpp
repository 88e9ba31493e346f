#pragma once
// Channels between tasks. Senders work from any thread; a send wakes the waiting task through
// its waker, which tells the loop's owner to poll. Receivers belong to tasks of one runtime.
// Every wait registers its waker for as long as it waits and removes it when it ends or when
// its task is cancelled.
//
// Oneshot and Mpsc keep their state in the channel cores of util/channel.hpp, the same as the
// blocking channels there; only the way a receiver waits is the task runtime's (`TaskWait`).
// `select` waits on two receivers at once, `recv_until` on one with a deadline of the runtime's
// clock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "dravik/clock.hpp"
#include "dravik/runtime.hpp"
#include "dravik/task.hpp"
#include "util/channel.hpp"

namespace dravik {

namespace detail {

// The wait policy of task channels: the wakers of the waits parked on a channel, each under the
// id of its wait. A wake wakes them all; a task woken for nothing polls and parks again.
class TaskWait {
  public:
    void notify_locked(bool) {
        for (auto& [id, waker] : waiters_)
            waker.wake();
    }
    void notify_unlocked(bool) {}
    std::uint64_t new_wait() { return ++next_wait_; }
    void arm(std::uint64_t wait, Waker waker) { waiters_[wait] = std::move(waker); }
    void remove(std::uint64_t wait) { waiters_.erase(wait); }

  private:
    std::map<std::uint64_t, Waker> waiters_;
    std::uint64_t next_wait_ = 0;
};

// A wait's place among the waiters of a channel: filled while the wait is parked, removed when
// the wait ends or its frame is destroyed.
template <class State>
class WaitSlot {
  public:
    explicit WaitSlot(std::shared_ptr<State> state) : state_(std::move(state)) {
        auto lock = state_->guard();
        id_ = state_->waiters(lock).new_wait();
    }
    ~WaitSlot() {
        auto lock = state_->guard();
        state_->waiters(lock).remove(id_);
    }
    WaitSlot(const WaitSlot&) = delete;
    WaitSlot& operator=(const WaitSlot&) = delete;
    // With the state's lock held: the running task is woken by the next change.
    void arm(const auto& lock) { state_->waiters(lock).arm(id_, Waker::current()); }

  private:
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
};

template <class T>
using OneshotState = kv::OneshotCore<T, TaskWait>;
template <class T>
using MpscState = kv::QueueCore<T, TaskWait>;

// The receiving end of a core, for a task.
template <class State>
class TaskReceiver : public kv::ChannelEnd<State, &State::drop_receiver> {
    using End = kv::ChannelEnd<State, &State::drop_receiver>;

  public:
    using value_type = typename State::value_type;

    // The next value; none once nothing more can come. The receiver must live until the task
    // has first run.
    Task<std::optional<value_type>> recv() {
        auto state = this->state_;
        WaitSlot<State> slot(state);
        for (;;) {
            {
                auto lock = state->guard();
                if (auto value = state->take(lock)) co_return std::move(value);
                if (state->closed(lock)) co_return std::nullopt;
                slot.arm(lock);
            }
            co_await Park{};
        }
    }

    // For waits on more than this channel: a registration among its waiters, and one look
    // through it. The look is ready with the next value, or ready with none once nothing more
    // can come; when it is not ready the slot is armed, so the next change wakes the running
    // task.
    WaitSlot<State> wait_slot() const { return WaitSlot<State>(this->state_); }
    bool look(WaitSlot<State>& slot, std::optional<value_type>& out) {
        auto lock = this->state_->guard();
        if ((out = this->state_->take(lock))) return true;
        if (this->state_->closed(lock)) return true;
        slot.arm(lock);
        return false;
    }

  protected:
    explicit TaskReceiver(std::shared_ptr<State> state) : End(std::move(state)) {}
};

template <class T>
struct WatchState : kv::ChannelCore<TaskWait> {
    explicit WatchState(T v) : value(std::move(v)) {}
    void set(T v) {
        change(true, [&] {
            value = std::move(v);
            ++version;
            return true;
        });
    }
    void drop_sender() {
        change(true, [&] { return !std::exchange(sender_gone, true); });
    }
    T value;
    std::uint64_t version = 0;
    bool sender_gone = false;
};

}  // namespace detail

// ---- Oneshot: one value, once.

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender
    : public kv::ChannelEnd<detail::OneshotState<T>, &detail::OneshotState<T>::drop_sender> {
  public:
    // False when the receiver is gone (the value is dropped) or a value was sent already.
    bool send(T value) { return this->state_ && this->state_->send(std::move(value)); }
    bool receiver_gone() const { return this->state_->receiver_gone(); }

  private:
    using State = detail::OneshotState<T>;
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<State> s)
        : kv::ChannelEnd<State, &State::drop_sender>(std::move(s)) {}
};

// Also `recv`: the value, or none when the sender went without sending (or the value was
// taken).
template <class T>
class OneshotReceiver : public detail::TaskReceiver<detail::OneshotState<T>> {
  public:
    // Pending gives none and leaves the channel as it was.
    std::optional<std::optional<T>> try_recv() {
        auto lock = this->state_->guard();
        if (!this->state_->closed(lock)) return std::nullopt;
        return std::optional<std::optional<T>>(std::in_place, this->state_->take(lock));
    }

  private:
    using State = detail::OneshotState<T>;
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<State> s)
        : detail::TaskReceiver<State>(std::move(s)) {}
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---- Mpsc: an unbounded queue from any number of senders to one receiver.

template <class T>
class MpscReceiver;

// Also `send`: false when the receiver is gone; the value is dropped.
template <class T>
class MpscSender : public kv::QueueSenderEnd<detail::MpscState<T>> {
  private:
    template <class U>
    friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc();
    explicit MpscSender(std::shared_ptr<detail::MpscState<T>> s)
        : kv::QueueSenderEnd<detail::MpscState<T>>(std::move(s)) {}
};

// Also `recv`: the next value in order of sending; none once every sender is gone and the
// queue is empty.
template <class T>
class MpscReceiver : public detail::TaskReceiver<detail::MpscState<T>> {
  public:
    std::optional<T> try_recv() {
        auto lock = this->state_->guard();
        return this->state_->take(lock);
    }

  private:
    using State = detail::MpscState<T>;
    template <class U>
    friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc();
    explicit MpscReceiver(std::shared_ptr<State> s) : detail::TaskReceiver<State>(std::move(s)) {}
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc() {
    auto state = std::make_shared<detail::MpscState<T>>();
    return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

// ---- Watch: the latest value with a version; a receiver sees what it has not seen yet.

template <class T>
class WatchReceiver;

template <class T>
class WatchSender
    : public kv::ChannelEnd<detail::WatchState<T>, &detail::WatchState<T>::drop_sender> {
  public:
    // Replaces the value, advances the version and wakes every waiting receiver.
    void send(T value) const { this->state_->set(std::move(value)); }
    T borrow() const {
        auto lock = this->state_->guard();
        return this->state_->value;
    }
    // A receiver that has seen the current value.
    WatchReceiver<T> subscribe() const;

  private:
    using State = detail::WatchState<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    explicit WatchSender(std::shared_ptr<State> s)
        : kv::ChannelEnd<State, &State::drop_sender>(std::move(s)) {}
};

template <class T>
class WatchReceiver {
  public:
    // A copy starts at the version this receiver has seen.
    WatchReceiver(const WatchReceiver&) = default;
    WatchReceiver& operator=(const WatchReceiver&) = default;
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

    T borrow() const {
        auto lock = state_->guard();
        return state_->value;
    }
    T borrow_and_update() {
        auto lock = state_->guard();
        seen_ = state_->version;
        return state_->value;
    }
    bool has_changed() const {
        auto lock = state_->guard();
        return state_->version != seen_;
    }
    void mark_seen() {
        auto lock = state_->guard();
        seen_ = state_->version;
    }
    // Waits for a value newer than the last one seen and marks it seen; false once the sender
    // is gone and nothing newer is there.
    Task<bool> changed() {
        auto state = state_;
        detail::WaitSlot<State> slot(state);
        for (;;) {
            {
                auto lock = state->guard();
                if (state->version != seen_) {
                    seen_ = state->version;
                    co_return true;
                }
                if (state->sender_gone) co_return false;
                slot.arm(lock);
            }
            co_await Park{};
        }
    }

    enum class Wait : std::uint8_t { Changed, SenderGone, TimedOut };
    // As `changed`, but ends when the runtime's clock reaches `deadline` first. A newer value
    // wins over a gone sender and over the deadline.
    Task<Wait> changed_until(TimePoint deadline) {
        auto state = state_;
        VirtualDom& dom = detail::current_dom_checked("changed_until");
        struct Timer {
            detail::Executor& executor;
            std::uint64_t id = 0;
            ~Timer() {
                if (id) executor.remove_timer(id);
            }
        } timer{dom.executor()};
        detail::WaitSlot<State> slot(state);
        for (;;) {
            {
                auto lock = state->guard();
                if (state->version != seen_) {
                    seen_ = state->version;
                    co_return Wait::Changed;
                }
                if (state->sender_gone) co_return Wait::SenderGone;
                if (dom.clock().now() >= deadline) co_return Wait::TimedOut;
                slot.arm(lock);
            }
            if (!timer.id) timer.id = dom.executor().add_timer(deadline, Waker::current());
            co_await Park{};
        }
    }

  private:
    using State = detail::WatchState<T>;
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    WatchReceiver(std::shared_ptr<State> s, std::uint64_t seen)
        : state_(std::move(s)), seen_(seen) {}
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    auto lock = this->state_->guard();
    return WatchReceiver<T>(this->state_, this->state_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

// ---- select: the first of two receivers (Oneshot or Mpsc) to have something.

namespace detail {
// A fair coin per look, so that two busy channels take turns.
bool select_coin();
}  // namespace detail

// Waits until either receiver has a value or has closed. The result's index says which (0 for
// `a`, 1 for `b`); its value is none when that channel closed. Each look starts with a receiver
// picked at random, so neither channel starves the other however busy it is. Both receivers
// must outlive the wait.
template <class RA, class RB>
Task<std::variant<std::optional<typename RA::value_type>, std::optional<typename RB::value_type>>>
select(RA& a, RB& b) {
    using Result = std::variant<std::optional<typename RA::value_type>,
                                std::optional<typename RB::value_type>>;
    auto slot_a = a.wait_slot();
    auto slot_b = b.wait_slot();
    for (;;) {
        std::optional<typename RA::value_type> va;
        std::optional<typename RB::value_type> vb;
        if (detail::select_coin()) {
            if (a.look(slot_a, va)) co_return Result(std::in_place_index<0>, std::move(va));
            if (b.look(slot_b, vb)) co_return Result(std::in_place_index<1>, std::move(vb));
        } else {
            if (b.look(slot_b, vb)) co_return Result(std::in_place_index<1>, std::move(vb));
            if (a.look(slot_a, va)) co_return Result(std::in_place_index<0>, std::move(va));
        }
        co_await Park{};
    }
}

// What `recv_until` gives when the deadline came first.
struct TimedOut {
    bool operator==(const TimedOut&) const = default;
};

// The next value of `r` (none once it closed), or TimedOut when the runtime's clock reaches
// `deadline` first. The receiver must outlive the wait.
template <class R>
Task<std::variant<std::optional<typename R::value_type>, TimedOut>> recv_until(R& r,
                                                                               TimePoint deadline) {
    using Result = std::variant<std::optional<typename R::value_type>, TimedOut>;
    VirtualDom& dom = detail::current_dom_checked("recv_until");
    struct Timer {
        detail::Executor& executor;
        std::uint64_t id = 0;
        ~Timer() {
            if (id) executor.remove_timer(id);
        }
    } timer{dom.executor()};
    auto slot = r.wait_slot();
    for (;;) {
        std::optional<typename R::value_type> v;
        if (r.look(slot, v)) co_return Result(std::in_place_index<0>, std::move(v));
        if (dom.clock().now() >= deadline) co_return Result(TimedOut{});
        if (!timer.id) timer.id = dom.executor().add_timer(deadline, Waker::current());
        co_await Park{};
    }
}

}  // namespace dravik
