#pragma once
// A value or an error text. Components hand failures to their callers this way; nothing is
// thrown across a component boundary.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kv {

template <class E = std::string>
struct Err {
    E error;
};
Err(const char*)->Err<std::string>;
template <class E>
Err(E) -> Err<E>;

template <class T, class E = std::string>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U>
    requires std::is_constructible_v<E, U> Result(Err<U> e)
        : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(v_); }
    E& error() { return std::get<1>(v_); }

  private:
    std::variant<T, E> v_;
};

// Success without a value.
struct Unit {
    bool operator==(const Unit&) const = default;
};
template <class E = std::string>
using Status = Result<Unit, E>;
inline Result<Unit> ok() {
    return Unit{};
}

}  // namespace kv
