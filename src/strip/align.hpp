#pragma once
// Aligning one source (B) to another (A) from traces captured at the same positions: the grid
// points where two traces can be compared, the delay and polarity of B that make the two sum
// best over all positions, and the score of a pair of crossover corners.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "project/records.hpp"
#include "project/strip_records.hpp"
#include "project/trace.hpp"

namespace kv::strip {

// (grid index, weight) in index order.
using PointWeights = std::vector<std::pair<std::size_t, float>>;

struct Overlap {
    PointWeights points;
    float f_first = 0.0f;
    float f_last = 0.0f;
};

struct PairedPoint {
    std::size_t index = 0;
    std::complex<float> a;
    std::complex<float> b;
    float weight = 0.0f;
};

struct AlignTerm {
    std::complex<float> x;
    float freq = 0.0f;
    std::complex<float> y;
};

struct AlignTerms {
    std::vector<AlignTerm> terms;
    float energy = 0.0f;
    float weight = 0.0f;
};

struct AlignPosition {
    std::string position;
    AlignTerms terms;
    std::uint64_t delay_a = 0;
    std::uint64_t delay_b = 0;
    std::uint32_t fs = 0;
};

// Limits the search to lags around a starting estimate, with one polarity.
struct AlignWindow {
    float center_ms = 0.0f;
    float half_width_ms = 0.0f;
    bool invert = false;
};

struct AlignCandidate {
    std::int64_t lag = 0;
    float score = 0.0f;
    bool invert = false;
    float agreement = 0.0f;
};

struct AlignResult {
    // Each position with how far the chosen alignment leaves it below its own best, in dB.
    std::vector<std::pair<std::string, float>> positions;
    float delay_ms = 0.0f;  // to add to B; negative: B must come earlier
    bool invert = false;
};

struct CrossoverResult {
    float hp_hz = 0.0f;
    float lp_hz = 0.0f;
    float delay_ms = 0.0f;
    float rms_db = 0.0f;
    bool invert = false;
};

// A's and B's traces at one position.
struct PositionPair {
    project::Trace a;
    project::Trace b;
};

struct CrossoverContext {
    project::Source strip_a;
    project::Source strip_b;
    bool hp_on_b = false;  // B takes the high-pass corner, A the low-pass one; else the reverse
    std::vector<PositionPair> pairs;
    float max_ms = 40.0f;
    std::optional<AlignWindow> window;
    float band_lo = 0.0f;  // R: the crossover band judged for flatness
    float band_hi = 0.0f;  // S
};

PointWeights common_points(const project::Trace& a, const project::Trace& b);
std::optional<Overlap> overlap_points(const project::Trace& a, const project::Trace& b);
std::vector<PairedPoint> pair_points(const project::Trace& a, const project::Trace& b,
                                     const PointWeights& points);

// The points where both pass their gates, the levels differ by at most `threshold_db` and both
// strips' filters together pass at least 0.05; weighted by that pass.
PointWeights level_points(const project::Trace& a, const project::Trace& b,
                          const project::Source& strip_a, const project::Source& strip_b,
                          float threshold_db);

AlignTerms align_terms(std::span<const PairedPoint> overlap, std::span<const PairedPoint> common);

// One entry per pair that has an overlap, in pair order.
std::vector<AlignPosition> align_score(std::span<const PositionPair> pairs);

// Per position, the summed terms at every lag lo … hi: T (the cross term) and G (the phase
// agreement).
struct LagTable {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    std::vector<float> energy;              // per position
    std::vector<std::vector<float>> cross;  // [position][lag − lo]
    std::vector<std::vector<float>> agree;  // [position][lag − lo]
    std::size_t lags() const { return static_cast<std::size_t>(hi - lo + 1); }
};

// Every position's terms at every lag lo … hi, all positions at the rate fs; no lags when
// lo > hi. The lags may lie anywhere, also beyond a search's range.
LagTable lag_table(std::span<const AlignPosition> positions, std::int64_t lo, std::int64_t hi,
                   float fs);

// The weighted power of a position's sum relative to its power sum at one lag and sign.
float align_seat_gain(float energy, float cross, bool invert);

// Every lag in order, each with the polarity options in order.
std::vector<AlignCandidate> lag_candidates(const LagTable& table, std::span<const bool> options);

// The candidates looked up by lag and polarity, for the neighbour test.
class CandidateMap {
  public:
    CandidateMap(std::int64_t lo, std::int64_t hi) : lo_(lo), hi_(hi) {
        for (auto& v : score_)
            v.resize(static_cast<std::size_t>(hi - lo + 1));
        for (auto& v : present_)
            v.assign(static_cast<std::size_t>(hi - lo + 1), false);
    }
    void insert(const AlignCandidate& c);
    std::optional<float> score(std::int64_t lag, bool invert) const;

  private:
    std::int64_t lo_;
    std::int64_t hi_;
    std::vector<float> score_[2];
    std::vector<bool> present_[2];
};

// Kept when it reaches the threshold and no neighbour lag of the same polarity scores higher.
bool align_filter(float threshold, const CandidateMap& all, const AlignCandidate& candidate);

// Of the candidates that align_filter keeps, the one with the best agreement; equal agreement
// prefers the smaller |lag|, then the normal polarity, then the later candidate.
std::optional<AlignCandidate> best_peak(std::span<const AlignCandidate> candidates,
                                        const CandidateMap& all, float threshold);

std::optional<AlignResult> align_search(std::span<const PositionPair> pairs, float max_ms,
                                        std::optional<AlignWindow> window);

// Every pair through copies of the two strips with the upper high-pass and lower low-pass corner
// set, filters on.
std::vector<PositionPair> align_prepare(const CrossoverContext& ctx, float hp_hz, float lp_hz);
std::optional<CrossoverResult> align_candidates(const CrossoverContext& ctx, float hp_hz,
                                                float lp_hz);
std::vector<CrossoverResult> try_candidates(const CrossoverContext& ctx, std::span<const float> hp,
                                            std::span<const float> lp);

// For each position that both sources have a used trace at: the two traces through their strips
// (`strip_by_name`), or as captured.
std::vector<PositionPair> strip_variants(std::span<const std::string> positions,
                                         std::span<const project::Trace> traces,
                                         std::string_view name_a, std::string_view name_b,
                                         const project::Design& design);
std::vector<PositionPair> traces_for_sources(std::span<const std::string> positions,
                                             std::span<const project::Trace> traces,
                                             std::string_view name_a, std::string_view name_b);

}  // namespace kv::strip
