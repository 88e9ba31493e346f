#pragma once
// A broadcast ring: one sender, any number of receivers; each receiver sees, in order, every item
// sent after it subscribed. The ring keeps the newest `capacity` items, shared by all receivers
// (each receive copies the item, so keep items cheap to copy, e.g. a shared pointer). A receiver
// that falls further behind is told how many items it missed on its next receive and goes on
// from the oldest item still kept.
//
// Nothing here blocks: `send` never waits (an item sent while no receiver exists is dropped at
// once), and `try_recv` answers at once. A receiver that lives on an event loop installs a wake
// hook, called after every send and at the close. The hook runs on the sending thread once the
// ring's lock is let go, so a woken receiver never waits for the sender; it must be quick (post a
// wake-up and return), and it may run once more just after its receiver was dropped.
//
// One thread at a time uses the sender (sending, subscribing, closing); any thread may receive,
// one receiver by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/detail/wake_hooks.hpp"
#include "util/result.hpp"

namespace kv {

// Why a receive gave no item.
struct BroadcastGap {
    enum Kind {
        empty,   // nothing new now; the sender is still there
        lagged,  // `missed` items were overwritten before this receiver took them
        closed,  // nothing new, and the sender is gone
    };
    Kind kind = empty;
    std::uint64_t missed = 0;
    bool operator==(const BroadcastGap&) const = default;
};

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap), ring(cap) {}

    std::mutex mu;
    const std::size_t capacity;
    std::vector<std::optional<T>> ring;  // item number i sits at i % capacity
    std::uint64_t next = 0;              // number of the next item to be sent
    std::size_t receivers = 0;
    bool closed = false;
    WakeHooks hooks;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
  public:
    BroadcastSender() = default;
    BroadcastSender(const BroadcastSender&) = delete;
    BroadcastSender& operator=(const BroadcastSender&) = delete;
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~BroadcastSender() { close(); }

    // Puts the item on the ring for every current receiver; returns how many there are (0: the
    // item was dropped).
    std::size_t send(T item) {
        if (!state_) return 0;
        std::optional<T> overwritten;  // destroyed after the lock is let go
        std::size_t receivers = 0;
        {
            std::lock_guard lock(state_->mu);
            receivers = state_->receivers;
            if (receivers == 0) return 0;
            auto& cell = state_->ring[state_->next % state_->capacity];
            overwritten.swap(cell);
            cell.emplace(std::move(item));
            ++state_->next;
            state_->hooks.collect(woken_);
        }
        detail::WakeHooks::call(woken_);
        return receivers;
    }

    // A new receiver that sees only items sent from now on.
    BroadcastReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mu);
        return state_->receivers;
    }

    // Receivers take what is left, then see `closed`. Dropping the sender does the same.
    void close() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            state_->closed = true;
            state_->hooks.collect(woken_);
        }
        detail::WakeHooks::call(woken_);
        state_.reset();
    }

  private:
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);

    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
        : state_(std::move(state)) {}

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::vector<detail::WakeHooks::Hook> woken_;  // kept to spare an allocation per send
};

template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver() = default;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), pos_(other.pos_), hook_(std::move(other.hook_)) {
        other.hook_.reset();
    }
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            pos_ = other.pos_;
            hook_ = std::move(other.hook_);
            other.hook_.reset();
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    // The next item, or why there is none.
    Result<T, BroadcastGap> try_recv() {
        if (!state_) return Err(BroadcastGap{BroadcastGap::closed});
        std::lock_guard lock(state_->mu);
        const std::uint64_t behind = state_->next - pos_;
        if (behind > state_->capacity) {
            const std::uint64_t missed = behind - state_->capacity;
            pos_ += missed;
            return Err(BroadcastGap{BroadcastGap::lagged, missed});
        }
        if (behind == 0) {
            return Err(BroadcastGap{state_->closed ? BroadcastGap::closed : BroadcastGap::empty});
        }
        T item = *state_->ring[pos_ % state_->capacity];
        ++pos_;
        return item;
    }

    // Called after each send and at the close (see the header's comment); replaces an earlier
    // hook. An empty function removes it.
    void set_wake(std::function<void()> hook) {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        if (!hook_) hook_ = state_->hooks.add();
        state_->hooks.set(*hook_, std::move(hook));
    }

  private:
    friend class BroadcastSender<T>;
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);

    // Called with the lock held.
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t pos)
        : state_(std::move(state)), pos_(pos) {
        ++state_->receivers;
    }

    void release() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            --state_->receivers;
            if (hook_) state_->hooks.remove(*hook_);
        }
        hook_.reset();
        state_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t pos_ = 0;
    std::optional<detail::WakeHooks::Slot> hook_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mu);
    return BroadcastReceiver<T>(state_, state_->next);
}

// A ring of `capacity` items (at least 1) with its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("a broadcast ring needs room for one item");
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
    std::lock_guard lock(state->mu);
    BroadcastReceiver<T> rx(state, 0);
    return {BroadcastSender<T>(state), std::move(rx)};
}

}  // namespace kv
