#include "dravik/runtime.hpp"

#include <algorithm>
#include <string>

#include "dravik/detail/dispatch.hpp"
#include "dravik/detail/slots.hpp"
#include "dravik/document.hpp"

namespace dravik {

using detail::ContextGuard;
using detail::ObserverKey;
using detail::TrackingGuard;

// ---- Hook failures

namespace detail {

VirtualDom::ScopeState& current_scope_checked(std::string_view what) {
    VirtualDom& dom = current_dom_checked(what);
    auto* scope = dom.scope_state(context().scope);
    if (!scope || !scope->rendering)
        fail(std::string(what) + " can only be called while a component renders");
    return *scope;
}

std::string rendering_component_name() {
    VirtualDom* dom = context().dom;
    auto* scope = dom ? dom->scope_state(context().scope) : nullptr;
    return scope && scope->rendering ? scope->name : std::string();
}

void hook_mismatch(const VirtualDom::ScopeState& scope, std::size_t index,
                   const std::type_info& was, const std::type_info& now) {
    fail("hook order changed in component '" + scope.name + "': hook #" + std::to_string(index) +
         " was " + type_name_of(was) + " on the first render and is " + type_name_of(now) +
         " now; call hooks unconditionally and in the same order on every render");
}

void hook_added(const VirtualDom::ScopeState& scope, std::size_t index, const std::type_info& now) {
    fail("hook order changed in component '" + scope.name + "': hook #" + std::to_string(index) +
         " (" + type_name_of(now) +
         ") was not called on the first render; a hook must not be called conditionally");
}

namespace {
[[noreturn]] void hook_missing(const VirtualDom::ScopeState& scope, std::size_t called) {
    fail("hook order changed in component '" + scope.name + "': " + std::to_string(called) +
         " hooks were called, " + std::to_string(scope.hooks.size()) +
         " on the first render; a hook must not be called conditionally");
}
}  // namespace

}  // namespace detail

// ---- Task handles

void TaskHandle::cancel() const {
    if (life_ && life_->dom) life_->dom->cancel_task(key_);
}
bool TaskHandle::finished() const {
    return !life_ || !life_->dom || life_->dom->task_finished(key_);
}

// ---- VirtualDom

VirtualDom::VirtualDom(RootRender root, std::string_view name)
    : VirtualDom(std::make_shared<detail::PlainComponent>(root, name)) {}

VirtualDom::VirtualDom(std::shared_ptr<ComponentBox> root)
    : graph_(*this),
      executor_(*this),
      clock_(std::make_shared<SteadyClock>()),
      life_(std::make_shared<detail::DomLife>(detail::DomLife{this})) {
    root_ = new_scope({}, std::move(root), kRootElement);
}

VirtualDom::~VirtualDom() {
    ContextGuard ctx(this, {});
    drop_scope(root_);
    executor_.destroy_all();
    executor_.wake_queue()->set_notify({});
    life_->dom = nullptr;
}

VirtualDom* VirtualDom::current() {
    return detail::context().dom;
}

// ---- Scopes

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
    std::uint32_t index =
        detail::take_slot(scopes_, free_scopes_, [] { return std::make_unique<ScopeState>(); });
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
    s.observer = graph_.add(detail::ObserverKind::Render, nullptr, id);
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
            if (n->kind() == Node::Kind::Element) elements_.forget(n->id());
            if (n->kind() == Node::Kind::Component) {
                drop_scope(n->scope());
                continue;
            }
            for (auto& c : n->child_nodes())
                stack.push_back(&c);
        }
    }
    auto drops = std::move(s->drop_fns);
    for (auto& fn : drops)
        fn();
    for (TaskKey key : s->tasks)
        cancel_task(key);
    graph_.remove(s->observer);
    // Hooks may hold effects, memos and resources that unregister themselves.
    auto hooks = std::move(s->hooks);
    hooks.clear();
    s->contexts.clear();
    s->output.reset();
    s->props.reset();
    s->tasks.clear();
    s->alive = false;
    s->dirty = false;
    // The slot's next component starts with a first render.
    s->renders = 0;
    s->hook_cursor = 0;
    s->rendering = false;
    ++s->generation;
    free_scopes_.push_back(id.index);
}

