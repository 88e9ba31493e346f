#pragma once
// One curve per source from its traces at several positions: every trace brought to a common
// level, a weighted mean or median per grid point, positions that disagree counting less, and a
// five-point smoothing.
#include <span>
#include <vector>

#include "project/trace.hpp"

namespace kv::strip {

struct PositionAverage {
    std::vector<float> freq;        // the grid frequencies
    std::vector<float> level_db;    // the averaged level
    std::vector<float> confidence;  // the averaged weight, 0 … 1
    std::vector<float> spread_db;   // largest minus smallest aligned level, before smoothing
    bool operator==(const PositionAverage&) const = default;
};

// Per trace, its level over the points where every trace is confident (40 Hz … 16 kHz) minus
// the mean of those levels; the offsets sum to zero.
std::vector<float> trace_level_offsets(std::span<const project::Trace> traces);

PositionAverage weighted_average(std::span<const project::Trace> traces);

}  // namespace kv::strip
