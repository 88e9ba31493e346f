#pragma once
// Test support of the EQ tab's tests: a pool for blocking work that the test runs by hand, and
// traces with a known response.
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "project/trace.hpp"
#include "strip/design.hpp"
#include "tf/grid.hpp"
#include "ui/panels/blocking.hpp"

namespace kv::ui::panels::test {

// Jobs wait until the test runs them, on its own thread.
struct ManualPool {
    BlockingPool pool() {
        return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    }
    // Runs what is queued now; returns how many ran.
    std::size_t run_all() {
        std::size_t n = 0;
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
            ++n;
        }
        return n;
    }
    std::deque<std::function<void()>> jobs;
};

// A trace whose response is `shape` (a band's response, say) times `gain_db`, fully coherent
// where `coherence` says so (1 everywhere by default).
inline project::Trace trace_with(std::uint32_t id, const std::string& source,
                                 const std::string& position, float gain_db,
                                 const std::vector<project::Band>& shape = {},
                                 std::function<float(float)> coherence = {}) {
    std::vector<tf::GridValue> grid(tf::kGridLen);
    const float a = std::pow(10.0f, gain_db / 20.0f);
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const float f = tf::log_grid()[i];
        tf::Complex v(a, 0.0f);
        for (const project::Band& b : shape)
            v *= strip::response(b, f);
        grid[i] = {v.real(), v.imag(), coherence ? coherence(f) : 1.0f};
    }
    project::Trace t = project::Trace::fresh(source + " at " + position, 48000, 480, 0.5f, grid);
    t.id = id;
    t.source = source;
    t.position = position;
    return t;
}

}  // namespace kv::ui::panels::test
