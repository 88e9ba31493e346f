#pragma once
// A latest-value slot: one sender keeps replacing one value, each replacement raising a version
// number; receivers take the newest value when its version is newer than the one they saw last.
// Values in between are skipped, never queued, so a slow reader costs nothing but stale reads.
// Keep values cheap to copy (a shared pointer to an immutable value).
//
// Nothing here blocks. A receiver on an event loop installs a wake hook, called after every
// `set` and at the close. The hook runs on the sending thread once the slot's lock is let go; it
// must be quick (post a wake-up and return), and it may run once more just after its receiver
// was dropped.
//
// One thread at a time uses the sender; any thread may receive, one receiver by one thread at a
// time. Copying a receiver gives one that has seen the same version, without the hook.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/detail/wake_hooks.hpp"

namespace kv {

namespace detail {

template <class T>
struct LatestState {
    explicit LatestState(T v) : value(std::move(v)) {}

    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    WakeHooks hooks;
};

}  // namespace detail

template <class T>
class LatestReceiver;

template <class T>
class LatestSender {
  public:
    LatestSender() = default;
    LatestSender(const LatestSender&) = delete;
    LatestSender& operator=(const LatestSender&) = delete;
    LatestSender(LatestSender&&) noexcept = default;
    LatestSender& operator=(LatestSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~LatestSender() { close(); }

    // Replaces the value and raises the version.
    void set(T value) {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            // The old value leaves in `value`, destroyed after the lock is let go.
            std::swap(state_->value, value);
            ++state_->version;
            state_->hooks.collect(woken_);
        }
        detail::WakeHooks::call(woken_);
    }

    // A copy of the current value.
    T get() const {
        if (!state_) return T{};
        std::lock_guard lock(state_->mu);
        return state_->value;
    }

    std::uint64_t version() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mu);
        return state_->version;
    }

    // Receivers see `closed` once they have taken the last value. Dropping the sender does the
    // same.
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
    friend std::pair<LatestSender<U>, LatestReceiver<U>> latest(U initial);

    explicit LatestSender(std::shared_ptr<detail::LatestState<T>> state)
        : state_(std::move(state)) {}

    std::shared_ptr<detail::LatestState<T>> state_;
    std::vector<detail::WakeHooks::Hook> woken_;  // kept to spare an allocation per set
};

template <class T>
class LatestReceiver {
  public:
    LatestReceiver() = default;
    LatestReceiver(const LatestReceiver& other) : state_(other.state_), seen_(other.seen_) {}
    LatestReceiver& operator=(const LatestReceiver& other) {
        if (this != &other) *this = LatestReceiver(other);
        return *this;
    }
    LatestReceiver(LatestReceiver&& other) noexcept
        : state_(std::move(other.state_)), seen_(other.seen_), hook_(std::move(other.hook_)) {
        other.hook_.reset();
    }
    LatestReceiver& operator=(LatestReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            seen_ = other.seen_;
            hook_ = std::move(other.hook_);
            other.hook_.reset();
        }
        return *this;
    }
    ~LatestReceiver() { release(); }

    // Whether a value newer than the last one taken is there.
    bool changed() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mu);
        return state_->version != seen_;
    }

    // The newest value when it is newer than the last one taken (which it then becomes);
    // nothing otherwise.
    std::optional<T> take() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mu);
        if (state_->version == seen_) return std::nullopt;
        seen_ = state_->version;
        return state_->value;
    }

    // Marks the current version seen without copying the value.
    void mark_seen() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        seen_ = state_->version;
    }

    // The sender is gone. A value it set last may still be untaken.
    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return state_->closed;
    }

    std::uint64_t seen_version() const { return seen_; }

    // Called after each set and at the close (see the header's comment); replaces an earlier
    // hook. An empty function removes it.
    void set_wake(std::function<void()> hook) {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        if (!hook_) hook_ = state_->hooks.add();
        state_->hooks.set(*hook_, std::move(hook));
    }

  private:
    template <class U>
    friend std::pair<LatestSender<U>, LatestReceiver<U>> latest(U initial);

    explicit LatestReceiver(std::shared_ptr<detail::LatestState<T>> state)
        : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        if (hook_) {
            std::lock_guard lock(state_->mu);
            state_->hooks.remove(*hook_);
        }
        hook_.reset();
        state_.reset();
    }

    std::shared_ptr<detail::LatestState<T>> state_;
    std::uint64_t seen_ = 0;
    std::optional<detail::WakeHooks::Slot> hook_;
};

// A slot holding `initial` at version 0, with a receiver that counts it as seen.
template <class T>
std::pair<LatestSender<T>, LatestReceiver<T>> latest(T initial) {
    auto state = std::make_shared<detail::LatestState<T>>(std::move(initial));
    return {LatestSender<T>(state), LatestReceiver<T>(state)};
}

}  // namespace kv
