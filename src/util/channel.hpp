#pragma once
// Channels between threads: an unbounded many-to-one queue and a one-shot reply.
//
// `channel<T>()` gives a sender and a receiver. Senders are copied to give more threads a way
// in; sending never blocks. When the last sender is gone the channel is closed: the receiver
// still gets everything queued before it sees "closed". When the receiver is gone, sends fail
// and the message is dropped.
//
// `oneshot<T>()` carries at most one value, for answers such as "the flush is done". A sender
// dropped without sending closes it, so a waiting receiver is never left hanging.
//
// Both are faces over a channel core (`QueueCore`, `OneshotCore`): the shared state under one
// mutex, and a wait policy that says how a receiver waits for it to change. These channels block
// the receiving thread (`ThreadWait`); dravik's task channels use the same cores with a policy
// that parks tasks. Senders of either kind work from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/result.hpp"

namespace kv {

enum class RecvError {
    empty,    // nothing queued now, and senders remain
    timeout,  // the deadline passed with nothing queued
    closed,   // nothing queued, and no sender remains
};

// ---------------------------------------------------------------------------------------------
// Channel cores

// A wait policy hears of each change that can end a wait twice: `notify_locked` while the
// state's lock is held, then `notify_unlocked` once it is let go; each policy acts in one of
// them. `all` is false when one waiter is enough (a message came) and true when every waiter
// must look (the channel closed, the value came).

// Blocks threads on a condition variable. It notifies after the lock is let go, so a woken
// thread does not run into the held mutex.
class ThreadWait {
  public:
    void notify_locked(bool) {}
    void notify_unlocked(bool all) {
        if (all)
            cv_.notify_all();
        else
            cv_.notify_one();
    }
    template <class Ready>
    void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
        cv_.wait(lock, ready);
    }
    template <class C, class D, class Ready>
    void wait_until(std::unique_lock<std::mutex>& lock, std::chrono::time_point<C, D> deadline,
                    Ready ready) {
        cv_.wait_until(lock, deadline, ready);
    }

  private:
    std::condition_variable cv_;
};

// The mutex of a channel's state and the receivers' way of waiting for it. Functions that take
// a lock as their argument are called with it held.
template <class Wait>
class ChannelCore {
  public:
    // For a thread that waits: the condition variable lets it go meanwhile.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
    // For a look at the state, or a change of it, that does not wait.
    std::lock_guard<std::mutex> guard() { return std::lock_guard<std::mutex>(mu_); }
    Wait& waiters(const auto& /*held*/) { return wait_; }

  protected:
    // Makes a change under the lock; when `made` reports one, tells the waiters, before and
    // after letting the lock go.
    template <class Change>
    bool change(bool all, Change made) {
        {
            std::lock_guard lock(mu_);
            if (!made()) return false;
            wait_.notify_locked(all);
        }
        wait_.notify_unlocked(all);
        return true;
    }

    std::mutex mu_;
    Wait wait_;
};

// A many-to-one queue: the messages, the number of senders left and whether the receiver is
// still there. A new core has one sender and its receiver.
template <class T, class Wait>
class QueueCore : public ChannelCore<Wait> {
  public:
    using value_type = T;

    // False when the receiver is gone; the message is then dropped.
    bool send(T message) {
        return this->change(false, [&] {
            if (!receiver_alive_) return false;
            queue_.push_back(std::move(message));
            return true;
        });
    }
    void add_sender() {
        std::lock_guard lock(this->mu_);
        ++senders_;
    }
    // The last sender closes the channel.
    void drop_sender() {
        this->change(true, [&] { return --senders_ == 0; });
    }
    // Later sends fail; what is queued is dropped.
    void drop_receiver() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(this->mu_);
            receiver_alive_ = false;
            dropped.swap(queue_);
        }
        // Freed outside the lock: a queued message may own a sender, of this channel too.
    }

    // The oldest message, or none.
    std::optional<T> take(const auto& /*held*/) {
        if (queue_.empty()) return std::nullopt;
        std::optional<T> m(std::move(queue_.front()));
        queue_.pop_front();
        return m;
    }
    bool closed(const auto& /*held*/) const { return senders_ == 0; }
    // A receive would not wait: a message is queued or the channel is closed.
    bool ready(const auto& /*held*/) const { return !queue_.empty() || senders_ == 0; }

  private:
    std::deque<T> queue_;
    std::size_t senders_ = 1;
    bool receiver_alive_ = true;
};

// At most one value. The sender is done once it has sent or gone; the value is taken once.
template <class T, class Wait>
class OneshotCore : public ChannelCore<Wait> {
  public:
    using value_type = T;

    // False when the receiver is gone or a value was sent already; the value is then dropped.
    bool send(T value) {
        return this->change(true, [&] {
            if (!receiver_alive_ || sender_done_) return false;
            value_.emplace(std::move(value));
            sender_done_ = true;
            return true;
        });
    }
    // Without a value sent, the channel is closed.
    void drop_sender() {
        this->change(true, [&] {
            if (sender_done_) return false;
            sender_done_ = true;
            return true;
        });
    }
    // Later sends fail; a value not taken is dropped.
    void drop_receiver() {
        std::optional<T> dropped;
        {
            std::lock_guard lock(this->mu_);
            receiver_alive_ = false;
            dropped.swap(value_);
        }
    }
    bool receiver_gone() {
        std::lock_guard lock(this->mu_);
        return !receiver_alive_;
    }

