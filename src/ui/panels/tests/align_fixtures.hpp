#pragma once
// Synthetic traces for the alignment tests: a loudspeaker-like response, and traces made from a
// response function on the grid; and a pool for blocking work that the test runs by hand.
#include <cmath>
#include <complex>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "project/trace.hpp"
#include "tf/grid.hpp"
#include "ui/panels/blocking.hpp"

namespace kv::ui::panels::test {

using Cx = std::complex<double>;

// A high-pass at 60 Hz, a gentle top roll-off and a bump at 2 kHz.
inline Cx speaker(double f) {
    const Cx s(0.0, f / 60.0);
    const Cx hp = s * s / (s * s + s / 0.7 + 1.0);
    const Cx lp = 1.0 / (1.0 + Cx(0.0, f / 14000.0));
    const Cx u(0.0, f / 2000.0);
    const Cx bump = (u * u + u * 2.0 / 1.5 + 1.0) / (u * u + u / 1.5 + 1.0);
    return hp * lp * bump;
}

// A delay of `ms` as a factor at f.
inline Cx late(double f, double ms) {
    return std::polar(1.0, -2.0 * M_PI * f * ms / 1000.0);
}

using Response = std::function<Cx(double)>;
using Confidence = std::function<float(double)>;
inline const Confidence kAllConfident = [](double) { return 1.0f; };

// A trace of `source` at `position` whose grid response is h(f), confidence c(f), gate 0.5.
inline project::Trace trace(std::string source, std::string position, const Response& h,
                            const Confidence& c = kAllConfident, std::uint32_t fs = 48000,
                            std::uint64_t delay = 0) {
    std::vector<tf::GridValue> values;
    for (float f : tf::log_grid()) {
        const Cx v = h(f);
        values.push_back({static_cast<float>(v.real()), static_cast<float>(v.imag()), c(f)});
    }
    project::Trace t = project::Trace::fresh(source + " @ " + position, fs, delay, 0.5f, values);
    t.source = std::move(source);
    t.position = std::move(position);
    return t;
}

// The loudspeaker scaled by `gain`, `ms` later, inverted when `sign` is −1.
inline Response speaker_of(double gain, double ms, double sign = 1.0) {
    return [=](double f) { return sign * gain * speaker(f) * late(f, ms); };
}

// Jobs wait until the test runs them, on its own thread.
struct FakePool {
    BlockingPool pool() {
        return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    }
    void run_all() {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
    std::deque<std::function<void()>> jobs;
};

}  // namespace kv::ui::panels::test