void VirtualDom::mark_dirty(ScopeId id) {
    auto* s = scope_state(id);
    if (!s || s->dirty) return;
    s->dirty = true;
    dirty_.push_back(id);
    notify_waker();
}

void VirtualDom::note_page_generation_reader(ScopeId id) {
    if (!scope_state(id)) return;
    if (std::find(generation_readers_.begin(), generation_readers_.end(), id) !=
        generation_readers_.end())
        return;
    // Readers that went meanwhile leave, so the list stays as long as the live readers.
    std::erase_if(generation_readers_, [this](ScopeId r) { return !scope_state(r); });
    generation_readers_.push_back(id);
}

void VirtualDom::mark_page_generation_readers_dirty() {
    std::erase_if(generation_readers_, [this](ScopeId r) { return !scope_state(r); });
    for (ScopeId id : generation_readers_)
        mark_dirty(id);
}

std::optional<ElementId> VirtualDom::root_placeholder() const {
    const auto* s = scope_state(root_);
    if (!s || !s->output) return std::nullopt;
    const Node& out = *s->output;
    if (out.kind() != Node::Kind::Placeholder || out.id() == 0) return std::nullopt;
    return out.id();
}

// ---- Waking the loop's owner

void VirtualDom::notify_waker() {
    executor_.wake_queue()->notify();
}

void VirtualDom::set_waker(std::function<void()> waker) {
    executor_.wake_queue()->set_notify(std::move(waker));
}

bool VirtualDom::has_pending_render() const {
    return !dirty_.empty() || graph_.has_pending();
}

bool VirtualDom::has_work() const {
    if (has_pending_render() || graph_.has_restarts() || !executor_.wake_queue()->empty())
        return true;
    auto next = executor_.next_deadline();
    return next && *next <= clock_->now();
}

// ---- Tasks and time

TaskHandle VirtualDom::spawn_in(ScopeId owner, Task<void> task, ObserverKey tracker) {
    auto handle = task.release();
    if (!handle) fail("spawn of an empty task");
    TaskKey key = executor_.spawn(owner, handle, tracker);
    if (auto* s = scope_state(owner)) {
        if (s->tasks.size() >= 32)
            std::erase_if(s->tasks, [&](TaskKey k) { return task_finished(k); });
        s->tasks.push_back(key);
    }
    return TaskHandle(life_, key);
}

bool VirtualDom::task_finished(TaskKey key) const {
    return executor_.finished(key);
}

void VirtualDom::cancel_task(TaskKey key) {
    executor_.cancel(key);
}

void VirtualDom::run_tasks() {
    ContextGuard outer(this, {});
    // Expired timers wake their tasks first.
    executor_.fire_due(clock_->now());
    // A failure is handed on once the rest has run, so one failing restart or task does not
    // strand the others.
    std::exception_ptr error;
    if (graph_.has_restarts()) graph_.restart_resources(error);
    executor_.resume_woken(graph_, error);
    if (error) std::rethrow_exception(error);
}

void VirtualDom::run_until_idle() {
    for (int round = 0; round < 10000; ++round) {
        run_tasks();
        if (executor_.wake_queue()->empty() && !graph_.has_restarts()) return;
    }
    fail("tasks kept waking each other for 10000 rounds");
}

std::optional<TimePoint> VirtualDom::next_deadline() const {
    return executor_.next_deadline();
}

void VirtualDom::set_clock(std::shared_ptr<Clock> clock) {
    clock_ = std::move(clock);
}

void VirtualDom::advance(Duration by) {
    auto* clock = dynamic_cast<VirtualClock*>(clock_.get());
    if (!clock) fail("advance needs a VirtualClock");
    TimePoint target = clock->now() + by;
    run_until_idle();
    while (auto next = executor_.next_deadline()) {
        if (*next > target) break;
        clock->set(std::max(clock->now(), *next));
        run_until_idle();
    }
    clock->set(target);
    run_until_idle();
}

