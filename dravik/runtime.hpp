#pragma once
// The virtual DOM with its runtime: component scopes and their hooks, contexts, rendering into
// a mutation sink and event dispatch, over the reactive graph (observers and the sources they
// read, effects and memos), the single-threaded task executor with its timers, and the differ.
//
// Everything here belongs to one thread. Only wakers (and the channels built on them) cross
// threads; a wake from elsewhere lands in the thread-safe wake queue and calls the waker
// callback, which tells the owner of the loop to poll.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "dravik/base.hpp"
#include "dravik/clock.hpp"
#include "dravik/detail/context.hpp"
#include "dravik/detail/differ.hpp"
#include "dravik/detail/executor.hpp"
#include "dravik/detail/reactive_graph.hpp"
#include "dravik/events.hpp"
#include "dravik/mutations.hpp"
#include "dravik/node.hpp"
#include "dravik/task.hpp"

namespace dravik {

class Document;

namespace detail {

struct HookBox {
    virtual ~HookBox() = default;
    const std::type_info* type = nullptr;
};
template <class T>
struct HookValue final : HookBox {
    template <class... A>
    explicit HookValue(A&&... a) : value(std::forward<A>(a)...) {
        type = &typeid(T);
    }
    T value;
};

}  // namespace detail

// A task owned by a scope. Cancelling destroys its frame at once (its waits unregister their
// wakers); a finished or cancelled task's handle stays harmless, also once its VirtualDom is
// gone.
class TaskHandle {
  public:
    TaskHandle() = default;
    TaskHandle(std::shared_ptr<detail::DomLife> life, TaskKey key)
        : life_(std::move(life)), key_(key) {}
    void cancel() const;
    bool finished() const;
    TaskKey key() const { return key_; }

  private:
    std::shared_ptr<detail::DomLife> life_;
    TaskKey key_;
};

class VirtualDom : private detail::MountHost {
  public:
    using RootRender = Node (*)();
    explicit VirtualDom(RootRender root, std::string_view name = "app");
    template <class P>
    VirtualDom(Node (*root)(const P&), P props, std::string_view name = "app")
        : VirtualDom(std::make_shared<detail::PropsComponent<P>>(root, std::move(props), name)) {}
    explicit VirtualDom(std::shared_ptr<ComponentBox> root);
    ~VirtualDom();
    VirtualDom(const VirtualDom&) = delete;
    VirtualDom& operator=(const VirtualDom&) = delete;

    // The VirtualDom whose work runs on this thread right now, or null.
    static VirtualDom* current();
    const std::shared_ptr<detail::DomLife>& life() const { return life_; }

    // ---- Rendering
    // Full rebuild: a reset, then the creation of every node and the appending of the top-level
    // nodes to the page's root element (id 0). Renders the root the first time; later rebuilds
    // write the existing tree again under its ids.
    void rebuild(MutationSink& sink);
    // Brings memos up to date, renders every dirty component (parents first), writes the
    // differences, then runs the queued effects in the order they were queued.
    void render_immediate(MutationSink& sink);
    // Fires due timers, restarts resources whose inputs changed and resumes the tasks woken so
    // far (once each; a task that wakes itself again runs at the next call).
    void run_tasks();
    // Runs tasks until none is woken any more (for tests and the virtual clock).
    void run_until_idle();
    // Dirty components, stale memos or queued effects wait for `render_immediate`.
    bool has_pending_render() const;
    // Anything at all to do: pending render work, woken tasks or due timers.
    bool has_work() const;
    // Called, from any thread, when work may have become ready.
    void set_waker(std::function<void()> waker);

    // ---- Events
    // Runs the listeners of `name` for the element `id` as the event's flags say: without
    // propagation each matching listener of the target once; with it, the matching listeners
    // of the target and then of each ancestor, innermost first, until one stops propagation.
    // An id that names no live element runs nothing.
    void handle_event(std::string_view name, ElementId id, const Event& event);

