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

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
  public:
    // A sender of no channel: every send fails.
    Sender() = default;

    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mu);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues the message. False when the receiver is gone; the message is then dropped.
    bool send(T message) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mu);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(message));
        }
        state_->cv.notify_one();
        return true;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mu);
            last = --state_->senders == 0;
        }
        if (last) state_->cv.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The next message, waiting as long as it takes; nothing once the channel is closed and
    // empty.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock);
    }

    // The next message if one is queued; else `empty` or `closed`.
    Result<T, RecvError> try_recv() {
        if (!state_) return Err(RecvError::closed);
        std::unique_lock lock(state_->mu);
        if (auto m = take(lock)) return std::move(*m);
        return Err(state_->senders == 0 ? RecvError::closed : RecvError::empty);
    }

    // The next message, waiting until the deadline at most; else `timeout` or `closed`.
    template <class C, class D>
    Result<T, RecvError> recv_until(std::chrono::time_point<C, D> deadline) {
        if (!state_) return Err(RecvError::closed);
        std::unique_lock lock(state_->mu);
        state_->cv.wait_until(lock, deadline,
                              [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (auto m = take(lock)) return std::move(*m);
        return Err(state_->senders == 0 ? RecvError::closed : RecvError::timeout);
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> m(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return m;
    }

    void release() noexcept {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mu);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        // Destroyed outside the lock: a queued message may own another channel's sender.
        dropped.clear();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// One-shot reply

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
  public:
    OneshotSender() = default;
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Hands the value over; the sender is spent afterwards. False when the receiver is gone (or
    // the sender was already spent); the value is then dropped.
    bool send(T value) {
        if (!state_) return false;
        bool delivered = false;
        {
            std::lock_guard lock(state_->mu);
            if (state_->receiver_alive) {
                state_->value.emplace(std::move(value));
                delivered = true;
            }
        }
        release();
        return delivered;
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            state_->sender_alive = false;
        }
        state_->cv.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver() = default;
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The value, waiting as long as it takes; nothing when the sender went without sending.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return state_->value || !state_->sender_alive; });
        return take();
    }

    Result<T, RecvError> try_recv() {
        if (!state_) return Err(RecvError::closed);
        std::unique_lock lock(state_->mu);
        if (auto v = take()) return std::move(*v);
        return Err(state_->sender_alive ? RecvError::empty : RecvError::closed);
    }

    template <class C, class D>
    Result<T, RecvError> recv_until(std::chrono::time_point<C, D> deadline) {
        if (!state_) return Err(RecvError::closed);
        std::unique_lock lock(state_->mu);
        state_->cv.wait_until(lock, deadline,
                              [&] { return state_->value || !state_->sender_alive; });
        if (auto v = take()) return std::move(*v);
        return Err(state_->sender_alive ? RecvError::timeout : RecvError::closed);
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}

    // Called with the lock held; the value is taken at most once.
    std::optional<T> take() {
        std::optional<T> v = std::move(state_->value);
        state_->value.reset();
        return v;
    }

    void release() noexcept {
        if (!state_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(state_->mu);
            state_->receiver_alive = false;
            dropped.swap(state_->value);
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace kv
