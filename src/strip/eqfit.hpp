#pragma once
// The EQ fit: brings a source's position average to the target curve by moving the shaping's
// gains and knees, then placing parametric bands one by one on what is left, tuning them all
// together, and dropping those that do not earn their keep.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "project/strip_records.hpp"
#include "strip/average.hpp"
#include "tf/grid.hpp"

namespace kv::strip {

// What the fit may move.
struct FitMoves {
    bool gains = true;  // the shaping's gains
    bool knees = true;  // the shaping's corner frequencies
    bool bands = true;  // replace the parametric bands; off keeps the given ones
    bool operator==(const FitMoves&) const = default;
};

struct FitResult {
    std::vector<project::Band>
        bands;  // ascending hz, each on; the given ones when bands were not moved
    std::vector<tf::Point> corrected;
    std::vector<tf::Point> eq_curve;
    std::vector<std::pair<float, float>> disagree_ranges;  // (first Hz, last Hz)
    std::vector<float> freq;
    std::vector<float> level_db;
    std::vector<float> confidence;
    std::vector<float> spread_db;
    std::vector<float> weights;
    float bass_db = 0.0f;
    bool curve_on = false;
    project::Shaping shaping;
    float level_offset_db = 0.0f;
    float rms_before_db = 0.0f;
    float rms_after_db = 0.0f;
};

// Nothing when there is nothing to fit: no points, no weight inside lo … hi, none left after
// fading the deep dips, a range turned around (lo_hz above hi_hz) or a boost limit below −15 dB.
std::optional<FitResult> fit_eq(const PositionAverage& average, std::size_t band_count,
                                float max_boost_db, float split_hz, float hi_hz, float bass_db,
                                bool curve_on, bool shelves, const project::Shaping& shaping,
                                std::span<const project::Band> bands, FitMoves moves, float lo_hz);

// The weighted squared deviation of e plus the band curves about its weighted mean, so only the
// shape counts. With the penalty, boosts cost a little and a boost past the limit is refused
// (+∞).
float fit_cost(std::span<const float> e, std::span<const float> w,
               std::span<const std::vector<float>> curves, bool penalty, float limit_db);

float band_set_cost(std::span<const float> r, std::span<const float> w,
                    std::span<const float> freqs, std::span<const project::Band> bands,
                    bool penalty, float limit_db);

// The coordinate search over frequency, gain and Q of every band.
void refine_bands(std::vector<project::Band>& bands, std::span<const float> r,
                  std::span<const float> w, std::span<const float> freqs, float max_boost_db,
                  float lo, float hi, float split_hz);

// The spacing rule for band n (or a new band when n is absent) at frequency x: at least a third
// of an octave from every other band, and no wide cut within half its width of a narrower boost.
bool band_placement_ok(std::span<const project::Band> bands, std::optional<std::size_t> n, float x);

// The shaping's dB plus the bands' dB at freqs[i].
float eq_curve_db(std::span<const project::Band> bands, const project::Shaping& shaping,
                  std::span<const float> freqs, std::size_t i);

// The fit range of a strip: lo = the high-pass corner when that filter is on, at least 40 Hz;
// hi = the low-pass corner when that filter is on, at most 16 kHz.
struct FitRange {
    float lo = 40.0f;
    float hi = 16000.0f;
};
FitRange fit_range(const project::Source& strip);

// The lowest peak frequency of a zone fit: the strip's split limited to the range. Nothing when
// the range is turned around (a high-pass corner above the low-pass corner): there is then
// nothing to fit, which `nothing_to_fit_text` says.
std::optional<float> zone_split_hz(float split_hz, const FitRange& range);

// "Nothing confident to fit between {lo} and {hi} Hz; check the crossover".
std::string nothing_to_fit_text(const FitRange& range);

}  // namespace kv::strip
