#pragma once
// Small builders for the strip tests: traces made from a response function on the grid.
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "project/trace.hpp"
#include "tf/grid.hpp"

namespace kv::test {

using Cx = std::complex<double>;

inline double db_of(std::complex<float> v) {
    return 20.0 * std::log10(std::abs(Cx(v.real(), v.imag())));
}
inline double deg_of(std::complex<float> v) {
    return std::atan2(static_cast<double>(v.imag()), static_cast<double>(v.real())) * 180.0 / M_PI;
}

// A trace whose response at grid frequency f is h(f), with the confidence c(f).
inline project::Trace trace_of(
    std::string source, std::string position, const std::function<Cx(double)>& h,
    const std::function<float(double)>& c = [](double) { return 1.0f; }, std::uint32_t fs = 48000,
    std::uint64_t delay = 0, float gate = 0.5f) {
    std::vector<tf::GridValue> values;
    for (float f : tf::log_grid()) {
        const Cx v = h(f);
        values.push_back({static_cast<float>(v.real()), static_cast<float>(v.imag()), c(f)});
    }
    project::Trace t = project::Trace::fresh(source + " @ " + position, fs, delay, gate, values);
    t.source = std::move(source);
    t.position = std::move(position);
    return t;
}

// A smooth loudspeaker-like response: a second-order high-pass at 60 Hz, a gentle top-end roll
// off and a bump near 2 kHz; not flat, so levels and phases vary over the grid.
inline Cx speaker(double f) {
    const Cx s(0.0, f / 60.0);
    const Cx hp = s * s / (s * s + s / 0.7 + 1.0);
    const Cx lp = 1.0 / (1.0 + Cx(0.0, f / 14000.0));
    const Cx u(0.0, f / 2000.0);
    const Cx bump = (u * u + u * 2.0 / 1.5 + 1.0) / (u * u + u / 1.5 + 1.0);
    return hp * lp * bump;
}

// A delay of `ms` milliseconds as a factor at f.
inline Cx delay_factor(double f, double ms) {
    return std::polar(1.0, -2.0 * M_PI * f * ms / 1000.0);
}

}  // namespace kv::test
