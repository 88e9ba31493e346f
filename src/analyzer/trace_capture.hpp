#pragma once
// The trace a `Capture` command asks for: every layer's response bin by bin with its confidence,
// from the long-term accumulation when accumulation is on and holds weight, else from the running
// means, built into a project::Trace. The run's state is read, never changed.
//
// Threads: the analyzer thread's, between two passes.
#include <cstdint>
#include <span>
#include <string>

#include "project/trace.hpp"
#include "tf/layers.hpp"

namespace kv::analyzer {

// The coherence floor handed to the trace builder for an accumulated capture; a live one hands
// the run's coherence threshold.
inline constexpr float kAccumulatedFloor = 0.01f;

// `delay` is the delay the trace records, in samples.
project::Trace capture_trace(std::string name, std::uint32_t fs, std::uint64_t delay,
                             std::span<const tf::TfLayer> layers,
                             std::span<const tf::TfAccum> accums, bool accumulate,
                             float coherence_threshold, std::span<const float> cal);

}  // namespace kv::analyzer
