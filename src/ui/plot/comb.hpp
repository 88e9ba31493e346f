#pragma once
// Reflection combs: a later arrival τ seconds behind the loudest one ripples the magnitude every
// 1/τ Hz. For every later arrival this estimates that ripple at every point of a response and
// takes it out, loudest arrival first, which leaves the clean curve. Pure functions: nothing kept
// between calls, any thread.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "tf/grid.hpp"
#include "tf/ir.hpp"

namespace kv::ui::plot {

using tf::Arrival;
using tf::Point;

// The ripple at one point: amplitude in dB (never negative) and phase in radians (−π … π).
// (0, 0) where no ripple was fitted.
struct CombFit {
    float amp_db = 0.0f;
    float phase = 0.0f;
    bool operator==(const CombFit&) const = default;
};

struct CleanCurve {
    // One list per input arrival, in input order, one fit per input point; (0, 0) throughout for
    // an arrival that is not later than the reference.
    std::vector<std::vector<CombFit>> combs;
    // The input points with the combs taken out of `mag_db`.
    std::vector<Point> points;
};

// The reference arrival: the loudest, levels compared in the total order of floats (a +NaN
// counts loudest), the last of equal ones. None for no arrivals.
std::optional<std::size_t> reference_arrival(std::span<const Arrival> arrivals);

// `points` in rising frequency; a point takes part in the fits as a neighbour only when its
// coherence is at least `threshold` (never when it is NaN).
CleanCurve clean_curve(std::span<const Point> points, float threshold,
                       std::span<const Arrival> arrivals);

// Clean level minus measured level per point: positive where a comb pulled the magnitude down.
std::vector<float> comb_deviation(std::span<const Point> points, float threshold,
                                  std::span<const Arrival> arrivals);

// `p.mag_db` with the ripple `fit` of an arrival `tau` seconds late taken out; unchanged for a
// fit of (0, 0). The reflection factor is capped at 0.95, so the correction stays between
// −5.80 dB (at a comb peak) and +26.02 dB (at a notch).
float remove_comb(const Point& p, float tau, CombFit fit);

}  // namespace kv::ui::plot
