/*
 * Works out how to align one source with a reference and returns candidates to apply plus a text
 * that explains them. align_inputs gathers what a search reads, search_alignment hands it to the
 * function for the chosen mode, and that function returns either a result or a refusal with its
 * reason. The mode functions work only on their arguments and constants, so a search can run away
 * from the interface thread. Throughout, a positive delay or lag belongs to the aligned source and
 * a negative one to the reference, and a flip inverts the aligned source.
 */
#include "ui/panels/align_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "proto/edit.hpp"
#include "strip/align.hpp"
#include "strip/design.hpp"
#include "strip/predict.hpp"
#include "tf/complex.hpp"
#include "tf/grid.hpp"
#include "util/number_text.hpp"
#include "util/numeric.hpp"

namespace kv::ui::panels {

namespace {

using state::AlignCandidate;
using state::AlignMode;
using tf::Cf;

// A search range of ±40 ms, in every mode.
constexpr float kRangeMs = 40.0f;
// −1 dB as an amplitude ratio: peaks within it of the best count.
constexpr float kPeakRatio = 0.8912509f;

// The one way a mode function reports that it can't answer: the flag set, the reason as text and
// no candidates added.
AlignOutcome refuse(std::string text) {
    AlignOutcome out;
    out.refused = true;
    out.text = std::move(text);
    return out;
}

std::string need_here(std::string_view reference, std::string_view aligned) {
    return "Need " + std::string(reference) + " and " + std::string(aligned) +
           " measured at this position";
}

// A frequency already rounded to whole hertz, as a plain number ("125").
std::string whole_hz(float hz) {
    // num::round only rounds the value; num::f32 then turns it into text.
    return num::f32(num::round(hz), false);
}

// Notes bands wider than two octaves: 100..500 Hz has a ratio of 5 and gets the note, 100..400 Hz
// is exactly 4 and does not. The leading space lets callers append it straight after a full stop.
std::string wide_band_note(float lo, float hi) {
    return hi / lo > 4.0f ? " Wide band: set the strips' crossovers to bound it." : "";
}

// The first match wins if several traces of a source are in use at one position. The pointer leads
// into in.traces, so it is good only while the inputs live unchanged.
const project::Trace* ticked(const AlignInputs& in, std::string_view source,
                             std::string_view position) {
    for (const project::Trace& t : in.traces) {
        if (t.source == source && t.position == position && t.used) return &t;
    }
    return nullptr;
}

// Any index below this count is valid in the response, in the confidence and on the frequency
// grid, so loops bounded by it need no further checks.
std::size_t readable(const project::Trace& t) {
    return std::min({strip::grid_response(t).size(), t.confidence.size(), tf::kGridLen});
}

// Does no range check; the index must lie within the trace's grid response.
Cf value_at(const project::Trace& t, std::size_t i) {
    const project::Pair& p = strip::grid_response(t)[i];
    return {p.first, p.second};
}

// The floor turns a zero response into -180 dB instead of minus infinity, which would ruin the
// weighted mean in level_mode.
float level_db(const project::Trace& t, std::size_t i) {
    return 20.0f * std::log10(num::max(tf::abs(value_at(t, i)), 1e-9f));
}

// B's arrival after A's in samples, in signed arithmetic (the records hold them unsigned).
std::int64_t arrival_difference(std::uint64_t a, std::uint64_t b) {
    // Arrivals of 1000 and 1480 samples give 480, and swapped they give -480, which unsigned
    // subtraction would wrap to a huge number.
    return num::saturating_add(num::saturating_cast<std::int64_t>(b),
                               -num::saturating_cast<std::int64_t>(a));
}

std::uint64_t distance(std::int64_t a, std::int64_t b) {
    // Lags stay within a few million samples, so the difference cannot overflow.
    const std::int64_t d = a - b;
    return d < 0 ? static_cast<std::uint64_t>(-d) : static_cast<std::uint64_t>(d);
}

float ms_of(std::int64_t lag, float fs) {
    // 480 samples at 48000 per second are 10 ms. The rate must not be zero; delay_mode refuses
    // that case before it gets here.
    return static_cast<float>(lag) / fs * 1000.0f;
}

// "{} delayed {:.2} ms more{}" with the source that gets the delay and the polarity part.
std::string delayed_text(std::string_view reference, std::string_view aligned, float ms,
                         bool flip) {
    // For -1.25 ms this gives the reference "delayed 1.25 ms more"; the polarity part names the
    // aligned source whatever the sign.
    std::string out(ms >= 0.0f ? aligned : reference);
    out += " delayed " + num::fixed(std::fabs(ms), 2) + " ms more";
    if (flip) out += ", " + std::string(aligned) + " flipped";
    return out;
}

// Takes the weighted mean of the level difference in dB over the band both sources share, and
// offers its opposite as the gain to add.
AlignOutcome level_mode(const AlignInputs& in, std::string_view reference,
                        std::string_view aligned) {
    const auto r = position_trace_without_filters(in, reference);
    const auto a = position_trace_without_filters(in, aligned);
    if (!r || !a) return refuse(need_here(reference, aligned));
    const project::Source strip_r = strip::strip_by_name(in.design, reference);
    const project::Source strip_a = strip::strip_by_name(in.design, aligned);
    // Traces with different sample rates are not compared.
    if (r->fs != a->fs) return refuse(std::string(kNoOverlapText));

    // The band where both play within 10 dB, widened to 15 and 20 dB while it stays narrow.
    const auto& grid = tf::log_grid();
    std::optional<strip::PointWeights> taken;
    std::optional<strip::PointWeights> fallback;
    // Each window must give at least 8 points, which also makes front() and back() valid, and span
    // at least 15 Hz. A band with a ratio of 1.26, about a third of an octave, ends the loop:
    // 100..130 Hz is taken at once. 100..120 Hz is only remembered, and the next window is tried.
    for (const float window : {10.0f, 15.0f, 20.0f}) {
        strip::PointWeights set = strip::level_points(*r, *a, strip_r, strip_a, window);
        if (set.size() < 8) continue;
        const float first = grid[set.front().first];
        const float last = grid[set.back().first];
        if (last - first < 15.0f) continue;
        if (last / first >= 1.26f) {
            taken = std::move(set);
            break;
        }
        // A later, wider window replaces an earlier one, so the widest of the narrow bands is left
        // if none reaches the ratio.
        fallback = std::move(set);
    }
    if (!taken) taken = std::move(fallback);
    if (!taken) return refuse(std::string(kNoOverlapText));

    float sum = 0.0f;
    float weights = 0.0f;
    for (const auto& [i, w] : *taken) {
        // Aligned minus reference, so a positive result means the aligned source is louder.
        sum += w * (level_db(*a, i) - level_db(*r, i));
        weights += w;
    }
    // Written as a negated comparison so that a NaN is refused along with zero, before the
    // division.
    if (!(weights > 0.0f)) return refuse(std::string(kNoOverlapText));
    const float d = sum / weights;
    const float lo = grid[taken->front().first];
    const float hi = grid[taken->back().first];

    AlignOutcome out;
    // The sign turns round here: a source measured 3 dB above the reference gets a gain of -3 dB.
    out.candidates = {level_candidate(-d, lo, hi)};
    out.text = std::string(aligned) + " was " + num::fixed_signed(d, 1) + " dB against " +
               std::string(reference) + " over " + whole_hz(lo) + ".." + whole_hz(hi) + " Hz." +
               wide_band_note(lo, hi);
    return out;
}

// Scores every whole-sample lag in both polarities, lets best_peak choose one, then looks for
// other lags that do nearly as well. The rest describes the choice: how sharp it is, how much the
// pair gains and what the sum looks like.
AlignOutcome delay_mode(const AlignInputs& in, std::string_view reference,
                        std::string_view aligned) {
    const auto r = position_trace_with_filters(in, reference);
    const auto a = position_trace_with_filters(in, aligned);
    if (!r || !a) return refuse(need_here(reference, aligned));
    const auto overlap = strip::overlap_points(*r, *a);
    // Without a rate no lag is a time.
    if (!overlap || r->fs == 0) return refuse(std::string(kNoOverlapText));
    const float fs = static_cast<float>(r->fs);

    const strip::PointWeights common = strip::common_points(*r, *a);
    const auto o = strip::pair_points(*r, *a, overlap->points);
    const auto c = strip::pair_points(*r, *a, common);
    const strip::AlignPosition position{in.position, strip::align_terms(o, c), r->delay_samples,
                                        a->delay_samples, r->fs};
    const float energy = position.terms.energy;
    // The same ±40 ms in samples: 1920 each way at 48000 per second.
    const std::int64_t n = num::saturating_cast<std::int64_t>(0.04f * fs);
    const std::span<const strip::AlignPosition> one(&position, 1);
    const strip::LagTable table = strip::lag_table(one, -n, n, fs);
    // The energy of a sum is the two energies plus or minus twice their cross term, so one table
    // of cross terms serves both polarities. With an energy of 2 and a cross term of 0.9 the
    // scores are 3.8 normal and 0.2 inverted. The floor catches results that rounding pushes below
    // zero.
    auto score = [&](float cross, bool invert) {
        return num::max(energy + (invert ? -2.0f : 2.0f) * cross, 0.0f);
    };

    // Every lag in ascending order, the normal polarity before the inverted one.
    std::vector<strip::AlignCandidate> entries;
    entries.reserve(table.lags() * 2);
    float top = std::numeric_limits<float>::lowest();
    for (std::size_t j = 0; j < table.lags(); ++j) {
        for (const bool invert : {false, true}) {
            const float s = score(table.cross[0][j], invert);
            // Row j of the table stands for lag j - n, so row 0 is -n and row n is no shift.
            entries.push_back({-n + static_cast<std::int64_t>(j), s, invert, table.agree[0][j]});
            top = num::max(top, s);
        }
    }
    // Scores are energies, converted to dB with 10·log10 below, so this ratio lets in peaks down
    // to about 0.5 dB under the top one.
    const float threshold = kPeakRatio * top;
    strip::CandidateMap map(-n, n);
    for (const auto& e : entries)
        map.insert(e);
    const auto best = strip::best_peak(entries, map, threshold);
    if (!best) return refuse(std::string(kNoOverlapText));

    // The weighted centre of the overlap on a log scale.
    const auto& grid = tf::log_grid();
    // A weighted geometric mean: with equal weights, 50 and 200 Hz give 100 Hz, not 125. Without
    // any weight the middle of the band's edges stands in, so the division is skipped.
    float log_sum = 0.0f;
    float weights = 0.0f;
    for (const auto& [i, w] : overlap->points) {
        log_sum += w * std::log(grid[i]);
        weights += w;
    }
    const float centre = weights > 0.0f ? std::exp(log_sum / weights)
                                        : std::sqrt(overlap->f_first * overlap->f_last);

    // Other delays that sum within 1 dB, a quarter period apart from the best and each other.
    std::vector<const strip::AlignCandidate*> near;
    // These pointers lead into entries, which must not grow or be reordered from here on.
    for (const auto& e : entries)
        if (e.score >= threshold) near.push_back(&e);
    // Stable, so equal scores keep the order of entries: the lower lag first, and the normal
    // polarity before the inverted one.
    std::stable_sort(near.begin(), near.end(),
                     [](const auto* x, const auto* y) { return x->score > y->score; });
    // In samples: at 48000 per second and a centre of 100 Hz a quarter period is 120.
    const float quarter = 0.25f * fs / centre;
    std::vector<std::pair<float, bool>> alternatives;
    std::vector<std::int64_t> kept;
    for (const strip::AlignCandidate* e : near) {
        auto apart = [&](std::int64_t m) {
            return static_cast<float>(distance(e->lag, m)) > quarter;
        };
        // Best scores come first, so each group of neighbouring lags is represented by its
        // strongest. The best lag is 0 away from itself and drops out here, and so does the same
        // lag with the other polarity.
        if (!apart(best->lag) || !std::all_of(kept.begin(), kept.end(), apart)) continue;
        const float ms = ms_of(e->lag, fs);
        alternatives.emplace_back(ms, e->invert);
        kept.push_back(num::saturating_cast<std::int64_t>(ms / 1000.0f * fs));
    }

    // How much the sum drops an eighth of a period off, beyond the range if need be.
    const std::int64_t step =
        std::max<std::int64_t>(num::round_to<std::int64_t>(0.125f * fs / centre), 1);
    // Makes a fresh table of a single lag, because a neighbour of a best lag near the limit lies
    // outside the table above. The polarity stays that of the best peak.
    auto score_at = [&](std::int64_t lag) {
        const strip::LagTable t = strip::lag_table(one, lag, lag, fs);
        return score(t.cross[0][0], best->invert);
    };
    // The lower of the two neighbours counts. Half the best score reads as -3.0 dB, and the floor
    // holds a complete cancellation at -90 dB.
    const float drop_db =
        10.0f * std::log10(num::max(num::min(score_at(num::saturating_add(best->lag, -step)),
                                             score_at(num::saturating_add(best->lag, step))) /
                                        best->score,
                                    1e-9f));
    // Relative to the two energies simply added: twice that energy is +3.0 dB, while a value below
    // zero means the sources partly cancel even at their best.
    const float sum_db = 10.0f * std::log10(num::max(best->score / energy, 1e-9f));

    // The predicted sum at the best delay and polarity.
    const float tau = static_cast<float>(num::saturating_add(
                          best->lag, arrival_difference(r->delay_samples, a->delay_samples))) /
                      fs;
    const float sign = best->invert ? -1.0f : 1.0f;
    const std::size_t len = std::min(readable(*r), readable(*a));
    std::vector<tf::GridValue> sum(len);
    for (std::size_t i = 0; i < len; ++i) {
        // A delay turns the phase in proportion to frequency, and the sign applies the flip; the
        // reference stays as it is.
        const Cf y =
            value_at(*r, i) + value_at(*a, i) * tf::cis(-tf::kTwoPi * grid[i] * tau) * sign;
        // A point of the sum is given the confidence of the weaker of its two sources.
        sum[i] = {y.re, y.im, num::min(r->confidence[i], a->confidence[i])};
    }

    state::DelayReport report;
    report.points = tf::points_from_grid(sum);
    report.alternatives = alternatives;
    report.point_count = static_cast<std::uint32_t>(overlap->points.size());
    report.ms = ms_of(best->lag, fs);
    report.sum_db = sum_db;
    report.drop_db = drop_db;
    report.step_ms = ms_of(step, fs);
    report.lo_hz = overlap->f_first;
    report.hi_hz = overlap->f_last;
    report.flip = best->invert;
    // A best lag at either end of the range may be the slope of a peak further out, so the text
    // below warns about it.
    report.hit_limit = distance(best->lag, 0) >= static_cast<std::uint64_t>(n);

    AlignOutcome out;
    out.candidates.push_back(delay_candidate(report.ms, report.flip));
    // The best comes first, then at most three alternatives, so up to four buttons. The report
    // keeps the whole list.
    for (std::size_t k = 0; k < alternatives.size() && k < 3; ++k)
        out.candidates.push_back(delay_candidate(alternatives[k].first, alternatives[k].second));
    std::string text = delayed_text(reference, aligned, report.ms, report.flip);
    text += ". Sum " + num::fixed_signed(sum_db, 1) + " dB over " + whole_hz(report.lo_hz) + ".." +
            whole_hz(report.hi_hz) + " Hz, " + std::to_string(report.point_count) + " points, " +
            num::fixed(drop_db, 1) + " dB at ±" + num::fixed(report.step_ms, 1) + " ms.";
    if (report.hit_limit) text += " Hit the search limit, do not trust this.";
    if (!alternatives.empty()) text += " Other delays sum the same, pick by geometry.";
    text += wide_band_note(report.lo_hz, report.hi_hz);
    out.text = std::move(text);
    // Moved last, because the text above still reads its fields.
    out.report = std::move(report);
    return out;
}

// Finds a single delay and polarity for all positions together, so there is one candidate, and the
// text tells what the compromise costs at each.
AlignOutcome all_positions_mode(const AlignInputs& in, std::string_view reference,
                                std::string_view aligned) {
    // The current position must have both sources in use, even though the search itself takes its
    // pairs from all positions.
    if (!ticked(in, reference, in.position) || !ticked(in, aligned, in.position))
        return refuse(need_here(reference, aligned));
    const std::vector<strip::PositionPair> pairs =
        strip::strip_variants(in.positions, in.traces, reference, aligned, in.design);
    // With a single pair there would be nothing to compromise between.
    if (pairs.size() < 2)
        return refuse("Need " + std::string(reference) + " and " + std::string(aligned) +
                      " captured at two or more positions");
    const auto found = strip::align_search(pairs, kRangeMs, std::nullopt);
    if (!found) return refuse(std::string(kNoOverlapText));

    AlignOutcome out;
    out.candidates = {delay_candidate(found->delay_ms, found->invert)};
    std::string text = delayed_text(reference, aligned, found->delay_ms, found->invert);
    text += ". Against each seat's own best: ";
    for (std::size_t k = 0; k < found->positions.size(); ++k) {
        if (k > 0) text += ", ";
        text += found->positions[k].first + " " + num::fixed(found->positions[k].second, 1) + " dB";
    }
    out.text = std::move(text);
    return out;
}

// Which source's high pass meets the other's low pass, from the filters switched on: true when
// the aligned source is the upper one; none when the switches allow neither.
std::optional<bool> aligned_is_upper(const project::Source& reference,
                                     const project::Source& aligned) {
    // Without a high pass the aligned source can only be the lower one, which takes its own low
    // pass and the reference's high pass.
    if (!aligned.hp.on) {
        if (reference.hp.on && aligned.lp.on) return false;
        return std::nullopt;
    }
    // The mirror case: only the aligned source has a high pass, so it is the upper one if the
    // reference has a low pass to meet it.
    if (!reference.hp.on) {
        if (reference.lp.on) return true;
        return std::nullopt;
    }
    // From here both high passes are on, and the low passes decide.
    if (!reference.lp.on) {
        if (aligned.lp.on) return false;
        return std::nullopt;
    }
    if (!aligned.lp.on) return true;
    // All four filters are on, so the source with the higher high pass is the upper one: aligned
    // at 80 Hz against a reference at 30 Hz gives true. A tie goes to the aligned source.
    return aligned.hp.hz >= reference.hp.hz;
}

// Tries a grid of corner pairs around the present crossover, aligns each one and offers the
// flattest that differ clearly. It works on all positions; the current one only appears in the
// wording of a refusal.
AlignOutcome crossover_mode(const AlignInputs& in, std::string_view reference,
                            std::string_view aligned) {
    strip::CrossoverContext ctx;
    // Strip a is the reference and b the aligned source; hp_on_b and the order of the names passed
    // below rely on that.
    ctx.strip_a = strip::strip_by_name(in.design, reference);
    ctx.strip_b = strip::strip_by_name(in.design, aligned);
    const auto upper_is_aligned = aligned_is_upper(ctx.strip_a, ctx.strip_b);
    if (!upper_is_aligned) return refuse(std::string(kSwitchFiltersText));
    ctx.hp_on_b = *upper_is_aligned;
    const project::Source& upper = ctx.hp_on_b ? ctx.strip_b : ctx.strip_a;
    const project::Source& lower = ctx.hp_on_b ? ctx.strip_a : ctx.strip_b;
    const float hp0 = upper.hp.hz;
    const float lp0 = lower.lp.hz;
    // The geometric mean, the middle on an octave scale: corners of 80 and 125 Hz give 100 Hz.
    const float c = std::sqrt(hp0 * lp0);
    // Everything below divides by c or takes logarithms from it, so a zero corner, a NaN or an
    // overflowing product has to stop here.
    if (!(hp0 * lp0 > 0.0f) || !std::isfinite(c)) return refuse(std::string(kSetCornersText));

    ctx.pairs = strip::traces_for_sources(in.positions, in.traces, reference, aligned);
    if (ctx.pairs.empty()) return refuse(need_here(reference, aligned));
    ctx.max_ms = kRangeMs;
    // One octave each way: a centre of 100 Hz gives 50..200 Hz.
    ctx.band_lo = 0.5f * c;
    ctx.band_hi = 2.0f * c;

    // Every corner pair is aligned within half a period of the alignment at the centre.
    const auto centre =
        strip::align_search(strip::align_prepare(ctx, c, c), kRangeMs, std::nullopt);
    if (!centre) return refuse(std::string(kNoOverlapText));
    // Half a period in milliseconds: 5 ms at 100 Hz. It needs the centre's result, and has to be
    // set before the corner pairs are tried, as they take it from ctx.
    ctx.window = strip::AlignWindow{centre->delay_ms, 500.0f / c, centre->invert};

    std::vector<float> corners;
    // The band is two octaves, so there are 12 steps of a sixth of an octave and 13 corners, or up
    // to 169 pairs. From 50 Hz the next corner is about 56.1 Hz.
    const int steps = static_cast<int>(std::floor(6.0f * std::log2(ctx.band_hi / ctx.band_lo)));
    for (int w = 0; w <= steps; ++w)
        corners.push_back(ctx.band_lo * std::pow(2.0f, static_cast<float>(w) / 6.0f));
    std::vector<strip::CrossoverResult> records = strip::try_candidates(ctx, corners, corners);
    const std::size_t tried = records.size();
    // total_cmp is used because a NaN compared with a plain "<" would break the ordering that the
    // sort depends on.
    std::stable_sort(records.begin(), records.end(), [](const auto& x, const auto& y) {
        return num::total_cmp(x.rms_db, y.rms_db) < 0;
    });
    // Aligned separately, since the present corners need not fall on the grid. No result here
    // doesn't stop the search; the text then says "no overlap".
    const auto as_they_were = strip::align_candidates(ctx, hp0, lp0);

    std::vector<const strip::CrossoverResult*> kept;
    for (const strip::CrossoverResult& rec : records) {
        if (kept.size() == 4) break;
        // A pair is dropped only if both corners lie within 0.2 octave of one already kept.
        // Neighbours on the grid are a sixth of an octave apart, about 0.17, so two steps in
        // either corner are enough to count as different.
        const bool close = std::any_of(kept.begin(), kept.end(), [&](const auto* k) {
            return std::fabs(std::log2(rec.hp_hz / k->hp_hz)) < 0.2f &&
                   std::fabs(std::log2(rec.lp_hz / k->lp_hz)) < 0.2f;
        });
        if (!close) kept.push_back(&rec);
    }
    // The first record is kept whatever it is, so an empty list means there were no records. Past
    // this point kept.front() and records.back() are valid.
    if (kept.empty()) return refuse(std::string(kNoOverlapText));

    AlignOutcome out;
    // The corners are rounded to whole hertz for use in the strips, 56.12 to 56, while delay and
    // ripple stay those found for the unrounded pair.
    for (const strip::CrossoverResult* k : kept)
        out.candidates.push_back(crossover_candidate(num::round(k->hp_hz), num::round(k->lp_hz),
                                                     k->delay_ms, k->rms_db, k->invert,
                                                     ctx.hp_on_b));
    const float best = kept.front()->rms_db;
    std::string text = "Flattest of " + std::to_string(tried) + " corner pairs " +
                       num::fixed(ctx.band_lo, 0) + ".." + num::fixed(ctx.band_hi, 0) +
                       " Hz, each aligned on its own: ripple " + num::fixed(best, 1) +
                       " dB, every seat (" + std::to_string(ctx.pairs.size()) +
                       ") about its own tilt over that band. HP " + num::fixed(hp0, 0) + " / LP " +
                       num::fixed(lp0, 0) + " as they were: ";
    text += as_they_were ? num::fixed(as_they_were->rms_db, 1) + " dB" : "no overlap";
    // With a best ripple of 1.0 dB and 1.2 dB for the present corners the difference is 0.2, so
    // the text says that changing them gains little.
    if (as_they_were && as_they_were->rms_db - best < 0.3f)
        text += ", as good: the corners hardly matter here, choose by what the boxes can take";
    text += ". Worst pair " + num::fixed(records.back().rms_db, 1) + " dB.";
    out.text = std::move(text);
    return out;
}

}  // namespace

// Gathers its own trace records, so the search doesn't read the caller's span once this returns.
// Only the two sources' traces are taken.
AlignInputs align_inputs(std::span<const project::Trace> traces, std::string position,
                         std::vector<project::Source> strips, std::string_view reference,
                         std::string_view aligned) {
    AlignInputs in;
    in.position = std::move(position);
    in.design.sources = std::move(strips);
    for (const project::Trace& t : traces) {
        // Runs before the source is checked, so the list holds positions from all traces, each
        // once and in order of first appearance.
        if (std::find(in.positions.begin(), in.positions.end(), t.position) == in.positions.end())
            in.positions.push_back(t.position);
        if (t.source != reference && t.source != aligned) continue;
        // The fields are set one by one; a field added to Trace keeps its default in the search
        // until it is listed here.
        project::Trace& copy = in.traces.emplace_back();
        copy.name = t.name;
        copy.source = t.source;
        copy.position = t.position;
        copy.fs = t.fs;
        copy.n = t.n;
        copy.delay_samples = t.delay_samples;
        copy.gate = t.gate;
        copy.h = t.h;
        copy.confidence = t.confidence;
        copy.windowed = t.windowed;
        copy.visible = t.visible;
        copy.used = t.used;
        copy.id = t.id;
        copy.flipped = t.flipped;
    }
    return in;
}

// Gives nothing if the source has no trace in use at the current position, which callers turn into
// a refusal. The last argument to through_strip is all that separates this from the version
// without filters.
std::optional<project::Trace> position_trace_with_filters(const AlignInputs& in,
                                                          std::string_view source) {
    const project::Trace* t = ticked(in, source, in.position);
    if (!t) return std::nullopt;
    return strip::through_strip(*t, strip::strip_by_name(in.design, source), true);
}

std::optional<project::Trace> position_trace_without_filters(const AlignInputs& in,
                                                             std::string_view source) {
    const project::Trace* t = ticked(in, source, in.position);
    if (!t) return std::nullopt;
    return strip::through_strip(*t, strip::strip_by_name(in.design, source), false);
}

// AlignMode::None, or a value outside the enum, falls through to the refusal at the end. The
// switch has no default, so compilers that check enum switches can point out a new mode not
// handled here.
AlignOutcome search_alignment(const AlignInputs& in, std::string_view reference,
                              std::string_view aligned, AlignMode mode) {
    switch (mode) {
        case AlignMode::Level:
            return level_mode(in, reference, aligned);
        case AlignMode::Delay:
            return delay_mode(in, reference, aligned);
        case AlignMode::DelayAllPositions:
            return all_positions_mode(in, reference, aligned);
        case AlignMode::Crossover:
            return crossover_mode(in, reference, aligned);
        case AlignMode::None:
            break;
    }
    return refuse(std::string(kNoOverlapText));
}

// Slots: gain in dB, then the band's lower and upper edge in Hz.
AlignCandidate level_candidate(float gain_db, float lo_hz, float hi_hz) {
    return {AlignCandidate::Kind::Level, false, false, gain_db, lo_hz, hi_hz, 0.0f};
}

// Slots: the signed delay in ms alone; the unused ones are zero.
AlignCandidate delay_candidate(float ms, bool flip) {
    return {AlignCandidate::Kind::Delay, flip, false, ms, 0.0f, 0.0f, 0.0f};
}

// Slots: high pass and low pass in Hz, signed delay in ms, ripple in dB. The delay is in the third
// slot here but in the first for a delay candidate, so readers must check the kind first.
AlignCandidate crossover_candidate(float hp_hz, float lp_hz, float ms, float ripple_db, bool flip,
                                   bool aligned_is_upper) {
    return {AlignCandidate::Kind::Crossover, flip, aligned_is_upper, hp_hz, lp_hz, ms, ripple_db};
}

}  // namespace kv::ui::panels
