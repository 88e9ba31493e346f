#pragma once
// Captured traces as the analyzer makes them, for tests and benchmarks: band-passed responses a
// few milliseconds late, stored as layers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "project/records.hpp"
#include "project/trace.hpp"

namespace kv::engine::test {

// A capture of `layers` layers (1 to 4), the longest `longest` samples, halving down; `seed`
// varies the noise and the delay.
project::Trace captured_trace(std::size_t layers = 2, std::size_t longest = 2048,
                              std::uint32_t seed = 1);

// A session of `count` four-layer traces (32768 samples down to 1024) over four sources
// "Main 0".."Main 3" and five positions, ids 1..count.
project::Session many_traces(std::size_t count = 100);

}  // namespace kv::engine::test
