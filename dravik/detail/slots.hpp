#pragma once
// Tables of slots keyed by `SlotKey` (scopes, observers, tasks): a freed slot goes on a free
// list and is used again, with its generation moved on by whoever freed it.
#include <cstdint>
#include <vector>

namespace dravik::detail {

// The index of a slot to fill: the last one freed, else a new one made by `make` at the end.
template <class Slots, class Make>
std::uint32_t take_slot(Slots& slots, std::vector<std::uint32_t>& free, Make make) {
    if (!free.empty()) {
        std::uint32_t index = free.back();
        free.pop_back();
        return index;
    }
    slots.push_back(make());
    return static_cast<std::uint32_t>(slots.size() - 1);
}

template <class Slots>
std::uint32_t take_slot(Slots& slots, std::vector<std::uint32_t>& free) {
    return take_slot(slots, free, [] { return typename Slots::value_type{}; });
}

}  // namespace dravik::detail
