#pragma once
// The wake hooks of a channel's receivers, kept in the channel's shared state under its lock and
// called by the sender after the lock is let go, so that a woken receiver never runs into it.
#include <functional>
#include <list>
#include <memory>
#include <vector>

namespace kv::detail {

class WakeHooks {
  public:
    using Hook = std::shared_ptr<const std::function<void()>>;
    using Slot = std::list<Hook>::iterator;

    // All with the channel's lock held.
    Slot add() { return hooks_.emplace(hooks_.end()); }
    void set(Slot slot, std::function<void()> hook) {
        *slot = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    }
    void remove(Slot slot) { hooks_.erase(slot); }
    void collect(std::vector<Hook>& out) const {
        out.clear();
        for (const auto& hook : hooks_)
            if (hook) out.push_back(hook);
    }

    // Without the lock. A hook may run once more just after its receiver went.
    static void call(std::vector<Hook>& hooks) {
        for (const auto& hook : hooks)
            (*hook)();
        hooks.clear();
    }

  private:
    std::list<Hook> hooks_;
};

}  // namespace kv::detail
