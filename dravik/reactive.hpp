#pragma once
// Reactive values. Reading with `read` subscribes the running observer (a component's render,
// an effect, a memo, a resource's task); `peek` reads without subscribing. A write notifies the
// observers of the value, which run again at the next render point.
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravik/runtime.hpp"

namespace dravik {

template <class T>
class Signal {
  public:
    // A signal of the current runtime.
    explicit Signal(T initial)
        : state_(std::make_shared<State>(&detail::current_dom_checked("Signal"),
                                         std::move(initial))) {}

    const T& read() const {
        state_->source.track();
        return state_->value;
    }
    const T& peek() const {
        state_->source.check();
        return state_->value;
    }
    // Writes and notifies, whatever the value.
    void set(T value) const {
        state_->source.check();
        state_->value = std::move(value);
        state_->source.notify();
    }
    // Compare before write: an equal value is not written and notifies nobody.
    bool set_if_changed(T value) const requires std::equality_comparable<T> {
        state_->source.check();
        if (state_->value == value) return false;
        set(std::move(value));
        return true;
    }
    // Changes the value in place and notifies.
    template <class F>
    void update(F&& change) const {
        state_->source.check();
        std::forward<F>(change)(state_->value);
        state_->source.notify();
    }
    // Moves the value out, leaves the default in its place and notifies.
    T take() const {
        state_->source.check();
        T out = std::move(state_->value);
        state_->value = T{};
        state_->source.notify();
        return out;
    }
    bool same(const Signal& other) const { return state_ == other.state_; }

  private:
    struct State {
        State(VirtualDom* dom, T v) : source(dom, detail::context().scope), value(std::move(v)) {}
        detail::Source source;
        T value;
    };
    std::shared_ptr<State> state_;
};

template <class T>
bool prop_same(const Signal<T>& a, const Signal<T>& b) {
    return a.same(b);
}

template <class F>
auto use_signal(F&& init) requires std::invocable<F> {
    using T = std::decay_t<std::invoke_result_t<F>>;
    return use_hook<Signal<T>>([&] { return Signal<T>(std::forward<F>(init)()); });
}
template <class T>
Signal<T> use_signal_value(T initial) {
    return use_hook<Signal<T>>([&] { return Signal<T>(std::move(initial)); });
}

// A record whose fields are subscribed one by one: a reader of one field is not woken by a
// write of another. Reading the whole record subscribes to every write.
template <class T>
class Store {
  public:
    explicit Store(T initial)
        : state_(
              std::make_shared<State>(&detail::current_dom_checked("Store"), std::move(initial))) {}

    template <class M>
    class Field {
      public:
        Field(std::shared_ptr<typename Store::State> state, M T::*member)
            : state_(std::move(state)), member_(member) {}
        const M& read() const {
            state_->field_source(member_).track();
            return state_->value.*member_;
        }
        const M& peek() const {
            state_->whole.check();
            return state_->value.*member_;
        }
        void set(M value) const {
            state_->whole.check();
            state_->value.*member_ = std::move(value);
            state_->field_source(member_).notify();
            state_->whole.notify();
        }
        bool set_if_changed(M value) const requires std::equality_comparable<M> {
            state_->whole.check();
            if (state_->value.*member_ == value) return false;
            set(std::move(value));
            return true;
        }

      private:
        std::shared_ptr<typename Store::State> state_;
        M T::*member_;
    };

    template <class M>
    Field<M> field(M T::*member) const {
        return Field<M>(state_, member);
    }
    template <class M>
    const M& read(M T::*member) const {
        return field(member).read();
    }

    const T& read() const {
        state_->whole.track();
        return state_->value;
    }
    const T& peek() const {
        state_->whole.check();
        return state_->value;
    }
    // Writes the whole record: every reader of any field is woken.
    void set(T value) const {
        state_->whole.check();
        state_->value = std::move(value);
        state_->notify_all();
    }
    bool set_if_changed(T value) const requires std::equality_comparable<T> {
        state_->whole.check();
        if (state_->value == value) return false;
        set(std::move(value));
        return true;
    }
    template <class F>
    void update(F&& change) const {
        state_->whole.check();
        std::forward<F>(change)(state_->value);
        state_->notify_all();
    }
    bool same(const Store& other) const { return state_ == other.state_; }

