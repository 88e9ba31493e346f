#pragma once
// Number semantics of the Rust standard library where results depend on them: casts and integer
// arithmetic that saturate instead of being undefined or wrapping, NaN-ignoring max/min, a clamp
// without undefined behaviour, a total order of floats and rounding half away from zero.
#include <bit>
#include <cmath>
#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <utility>

namespace kv::num {

template <class T>
concept CastTarget = std::integral<T> && !std::same_as<T, bool>;

// `v as T`: truncates toward zero; NaN gives 0, and values beyond T's range give its minimum or
// maximum (also the infinities).
template <CastTarget T, std::floating_point F>
constexpr T saturating_cast(F v) noexcept {
    using L = std::numeric_limits<T>;
    if (v != v) return 0;
    // 2^digits is exact in F, while T's maximum may not be (i64, u64 in a float).
    constexpr F upper = static_cast<F>(L::max() / 2 + 1) * F(2);
    if (v >= upper) return L::max();
    if constexpr (L::is_signed) {
        if (v <= static_cast<F>(L::min())) return L::min();
    } else {
        if (v <= F(-1)) return 0;
    }
    return static_cast<T>(v);
}

// An integer of another type, held within T's range.
template <CastTarget T, CastTarget S>
constexpr T saturating_cast(S v) noexcept {
    using L = std::numeric_limits<T>;
    if (std::cmp_less(v, L::min())) return L::min();
    if (std::cmp_greater(v, L::max())) return L::max();
    return static_cast<T>(v);
}

// a + b and a · b, held at T's limits instead of overflowing.
template <CastTarget T>
constexpr T saturating_add(T a, T b) noexcept {
    T r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <CastTarget T>
constexpr T saturating_mul(T a, T b) noexcept {
    T r;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    if constexpr (std::numeric_limits<T>::is_signed) {
        if ((a < 0) != (b < 0)) return std::numeric_limits<T>::min();
    }
    return std::numeric_limits<T>::max();
}

// f32::max / f32::min: a NaN operand is ignored; NaN only when both are NaN.
template <std::floating_point F>
constexpr F max(F a, F b) noexcept {
    if (a != a) return b;
    if (b != b) return a;
    return a < b ? b : a;
}

template <std::floating_point F>
constexpr F min(F a, F b) noexcept {
    if (a != a) return b;
    if (b != b) return a;
    return b < a ? b : a;
}

// Rust's clamp panics on a bad range; this one is defined everywhere. A NaN value stays NaN. When
// `lo` > `hi` the result is `lo`, as max(lo, min(v, hi)) gives. A NaN bound is ignored.
template <std::floating_point F>
constexpr F clamp(F v, F lo, F hi) noexcept {
    if (v != v) return v;
    if (lo > hi) return lo;
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

template <std::integral T>
constexpr T clamp(T v, T lo, T hi) noexcept {
    if (lo > hi) return lo;
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// total_cmp: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN, by the IEEE 754 totalOrder
// predicate; NaNs order by sign and payload.
constexpr std::strong_ordering total_cmp(float a, float b) noexcept {
    auto key = [](float x) {
        const auto i = std::bit_cast<std::int32_t>(x);
        return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
    };
    return key(a) <=> key(b);
}

constexpr std::strong_ordering total_cmp(double a, double b) noexcept {
    auto key = [](double x) {
        const auto i = std::bit_cast<std::int64_t>(x);
        return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
    };
    return key(a) <=> key(b);
}

// A comparator for sorting by total_cmp.
struct TotalLess {
    template <std::floating_point F>
    constexpr bool operator()(F a, F b) const noexcept {
        return total_cmp(a, b) < 0;
    }
};

// f32::round: halves away from zero (2.5 -> 3, -2.5 -> -3); NaN and infinities unchanged.
template <std::floating_point F>
inline F round(F v) noexcept {
    return std::round(v);
}

// `v.round() as T`.
template <CastTarget T, std::floating_point F>
inline T round_to(F v) noexcept {
    return saturating_cast<T>(std::round(v));
}

}  // namespace kv::num
