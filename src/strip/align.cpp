#include "strip/align.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "strip/design.hpp"
#include "strip/detail/design.hpp"
#include "strip/predict.hpp"
#include "tf/grid.hpp"
#include "util/numeric.hpp"

namespace kv::strip {

using namespace detail;

namespace {

// More lags than this is no alignment anyone asked for (40 ms at 1 MHz is 80,001); such a
// search gives nothing instead of exhausting memory.
constexpr std::uint64_t kMaxLags = std::uint64_t{1} << 22;

std::size_t readable(const project::Trace& t) {
    return std::min({grid_response(t).size(), t.confidence.size(), tf::kGridLen});
}

bool passes(const project::Trace& t, std::size_t i) {
    return t.confidence[i] >= t.gate;
}

Cf value_at(const project::Trace& t, std::size_t i) {
    const project::Pair& p = grid_response(t)[i];
    return {p.first, p.second};
}

float level_db(const project::Trace& t, std::size_t i) {
    return 20.0f * std::log10(num::max(abs(value_at(t, i)), 1e-9f));
}

// delay_b − delay_a in samples, saturating.
std::int64_t arrival_difference(std::uint64_t delay_a, std::uint64_t delay_b) {
    return num::saturating_add(num::saturating_cast<std::int64_t>(delay_b),
                               -num::saturating_cast<std::int64_t>(delay_a));
}

std::uint64_t unsigned_abs(std::int64_t v) {
    return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

}  // namespace

PointWeights common_points(const project::Trace& a, const project::Trace& b) {
    PointWeights out;
    const std::size_t n = std::min(readable(a), readable(b));
    for (std::size_t i = 0; i < n; ++i) {
        if (passes(a, i) && passes(b, i))
            out.emplace_back(i, num::min(a.confidence[i], b.confidence[i]));
    }
    return out;
}

std::optional<Overlap> overlap_points(const project::Trace& a, const project::Trace& b) {
    if (a.fs != b.fs) return std::nullopt;
    const auto& grid = tf::log_grid();
    const std::size_t n = std::min(readable(a), readable(b));
    std::array<float, tf::kGridLen> diff{};
    std::array<bool, tf::kGridLen> both{};
    for (std::size_t i = 0; i < n; ++i) {
        both[i] = passes(a, i) && passes(b, i);
        if (both[i]) diff[i] = std::fabs(level_db(a, i) - level_db(b, i));
    }
    std::optional<Overlap> fallback;
    for (const float threshold : {10.0f, 15.0f, 20.0f}) {
        Overlap sel;
        for (std::size_t i = 0; i < n; ++i) {
            if (both[i] && diff[i] <= threshold) {
                sel.points.emplace_back(i, num::min(a.confidence[i], b.confidence[i]));
            }
        }
        if (sel.points.size() < 8) continue;
        sel.f_first = grid[sel.points.front().first];
        sel.f_last = grid[sel.points.back().first];
        if (sel.f_last - sel.f_first < 15.0f) continue;
        if (sel.f_last / sel.f_first >= 1.26f) return sel;
        fallback = std::move(sel);
    }
    return fallback;
}

std::vector<PairedPoint> pair_points(const project::Trace& a, const project::Trace& b,
                                     const PointWeights& points) {
    std::vector<PairedPoint> out;
    out.reserve(points.size());
    const std::size_t n = std::min(readable(a), readable(b));
    for (const auto& [i, w] : points) {
        if (i >= n) continue;
        out.push_back({i, value_at(a, i), value_at(b, i), w});
    }
    return out;
}

PointWeights level_points(const project::Trace& a, const project::Trace& b,
                          const project::Source& strip_a, const project::Source& strip_b,
                          float threshold_db) {
    const auto& grid = tf::log_grid();
    PointWeights out;
    const std::size_t n = std::min(readable(a), readable(b));
    for (std::size_t i = 0; i < n; ++i) {
        if (!passes(a, i) || !passes(b, i)) continue;
        if (!(std::fabs(level_db(a, i) - level_db(b, i)) <= threshold_db)) continue;
        const float f = grid[i];
        const Cf fa = Cf::from(filter_response(strip_a.hp, f, false)) *
                      Cf::from(filter_response(strip_a.lp, f, true));
        const Cf fb = Cf::from(filter_response(strip_b.hp, f, false)) *
                      Cf::from(filter_response(strip_b.lp, f, true));
        const float pass = abs(fa) * abs(fb);
        if (!(pass >= 0.05f)) continue;
        out.emplace_back(i, num::min(a.confidence[i], b.confidence[i]) * pass);
    }
    return out;
}

AlignTerms align_terms(std::span<const PairedPoint> overlap, std::span<const PairedPoint> common) {
    const auto& grid = tf::log_grid();
    AlignTerms out;
    std::array<int, tf::kGridLen> slot;
    slot.fill(-1);
    auto freq_of = [&](std::size_t i) { return i < tf::kGridLen ? grid[i] : 0.0f; };
    for (const PairedPoint& q : common) {
        const Cf a = Cf::from(q.a);
        const Cf b = Cf::from(q.b);
        const float mag = abs(a) * abs(b);
        if (!(mag > 0.0f)) continue;
        const Cf y = b * q.weight * conj(a) / mag;
        if (q.index < tf::kGridLen) slot[q.index] = static_cast<int>(out.terms.size());
        out.terms.push_back({{0.0f, 0.0f}, freq_of(q.index), y});
        out.weight += q.weight;
    }
    for (const PairedPoint& p : overlap) {
        const Cf a = Cf::from(p.a);
        const Cf b = Cf::from(p.b);
        const Cf x = b * p.weight * conj(a);
        if (p.index < tf::kGridLen && slot[p.index] >= 0) {
            out.terms[static_cast<std::size_t>(slot[p.index])].x = x;
        } else {
            if (p.index < tf::kGridLen) slot[p.index] = static_cast<int>(out.terms.size());
            out.terms.push_back({x, freq_of(p.index), {0.0f, 0.0f}});
        }
        out.energy += p.weight * (norm_sq(a) + norm_sq(b));
    }
    return out;
}

std::vector<AlignPosition> align_score(std::span<const PositionPair> pairs) {
    std::vector<AlignPosition> out;
    for (const PositionPair& pair : pairs) {
        const auto overlap = overlap_points(pair.a, pair.b);
        if (!overlap) continue;
        const PointWeights common = common_points(pair.a, pair.b);
        const auto p = pair_points(pair.a, pair.b, overlap->points);
        const auto q = pair_points(pair.a, pair.b, common);
        out.push_back({pair.a.position, align_terms(p, q), pair.a.delay_samples,
                       pair.b.delay_samples, pair.a.fs});
    }
    return out;
}

float align_seat_gain(float energy, float cross, bool invert) {
    const float s = invert ? -1.0f : 1.0f;
    return num::max(energy + s * 2.0f * cross, 0.0f) / num::max(energy, 1e-12f);
}

namespace {

// T and G of one position at every lag of the table.
void fill_lags(const AlignPosition& pos, std::int64_t lo, std::size_t lags, float fs,
               std::vector<float>& cross, std::vector<float>& agree) {
    cross.assign(lags, 0.0f);
    agree.assign(lags, 0.0f);
    const std::int64_t base = arrival_difference(pos.delay_a, pos.delay_b);
    const auto& terms = pos.terms.terms;
    std::vector<float> xr(terms.size()), xi(terms.size()), yr(terms.size()), yi(terms.size()),
        fr(terms.size());
    for (std::size_t t = 0; t < terms.size(); ++t) {
        xr[t] = terms[t].x.real();
        xi[t] = terms[t].x.imag();
        yr[t] = terms[t].y.real();
        yi[t] = terms[t].y.imag();
        fr[t] = -tf::kTwoPi * terms[t].freq;
    }
    for (std::size_t j = 0; j < lags; ++j) {
        const std::int64_t lag = lo + static_cast<std::int64_t>(j);
        const float tau = static_cast<float>(num::saturating_add(lag, base)) / fs;
        float c_sum = 0.0f;
        float y_re = 0.0f;
        float y_im = 0.0f;
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const float phi = fr[t] * tau;
            const float c = std::cos(phi);
            const float s = std::sin(phi);
            c_sum += xr[t] * c - xi[t] * s;
            y_re += yr[t] * c - yi[t] * s;
            y_im += yr[t] * s + yi[t] * c;
        }
        cross[j] = c_sum;
        agree[j] = pos.terms.weight > 0.0f ? std::hypot(y_re, y_im) / pos.terms.weight : 0.0f;
    }
}

}  // namespace

LagTable lag_table(std::span<const AlignPosition> positions, std::int64_t lo, std::int64_t hi,
                   float fs) {
    LagTable table;
    table.lo = lo;
    table.hi = hi;
    if (lo > hi) return table;
    const std::size_t lags = table.lags();
    table.energy.reserve(positions.size());
    table.cross.resize(positions.size());
    table.agree.resize(positions.size());
    for (std::size_t k = 0; k < positions.size(); ++k) {
        table.energy.push_back(positions[k].terms.energy);
        fill_lags(positions[k], lo, lags, fs, table.cross[k], table.agree[k]);
    }
    return table;
}

std::vector<AlignCandidate> lag_candidates(const LagTable& table, std::span<const bool> options) {
    std::vector<AlignCandidate> out;
    const std::size_t lags = table.lags();
    const std::size_t positions = table.energy.size();
    out.reserve(lags * options.size());
    for (std::size_t j = 0; j < lags; ++j) {
        float agreement = 0.0f;
        for (std::size_t k = 0; k < positions; ++k)
            agreement += table.agree[k][j];
        agreement /= static_cast<float>(positions);
        for (const bool invert : options) {
            float score = 0.0f;
            for (std::size_t k = 0; k < positions; ++k) {
                score += align_seat_gain(table.energy[k], table.cross[k][j], invert);
            }
            out.push_back({table.lo + static_cast<std::int64_t>(j), score, invert, agreement});
        }
    }
    return out;
}

void CandidateMap::insert(const AlignCandidate& c) {
    if (c.lag < lo_ || c.lag > hi_) return;
    const auto j = static_cast<std::size_t>(c.lag - lo_);
    score_[c.invert][j] = c.score;
    present_[c.invert][j] = true;
}

std::optional<float> CandidateMap::score(std::int64_t lag, bool invert) const {
    if (lag < lo_ || lag > hi_) return std::nullopt;
    const auto j = static_cast<std::size_t>(lag - lo_);
    if (!present_[invert][j]) return std::nullopt;
    return score_[invert][j];
}

bool align_filter(float threshold, const CandidateMap& all, const AlignCandidate& candidate) {
    if (!(candidate.score >= threshold)) return false;
    for (const std::int64_t step : {-1, 1}) {
        if (candidate.lag == (step < 0 ? std::numeric_limits<std::int64_t>::min()
                                       : std::numeric_limits<std::int64_t>::max()))
            continue;
        const auto n = all.score(candidate.lag + step, candidate.invert);
        if (n && *n > candidate.score) return false;
    }
    return true;
}

std::optional<AlignCandidate> best_peak(std::span<const AlignCandidate> candidates,
                                        const CandidateMap& all, float threshold) {
    std::optional<AlignCandidate> chosen;
    for (const AlignCandidate& c : candidates) {
        if (!align_filter(threshold, all, c)) continue;
        if (!chosen) {
            chosen = c;
            continue;
        }
        const auto order = num::total_cmp(c.agreement, chosen->agreement);
        if (order > 0) {
            chosen = c;
        } else if (order == 0) {
            const std::uint64_t la = unsigned_abs(c.lag);
            const std::uint64_t lb = unsigned_abs(chosen->lag);
            if (la < lb || (la == lb && !(c.invert && !chosen->invert))) chosen = c;
        }
    }
    return chosen;
}

std::optional<AlignResult> align_search(std::span<const PositionPair> pairs, float max_ms,
                                        std::optional<AlignWindow> window) {
    const std::vector<AlignPosition> positions = align_score(pairs);
    if (positions.empty()) return std::nullopt;
    const std::uint32_t fs_u = positions.front().fs;
    for (const AlignPosition& p : positions) {
        if (p.fs != fs_u) return std::nullopt;
    }
    // No lag can be turned into time without a sample rate.
    if (fs_u == 0) return std::nullopt;
    const float fs = static_cast<float>(fs_u);

    const std::int64_t limit = num::saturating_cast<std::int64_t>(max_ms / 1000.0f * fs);
    // A negative range has no lags; clamping to it would turn the bounds around.
    if (limit < 0) return std::nullopt;
    std::int64_t lo = -limit;
    std::int64_t hi = limit;
    std::array<bool, 2> options{false, true};
    std::size_t option_count = 2;
    if (window) {
        lo = num::clamp(num::saturating_cast<std::int64_t>(
                            (window->center_ms - window->half_width_ms) / 1000.0f * fs),
                        -limit, limit);
        hi = num::clamp(num::saturating_cast<std::int64_t>(
                            (window->center_ms + window->half_width_ms) / 1000.0f * fs),
                        -limit, limit);
        options = {window->invert, false};
        option_count = 1;
    }
    if (lo > hi) return std::nullopt;
    if (static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) >= kMaxLags)
        return std::nullopt;

