#pragma once
// Where the running code stands: the thread's current VirtualDom, component, observer and task.
// Renders, effects, handlers and tasks run with these put in place by the guards below; hooks,
// reads of reactive values and waits find their runtime through them. Also the token by which
// handles tell whether their VirtualDom still lives.
#include <cstdint>
#include <string_view>

#include "dravik/base.hpp"
#include "dravik/task.hpp"

namespace dravik {

class VirtualDom;

namespace detail {

// An observer of the reactive graph: a component's render, an effect, a memo or a resource.
using ObserverKey = SlotKey<struct ObserverTag>;

// Shared by a VirtualDom with every handle into it and emptied when the VirtualDom goes, so a
// handle that outlives it can tell instead of reaching into freed memory.
struct DomLife {
    VirtualDom* dom = nullptr;
};

// The observer run that reads subscribe to; none for a peek.
struct Tracking {
    ObserverKey key;
    std::uint32_t epoch = 0;
};

struct Context {
    VirtualDom* dom = nullptr;
    ScopeId scope;
    Tracking tracking;
    TaskKey task;
};

// Read on every render, signal read and task resume: inline, with no dynamic initialisation, so
// every use is a plain thread-local access.
inline constinit thread_local Context tl_context;
inline Context& context() {
    return tl_context;
}

// Puts a runtime and scope in place for a while and restores the previous ones.
class ContextGuard {
  public:
    ContextGuard(VirtualDom* dom, ScopeId scope) : saved_(context()) {
        context().dom = dom;
        context().scope = scope;
    }
    ~ContextGuard() { context() = saved_; }
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;

  private:
    Context saved_;
};

// Makes reads subscribe the given observer (or nothing, for a peek) while it lives.
class TrackingGuard {
  public:
    explicit TrackingGuard(Tracking t) : saved_(context().tracking) { context().tracking = t; }
    ~TrackingGuard() { context().tracking = saved_; }
    TrackingGuard(const TrackingGuard&) = delete;
    TrackingGuard& operator=(const TrackingGuard&) = delete;

  private:
    Tracking saved_;
};

[[noreturn]] void no_dom(std::string_view what);

// The VirtualDom running on this thread; stops the process, naming `what`, when there is none.
inline VirtualDom& current_dom_checked(std::string_view what) {
    if (VirtualDom* dom = context().dom) return *dom;
    no_dom(what);
}

}  // namespace detail
}  // namespace dravik