  private:
    struct State {
        State(VirtualDom* dom, T v) : whole(dom, detail::context().scope), value(std::move(v)) {}
        template <class M>
        detail::Source& field_source(M T::*member) {
            auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(value.*member)) -
                                                   reinterpret_cast<const char*>(&value));
            for (auto& [off, source] : fields)
                if (off == offset) return *source;
            fields.emplace_back(offset,
                                std::make_unique<detail::Source>(whole.life(), whole.owner()));
            return *fields.back().second;
        }
        void notify_all() {
            whole.notify();
            for (auto& f : fields)
                f.second->notify();
        }
        detail::Source whole;
        T value;
        std::vector<std::pair<std::size_t, std::unique_ptr<detail::Source>>> fields;
    };
    std::shared_ptr<State> state_;
};

template <class T>
bool prop_same(const Store<T>& a, const Store<T>& b) {
    return a.same(b);
}

template <class F>
auto use_store(F&& init) {
    using T = std::decay_t<std::invoke_result_t<F>>;
    return use_hook<Store<T>>([&] { return Store<T>(std::forward<F>(init)()); });
}

// A derived value, computed when created and again when what it read changes; its readers are
// woken only when the new value differs from the old one.
template <class T>
class Memo {
  public:
    template <class F>
    Memo(F&& compute, ScopeId owner)
        : state_(std::make_shared<State>(&detail::current_dom_checked("Memo"), owner,
                                         std::function<T()>(std::forward<F>(compute)))) {
        state_->recompute();
    }

    const T& read() const {
        state_->source.check();
        if (state_->stale) state_->recompute();
        state_->source.track();
        return *state_->value;
    }
    const T& peek() const {
        state_->source.check();
        if (state_->stale) state_->recompute();
        return *state_->value;
    }
    bool same(const Memo& other) const { return state_ == other.state_; }

  private:
    struct State final : detail::MemoBase {
        State(VirtualDom* d, ScopeId scope, std::function<T()> fn)
            : source(d, scope), compute(std::move(fn)) {
            life = d->life();
            dom = d;
            owner = scope;
            observer = d->graph().add(detail::ObserverKind::Memo,
                                      static_cast<detail::MemoBase*>(this), scope);
        }
        void recompute() override {
            auto epoch = dom->graph().begin_run(observer);
            T next = [&] {
                detail::ContextGuard ctx(dom, owner);
                detail::TrackingGuard tracking({observer, epoch});
                return compute();
            }();
            stale = false;
            if (!value) {
                value.emplace(std::move(next));
            } else if (!(*value == next)) {
                *value = std::move(next);
                source.notify();
            }
        }
        detail::Source source;
        std::function<T()> compute;
        std::optional<T> value;
    };
    std::shared_ptr<State> state_;
};

template <class T>
bool prop_same(const Memo<T>& a, const Memo<T>& b) {
    return a.same(b);
}

template <class F>
auto use_memo(F&& compute) {
    using T = std::decay_t<std::invoke_result_t<F>>;
    return use_hook<Memo<T>>([&] { return Memo<T>(std::forward<F>(compute), current_scope()); });
}

// An effect: runs after the render that created it, and again after a render point whenever
// something it read (not peeked) in its last run changed. Changes before a run coalesce into
// one run; effects run in the order they were queued (new ones in creation order).
template <class F>
void use_effect(F&& body) {
    use_hook<std::unique_ptr<detail::EffectState>>([&] {
        auto& dom = detail::current_dom_checked("use_effect");
        auto state = std::make_unique<detail::EffectState>();
        state->dom = &dom;
        state->body = std::function<void()>(std::forward<F>(body));
        state->owner = current_scope();
        state->observer = dom.graph().add(detail::ObserverKind::Effect, state.get(), state->owner);
        dom.graph().queue_effect(*state);
        return state;
    });
}

