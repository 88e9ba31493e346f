#pragma once
// The one road into the shell's loop from any thread: a first-in first-out queue of shell
// events. Posting never blocks; the loop takes the events in the order they were posted. Once
// the loop is gone, posting fails and hands nothing over.
#include <deque>
#include <functional>
#include <mutex>

#include "desktop-shell/events.hpp"

namespace kv::shell {

class EventProxy {
  public:
    // `wake` tells the loop that events wait; called from the posting thread.
    explicit EventProxy(std::function<void()> wake) : wake_(std::move(wake)) {}
    bool post(ShellEvent event);
    // Everything posted so far, oldest first.
    std::deque<ShellEvent> take();
    bool pending() const;
    // The loop is gone: later posts fail.
    void close();

  private:
    mutable std::mutex mutex_;
    std::deque<ShellEvent> queue_;
    bool closed_ = false;
    std::function<void()> wake_;
};

}  // namespace kv::shell