    const LagTable table = lag_table(positions, lo, hi, fs);
    const std::size_t lags = table.lags();

    const std::vector<AlignCandidate> candidates =
        lag_candidates(table, std::span<const bool>(options.data(), option_count));

    float best = std::numeric_limits<float>::lowest();
    for (const AlignCandidate& c : candidates)
        best = num::max(best, c.score);
    const float threshold = best * 0.8912509f;
    CandidateMap map(lo, hi);
    for (const AlignCandidate& c : candidates)
        map.insert(c);

    const std::optional<AlignCandidate> chosen = best_peak(candidates, map, threshold);
    if (!chosen) return std::nullopt;

    AlignResult result;
    const auto at = static_cast<std::size_t>(chosen->lag - lo);
    for (std::size_t k = 0; k < positions.size(); ++k) {
        float own_best = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < lags; ++j) {
            for (const bool invert : {false, true}) {
                own_best =
                    num::max(own_best, align_seat_gain(table.energy[k], table.cross[k][j], invert));
            }
        }
        const float g = align_seat_gain(table.energy[k], table.cross[k][at], chosen->invert);
        const float loss =
            own_best > 0.0f ? 10.0f * std::log10(num::max(g / own_best, 1e-9f)) : 0.0f;
        result.positions.emplace_back(positions[k].position, loss);
    }
    result.delay_ms = static_cast<float>(chosen->lag) / fs * 1000.0f;
    result.invert = chosen->invert;
    return result;
}

