#pragma once
// Reading a sampled signal between its samples: a Kaiser-windowed sinc of 64 taps, flat within
// a few thousandths of a dB up to 0.45 of the rate, so that a signal delayed by a fraction of a
// sample keeps its level and phase up to 20 kHz at 44.1 kHz. A whole position reads the sample
// itself, bit for bit.
#include <cstddef>
#include <cstdint>

namespace kv::tf {

// Taps on each side of the position.
inline constexpr std::int64_t kFractionalHalf = 32;

// The taps for a fraction: two rows of the table, to be mixed by `w`; tap t weighs sample
// i0 - 31 + t.
struct FractionalRows {
    const float* a;
    const float* b;
    float w;
};
FractionalRows fractional_rows(double frac);

// The value at `i0 + frac` (0 <= frac < 1) of the signal whose sample n is `at(n)`; reads samples
// i0 - 31 ... i0 + 32 unless frac is 0.
template <class At>
float read_fractional(std::int64_t i0, double frac, At&& at) {
    if (frac == 0.0) return at(i0);
    const FractionalRows r = fractional_rows(frac);
    // Four sums apart, so that the additions need not wait for each other.
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::int64_t t = 0; t < 2 * kFractionalHalf; t += 4) {
        for (std::int64_t j = 0; j < 4; ++j) {
            const float c = r.a[t + j] + (r.b[t + j] - r.a[t + j]) * r.w;
            part[j] += static_cast<double>(c) * at(i0 - (kFractionalHalf - 1) + t + j);
        }
    }
    return static_cast<float>((part[0] + part[1]) + (part[2] + part[3]));
}

// The same over a plain array whose element 0 is sample `first`; samples outside it read as 0.
float read_fractional(const float* data, std::size_t size, std::int64_t first, std::int64_t i0,
                      double frac);

}  // namespace kv::tf
