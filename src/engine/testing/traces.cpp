/*
 * Builds synthetic measurement traces, repeatable for a given seed. Each layer's spectrum is
 * computed from a band-pass magnitude, a delay and noise, then all layers go to the trace builder
 * together. One generator runs through the layers in order, so changing the layer count or order
 * changes the noise drawn.
 */
#include "engine/testing/traces.hpp"

#include <cmath>
#include <random>
#include <vector>

#include "tf/grid.hpp"

namespace kv::engine::test {

namespace {

constexpr std::uint32_t kRate = 48000;

// Returns n / 2 bins from 0 Hz up, leaving out the one at half the sample rate.
std::vector<tf::GridValue> spectrum(std::size_t n, double delay_s, std::mt19937& rng) {
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<tf::GridValue> bins(n / 2);
    for (std::size_t k = 0; k < bins.size(); ++k) {
        const double f = static_cast<double>(k) * kRate / static_cast<double>(n);
        // Gives a factor of 0 at 0 Hz and 0.5 at 60 Hz; the square root below gives about 0.71 at
        // 16 kHz.
        const double hp = (f / 60.0) * (f / 60.0);
        const double mag = hp / (1.0 + hp) / std::sqrt(1.0 + std::pow(f / 16000.0, 4.0));
        const double phase = -2.0 * M_PI * f * delay_s;
        bins[k] = {static_cast<float>(mag * std::cos(phase) + noise(rng)),
                   static_cast<float>(mag * std::sin(phase) + noise(rng)),
                   static_cast<float>(0.9 + noise(rng))};
    }
    return bins;
}

}  // namespace

project::Trace captured_trace(std::size_t layers, std::size_t longest, std::uint32_t seed) {
    std::mt19937 rng(seed);
    // Ranges from 2.0 to 3.9 ms: seed 1 gives 2.1 ms, and seed 21 gives it again.
    const double delay = 0.002 + 0.0001 * static_cast<double>(seed % 20);
    std::vector<std::vector<tf::GridValue>> spectra;
    std::vector<project::LayerResponse> responses;
    for (std::size_t i = 0, n = longest; i < layers; ++i, n /= 2)
        spectra.push_back(spectrum(n, delay, rng));
    for (std::size_t i = 0, n = longest; i < layers; ++i, n /= 2)
        responses.push_back({n, spectra[i]});
    return project::Trace::from_layers("Capture", kRate, 96 + seed, 0.7f, responses, {});
}

project::Session many_traces(std::size_t count) {
    project::Session s;
    s.position = "Position 1";
    for (std::size_t t = 0; t < count; ++t) {
        project::Trace trace = captured_trace(4, 32768, static_cast<std::uint32_t>(t + 1));
        trace.name = "Main L " + std::to_string(t + 1);
        // Must stay within the four names listed after the loop.
        trace.source = "Main " + std::to_string(t % 4);
        trace.position = "Position " + std::to_string(t % 5 + 1);
        trace.id = static_cast<std::uint32_t>(t + 1);
        s.traces.push_back(std::move(trace));
    }
    for (int i = 0; i < 4; ++i)
        s.sources.push_back("Main " + std::to_string(i));
    return s;
}

}  // namespace kv::engine::test