std::vector<PositionPair> align_prepare(const CrossoverContext& ctx, float hp_hz, float lp_hz) {
    project::Source a = ctx.strip_a;
    project::Source b = ctx.strip_b;
    project::Source& upper = ctx.hp_on_b ? b : a;
    project::Source& lower = ctx.hp_on_b ? a : b;
    upper.hp.hz = hp_hz;
    lower.lp.hz = lp_hz;
    std::vector<PositionPair> out;
    out.reserve(ctx.pairs.size());
    for (const PositionPair& p : ctx.pairs) {
        out.push_back({through_strip(p.a, a, true), through_strip(p.b, b, true)});
    }
    return out;
}

std::optional<CrossoverResult> align_candidates(const CrossoverContext& ctx, float hp_hz,
                                                float lp_hz) {
    const std::vector<PositionPair> prepared = align_prepare(ctx, hp_hz, lp_hz);
    const auto found = align_search(prepared, ctx.max_ms, ctx.window);
    if (!found) return std::nullopt;
    const auto& grid = tf::log_grid();
    const float sign = found->invert ? -1.0f : 1.0f;
    float total = 0.0f;
    std::size_t count = 0;
    for (const PositionPair& pair : prepared) {
        const project::Trace& a = pair.a;
        const project::Trace& b = pair.b;
        const float fs = static_cast<float>(a.fs);
        const std::int64_t shift = num::round_to<std::int64_t>(found->delay_ms / 1000.0f * fs);
        const float x = static_cast<float>(num::saturating_add(
                            shift, arrival_difference(a.delay_samples, b.delay_samples))) /
                        fs;
        const std::size_t n = std::min(readable(a), readable(b));
        std::array<float, tf::kGridLen> power{};
        std::array<bool, tf::kGridLen> counted{};
        for (std::size_t i = 0; i < n; ++i) {
            const bool pa = passes(a, i);
            const bool pb = passes(b, i);
            const Cf ha = pa ? value_at(a, i) : Cf{0.0f, 0.0f};
            const Cf hb = pb ? value_at(b, i) * tf::cis(-tf::kTwoPi * grid[i] * x) : Cf{0.0f, 0.0f};
            power[i] = norm_sq(ha + hb * sign);
            counted[i] = pa || pb;
        }
        struct Record {
            float x;
            float y;
            bool inside;
        };
        std::vector<Record> records;
        for (std::size_t i = 0; i < tf::kGridLen; ++i) {
            const float f = grid[i];
            if (!counted[i] || f < ctx.band_lo / 2.0f || f > 2.0f * ctx.band_hi) continue;
            const std::size_t from = i >= 4 ? i - 4 : 0;
            const std::size_t to = std::min<std::size_t>(i, tf::kGridLen - 5) + 4;
            float sum = 0.0f;
            for (std::size_t j = from; j <= to; ++j)
                sum += power[j];
            const float mean = sum / static_cast<float>(to - from + 1);
            const float level = 20.0f * std::log10(num::max(std::sqrt(mean), 1e-9f));
            records.push_back({std::log(f), level, f >= ctx.band_lo && f <= ctx.band_hi});
        }
        if (records.size() < 8) continue;
        float sx = 0.0f;
        float sy = 0.0f;
        for (const Record& r : records) {
            sx += r.x;
            sy += r.y;
        }
        const float mx = sx / static_cast<float>(records.size());
        const float my = sy / static_cast<float>(records.size());
        float sxy = 0.0f;
        float sxx = 0.0f;
        for (const Record& r : records) {
            sxy += (r.x - mx) * (r.y - my);
            sxx += (r.x - mx) * (r.x - mx);
        }
        const float slope = sxy / num::max(sxx, 1e-12f);
        for (const Record& r : records) {
            if (!r.inside) continue;
            const float e = (r.y - my) - slope * (r.x - mx);
            total += e * e;
            ++count;
        }
    }
    if (count < 8) return std::nullopt;
    return CrossoverResult{hp_hz, lp_hz, found->delay_ms,
                           std::sqrt(total / static_cast<float>(count)), found->invert};
}

