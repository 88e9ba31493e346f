#pragma once
// Traces for the root's tests: flat responses at a chosen level, on the 240-point grid.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "project/trace.hpp"
#include "tf/grid.hpp"

namespace kv::ui::window::test {

// A trace of `source` at `position` whose magnitude is `level_db` everywhere, fully coherent.
inline project::Trace flat_trace(std::uint32_t id, std::string name, std::string source,
                                 std::string position, float level_db, bool used = true,
                                 float coherence = 1.0f) {
    const float amplitude = std::pow(10.0f, level_db / 20.0f);
    std::vector<tf::GridValue> response(tf::kGridLen, tf::GridValue{amplitude, 0.0f, coherence});
    project::Trace t = project::Trace::fresh(std::move(name), 48000, 0, 0.5f, response);
    t.id = id;
    t.source = std::move(source);
    t.position = std::move(position);
    t.used = used;
    return t;
}

}  // namespace kv::ui::window::test