    // ---- Services
    void set_document(std::shared_ptr<Document> document);
    const std::shared_ptr<Document>& document() const { return document_; }
    void set_clock(std::shared_ptr<Clock> clock);
    const Clock& clock() const { return *clock_; }
    // Moves a virtual clock forward, firing timers in deadline order and running the tasks they
    // wake at each step. Stops the process when the clock is not virtual.
    void advance(Duration by);
    std::optional<TimePoint> next_deadline() const;

    // ---- Scopes
    ScopeId root_scope() const { return root_; }
    void mark_dirty(ScopeId scope);
    // For the host, once it made the page anew: every live component that read the page
    // generation renders again, however deep, so each can put its page scripts back.
    void mark_page_generation_readers_dirty();
    // Kept by `use_page_generation`.
    void note_page_generation_reader(ScopeId scope);
    // The id of the root's single placeholder, when its last render is exactly that.
    std::optional<ElementId> root_placeholder() const;
    // Runs f with this runtime and the scope current, as handlers and tasks run.
    template <class F>
    decltype(auto) in_scope(ScopeId scope, F&& f);
    template <class T>
    void provide_root_context(T value);

    // ---- Used by the reactive types and hooks (not by components directly)
    struct ScopeState;
    ScopeState* scope_state(ScopeId id);
    const ScopeState* scope_state(ScopeId id) const;
    detail::ReactiveGraph& graph() { return graph_; }
    const detail::ReactiveGraph& graph() const { return graph_; }
    detail::Executor& executor() { return executor_; }
    // Starts a task that the scope cancels when it goes.
    TaskHandle spawn_in(ScopeId owner, Task<void> task, detail::ObserverKey tracker = {});
    void cancel_task(TaskKey key);
    bool task_finished(TaskKey key) const;
    void notify_waker();

    struct ScopeState {
        std::uint32_t generation = 0;
        bool alive = false;
        ScopeId parent;
        std::uint32_t height = 0;
        std::string name;
        std::shared_ptr<ComponentBox> props;
        std::unique_ptr<Node> output;
        std::vector<std::unique_ptr<detail::HookBox>> hooks;
        std::size_t hook_cursor = 0;
        std::uint64_t renders = 0;
        std::vector<std::pair<std::type_index, std::shared_ptr<void>>> contexts;
        detail::ObserverKey observer;
        std::vector<TaskKey> tasks;
        std::vector<std::function<void()>> drop_fns;
        ElementId host = kRootElement;
        // The namespace of the place the component stands in; its elements take it.
        Namespace ns = Namespace::Html;
        bool dirty = false;
        bool rendering = false;
    };

  private:
    // What the differ asks of the runtime.
    ScopeId mount(ScopeId owner, std::shared_ptr<ComponentBox> props, ElementId host,
                  Namespace ns) override;
    Node& rendered(ScopeId scope) override;
    void update(Node& fresh, ElementId host, MutationSink& sink) override;
    void unmount(ScopeId scope) override { drop_scope(scope); }

    ScopeId new_scope(ScopeId parent, std::shared_ptr<ComponentBox> props, ElementId host,
                      Namespace ns = Namespace::Html);
    void drop_scope(ScopeId id);
    Node run_render(ScopeId id);
    void render_scope(ScopeId id, MutationSink& sink);

    ScopeId root_;
    std::vector<std::unique_ptr<ScopeState>> scopes_;
    std::vector<std::uint32_t> free_scopes_;
    std::vector<ScopeId> dirty_;
    std::vector<ScopeId> generation_readers_;

    detail::ReactiveGraph graph_;
    detail::Executor executor_;
    // The page nodes made so far, and which scope rendered each live element.
    detail::ElementTable elements_;
    bool built_ = false;

