#pragma once
// Generated projects of any size for the large-project benchmark and end-to-end test: `traces`
// stored traces spread over 8 sources and as many positions as it takes, each with a plain grid
// response and the impulse response that comes from it.
#include <cstdint>
#include <string>
#include <vector>

#include "proto/records.hpp"
#include "tf/grid.hpp"

namespace kv::shell::test {

inline constexpr std::size_t kLargeSources = 8;

inline std::string large_source(std::size_t i) {
    return "Source " + std::to_string(i + 1);
}
inline std::string large_position(std::size_t i) {
    return "Seat " + std::to_string(i + 1);
}
// The name of the trace of `source` at `position`, as the generated project has it.
inline std::string large_trace_name(std::size_t position, std::size_t source) {
    return large_position(position) + " / " + large_source(source);
}

inline proto::State large_state(std::size_t traces) {
    proto::State s;
    s.run.status = "Stopped";
    for (std::size_t i = 0; i < kLargeSources; ++i) {
        s.project.sources.push_back(large_source(i));
        s.project.design.sources.push_back(project::Source::named(large_source(i)));
    }
    std::vector<tf::GridValue> response(tf::kGridLen);
    s.project.traces.reserve(traces);
    for (std::size_t k = 0; k < traces; ++k) {
        const std::size_t position = k / kLargeSources;
        const std::size_t source = k % kLargeSources;
        // Curves that differ from trace to trace in values of short text, so that 16,000 of
        // them stay within what a client reads of the engine's state.
        for (std::size_t i = 0; i < tf::kGridLen; ++i)
            response[i] = {(k + i / 60) % 2 ? 1.0f : 0.5f, 0.0f, 1.0f};
        project::Trace t =
            project::Trace::fresh(large_trace_name(position, source), 48000, 240, 0.5f, response);
        t.id = static_cast<std::uint32_t>(k + 1);
        t.source = large_source(source);
        t.position = large_position(position);
        s.project.traces.push_back(std::move(t));
    }
    s.project.position = large_position(0);
    s.file = {"Season", false};
    return s;
}

}  // namespace kv::shell::test