    // Nothing more will come: the value came (it may have been taken) or the sender went.
    bool closed(const auto& /*held*/) const { return sender_done_; }
    // A receive would not wait.
    bool ready(const auto& /*held*/) const { return sender_done_; }
    std::optional<T> take(const auto& /*held*/) {
        if (!value_) return std::nullopt;
        std::optional<T> v(std::move(*value_));
        value_.reset();
        return v;
    }

  private:
    std::optional<T> value_;
    bool sender_done_ = false;
    bool receiver_alive_ = true;
};

// ---------------------------------------------------------------------------------------------
// Channel ends

// One end of a channel. It shares the state with the other end and tells the state, through
// `Leave`, when it goes: destroyed, or assigned another end. A moved-from end has no channel.
template <class State, void (State::*Leave)()>
class ChannelEnd {
  public:
    ChannelEnd() = default;
    ChannelEnd(ChannelEnd&&) noexcept = default;
    ChannelEnd& operator=(ChannelEnd&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~ChannelEnd() { leave(); }

  protected:
    explicit ChannelEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void leave() noexcept {
        if (!state_) return;
        (state_.get()->*Leave)();
        // After the core has let its lock go: the last reference frees the mutex with the state.
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

// The sending end of a queue. Copies are more senders; the last one to go closes the queue.
template <class State>
class QueueSenderEnd : public ChannelEnd<State, &State::drop_sender> {
    using End = ChannelEnd<State, &State::drop_sender>;

  public:
    QueueSenderEnd() = default;
    QueueSenderEnd(const QueueSenderEnd& other) : End(other.state_) {
        if (this->state_) this->state_->add_sender();
    }
    QueueSenderEnd(QueueSenderEnd&&) noexcept = default;
    QueueSenderEnd& operator=(const QueueSenderEnd& other) {
        if (this != &other) *this = QueueSenderEnd(other);
        return *this;
    }
    QueueSenderEnd& operator=(QueueSenderEnd&&) noexcept = default;

    // Queues the message. False when the receiver is gone; the message is then dropped.
    bool send(typename State::value_type message) const {
        return this->state_ && this->state_->send(std::move(message));
    }

  protected:
    explicit QueueSenderEnd(std::shared_ptr<State> state) : End(std::move(state)) {}
};

// The receiving end of a core, for a thread that waits.
template <class State>
class BlockingReceiver : public ChannelEnd<State, &State::drop_receiver> {
    using End = ChannelEnd<State, &State::drop_receiver>;
    using T = typename State::value_type;

  public:
    BlockingReceiver() = default;

    // The next message, waiting as long as it takes; nothing once the channel is closed and
    // empty.
    std::optional<T> recv() {
        if (!this->state_) return std::nullopt;
        auto& state = *this->state_;
        auto lock = state.lock();
        state.waiters(lock).wait(lock, [&] { return state.ready(lock); });
        return state.take(lock);
    }

    // The next message if one is there; else `empty` or `closed`.
    Result<T, RecvError> try_recv() {
        if (!this->state_) return Err(RecvError::closed);
        auto& state = *this->state_;
        auto lock = state.lock();
        if (auto m = state.take(lock)) return std::move(*m);
        return Err(state.closed(lock) ? RecvError::closed : RecvError::empty);
    }

    // The next message, waiting until the deadline at most; else `timeout` or `closed`.
    template <class C, class D>
    Result<T, RecvError> recv_until(std::chrono::time_point<C, D> deadline) {
        if (!this->state_) return Err(RecvError::closed);
        auto& state = *this->state_;
        auto lock = state.lock();
        state.waiters(lock).wait_until(lock, deadline, [&] { return state.ready(lock); });
        if (auto m = state.take(lock)) return std::move(*m);
        return Err(state.closed(lock) ? RecvError::closed : RecvError::timeout);
    }

  protected:
    explicit BlockingReceiver(std::shared_ptr<State> state) : End(std::move(state)) {}
};

// ---------------------------------------------------------------------------------------------
// Queue

template <class T>
class Receiver;

template <class T>
class Sender : public QueueSenderEnd<QueueCore<T, ThreadWait>> {
  public:
    // A sender of no channel: every send fails.
    Sender() = default;

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<QueueCore<T, ThreadWait>> state)
        : QueueSenderEnd<QueueCore<T, ThreadWait>>(std::move(state)) {}
};

template <class T>
class Receiver : public BlockingReceiver<QueueCore<T, ThreadWait>> {
  public:
    Receiver() = default;

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<QueueCore<T, ThreadWait>> state)
        : BlockingReceiver<QueueCore<T, ThreadWait>>(std::move(state)) {}
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<QueueCore<T, ThreadWait>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// One-shot reply

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender
    : public ChannelEnd<OneshotCore<T, ThreadWait>, &OneshotCore<T, ThreadWait>::drop_sender> {
  public:
    OneshotSender() = default;

    // Hands the value over; the sender is spent afterwards. False when the receiver is gone (or
    // the sender was already spent); the value is then dropped.
    bool send(T value) {
        if (!this->state_) return false;
        bool delivered = this->state_->send(std::move(value));
        this->leave();
        return delivered;
    }

  private:
    using State = OneshotCore<T, ThreadWait>;
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<State> state)
        : ChannelEnd<State, &State::drop_sender>(std::move(state)) {}
};

// Also `recv`, `try_recv` and `recv_until`: the value, or `closed` once the sender went without
// one or the value was taken.
template <class T>
class OneshotReceiver : public BlockingReceiver<OneshotCore<T, ThreadWait>> {
  public:
    OneshotReceiver() = default;

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<OneshotCore<T, ThreadWait>> state)
        : BlockingReceiver<OneshotCore<T, ThreadWait>>(std::move(state)) {}
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<OneshotCore<T, ThreadWait>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace kv
