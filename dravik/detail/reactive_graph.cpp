#include "dravik/detail/reactive_graph.hpp"

#include <algorithm>

#include "dravik/detail/slots.hpp"
#include "dravik/runtime.hpp"

namespace dravik::detail {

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
        const ReactiveGraph& graph = life_->dom->graph();
        std::erase_if(subs_, [&](const Subscription& s) { return !graph.current(s.key, s.epoch); });
        compact_at_ = std::max<std::size_t>(8, subs_.size() * 2);
    }
    subs_.push_back({t.key, t.epoch});
}

void Source::notify() {
    check();
    if (subs_.empty()) return;
    ReactiveGraph& graph = life_->dom->graph();
    const Tracking running = context().tracking;
    auto subs = std::move(subs_);
    subs_.clear();
    for (const auto& s : subs) {
        if (!graph.current(s.key, s.epoch)) continue;
        // A running effect's own write: its run already sees the new value, and waking it would
        // run it again for nothing (or for ever). It stays subscribed for other writers.
        if (s.key == running.key && s.epoch == running.epoch && graph.is_effect(s.key)) {
            subs_.push_back(s);
            continue;
        }
        graph.notified(s.key);
    }
}

EffectState::~EffectState() {
    if (dom) dom->graph().remove(observer);
}
// A memo or resource kept past its VirtualDom has nothing left to unregister from.
MemoBase::~MemoBase() {
    if (life && life->dom) life->dom->graph().remove(observer);
}
ResourceBase::~ResourceBase() {
    if (life && life->dom) {
        if (task.valid()) dom->cancel_task(task);
        dom->graph().remove(observer);
    }
}

// ---- Observers

ObserverKey ReactiveGraph::add(ObserverKind kind, void* target, ScopeId scope) {
    return put_slot<ObserverKey>(
        slots_, free_, Slot{.kind = kind, .alive = true, .target = target, .scope = scope});
}

void ReactiveGraph::remove(ObserverKey key) {
    Slot* slot = find(key);
    if (!slot) return;
    slot->alive = false;
    slot->target = nullptr;
    ++slot->generation;
    free_.push_back(key.index);
}

std::uint32_t ReactiveGraph::begin_run(ObserverKey key) {
    return ++slots_[key.index].epoch;
}

void ReactiveGraph::notified(ObserverKey key) {
    auto& slot = slots_[key.index];
    switch (slot.kind) {
        case ObserverKind::Render:
            dom_.mark_dirty(slot.scope);
            break;
        case ObserverKind::Effect:
            queue_effect(*static_cast<EffectState*>(slot.target));
            break;
        case ObserverKind::Memo:
            queue_once(static_cast<MemoBase*>(slot.target)->stale, memo_queue_, key);
            break;
        case ObserverKind::Resource:
            queue_once(static_cast<ResourceBase*>(slot.target)->restart_queued, resource_queue_,
                       key);
            break;
    }
}

void ReactiveGraph::queue_effect(EffectState& effect) {
    queue_once(effect.queued, effect_queue_, effect.observer);
}

void ReactiveGraph::queue_once(bool& queued, std::vector<ObserverKey>& queue, ObserverKey key) {
    if (queued) return;
    queued = true;
    queue.push_back(key);
    dom_.notify_waker();
}

// ---- Runs

void ReactiveGraph::recompute_memos() {
    while (!memo_queue_.empty()) {
        auto queue = std::move(memo_queue_);
        memo_queue_.clear();
        for (ObserverKey key : queue) {
            Slot* slot = find(key);
            if (!slot) continue;
            auto* memo = static_cast<MemoBase*>(slot->target);
            if (memo->stale) memo->recompute();
        }
    }
}

void ReactiveGraph::run_effects() {
    recompute_memos();
    // In the order they were queued: a new effect is queued when it is created, a woken one
    // when its first trigger changes.
    auto queue = std::move(effect_queue_);
    effect_queue_.clear();
    std::exception_ptr error;
    for (ObserverKey key : queue) {
        Slot* slot = find(key);
        if (!slot) continue;
        auto* effect = static_cast<EffectState*>(slot->target);
        effect->queued = false;
        auto epoch = begin_run(key);
        ContextGuard ctx(&dom_, effect->owner);
        TrackingGuard tracking({key, epoch});
        try {
            effect->body();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
}

void ReactiveGraph::restart_resources(std::exception_ptr& error) {
    auto restarts = std::move(resource_queue_);
    resource_queue_.clear();
    for (ObserverKey key : restarts) {
        Slot* slot = find(key);
        if (!slot) continue;
        auto* resource = static_cast<ResourceBase*>(slot->target);
        resource->restart_queued = false;
        try {
            resource->restart();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
}

}  // namespace dravik::detail
