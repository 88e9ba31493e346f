#include "dravik/runtime.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "dravik/document.hpp"

namespace dravik {

// ---- Basics

void fail(std::string_view message) {
    std::fprintf(stderr, "dravik: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

std::string type_name_of(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return out;
}

Name Name::intern(std::string_view text) {
    static std::mutex mutex;
    static std::unordered_set<std::string> names;
    std::lock_guard lock(mutex);
    const std::string& stored = *names.emplace(text).first;
    return Name(stored.data(), stored.size());
}

namespace detail {

thread_local Context tl_context;
Context& context() { return tl_context; }

VirtualDom& current_dom_checked(std::string_view what) {
    VirtualDom* dom = context().dom;
    if (!dom) fail(std::string(what) + " needs a running VirtualDom on this thread");
    return *dom;
}

VirtualDom::ScopeState& current_scope_checked(std::string_view what) {
    VirtualDom& dom = current_dom_checked(what);
    auto* scope = dom.scope_state(context().scope);
    if (!scope || !scope->rendering)
        fail(std::string(what) + " can only be called while a component renders");
    return *scope;
}

void hook_mismatch(const VirtualDom::ScopeState& scope, std::size_t index, const std::type_info& was,
                   const std::type_info& now) {
    fail("hook order changed in component '" + scope.name + "': hook #" + std::to_string(index) +
         " was " + type_name_of(was) + " on the first render and is " + type_name_of(now) +
         " now; call hooks unconditionally and in the same order on every render");
}

void hook_added(const VirtualDom::ScopeState& scope, std::size_t index, const std::type_info& now) {
    fail("hook order changed in component '" + scope.name + "': hook #" + std::to_string(index) +
         " (" + type_name_of(now) + ") was not called on the first render; a hook must not be "
         "called conditionally");
}

[[noreturn]] void hook_missing(const VirtualDom::ScopeState& scope, std::size_t called) {
    fail("hook order changed in component '" + scope.name + "': " + std::to_string(called) +
         " hooks were called, " + std::to_string(scope.hooks.size()) +
         " on the first render; a hook must not be called conditionally");
}

void note_parked(std::coroutine_handle<> handle) {
    current_dom_checked("a wait").note_parked(handle);
}

// ---- Sources

Source::Source(VirtualDom* dom, ScopeId owner) : life_(dom->life()), owner_(owner) {}

void Source::check() const {
    VirtualDom* dom = life_->dom;
    if (!dom) fail("a signal, store or memo was used after its VirtualDom was dropped");
    if (owner_.valid() && !dom->scope_state(owner_))
        fail("a signal, store or memo was used after the component that owns it was dropped");
}

void Source::track() {
    check();
    const Tracking& t = context().tracking;
    if (!t.key.valid()) return;
    std::size_t checked = 0;
    for (auto it = subs_.rbegin(); it != subs_.rend() && checked < 4; ++it, ++checked)
        if (it->key == t.key && it->epoch == t.epoch) return;
    if (subs_.size() >= compact_at_) {
        VirtualDom* dom = life_->dom;
        std::erase_if(subs_, [&](const Subscription& s) { return !dom->observer_current(s.key, s.epoch); });
        compact_at_ = std::max<std::size_t>(8, subs_.size() * 2);
    }
    subs_.push_back({t.key, t.epoch});
}

void Source::notify() {
    check();
    if (subs_.empty()) return;
    VirtualDom* dom = life_->dom;
    auto subs = std::move(subs_);
    subs_.clear();
    for (const auto& s : subs)
        if (dom->observer_current(s.key, s.epoch)) dom->observer_notified(s.key);
}

EffectState::~EffectState() {
    if (dom) dom->free_observer(observer);
}
// A memo or resource kept past its VirtualDom has nothing left to unregister from.
MemoBase::~MemoBase() {
    if (life && life->dom) life->dom->free_observer(observer);
}
ResourceBase::~ResourceBase() {
    if (life && life->dom) {
        if (task.valid()) dom->cancel_task(task);
        dom->free_observer(observer);
    }
}

}  // namespace detail

using detail::ContextGuard;
using detail::ObserverKey;
using detail::TrackingGuard;

// ---- Wakers

void WakeQueue::push(TaskKey key) {
    {
        std::lock_guard lock(mutex_);
        auto packed = (static_cast<std::uint64_t>(key.generation) << 32) | key.index;
        if (!queued_.insert(packed).second) return;
        woken_.push_back(key);
    }
    notify();
}

std::vector<TaskKey> WakeQueue::drain() {
    std::lock_guard lock(mutex_);
    queued_.clear();
    return std::exchange(woken_, {});
}

bool WakeQueue::empty() const {
    std::lock_guard lock(mutex_);
    return woken_.empty();
}

void WakeQueue::set_notify(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
}

void WakeQueue::notify() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        fn = notify_;
    }
    if (fn) fn();
}

Waker Waker::current() {
    auto& ctx = detail::context();
    if (!ctx.dom || !ctx.task.valid()) fail("a wait can only run inside a task spawned on a VirtualDom");
    return Waker(ctx.dom->wake_queue(), ctx.task);
}

Task<void> yield_now() {
    Waker::current().wake();
    co_await Park{};
}

// ---- Task handles

void TaskHandle::cancel() const {
    if (life_ && life_->dom) life_->dom->cancel_task(key_);
}
bool TaskHandle::finished() const { return !life_ || !life_->dom || life_->dom->task_finished(key_); }

// ---- VirtualDom

VirtualDom::VirtualDom(RootRender root, std::string_view name)
    : VirtualDom(std::make_shared<detail::PlainComponent>(root, name)) {}

VirtualDom::VirtualDom(std::shared_ptr<ComponentBox> root)
    : wake_queue_(std::make_shared<WakeQueue>()),
      clock_(std::make_shared<SteadyClock>()),
      life_(std::make_shared<detail::DomLife>(detail::DomLife{this})) {
    root_ = new_scope({}, std::move(root), kRootElement);
}

VirtualDom::~VirtualDom() {
    ContextGuard ctx(this, {});
    drop_scope(root_);
    for (std::uint32_t i = 0; i < tasks_.size(); ++i)
        if (tasks_[i].alive) destroy_task(i);
    wake_queue_->set_notify({});
    life_->dom = nullptr;
}

VirtualDom* VirtualDom::current() { return detail::context().dom; }

VirtualDom::ScopeState* VirtualDom::scope_state(ScopeId id) {
    if (!id.valid() || id.index >= scopes_.size()) return nullptr;
    auto& s = *scopes_[id.index];
    return s.alive && s.generation == id.generation ? &s : nullptr;
}
const VirtualDom::ScopeState* VirtualDom::scope_state(ScopeId id) const {
    return const_cast<VirtualDom*>(this)->scope_state(id);
}

ScopeId VirtualDom::new_scope(ScopeId parent, std::shared_ptr<ComponentBox> props, ElementId host,
                              Namespace ns) {
    std::uint32_t index;
    if (!free_scopes_.empty()) {
        index = free_scopes_.back();
        free_scopes_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(scopes_.size());
        scopes_.push_back(std::make_unique<ScopeState>());
    }
    auto& s = *scopes_[index];
    ScopeId id{index, s.generation};
    s.alive = true;
    s.parent = parent;
    const auto* p = scope_state(parent);
    s.height = p ? p->height + 1 : 0;
    s.name = std::string(props->name);
    s.props = std::move(props);
    s.host = host;
    s.ns = ns;
    s.observer = new_observer(RenderObserver, nullptr, id);
    return id;
}

void VirtualDom::drop_scope(ScopeId id) {
    auto* s = scope_state(id);
    if (!s) return;
    ContextGuard ctx(this, id);
    TrackingGuard untracked({});
    // Children go first, while this scope's state is still whole.
    if (s->output) {
        std::vector<Node*> stack{s->output.get()};
        while (!stack.empty()) {
            Node* n = stack.back();
            stack.pop_back();
            if (n->kind_ == Node::Kind::Element) element_scope_.erase(n->id_);
            if (n->kind_ == Node::Kind::Component) {
                drop_scope(n->scope_);
                continue;
            }
            for (auto& c : n->children_) stack.push_back(&c);
        }
    }
    auto drops = std::move(s->drop_fns);
    for (auto& fn : drops) fn();
    for (TaskKey key : s->tasks) cancel_task(key);
    free_observer(s->observer);
    // Hooks may hold effects, memos and resources that unregister themselves.
    auto hooks = std::move(s->hooks);
    hooks.clear();
    s->contexts.clear();
    s->output.reset();
    s->props.reset();
    s->tasks.clear();
    s->alive = false;
    s->dirty = false;
    ++s->generation;
    free_scopes_.push_back(id.index);
}

// ---- Observers

ObserverKey VirtualDom::new_observer(int kind, void* target, ScopeId scope) {
    std::uint32_t index;
    if (!free_observers_.empty()) {
        index = free_observers_.back();
        free_observers_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(observers_.size());
        observers_.emplace_back();
    }
    auto& slot = observers_[index];
    slot.alive = true;
    slot.kind = kind;
    slot.target = target;
    slot.scope = scope;
    slot.epoch = 0;
    return {index, slot.generation};
}

void VirtualDom::free_observer(ObserverKey key) {
    if (!key.valid() || key.index >= observers_.size()) return;
    auto& slot = observers_[key.index];
    if (!slot.alive || slot.generation != key.generation) return;
    slot.alive = false;
    slot.target = nullptr;
    ++slot.generation;
    free_observers_.push_back(key.index);
}

std::uint32_t VirtualDom::begin_run(ObserverKey key) { return ++observers_[key.index].epoch; }

bool VirtualDom::observer_current(ObserverKey key, std::uint32_t epoch) const {
    if (key.index >= observers_.size()) return false;
    const auto& slot = observers_[key.index];
    return slot.alive && slot.generation == key.generation && slot.epoch == epoch;
}

void VirtualDom::observer_notified(ObserverKey key) {
    auto& slot = observers_[key.index];
    switch (slot.kind) {
        case RenderObserver:
            mark_dirty(slot.scope);
            break;
        case EffectObserver:
            queue_effect(*static_cast<detail::EffectState*>(slot.target));
            break;
        case MemoObserver: {
            auto* memo = static_cast<detail::MemoBase*>(slot.target);
            if (!memo->stale) {
                memo->stale = true;
                memo_queue_.push_back(key);
                notify_waker();
            }
            break;
        }
        case ResourceObserver: {
            auto* resource = static_cast<detail::ResourceBase*>(slot.target);
            if (!resource->restart_queued) {
                resource->restart_queued = true;
                resource_queue_.push_back(key);
                notify_waker();
            }
            break;
        }
    }
}

void VirtualDom::mark_dirty(ScopeId id) {
    auto* s = scope_state(id);
    if (!s || s->dirty) return;
    s->dirty = true;
    dirty_.push_back(id);
    notify_waker();
}

void VirtualDom::queue_effect(detail::EffectState& effect) {
    if (effect.queued) return;
    effect.queued = true;
    effect_queue_.push_back(effect.observer);
    notify_waker();
}

void VirtualDom::notify_waker() { wake_queue_->notify(); }

void VirtualDom::set_waker(std::function<void()> waker) { wake_queue_->set_notify(std::move(waker)); }

bool VirtualDom::has_pending_render() const {
    return !dirty_.empty() || !memo_queue_.empty() || !effect_queue_.empty();
}

bool VirtualDom::has_work() const {
    if (has_pending_render() || !resource_queue_.empty() || !wake_queue_->empty()) return true;
    return !timers_.empty() && timers_.begin()->first.first <= clock_->now();
}

// ---- Executor

TaskHandle VirtualDom::spawn_in(ScopeId owner, Task<void> task, ObserverKey tracker) {
    auto handle = task.release();
    if (!handle) fail("spawn of an empty task");
    std::uint32_t index;
    if (!free_tasks_.empty()) {
        index = free_tasks_.back();
        free_tasks_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(tasks_.size());
        tasks_.emplace_back();
    }
    auto& slot = tasks_[index];
    slot.alive = true;
    slot.running = false;
    slot.cancel_requested = false;
    slot.top = handle;
    slot.resume_at = handle;
    slot.owner = owner;
    slot.tracker = tracker;
    TaskKey key{index, slot.generation};
    if (auto* s = scope_state(owner)) {
        if (s->tasks.size() >= 32)
            std::erase_if(s->tasks, [&](TaskKey k) { return task_finished(k); });
        s->tasks.push_back(key);
    }
    wake_queue_->push(key);
    return TaskHandle(life_, key);
}

bool VirtualDom::task_finished(TaskKey key) const {
    if (!key.valid() || key.index >= tasks_.size()) return true;
    const auto& slot = tasks_[key.index];
    return !slot.alive || slot.generation != key.generation;
}

void VirtualDom::cancel_task(TaskKey key) {
    if (task_finished(key)) return;
    auto& slot = tasks_[key.index];
    if (slot.running) {
        slot.cancel_requested = true;
        return;
    }
    destroy_task(key.index);
}

void VirtualDom::destroy_task(std::uint32_t index) {
    auto top = tasks_[index].top;
    ScopeId owner = tasks_[index].owner;
    tasks_[index].alive = false;
    tasks_[index].top = {};
    tasks_[index].resume_at = {};
    ++tasks_[index].generation;
    free_tasks_.push_back(index);
    // The frame's waits unregister their wakers and timers as it is destroyed.
    ContextGuard ctx(this, owner);
    top.destroy();
}

void VirtualDom::note_parked(std::coroutine_handle<> handle) {
    TaskKey key = detail::context().task;
    if (task_finished(key)) fail("a wait parked outside its task");
    tasks_[key.index].resume_at = handle;
}

void VirtualDom::run_tasks() {
    ContextGuard outer(this, {});
    // Expired timers wake their tasks first.
    auto now_t = clock_->now();
    while (!timers_.empty() && timers_.begin()->first.first <= now_t) {
        auto it = timers_.begin();
        Waker waker = it->second;
        timer_deadlines_.erase(it->first.second);
        timers_.erase(it);
        waker.wake();
    }
    // A failure is handed on once the rest has run, so one failing restart or task does not
    // strand the others.
    std::exception_ptr error;
    auto restarts = std::move(resource_queue_);
    resource_queue_.clear();
    for (ObserverKey key : restarts) {
        if (key.index >= observers_.size()) continue;
        auto& slot = observers_[key.index];
        if (!slot.alive || slot.generation != key.generation) continue;
        auto* resource = static_cast<detail::ResourceBase*>(slot.target);
        resource->restart_queued = false;
        try {
            resource->restart();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    auto woken = wake_queue_->drain();
    std::unordered_set<std::uint32_t> resumed;
    for (TaskKey key : woken) {
        if (task_finished(key) || tasks_[key.index].running) continue;
        if (!resumed.insert(key.index).second) continue;
        auto handle = tasks_[key.index].resume_at;
        tasks_[key.index].running = true;
        {
            ContextGuard ctx(this, tasks_[key.index].owner);
            detail::context().task = key;
            ObserverKey tracker = tasks_[key.index].tracker;
            detail::Tracking tracking;
            if (tracker.valid() && tracker.index < observers_.size() &&
                observers_[tracker.index].alive &&
                observers_[tracker.index].generation == tracker.generation)
                tracking = {tracker, observers_[tracker.index].epoch};
            TrackingGuard tg(tracking);
            handle.resume();
        }
        auto& slot = tasks_[key.index];
        slot.running = false;
        if (slot.top.done()) {
            auto e = slot.top.promise().error;
            destroy_task(key.index);
            if (e && !error) error = e;
        } else if (slot.cancel_requested) {
            destroy_task(key.index);
        }
    }
    if (error) std::rethrow_exception(error);
}

void VirtualDom::run_until_idle() {
    for (int round = 0; round < 10000; ++round) {
        run_tasks();
        if (wake_queue_->empty() && resource_queue_.empty()) return;
    }
    fail("tasks kept waking each other for 10000 rounds");
}

// ---- Timers

std::uint64_t VirtualDom::add_timer(TimePoint deadline, Waker waker) {
    std::uint64_t id = ++timer_ids_;
    timers_.emplace(std::make_pair(deadline, id), std::move(waker));
    timer_deadlines_.emplace(id, deadline);
    return id;
}

void VirtualDom::remove_timer(std::uint64_t id) {
    auto it = timer_deadlines_.find(id);
    if (it == timer_deadlines_.end()) return;
    timers_.erase({it->second, id});
    timer_deadlines_.erase(it);
}

std::optional<TimePoint> VirtualDom::next_deadline() const {
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
}

void VirtualDom::set_clock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }

void VirtualDom::advance(Duration by) {
    auto* clock = dynamic_cast<VirtualClock*>(clock_.get());
    if (!clock) fail("advance needs a VirtualClock");
    TimePoint target = clock->now() + by;
    run_until_idle();
    while (!timers_.empty() && timers_.begin()->first.first <= target) {
        clock->set(std::max(clock->now(), timers_.begin()->first.first));
        run_until_idle();
    }
    clock->set(target);
    run_until_idle();
}

TimePoint now() { return detail::current_dom_checked("now").clock().now(); }

Task<void> sleep_until(TimePoint deadline) {
    VirtualDom& dom = detail::current_dom_checked("sleep");
    struct Registration {
        VirtualDom* dom;
        std::uint64_t id = 0;
        ~Registration() {
            if (id) dom->remove_timer(id);
        }
    } registration{&dom};
    while (dom.clock().now() < deadline) {
        if (registration.id) dom.remove_timer(registration.id);
        registration.id = dom.add_timer(deadline, Waker::current());
        co_await Park{};
    }
}

Task<void> sleep(Duration duration) {
    co_await sleep_until(detail::current_dom_checked("sleep").clock().now() + duration);
}

// ---- Scope helpers for components

ScopeId current_scope() { return detail::context().scope; }

void needs_update() {
    auto& dom = detail::current_dom_checked("needs_update");
    dom.mark_dirty(detail::context().scope);
}

TaskHandle spawn(Task<void> task) {
    auto& dom = detail::current_dom_checked("spawn");
    ScopeId owner = detail::context().scope;
    if (!dom.scope_state(owner)) owner = dom.root_scope();
    return dom.spawn_in(owner, std::move(task));
}

void VirtualDom::set_document(std::shared_ptr<Document> document) { document_ = std::move(document); }

std::optional<ElementId> VirtualDom::root_placeholder() const {
    const auto* s = scope_state(root_);
    if (!s || !s->output) return std::nullopt;
    const Node& out = *s->output;
    if (out.kind_ != Node::Kind::Placeholder || out.id_ == 0) return std::nullopt;
    return out.id_;
}

// ---- Rendering

Node VirtualDom::run_render(ScopeId id) {
    auto* s = scope_state(id);
    s->hook_cursor = 0;
    s->rendering = true;
    s->dirty = false;
    auto epoch = begin_run(s->observer);
    Node out;
    {
        ContextGuard ctx(this, id);
        TrackingGuard tracking({s->observer, epoch});
        auto props = s->props;
        out = props->render();
    }
    if (s->ns == Namespace::Svg) out.adopt_namespace(Namespace::Svg);
    if (s->renders > 0 && s->hook_cursor != s->hooks.size()) detail::hook_missing(*s, s->hook_cursor);
    ++s->renders;
    s->rendering = false;
    if (out.kind_ == Node::Kind::Fragment && out.children_.empty()) out = placeholder();
    return out;
}

// Writes the difference between a scope's last tree and a new one.
class Differ {
public:
    Differ(VirtualDom& dom, MutationSink& sink) : dom_(dom), sink_(sink) {}

    void create(Node& n, ScopeId owner, ElementId parent, std::vector<ElementId>& roots) {
        switch (n.kind_) {
            case Node::Kind::Element: {
                n.id_ = dom_.next_element_++;
                sink_.create_element(n.id_, n.tag_.view(), n.ns_);
                dom_.element_scope_[n.id_] = owner;
                write_props(n);
                if (!n.children_.empty()) {
                    std::vector<ElementId> kids;
                    kids.reserve(n.children_.size());
                    for (auto& c : n.children_) create(c, owner, n.id_, kids);
                    sink_.append_children(n.id_, kids);
                }
                roots.push_back(n.id_);
                break;
            }
            case Node::Kind::Text:
                n.id_ = dom_.next_element_++;
                sink_.create_text(n.id_, n.text_);
                roots.push_back(n.id_);
                break;
            case Node::Kind::Placeholder:
                n.id_ = dom_.next_element_++;
                sink_.create_placeholder(n.id_);
                roots.push_back(n.id_);
                break;
            case Node::Kind::Component: {
                ScopeId child = dom_.new_scope(owner, n.component_, parent, n.ns_);
                n.scope_ = child;
                auto out = std::make_unique<Node>(dom_.run_render(child));
                auto* s = dom_.scope_state(child);
                s->output = std::move(out);
                create(*s->output, child, parent, roots);
                break;
            }
            case Node::Kind::Fragment:
                for (auto& c : n.children_) create(c, owner, parent, roots);
                break;
        }
    }

    // Writes the creation of an already mounted tree again, under its ids.
    void recreate(const Node& n, std::vector<ElementId>& roots) {
        switch (n.kind_) {
            case Node::Kind::Element: {
                sink_.create_element(n.id_, n.tag_.view(), n.ns_);
                write_props(n);
                if (!n.children_.empty()) {
                    std::vector<ElementId> kids;
                    for (const auto& c : n.children_) recreate(c, kids);
                    sink_.append_children(n.id_, kids);
                }
                roots.push_back(n.id_);
                break;
            }
            case Node::Kind::Text:
                sink_.create_text(n.id_, n.text_);
                roots.push_back(n.id_);
                break;
            case Node::Kind::Placeholder:
                sink_.create_placeholder(n.id_);
                roots.push_back(n.id_);
                break;
            case Node::Kind::Component:
                recreate(*dom_.scope_state(n.scope_)->output, roots);
                break;
            case Node::Kind::Fragment:
                for (const auto& c : n.children_) recreate(c, roots);
                break;
        }
    }

    void diff(Node& old, Node& neu, ScopeId owner, ElementId parent) {
        if (!same_shape(old, neu)) {
            replace(old, neu, owner, parent);
            return;
        }
        switch (neu.kind_) {
            case Node::Kind::Element:
                neu.id_ = old.id_;
                diff_attributes(old, neu);
                diff_listeners(old, neu);
                diff_children(old.children_, neu.children_, owner, neu.id_, true);
                break;
            case Node::Kind::Text:
                neu.id_ = old.id_;
                if (old.text_ != neu.text_) sink_.set_text(neu.id_, neu.text_);
                break;
            case Node::Kind::Placeholder:
                neu.id_ = old.id_;
                break;
            case Node::Kind::Component: {
                neu.scope_ = old.scope_;
                auto* s = dom_.scope_state(neu.scope_);
                s->host = parent;
                bool equal = s->props->update_from(*neu.component_);
                neu.component_ = s->props;
                if (!equal || s->dirty) dom_.render_scope(neu.scope_, sink_);
                break;
            }
            case Node::Kind::Fragment:
                diff_children(old.children_, neu.children_, owner, parent, false);
                break;
        }
    }

private:
    static bool same_shape(const Node& a, const Node& b) {
        if (a.kind_ != b.kind_ || a.has_key_ != b.has_key_) return false;
        if (a.has_key_ && a.key_ != b.key_) return false;
        switch (a.kind_) {
            case Node::Kind::Element:
                return a.tag_ == b.tag_ && a.ns_ == b.ns_;
            case Node::Kind::Component:
                return a.component_->identity() == b.component_->identity();
            default:
                return true;
        }
    }

    void write_props(const Node& n) {
        for (const auto& a : n.attrs_) {
            if (a.kind == Attribute::Kind::Absent) continue;
            sink_.set_attribute(n.id_, a.name.view(),
                                a.kind == Attribute::Kind::Flag ? std::string_view() : a.text);
        }
        for (std::size_t i = 0; i < n.listeners_.size(); ++i)
            if (!has_listener(n, n.listeners_[i].name, i))
                sink_.add_listener(n.id_, n.listeners_[i].name.view());
    }

    // Whether one of the first `before` listeners has this name.
    static bool has_listener(const Node& n, Name name, std::size_t before) {
        for (std::size_t i = 0; i < before && i < n.listeners_.size(); ++i)
            if (n.listeners_[i].name == name) return true;
        return false;
    }

    static const Attribute* find_attribute(const Node& n, Name name) {
        for (const auto& a : n.attrs_)
            if (a.name == name) return &a;
        return nullptr;
    }

    void diff_attributes(const Node& old, const Node& neu) {
        for (const auto& a : neu.attrs_) {
            const Attribute* before = find_attribute(old, a.name);
            bool was = before && before->kind != Attribute::Kind::Absent;
            if (a.kind == Attribute::Kind::Absent) {
                if (was) sink_.remove_attribute(neu.id_, a.name.view());
                continue;
            }
            if (!was || a.is_volatile || before->kind != a.kind || before->text != a.text)
                sink_.set_attribute(neu.id_, a.name.view(),
                                    a.kind == Attribute::Kind::Flag ? std::string_view() : a.text);
        }
        for (const auto& a : old.attrs_)
            if (a.kind != Attribute::Kind::Absent && !find_attribute(neu, a.name))
                sink_.remove_attribute(neu.id_, a.name.view());
    }

    void diff_listeners(const Node& old, const Node& neu) {
        const auto size_new = neu.listeners_.size();
        const auto size_old = old.listeners_.size();
        for (std::size_t i = 0; i < size_new; ++i) {
            Name name = neu.listeners_[i].name;
            if (!has_listener(neu, name, i) && !has_listener(old, name, size_old))
                sink_.add_listener(neu.id_, name.view());
        }
        for (std::size_t i = 0; i < size_old; ++i) {
            Name name = old.listeners_[i].name;
            if (!has_listener(old, name, i) && !has_listener(neu, name, size_new))
                sink_.remove_listener(neu.id_, name.view());
        }
    }

    void replace(Node& old, Node& neu, ScopeId owner, ElementId parent) {
        std::vector<ElementId> old_roots;
        roots_of(old, old_roots);
        std::vector<ElementId> new_roots;
        create(neu, owner, parent, new_roots);
        sink_.replace_with(old_roots.front(), new_roots);
        for (std::size_t i = 1; i < old_roots.size(); ++i) sink_.remove(old_roots[i]);
        forget(old);
    }

    void remove(Node& n) {
        std::vector<ElementId> roots;
        roots_of(n, roots);
        for (ElementId id : roots) sink_.remove(id);
        forget(n);
    }

    void forget(Node& n) {
        switch (n.kind_) {
            case Node::Kind::Element:
                dom_.element_scope_.erase(n.id_);
                for (auto& c : n.children_) forget(c);
                break;
            case Node::Kind::Component:
                dom_.drop_scope(n.scope_);
                break;
            case Node::Kind::Fragment:
                for (auto& c : n.children_) forget(c);
                break;
            default:
                break;
        }
    }

    void roots_of(const Node& n, std::vector<ElementId>& out) const {
        switch (n.kind_) {
            case Node::Kind::Component:
                roots_of(*dom_.scope_state(n.scope_)->output, out);
                break;
            case Node::Kind::Fragment:
                for (const auto& c : n.children_) roots_of(c, out);
                break;
            default:
                out.push_back(n.id_);
        }
    }

    ElementId first_root(const Node& n) const {
        switch (n.kind_) {
            case Node::Kind::Component:
                return first_root(*dom_.scope_state(n.scope_)->output);
            case Node::Kind::Fragment:
                return first_root(n.children_.front());
            default:
                return n.id_;
        }
    }

    ElementId last_root(const Node& n) const {
        switch (n.kind_) {
            case Node::Kind::Component:
                return last_root(*dom_.scope_state(n.scope_)->output);
            case Node::Kind::Fragment:
                return last_root(n.children_.back());
            default:
                return n.id_;
        }
    }

    static bool keyed(const std::vector<Node>& list) {
        for (const auto& n : list)
            if (!n.has_key_) return false;
        return true;
    }

    void diff_children(std::vector<Node>& old_list, std::vector<Node>& new_list, ScopeId owner,
                       ElementId parent, bool element_list) {
        if (old_list.empty() && new_list.empty()) return;
        if (old_list.empty()) {
            std::vector<ElementId> kids;
            for (auto& c : new_list) create(c, owner, parent, kids);
            sink_.append_children(parent, kids);
            return;
        }
        if (new_list.empty()) {
            for (auto& c : old_list) remove(c);
            return;
        }
        if (element_list && keyed(old_list) && keyed(new_list) && keyed_diff(old_list, new_list, owner, parent))
            return;
        std::size_t common = std::min(old_list.size(), new_list.size());
        for (std::size_t i = 0; i < common; ++i) diff(old_list[i], new_list[i], owner, parent);
        if (new_list.size() > common) {
            std::vector<ElementId> kids;
            for (std::size_t i = common; i < new_list.size(); ++i) create(new_list[i], owner, parent, kids);
            sink_.insert_after(last_root(new_list[common - 1]), kids);
        }
        for (std::size_t i = common; i < old_list.size(); ++i) remove(old_list[i]);
    }

    // Matches children by key; false (nothing written) when a list repeats a key.
    bool keyed_diff(std::vector<Node>& old_list, std::vector<Node>& new_list, ScopeId owner,
                    ElementId parent) {
        std::unordered_map<std::string_view, std::size_t> old_index;
        old_index.reserve(old_list.size());
        for (std::size_t i = 0; i < old_list.size(); ++i)
            if (!old_index.emplace(old_list[i].key_, i).second) return false;
        std::unordered_set<std::string_view> new_keys;
        new_keys.reserve(new_list.size());
        for (const auto& n : new_list)
            if (!new_keys.insert(n.key_).second) return false;

        constexpr std::size_t kNone = SIZE_MAX;
        std::vector<std::size_t> source(new_list.size(), kNone);
        std::vector<bool> used(old_list.size(), false);
        for (std::size_t j = 0; j < new_list.size(); ++j) {
            auto it = old_index.find(new_list[j].key_);
            if (it != old_index.end() && same_shape(old_list[it->second], new_list[j])) {
                source[j] = it->second;
                used[it->second] = true;
            }
        }
        for (std::size_t i = 0; i < old_list.size(); ++i)
            if (!used[i]) remove(old_list[i]);
        for (std::size_t j = 0; j < new_list.size(); ++j)
            if (source[j] != kNone) diff(old_list[source[j]], new_list[j], owner, parent);

        // Children on the longest run that kept its order stay; the others move.
        std::vector<bool> stays(new_list.size(), false);
        {
            std::vector<std::size_t> tails;  // positions in new_list
            std::vector<std::size_t> prev(new_list.size(), kNone);
            for (std::size_t j = 0; j < new_list.size(); ++j) {
                if (source[j] == kNone) continue;
                auto pos = std::lower_bound(tails.begin(), tails.end(), source[j],
                                            [&](std::size_t t, std::size_t v) { return source[t] < v; });
                if (pos != tails.begin()) prev[j] = *(pos - 1);
                if (pos == tails.end())
                    tails.push_back(j);
                else
                    *pos = j;
            }
            for (std::size_t j = tails.empty() ? kNone : tails.back(); j != kNone; j = prev[j])
                stays[j] = true;
        }

        std::vector<std::vector<ElementId>> fresh(new_list.size());
        for (std::size_t j = 0; j < new_list.size(); ++j)
            if (source[j] == kNone) create(new_list[j], owner, parent, fresh[j]);

        bool have_anchor = false;
        ElementId anchor = 0;
        std::vector<ElementId> moving;
        for (std::size_t k = new_list.size(); k-- > 0;) {
            std::vector<ElementId>* nodes = nullptr;
            if (source[k] == kNone) {
                nodes = &fresh[k];
            } else if (!stays[k]) {
                moving.clear();
                roots_of(new_list[k], moving);
                nodes = &moving;
            }
            if (nodes) {
                if (have_anchor)
                    sink_.insert_before(anchor, *nodes);
                else
                    sink_.append_children(parent, *nodes);
            }
            anchor = first_root(new_list[k]);
            have_anchor = true;
        }
        return true;
    }

    VirtualDom& dom_;
    MutationSink& sink_;
};

void VirtualDom::render_scope(ScopeId id, MutationSink& sink) {
    auto* s = scope_state(id);
    if (!s) return;
    auto next = std::make_unique<Node>(run_render(id));
    s = scope_state(id);
    Differ differ(*this, sink);
    differ.diff(*s->output, *next, id, s->host);
    s->output = std::move(next);
}

void VirtualDom::rebuild(MutationSink& sink) {
    ContextGuard ctx(this, {});
    sink.reset();
    Differ differ(*this, sink);
    std::vector<ElementId> roots;
    auto* s = scope_state(root_);
    if (!built_) {
        built_ = true;
        s->output = std::make_unique<Node>(run_render(root_));
        differ.create(*s->output, root_, kRootElement, roots);
    } else {
        differ.recreate(*s->output, roots);
    }
    sink.append_children(kRootElement, roots);
    run_effects();
}

void VirtualDom::render_immediate(MutationSink& sink) {
    if (!built_) fail("render_immediate before the first rebuild");
    ContextGuard ctx(this, {});
    recompute_memos();
    auto dirty = std::move(dirty_);
    dirty_.clear();
    std::sort(dirty.begin(), dirty.end(), [&](ScopeId a, ScopeId b) {
        const auto* sa = scope_state(a);
        const auto* sb = scope_state(b);
        return (sa ? sa->height : 0) < (sb ? sb->height : 0);
    });
    for (ScopeId id : dirty) {
        auto* s = scope_state(id);
        if (s && s->dirty) render_scope(id, sink);
    }
    run_effects();
}

void VirtualDom::recompute_memos() {
    while (!memo_queue_.empty()) {
        auto queue = std::move(memo_queue_);
        memo_queue_.clear();
        for (ObserverKey key : queue) {
            if (key.index >= observers_.size()) continue;
            auto& slot = observers_[key.index];
            if (!slot.alive || slot.generation != key.generation) continue;
            auto* memo = static_cast<detail::MemoBase*>(slot.target);
            if (memo->stale) memo->recompute();
        }
    }
}

void VirtualDom::run_effects() {
    recompute_memos();
    // In the order they were queued: a new effect is queued when it is created, a woken one
    // when its first trigger changes.
    auto queue = std::move(effect_queue_);
    effect_queue_.clear();
    // A throwing body is handed on after the others have run; left queued, they would never
    // be woken again.
    std::exception_ptr error;
    for (ObserverKey key : queue) {
        if (key.index >= observers_.size()) continue;
        auto& slot = observers_[key.index];
        if (!slot.alive || slot.generation != key.generation) continue;
        auto* effect = static_cast<detail::EffectState*>(slot.target);
        effect->queued = false;
        auto epoch = begin_run(key);
        ContextGuard ctx(this, effect->owner);
        TrackingGuard tracking({key, epoch});
        try {
            effect->body();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
}

// ---- Events

void VirtualDom::handle_event(std::string_view name, ElementId id, const Event& event) {
    auto found = element_scope_.find(id);
    if (found == element_scope_.end()) return;

    // The target and its ancestors, innermost first, each with the scope that rendered it.
    std::vector<std::pair<ScopeId, const Node*>> chain;
    ScopeId scope = found->second;
    ElementId current = id;
    for (;;) {
        const auto* s = scope_state(scope);
        if (!s || !s->output) break;
        // Depth-first search that keeps the path to the element; it stays inside this scope.
        std::vector<const Node*> trail;
        auto search = [&](auto&& self, const Node& n) -> bool {
            trail.push_back(&n);
            if (n.kind_ == Node::Kind::Element && n.id_ == current) return true;
            if (n.kind_ == Node::Kind::Element || n.kind_ == Node::Kind::Fragment)
                for (const auto& c : n.children_)
                    if (self(self, c)) return true;
            trail.pop_back();
            return false;
        };
        if (!search(search, *s->output)) break;
        for (auto it = trail.rbegin(); it != trail.rend(); ++it)
            if ((*it)->kind_ == Node::Kind::Element) chain.emplace_back(scope, *it);
        if (s->host == kRootElement) break;
        auto host = element_scope_.find(s->host);
        if (host == element_scope_.end()) break;
        current = s->host;
        scope = host->second;
    }
    if (chain.empty()) return;

    struct Call {
        ScopeId scope;
        std::shared_ptr<const ListenerFn> handler;
    };
    // Without propagation every listener of the target runs once, whatever it does to the
    // flag; with it, the walk up ends at the first listener that stops it.
    const bool bubbling = event.propagates();
    std::vector<Call> calls;
    for (const auto& [sc, node] : chain) {
        for (const auto& l : node->listeners_)
            if (l.name == name) calls.push_back({sc, l.handler});
        if (!bubbling) break;
    }
    for (auto& call : calls) {
        ContextGuard ctx(this, call.scope);
        TrackingGuard untracked({});
        Event copy = event;
        (*call.handler)(copy);
        if (bubbling && !event.propagates()) break;
    }
}

}  // namespace dravik
