#pragma once
// Test signals shared by the measurement tests.
#include <cstddef>
#include <random>
#include <vector>

namespace kv::tf::testing_signals {

inline std::vector<float> white_noise(std::size_t n, unsigned seed, float sd = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, sd);
    std::vector<float> x(n);
    for (auto& v : x)
        v = d(rng);
    return x;
}

// gain · x delayed by d samples (zeros shifted in), added to out.
inline void add_delayed(std::vector<float>& out, const std::vector<float>& x, std::size_t d,
                        float gain) {
    for (std::size_t i = d; i < out.size() && i - d < x.size(); ++i)
        out[i] += gain * x[i - d];
}

}  // namespace kv::tf::testing_signals
