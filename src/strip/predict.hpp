#pragma once
// Traces as they come out of their strips, and the predicted sum of several sources at one
// position.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "project/strip_records.hpp"
#include "project/trace.hpp"

namespace kv::strip {

// A trace's grid response: `windowed` when there is one, else `h`.
const std::vector<project::Pair>& grid_response(const project::Trace& trace);

// The trace through the strip's gain, polarity and delay, and its filters when `filters` is
// set; the equaliser part is left out. Confidence is kept.
project::Trace through_strip(const project::Trace& trace, const project::Source& strip,
                             bool filters);

// A trace and the strip it plays through.
struct StripPair {
    const project::Source& strip;
    const project::Trace& trace;
};

// The complex sum of every pair through its strip at its own arrival time, relative to the
// first pair's trace; the equaliser parts enter only when `eq` is set. Nothing for no pairs.
std::optional<project::Trace> sum_traces(std::span<const StripPair> pairs, bool eq);

// The predicted response at the position of traces[reference]: that source and every listed one
// with a used trace at the position, each through its strip and with its reflection correction
// (`corrections` is indexed like `traces`). With `mark`, points where a listed source without a
// measurement there would play lose their confidence.
std::optional<project::Trace> predicted_trace(std::span<const project::Trace> traces,
                                              std::span<const project::Source> strips,
                                              std::span<const std::vector<float>> corrections,
                                              std::span<const std::string> sources,
                                              std::size_t reference, bool mark, bool eq);

}  // namespace kv::strip
