#pragma once
// Complex f32 arithmetic written out, for the measurement and the strip mathematics. The library's
// operators take slow paths for infinities and NaNs, and the order of operations of our formulas
// is ours to fix: results must not change with the library or the compiler's complex rules.
//
// `Complex` is the type of the interfaces (FFT buffers, responses); `Cf` is the same value with
// this arithmetic: Cf::from(z) takes a Complex in, and a Cf converts back by itself. Two
// `Complex` operands multiplied with `*` take the library's path. Plain values, any thread.
#include <cmath>
#include <complex>
#include <limits>
#include <type_traits>

namespace kv::tf {

using Complex = std::complex<float>;

inline constexpr float kPi = 3.14159265f;
inline constexpr float kTwoPi = 6.2831855f;

// An aggregate on purpose: given constructors, GCC orders the operands of the sums below
// differently, and a NaN made from infinities changes its sign.
struct Cf {
    float re = 0.0f;
    float im = 0.0f;

    static constexpr Cf from(Complex z) { return {z.real(), z.imag()}; }
    constexpr operator Complex() const { return {re, im}; }
};
static_assert(std::is_aggregate_v<Cf>);

constexpr Cf operator+(Cf a, Cf b) {
    return {a.re + b.re, a.im + b.im};
}
constexpr Cf operator-(Cf a, Cf b) {
    return {a.re - b.re, a.im - b.im};
}
constexpr Cf operator*(Cf a, Cf b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
constexpr Cf operator*(Cf a, float k) {
    return {a.re * k, a.im * k};
}
constexpr Cf operator/(Cf a, float k) {
    return {a.re / k, a.im / k};
}
constexpr float norm_sq(Cf a) {
    return a.re * a.re + a.im * a.im;
}
constexpr Cf operator/(Cf a, Cf b) {
    const float n = norm_sq(b);
    return {(a.re * b.re + a.im * b.im) / n, (a.im * b.re - a.re * b.im) / n};
}

// conj(a) · b
constexpr Cf mul_conj(Cf a, Cf b) {
    return {a.re * b.re + a.im * b.im, a.re * b.im - a.im * b.re};
}
constexpr Cf recip(Cf a) {
    const float n = norm_sq(a);
    return {a.re / n, -a.im / n};
}
constexpr Cf conj(Cf a) {
    return {a.re, -a.im};
}
// std::hypot's value without the library call, for the loops that take one per bin: squares
// summed in double and the root rounded once, which is what glibc does for finite parts (and
// checked bit for bit); an infinite part gives infinity even beside a NaN.
inline float magnitude(float re, float im) {
    const double r = re;
    const double i = im;
    const auto root = static_cast<float>(std::sqrt(r * r + i * i));
    return std::isinf(re) || std::isinf(im) ? std::numeric_limits<float>::infinity() : root;
}
inline float abs(Cf a) {
    return magnitude(a.re, a.im);
}
// e^(i·phi)
inline Cf cis(float phi) {
    return {std::cos(phi), std::sin(phi)};
}

}  // namespace kv::tf