    std::shared_ptr<Document> document_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<detail::DomLife> life_;
};

namespace detail {
VirtualDom::ScopeState& current_scope_checked(std::string_view what);
// The name of the component rendering on this thread, or "" outside a render.
std::string rendering_component_name();
[[noreturn]] void hook_mismatch(const VirtualDom::ScopeState& scope, std::size_t index,
                                const std::type_info& was, const std::type_info& now);
[[noreturn]] void hook_added(const VirtualDom::ScopeState& scope, std::size_t index,
                             const std::type_info& now);
}  // namespace detail

template <class F>
decltype(auto) VirtualDom::in_scope(ScopeId scope, F&& f) {
    detail::ContextGuard guard(this, scope);
    detail::TrackingGuard untracked({});
    return std::forward<F>(f)();
}

// ---- Hooks: per-instance values found again by the order of the calls in a render.

// The value made by `init` on the first render, the same value on every later render. Calling
// hooks in another order or number than on the first render stops the process with a message.
template <class T, class F>
T& use_hook(F&& init) {
    auto& scope = detail::current_scope_checked("use_hook");
    std::size_t index = scope.hook_cursor++;
    if (index < scope.hooks.size()) {
        auto& box = *scope.hooks[index];
        if (*box.type != typeid(T)) detail::hook_mismatch(scope, index, *box.type, typeid(T));
        return static_cast<detail::HookValue<T>&>(box).value;
    }
    if (scope.renders > 0) detail::hook_added(scope, index, typeid(T));
    auto box = std::make_unique<detail::HookValue<T>>(std::forward<F>(init)());
    T& value = box->value;
    scope.hooks.push_back(std::move(box));
    return value;
}

// Runs `fn` when the component leaves the tree.
template <class F>
void use_drop(F&& fn) {
    bool& registered = use_hook<bool>([] { return false; });
    if (!registered) {
        registered = true;
        detail::current_scope_checked("use_drop").drop_fns.emplace_back(std::forward<F>(fn));
    }
}

ScopeId current_scope();
// Marks the current component for rendering again.
void needs_update();

// Starts a task owned by the current component (or by `owner`); it ends with the component.
TaskHandle spawn(Task<void> task);

// Starts a task on the first render only, owned by the component.
template <class F>
TaskHandle use_task(F&& make) {
    return use_hook<TaskHandle>([&] { return spawn(std::forward<F>(make)()); });
}

// ---- Contexts: values a component provides for everything below it.

template <class T>
T provide_context(T value) {
    auto& scope = detail::current_scope_checked("provide_context");
    for (auto& [type, ptr] : scope.contexts) {
        if (type == typeid(T)) {
            *static_cast<T*>(ptr.get()) = value;
            return value;
        }
    }
    scope.contexts.emplace_back(typeid(T), std::make_shared<T>(value));
    return value;
}

template <class T>
std::optional<T> try_consume_context() {
    auto& dom = detail::current_dom_checked("try_consume_context");
    ScopeId id = detail::context().scope;
    while (id.valid()) {
        const auto* scope = dom.scope_state(id);
        if (!scope) break;
        for (const auto& [type, ptr] : scope->contexts)
            if (type == typeid(T)) return *static_cast<const T*>(ptr.get());
        id = scope->parent;
    }
    return std::nullopt;
}

// Looked up once, on the first render; absent when no ancestor provides it.
template <class T>
const std::optional<T>& use_context() {
    return use_hook<std::optional<T>>([] { return try_consume_context<T>(); });
}

// Outside any render: the shell provides its services before the root first renders.
template <class T>
void VirtualDom::provide_root_context(T value) {
    auto& contexts = scope_state(root_)->contexts;
    for (auto& [type, ptr] : contexts) {
        if (type == typeid(T)) {
            *static_cast<T*>(ptr.get()) = std::move(value);
            return;
        }
    }
    contexts.emplace_back(typeid(T), std::make_shared<T>(std::move(value)));
}

// ---- The page generation. A host that can lose its page and load it again (the shell, after
// its web content crashed) provides a `PageGeneration` as a root context; scripts that components
// left in the old page (listeners) went with it. The root renders again at each new generation;
// so does every component that read the generation (the host marks them). A component that keeps
// scripts in the page compares the generation when it renders and puts them back when it changed.
struct PageGeneration {
    // The host's counter; called while the asking component is current.
    std::uint32_t (*read)() = nullptr;
};
// The host's page generation; 0 when no host provides one.
std::uint32_t use_page_generation();

// ---- Time

TimePoint now();
// Waits on the runtime's clock; cancelling the waiting task removes its timer.
Task<void> sleep_until(TimePoint deadline);
Task<void> sleep(Duration duration);

}  // namespace dravik
