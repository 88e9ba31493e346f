#pragma once
// The reactive graph of one VirtualDom: its observers (component renders, effects, memos and
// resources), the sources they read, and the queues of observers whose sources changed.
//
// A source keeps (observer, run) pairs. Each run of an observer starts a new epoch, so the
// subscriptions of earlier runs lapse without being removed one by one; a notification reaches
// only observers still in the run that read the source.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "dravik/detail/context.hpp"

namespace dravik::detail {

// Something that can be read with subscription: a signal, a store field, a memo. Observers
// that read it in their current run are woken by `notify`; they subscribe again when they run.
// It belongs to the component that was current when it was made; using it once that component
// or the VirtualDom is gone stops the process.
class Source {
  public:
    Source(VirtualDom* dom, ScopeId owner);
    Source(std::shared_ptr<DomLife> life, ScopeId owner) : life_(std::move(life)), owner_(owner) {}
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    void track();
    void notify();
    // Every read, peek and write passes here first.
    void check() const;
    const std::shared_ptr<DomLife>& life() const { return life_; }
    ScopeId owner() const { return owner_; }

  private:
    struct Subscription {
        ObserverKey key;
        std::uint32_t epoch;
    };
    std::shared_ptr<DomLife> life_;
    ScopeId owner_;
    std::vector<Subscription> subs_;
    std::size_t compact_at_ = 8;
};

// Body of an effect; owned by its component's hook.
struct EffectState {
    VirtualDom* dom = nullptr;
    std::function<void()> body;
    ObserverKey observer;
    ScopeId owner;
    bool queued = false;
    ~EffectState();
};

// A memo's recomputation, seen by the runtime without its value type.
struct MemoBase {
    std::shared_ptr<DomLife> life;
    VirtualDom* dom = nullptr;
    ObserverKey observer;
    ScopeId owner;
    bool stale = false;
    virtual ~MemoBase();
    virtual void recompute() = 0;
};

// A resource's restart when what its task read changes.
struct ResourceBase {
    std::shared_ptr<DomLife> life;
    VirtualDom* dom = nullptr;
    ObserverKey observer;
    ScopeId owner;
    TaskKey task;
    bool restart_queued = false;
    virtual ~ResourceBase();
    virtual void restart() = 0;
};

enum class ObserverKind : std::uint8_t { Render, Effect, Memo, Resource };

class ReactiveGraph {
  public:
    explicit ReactiveGraph(VirtualDom& dom) : dom_(dom) {}
    ReactiveGraph(const ReactiveGraph&) = delete;
    ReactiveGraph& operator=(const ReactiveGraph&) = delete;

    // `target` is the EffectState, MemoBase or ResourceBase of that kind (null for a render).
    ObserverKey add(ObserverKind kind, void* target, ScopeId scope);
    // A key that was removed already, or never made, is ignored.
    void remove(ObserverKey key);
    // Starts a new run of the observer; what it reads from now on subscribes this run.
    std::uint32_t begin_run(ObserverKey key);
    bool current(ObserverKey key, std::uint32_t epoch) const {
        const Slot* slot = find(key);
        return slot && slot->epoch == epoch;
    }
    bool is_effect(ObserverKey key) const {
        const Slot* slot = find(key);
        return slot && slot->kind == ObserverKind::Effect;
    }
    // The current run of a live observer, or no tracking once it is gone.
    Tracking tracking_of(ObserverKey key) const {
        const Slot* slot = find(key);
        if (!slot) return {};
        return {key, slot->epoch};
    }

    // A source that the observer read in its current run has changed: a render marks its
    // component dirty; effects, memos and resources are queued once until they run.
    void notified(ObserverKey key);
    void queue_effect(EffectState& effect);

    // Queued memos or effects wait for the next render point.
    bool has_pending() const { return !memo_queue_.empty() || !effect_queue_.empty(); }
    bool has_restarts() const { return !resource_queue_.empty(); }

    // Recomputes the stale memos, also those that become stale on the way.
    void recompute_memos();
    // Brings memos up to date, then runs the queued effects in the order they were queued. A
    // throwing body is handed on after the others have run; left queued, they would never be
    // woken again.
    void run_effects();
    // Restarts the queued resources; the first failure is kept in `error` and the rest run.
    void restart_resources(std::exception_ptr& error);

  private:
    struct Slot {
        std::uint32_t generation = 0;
        std::uint32_t epoch = 0;
        ObserverKind kind = ObserverKind::Render;
        bool alive = false;
        void* target = nullptr;
        ScopeId scope;
    };
    // Queues the observer unless `queued` says it is queued already.
    void queue_once(bool& queued, std::vector<ObserverKey>& queue, ObserverKey key);
    // The slot of the live observer with this key, or null.
    Slot* find(ObserverKey key) {
        if (key.index >= slots_.size()) return nullptr;
        Slot& slot = slots_[key.index];
        return slot.alive && slot.generation == key.generation ? &slot : nullptr;
    }
    const Slot* find(ObserverKey key) const { return const_cast<ReactiveGraph*>(this)->find(key); }

    VirtualDom& dom_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::vector<ObserverKey> effect_queue_;
    std::vector<ObserverKey> memo_queue_;
    std::vector<ObserverKey> resource_queue_;
};

}  // namespace dravik::detail