std::vector<CrossoverResult> try_candidates(const CrossoverContext& ctx, std::span<const float> hp,
                                            std::span<const float> lp) {
    std::vector<CrossoverResult> out;
    for (const float h : hp) {
        for (const float l : lp) {
            if (auto r = align_candidates(ctx, h, l)) out.push_back(*r);
        }
    }
    return out;
}

namespace {

const project::Trace* used_trace(std::span<const project::Trace> traces, std::string_view source,
                                 std::string_view position) {
    for (const project::Trace& t : traces) {
        if (t.source == source && t.position == position && t.used) return &t;
    }
    return nullptr;
}

}  // namespace

std::vector<PositionPair> strip_variants(std::span<const std::string> positions,
                                         std::span<const project::Trace> traces,
                                         std::string_view name_a, std::string_view name_b,
                                         const project::Design& design) {
    const project::Source strip_a = strip_by_name(design, name_a);
    const project::Source strip_b = strip_by_name(design, name_b);
    std::vector<PositionPair> out;
    for (const std::string& pos : positions) {
        const project::Trace* a = used_trace(traces, name_a, pos);
        const project::Trace* b = used_trace(traces, name_b, pos);
        if (a && b)
            out.push_back({through_strip(*a, strip_a, true), through_strip(*b, strip_b, true)});
    }
    return out;
}

std::vector<PositionPair> traces_for_sources(std::span<const std::string> positions,
                                             std::span<const project::Trace> traces,
                                             std::string_view name_a, std::string_view name_b) {
    std::vector<PositionPair> out;
    for (const std::string& pos : positions) {
        const project::Trace* a = used_trace(traces, name_a, pos);
        const project::Trace* b = used_trace(traces, name_b, pos);
        if (a && b) out.push_back({*a, *b});
    }
    return out;
}

}  // namespace kv::strip
