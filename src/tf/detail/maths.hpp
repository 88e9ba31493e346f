#pragma once
// Small helpers shared by the measurement mathematics sources; not part of their interface.
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace kv::tf::detail {

using Complex = std::complex<float>;

// Float to unsigned with truncation: negative and NaN give 0, too large saturates.
inline std::size_t to_usize(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 18446744073709551616.0f) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
}

// Float to signed with truncation: NaN gives 0, out of range saturates.
inline std::int64_t to_i64(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

inline std::int64_t add_sat(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return r;
}

inline std::size_t mul_sat(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::size_t>::max();
    return r;
}

// Running maximum in which a NaN never wins; start `best` from a number.
inline float max_ignore_nan(float best, float v) { return v > best ? v : best; }

// Complex arithmetic written out: the library operators take slow paths for infinities and
// their order of operations is not ours to choose.
inline Complex mul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline Complex mul_conj(Complex a, Complex b) {  // conj(a) * b
    return {a.real() * b.real() + a.imag() * b.imag(), a.real() * b.imag() - a.imag() * b.real()};
}
inline float norm_sq(Complex a) { return a.real() * a.real() + a.imag() * a.imag(); }

inline constexpr float kTwoPi = 6.2831855f;

}  // namespace kv::tf::detail
