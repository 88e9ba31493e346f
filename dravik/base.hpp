#pragma once
// Small shared vocabulary of the framework: element ids, interned names, scope and task keys,
// and the one way the framework stops on a programming error.
#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

namespace dravik {

// Id of a node in the page's node table. 0 is the page's root element; ids are never reused.
using ElementId = std::uint64_t;
inline constexpr ElementId kRootElement = 0;

// Stops the process with a message on standard error. Used for broken invariants only
// (a hook called conditionally, a listener of the wrong kind), never for data.
[[noreturn]] void fail(std::string_view message);

// Text of a type for messages, demangled.
std::string type_name_of(const std::type_info& type);

// A tag, attribute or event name. Literals are taken as they are; any other text is interned
// once for the life of the process, so a Name is always two words and compares by content.
class Name {
  public:
    template <std::size_t N>
    consteval Name(const char (&text)[N]) : data_(text), size_(N - 1) {}
    static Name intern(std::string_view text);

    std::string_view view() const { return {data_, size_}; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    friend bool operator==(Name a, Name b) { return a.data_ == b.data_ || a.view() == b.view(); }
    friend bool operator==(Name a, std::string_view b) { return a.view() == b; }

  private:
    constexpr Name(const char* data, std::size_t size) : data_(data), size_(size) {}
    const char* data_;
    std::size_t size_;
};

// A key into a table whose slots are used again: the slot's index and its generation, which
// moves on when the slot is freed, so the key of a dropped entry never finds a new one.
template <class Tag>
struct SlotKey {
    std::uint32_t index = UINT32_MAX;
    std::uint32_t generation = 0;
    bool valid() const { return index != UINT32_MAX; }
    friend bool operator==(SlotKey, SlotKey) = default;
};

// A component instance.
using ScopeId = SlotKey<struct ScopeTag>;

}  // namespace dravik
