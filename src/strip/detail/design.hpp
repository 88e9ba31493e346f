#pragma once
// The strip responses' building blocks, worked out with the complex arithmetic of tf/complex.hpp.
// Not an interface.
#include <array>
#include <cmath>
#include <optional>
#include <span>

#include "project/strip_records.hpp"
#include "tf/complex.hpp"

namespace kv::strip::detail {

using tf::Cf;

// The left-half-plane Butterworth poles of order n (1 … 42).
std::span<const Cf> butterworth_poles(unsigned n);

// 20·log10 of a magnitude floored at 1e−9 (a NaN magnitude takes the floor).
inline float db(Cf a) {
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
Cf band_at(const BandPrep& band, float f);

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
Cf shaping_at(const ShapingPrep& shaping, float f);

}  // namespace kv::strip::detail