// A caller's handler handed to a component. Calling it runs the handler with its origin (the
// component that made it) as the current component, so what it starts belongs to the caller.
// Two callbacks are the same when they are the same handle; a component's held callback keeps
// its identity and is re-pointed at the newest handler on every comparison.
template <class... Args>
class Callback {
  public:
    // Does nothing when called.
    Callback() : cell_(std::make_shared<Cell>()) { cell_->bind_here(); }
    template <class F>
    requires(!std::same_as<std::decay_t<F>, Callback> && std::invocable<F&, Args...>)
        Callback(F&& handler)
        : cell_(std::make_shared<Cell>()) {
        cell_->bind_here();
        cell_->fn = std::function<void(Args...)>(std::forward<F>(handler));
    }

    void operator()(Args... args) const {
        auto fn = cell_->fn;  // a handler may re-point its own callback
        if (!fn) return;
        if (cell_->life) {
            VirtualDom* dom = cell_->life->dom;
            if (!dom) fail("a callback was called after its VirtualDom was dropped");
            detail::ContextGuard ctx(dom, cell_->origin);
            detail::TrackingGuard untracked({});
            fn(std::forward<Args>(args)...);
        } else {
            fn(std::forward<Args>(args)...);
        }
    }
    bool same(const Callback& other) const { return cell_ == other.cell_; }
    void repoint(const Callback& fresh) const {
        cell_->fn = fresh.cell_->fn;
        cell_->life = fresh.cell_->life;
        cell_->origin = fresh.cell_->origin;
    }

  private:
    struct Cell {
        std::shared_ptr<detail::DomLife> life;
        ScopeId origin;
        std::function<void(Args...)> fn;
        void bind_here() {
            if (VirtualDom* dom = detail::context().dom) life = dom->life();
            origin = detail::context().scope;
        }
    };
    std::shared_ptr<Cell> cell_;
};

template <class... A>
bool prop_same(const Callback<A...>& a, const Callback<A...>& b) {
    return a.same(b);
}
template <class... A>
void prop_repoint(Callback<A...>& held, const Callback<A...>& fresh) {
    held.repoint(fresh);
}
template <class... A>
void prop_assign(Callback<A...>&, const Callback<A...>&) {}

// An asynchronous value: a task whose result lands in a signal. The task is started on the
// first render and started again (the old one cancelled) whenever a value it read changes.
template <class T>
class Resource {
  public:
    template <class F>
    Resource(F&& make, ScopeId owner)
        : state_(std::make_shared<State>(&detail::current_dom_checked("Resource"), owner,
                                         std::function<Task<T>()>(std::forward<F>(make)))) {
        state_->restart();
    }
    // None until the task has finished once.
    const std::optional<T>& read() const { return state_->value.read(); }
    const std::optional<T>& peek() const { return state_->value.peek(); }
    bool finished() const { return state_->value.peek().has_value(); }
    void restart() const { state_->restart(); }

  private:
    struct State final : detail::ResourceBase {
        State(VirtualDom* d, ScopeId scope, std::function<Task<T>()> fn)
            : value(std::optional<T>{}), make(std::move(fn)) {
            life = d->life();
            dom = d;
            owner = scope;
            observer = d->graph().add(detail::ObserverKind::Resource,
                                      static_cast<detail::ResourceBase*>(this), scope);
        }
        static Task<void> drive(State* self, Task<T> inner) {
            T result = co_await std::move(inner);
            self->value.set(std::optional<T>(std::move(result)));
        }
        void restart() override {
            if (task.valid()) dom->cancel_task(task);
            auto epoch = dom->graph().begin_run(observer);
            Task<T> inner = [&] {
                detail::ContextGuard ctx(dom, owner);
                detail::TrackingGuard tracking({observer, epoch});
                return make();
            }();
            task = dom->spawn_in(owner, drive(this, std::move(inner)), observer).key();
        }
        Signal<std::optional<T>> value;
        std::function<Task<T>()> make;
    };
    std::shared_ptr<State> state_;
};

template <class F>
auto use_resource(F&& make) {
    using TaskT = std::decay_t<std::invoke_result_t<F>>;
    using T = std::decay_t<decltype(std::declval<TaskT&>().await_resume())>;
    return use_hook<Resource<T>>(
        [&] { return Resource<T>(std::forward<F>(make), current_scope()); });
}

}  // namespace dravik
