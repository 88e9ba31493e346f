#pragma once
// Tables of slots keyed by `SlotKey` (scopes, observers, tasks): a freed slot goes on a free
// list and is used again, with its generation moved on by whoever freed it.
#include <cstdint>
#include <utility>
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

// Puts `value` into a free slot under the slot's current generation; the key that finds it.
template <class Key, class Slot>
Key put_slot(std::vector<Slot>& slots, std::vector<std::uint32_t>& free, Slot value) {
    std::uint32_t index = take_slot(slots, free, [] { return Slot{}; });
    value.generation = slots[index].generation;
    slots[index] = std::move(value);
    return {index, slots[index].generation};
}

}  // namespace dravik::detail
