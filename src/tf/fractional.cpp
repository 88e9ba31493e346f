/*
 * Reads a signal at fractional positions by weighing 64 neighbouring samples. The weights are
 * tabulated once, on first use, for 513 evenly spaced fractions; fractional_rows picks the two
 * rows around a fraction and their mix, and read_fractional blends them tap by tap against the
 * data. Whole positions skip the table.
 */
#include "tf/fractional.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace kv::tf {

namespace {

constexpr std::size_t kTaps = 2 * kFractionalHalf;
constexpr std::size_t kPhases = 512;
constexpr double kBeta = 9.0;

// Sums the power series of the modified Bessel function I0, making each term from the last. At the
// largest argument used here, 9, terms shrink from k = 5 on, so 39 are ample.
double bessel_i0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// Row p holds the taps for frac = p / kPhases, tap t weighing sample i0 - 31 + t; each row sums
// to 1 so that a constant reads as itself.
struct Table {
    std::vector<float> taps;
    Table() : taps((kPhases + 1) * kTaps) {
        const double half = static_cast<double>(kFractionalHalf);
        for (std::size_t p = 0; p <= kPhases; ++p) {
            const double frac = static_cast<double>(p) / kPhases;
            double sum = 0.0;
            std::array<double, kTaps> row{};
            for (std::size_t t = 0; t < kTaps; ++t) {
                const double x = static_cast<double>(t) - (half - 1.0) - frac;
                const double sinc =
                    x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                const double r = x / half;
                // At |x| = 32, as for tap 63 of row 0, the weight is zero; the test also keeps the
                // square root's argument positive.
                const double w = r * r < 1.0
                                     ? bessel_i0(kBeta * std::sqrt(1.0 - r * r)) / bessel_i0(kBeta)
                                     : 0.0;
                row[t] = sinc * w;
                sum += row[t];
            }
            for (std::size_t t = 0; t < kTaps; ++t)
                taps[p * kTaps + t] = static_cast<float>(row[t] / sum);
        }
    }
};

const Table& table() {
    static const Table t;
    return t;
}

}  // namespace

FractionalRows fractional_rows(double frac) {
    const double x = frac * kPhases;
    auto p = static_cast<std::size_t>(x);
    // Frac 0.3 gives x = 153.6: row 153, mixed 0.6 towards row 154. Frac 1.0 is held to row 511
    // with weight 1, which lands on the table's extra last row, 512.
    if (p >= kPhases) p = kPhases - 1;
    const float* base = table().taps.data();
    return {base + p * kTaps, base + (p + 1) * kTaps,
            static_cast<float>(x - static_cast<double>(p))};
}

float read_fractional(const float* data, std::size_t size, std::int64_t first, std::int64_t i0,
                      double frac) {
    const auto n = static_cast<std::int64_t>(size);
    if (frac == 0.0) {
        const std::int64_t k = i0 - first;
        return k >= 0 && k < n ? data[k] : 0.0f;
    }
    const FractionalRows r = fractional_rows(frac);
    const std::int64_t lo = i0 - (kFractionalHalf - 1) - first;
    // With 100 samples and first 0, i0 from 31 to 67 has its whole window inside and needs no
    // bounds checks.
    if (lo >= 0 && lo + static_cast<std::int64_t>(kTaps) <= n) {
        const float* d = data + lo;
        // Four sums apart, so that the additions need not wait for each other.
        double part[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t t = 0; t < kTaps; t += 4) {
            for (std::size_t j = 0; j < 4; ++j)
                part[j] +=
                    static_cast<double>(r.a[t + j] + (r.b[t + j] - r.a[t + j]) * r.w) * d[t + j];
        }
        return static_cast<float>((part[0] + part[1]) + (part[2] + part[3]));
    }
    double sum = 0.0;
    for (std::size_t t = 0; t < kTaps; ++t) {
        const std::int64_t k = lo + static_cast<std::int64_t>(t);
        // Skipped taps are not made up for, so a constant no longer reads as itself near the ends.
        if (k < 0 || k >= n) continue;
        sum += static_cast<double>(r.a[t] + (r.b[t] - r.a[t]) * r.w) * data[k];
    }
    return static_cast<float>(sum);
}

}  // namespace kv::tf
