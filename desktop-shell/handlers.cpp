#include "desktop-shell/handlers.hpp"

#include "log/log.hpp"

namespace kv::shell {

void WindowEventHandlers::borrow_check() const {
    log::ensure(!running_, "window event handlers changed while they run");
}

std::size_t WindowEventHandlers::add(WindowEventHandler handler, WindowId window) {
    borrow_check();
    const std::size_t id = next_free_;
    if (id == slots_.size()) {
        slots_.emplace_back(Entry{std::move(handler), window});
        next_free_ = slots_.size();
    } else {
        next_free_ = std::get<Free>(slots_[id]).next;
        slots_[id] = Entry{std::move(handler), window};
    }
    ++count_;
    return id;
}

void WindowEventHandlers::remove(std::size_t id) {
    borrow_check();
    if (id >= slots_.size() || !std::holds_alternative<Entry>(slots_[id])) return;
    auto entry = std::move(std::get<Entry>(slots_[id]));
    slots_[id] = Free{next_free_};
    next_free_ = id;
    --count_;
}

void WindowEventHandlers::dispatch(const LoopEvent& event) {
    borrow_check();
    running_ = true;
    const auto* window_event = std::get_if<WindowEvent>(&event);
    for (auto& slot : slots_) {
        auto* entry = std::get_if<Entry>(&slot);
        if (!entry) continue;
        if (window_event && window_event->window != entry->window) continue;
        entry->handler(event);
    }
    running_ = false;
}

HotKeys::Registration HotKeys::add(std::uint32_t id, HotKeyCallback callback) {
    log::ensure(!running_, "hot keys registered while their callbacks run");
    auto& list = table_[id];
    list.emplace_back(std::move(callback));
    return {id, list.size() - 1};
}

void HotKeys::remove(Registration registration) {
    log::ensure(!running_, "hot keys removed while their callbacks run");
    auto it = table_.find(registration.id);
    if (it == table_.end() || registration.index >= it->second.size()) return;
    it->second[registration.index].reset();
}

void HotKeys::dispatch(std::uint32_t id, HotKeyState state) {
    log::ensure(!running_, "hot keys dispatched while their callbacks run");
    auto it = table_.find(id);
    if (it == table_.end()) return;
    running_ = true;
    for (auto& callback : it->second)
        if (callback) (*callback)(state);
    running_ = false;
}

}  // namespace kv::shell
