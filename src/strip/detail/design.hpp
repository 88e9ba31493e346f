#pragma once
// Complex f32 arithmetic written out for the strip code: the library's operators take slow paths
// for infinities, and the order of operations of our formulas is ours to fix. Not an interface.
#include <array>
#include <cmath>
#include <complex>
#include <optional>
#include <span>

#include "project/strip_records.hpp"

namespace kv::strip::detail {

struct C {
    float re = 0.0f;
    float im = 0.0f;
};

inline C operator+(C a, C b) {
    return {a.re + b.re, a.im + b.im};
}
inline C operator-(C a, C b) {
    return {a.re - b.re, a.im - b.im};
}
inline C operator*(C a, C b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline C operator*(C a, float k) {
    return {a.re * k, a.im * k};
}
inline C operator/(C a, float k) {
    return {a.re / k, a.im / k};
}
inline float norm_sqr(C a) {
    return a.re * a.re + a.im * a.im;
}
inline C operator/(C a, C b) {
    const float n = norm_sqr(b);
    return {(a.re * b.re + a.im * b.im) / n, (a.im * b.re - a.re * b.im) / n};
}
inline C recip(C a) {
    const float n = norm_sqr(a);
    return {a.re / n, -a.im / n};
}
inline C conj(C a) {
    return {a.re, -a.im};
}
inline float abs(C a) {
    return std::hypot(a.re, a.im);
}
inline C cis(float phi) {
    return {std::cos(phi), std::sin(phi)};
}

inline std::complex<float> to_std(C a) {
    return {a.re, a.im};
}
inline C from_std(std::complex<float> a) {
    return {a.real(), a.imag()};
}

inline constexpr float kPi = 3.14159265f;
inline constexpr float kTwoPi = 6.2831855f;

// The left-half-plane Butterworth poles of order n (1 … 42).
std::span<const C> butterworth_poles(unsigned n);

// 20·log10 of a magnitude floored at 1e−9 (a NaN magnitude takes the floor).
inline float db(C a) {
    return 20.0f * std::log10(std::fmax(abs(a), 1e-9f));
}

// A band with what does not depend on the frequency worked out once; the fit evaluates the same
// band at every grid point many times over.
struct BandPrep {
    project::BandKind kind;
    float hz;
    float q;
    float a;   // 10^(gain/40)
    float aq;  // a·q
    float k;   // √a / q
};

// Nothing when the band is off or its frequency or Q is not valid: it then contributes 1.
std::optional<BandPrep> prepare(const project::Band& band);
C band_at(const BandPrep& band, float f);

// A shaping with its levels, steps and valid corners worked out once.
struct ShapingPrep {
    bool on = false;
    bool galileo = true;
    struct Corner {
        float hz;
        float level;  // Galileo: the level below this corner
        unsigned n;   // Callisto: order, and the step's two scalings
        float a;
        float d;
    };
    std::array<Corner, 4> corners{};
    std::size_t count = 0;
    float level = 1.0f;  // Galileo: the level above the last corner; Callisto: the start level
};

ShapingPrep prepare(const project::Shaping& shaping);
C shaping_at(const ShapingPrep& shaping, float f);

}  // namespace kv::strip::detail
