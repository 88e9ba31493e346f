#include "desktop-shell/event_proxy.hpp"

namespace kv::shell {

bool EventProxy::post(ShellEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(event));
    }
    if (wake_) wake_();
    return true;
}

std::deque<ShellEvent> EventProxy::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
}

bool EventProxy::pending() const {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
}

void EventProxy::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
}

}  // namespace kv::shell