void VirtualDom::set_document(std::shared_ptr<Document> document) {
    document_ = std::move(document);
}

TimePoint now() {
    return detail::current_dom_checked("now").clock().now();
}

Task<void> sleep_until(TimePoint deadline) {
    VirtualDom& dom = detail::current_dom_checked("sleep");
    detail::Executor& executor = dom.executor();
    struct Registration {
        detail::Executor* executor;
        std::uint64_t id = 0;
        ~Registration() {
            if (id) executor->remove_timer(id);
        }
    } registration{&executor};
    while (dom.clock().now() < deadline) {
        if (registration.id) executor.remove_timer(registration.id);
        registration.id = executor.add_timer(deadline, Waker::current());
        co_await Park{};
    }
}

Task<void> sleep(Duration duration) {
    co_await sleep_until(detail::current_dom_checked("sleep").clock().now() + duration);
}

// ---- Scope helpers for components

std::uint32_t use_page_generation() {
    detail::current_dom_checked("use_page_generation")
        .note_page_generation_reader(detail::context().scope);
    auto generation = try_consume_context<PageGeneration>();
    return generation && generation->read ? generation->read() : 0;
}

ScopeId current_scope() {
    return detail::context().scope;
}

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

// ---- Rendering

Node VirtualDom::run_render(ScopeId id) {
    auto* s = scope_state(id);
    s->hook_cursor = 0;
    s->rendering = true;
    s->dirty = false;
    auto epoch = graph_.begin_run(s->observer);
    Node out;
    {
        ContextGuard ctx(this, id);
        TrackingGuard tracking({s->observer, epoch});
        auto props = s->props;
        out = props->render();
    }
    if (s->ns == Namespace::Svg) out.adopt_namespace(Namespace::Svg);
    if (s->renders > 0 && s->hook_cursor != s->hooks.size())
        detail::hook_missing(*s, s->hook_cursor);
    ++s->renders;
    s->rendering = false;
    if (out.kind() == Node::Kind::Fragment && out.child_nodes().empty()) out = placeholder();
    return out;
}

void VirtualDom::render_scope(ScopeId id, MutationSink& sink) {
    auto* s = scope_state(id);
    if (!s) return;
    auto next = std::make_unique<Node>(run_render(id));
    s = scope_state(id);
    detail::Differ differ(*this, elements_, sink);
    differ.diff(*s->output, *next, id, s->host);
    s->output = std::move(next);
}

ScopeId VirtualDom::mount(ScopeId owner, std::shared_ptr<ComponentBox> props, ElementId host,
                          Namespace ns) {
    ScopeId child = new_scope(owner, std::move(props), host, ns);
    auto out = std::make_unique<Node>(run_render(child));
    scope_state(child)->output = std::move(out);
    return child;
}

Node& VirtualDom::rendered(ScopeId scope) {
    return *scope_state(scope)->output;
}

void VirtualDom::update(Node& fresh, ElementId host, MutationSink& sink) {
    auto* s = scope_state(fresh.scope());
    s->host = host;
    bool equal = s->props->update_from(*fresh.component());
    fresh.set_component_box(s->props);
    if (!equal || s->dirty) render_scope(fresh.scope(), sink);
}

void VirtualDom::rebuild(MutationSink& sink) {
    ContextGuard ctx(this, {});
    sink.reset();
    detail::Differ differ(*this, elements_, sink);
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
    graph_.run_effects();
}

void VirtualDom::render_immediate(MutationSink& sink) {
    if (!built_) fail("render_immediate before the first rebuild");
    ContextGuard ctx(this, {});
    graph_.recompute_memos();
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
    graph_.run_effects();
}

// ---- Events

void VirtualDom::handle_event(std::string_view name, ElementId id, const Event& event) {
    const bool bubbling = event.propagates();
    for (auto& call : detail::route_event(*this, elements_, name, id, bubbling)) {
        ContextGuard ctx(this, call.scope);
        TrackingGuard untracked({});
        Event copy = event;
        (*call.handler)(copy);
        if (bubbling && !event.propagates()) break;
    }
}

}  // namespace dravik
