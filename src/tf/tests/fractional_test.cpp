// Reading between samples: a whole position is the sample itself, and a sine read at any fraction
// keeps its level and phase up to 0.42 of the rate.
#include "tf/fractional.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace kv::tf {
namespace {

TEST(Fractional, AWholePositionReadsTheSampleItself) {
    const std::vector<float> x = {0.25f, -1.0f, 0.125f, 3.0f};
    for (std::int64_t i = -2; i < 6; ++i) {
        const float want = i >= 0 && i < 4 ? x[static_cast<std::size_t>(i)] : 0.0f;
        EXPECT_EQ(read_fractional(x.data(), x.size(), 0, i, 0.0), want) << i;
    }
    // Element 0 standing for sample 100.
    EXPECT_EQ(read_fractional(x.data(), x.size(), 100, 103, 0.0), 3.0f);
}

TEST(Fractional, ASineKeepsItsLevelAndPhaseBetweenSamples) {
    const double fs = 48000.0;
    for (const double f : {100.0, 1000.0, 10000.0, 16000.0, 20000.0}) {
        std::vector<float> x(4096);
        for (std::size_t n = 0; n < x.size(); ++n)
            x[n] = static_cast<float>(std::sin(2.0 * std::numbers::pi * f * n / fs));
        for (const double frac : {0.001, 0.25, 0.5, 0.7071, 0.999}) {
            // An error of 5e-4 of the amplitude at most: 0.005 dB and 0.03°.
            double worst = 0.0;
            for (std::int64_t i = 1000; i < 3000; ++i) {
                const double v = read_fractional(x.data(), x.size(), 0, i, frac);
                const double w = 2.0 * std::numbers::pi * f * (static_cast<double>(i) + frac) / fs;
                worst = std::max(worst, std::fabs(v - std::sin(w)));
            }
            EXPECT_LT(worst, 5e-4) << f << " Hz at " << frac;
        }
    }
}

}  // namespace
}  // namespace kv::tf
