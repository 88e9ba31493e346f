#include "strip/eqfit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "strip/design.hpp"
#include "strip/detail/design.hpp"
#include "strip/target.hpp"
#include "util/number_text.hpp"
#include "util/numeric.hpp"

namespace kv::strip {

using namespace detail;

namespace {

constexpr float kShelfQ = 0.70710677f;
constexpr float kThirdOctave = 1.2599209547f;
constexpr float kInf = std::numeric_limits<float>::infinity();

// A band's dB at every given frequency; an off or invalid band is 0 dB throughout.
void band_curve(const project::Band& band, std::span<const float> freqs, std::vector<float>& out) {
    out.resize(freqs.size());
    const auto prep = prepare(band);
    if (!prep) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    for (std::size_t i = 0; i < freqs.size(); ++i)
        out[i] = db(band_at(*prep, freqs[i]));
}

float shaping_db(const project::Shaping& shaping, float f) {
    return db(Cf::from(response(shaping, f)));
}

float octave_width(float q) {
    return 2.0f * std::asinh(1.0f / (2.0f * q)) / 0.6931472f;
}

struct Bounds {
    float lo;
    float hi;
};

Bounds kind_bounds(project::BandKind kind, float lo, float hi, float split_hz) {
    const float mid = std::sqrt(lo * hi);
    switch (kind) {
        case project::BandKind::Peak:
            return {split_hz, hi};
        case project::BandKind::LowShelf:
            return {lo, mid};
        case project::BandKind::HighShelf:
            return {num::max(mid, split_hz), hi};
    }
    return {split_hz, hi};
}

// The limits every band move ends in: gain within −15 … the boost limit, shelves at their fixed
// Q, peaks within 0.5 … 10 and no narrower boost than Q 1.5.
void limit_band(project::Band& b, float max_boost_db) {
    b.gain_db = num::clamp(b.gain_db, -15.0f, max_boost_db);
    if (b.kind == project::BandKind::Peak) {
        b.q = num::clamp(b.q, 0.5f, 10.0f);
        if (b.gain_db > 0.0f) b.q = num::min(b.q, 1.5f);
    } else {
        b.q = kShelfQ;
    }
}

// The weighted median of c over the pairs, walking them in ascending order of c.
float weighted_median(std::vector<std::pair<float, float>>& pairs) {
    if (pairs.empty()) return 0.0f;
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return num::total_cmp(a.first, b.first) < 0;
    });
    float total = 0.0f;
    for (const auto& p : pairs)
        total += p.second;
    float run = 0.0f;
    for (const auto& p : pairs) {
        run += p.second;
        if (run >= total / 2.0f) return p.first;
    }
    return 0.0f;
}

// Shaping corners ascending a third of an octave apart inside 20 Hz … 20 kHz, gains −15 … 12.
void normalise_shaping(project::Shaping& s, int knees) {
    for (float& g : s.gain_db)
        g = num::clamp(g, -15.0f, 12.0f);
    float lower = 20.0f;
    for (int k = 0; k < knees; ++k) {
        const float upper = 20000.0f / std::pow(kThirdOctave, static_cast<float>(knees - 1 - k));
        s.hz[k] = num::clamp(s.hz[k], lower, num::max(upper, lower));
        lower = s.hz[k] * kThirdOctave;
    }
}

float shaping_cost(const project::Shaping& s, std::span<const float> r, std::span<const float> w,
                   std::span<const float> freqs) {
    const std::size_t n = std::min({r.size(), w.size(), freqs.size()});
    float c = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = r[i] + shaping_db(s, freqs[i]);
        c += w[i] * (v * v);
    }
    return c;
}

void fit_shaping(project::Shaping& shaping, std::span<const float> r, std::span<const float> w,
                 std::span<const float> freqs, FitMoves moves, float max_boost_db) {
    const int knees = shaping.model == project::ShapingModel::Callisto ? 4 : 3;
    struct Move {
        bool gain;
        int index;
    };
    std::vector<Move> list;
    if (moves.gains) {
        for (int i = 0; i <= knees; ++i)
            list.push_back({true, i});
    }
    if (moves.knees) {
        for (int i = 0; i < knees; ++i)
            list.push_back({false, i});
    }
    float best = shaping_cost(shaping, r, w, freqs);
    auto apply = [&](project::Shaping& s, const Move& m, float step) {
        if (m.gain) {
            s.gain_db[m.index] = num::clamp(s.gain_db[m.index] + step, -15.0f, max_boost_db);
        } else {
            s.hz[m.index] *= std::exp(step);
        }
        normalise_shaping(s, knees);
    };
    for (int pass = 0; pass < 4; ++pass) {
        for (const Move& m : list) {
            float step = m.gain ? 3.0f : 0.35f;
            for (int round = 0; round < 6; ++round) {
                bool kept = false;
                for (const float dir : {step, -step}) {
                    project::Shaping trial = shaping;
                    apply(trial, m, dir);
                    const float c = shaping_cost(trial, r, w, freqs);
                    if (c < best) {
                        shaping = trial;
                        best = c;
                        kept = true;
                        break;
                    }
                }
                if (!kept) step /= 2.0f;
            }
        }
    }
}

}  // namespace

float fit_cost(std::span<const float> e, std::span<const float> w,
               std::span<const std::vector<float>> curves, bool penalty, float limit_db) {
    const std::size_t n = std::min(e.size(), w.size());
    float s1 = 0.0f;
    float s2 = 0.0f;
    float s3 = 0.0f;
    float p = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float o = 0.0f;
        for (const auto& c : curves) {
            if (i < c.size()) o += c[i];
        }
        if (penalty && w[i] > 0.0f && o > limit_db + 0.01f) return kInf;
        const float r = e[i] + o;
        s1 += w[i];
        s2 += w[i] * (r * r);
        s3 += w[i] * r;
        if (penalty) {
            const float boost = num::max(o, 0.0f);
            p += 0.1f * w[i] * (boost * boost);
        }
    }
    if (s1 > 0.0f) return num::max(s2 - s3 * s3 / s1, 0.0f) + p;
    return s2;
}

float band_set_cost(std::span<const float> r, std::span<const float> w,
                    std::span<const float> freqs, std::span<const project::Band> bands,
                    bool penalty, float limit_db) {
    std::vector<std::vector<float>> curves(bands.size());
    for (std::size_t b = 0; b < bands.size(); ++b)
        band_curve(bands[b], freqs, curves[b]);
    return fit_cost(r, w, curves, penalty, limit_db);
}

bool band_placement_ok(std::span<const project::Band> bands, std::optional<std::size_t> n,
                       float x) {
    const bool indexed = n && *n < bands.size();
    for (std::size_t j = 0; j < bands.size(); ++j) {
        if (n && j == *n) continue;
        const float apart = std::fabs(std::log2(bands[j].hz / x));
        if (apart < 0.33333334f) return false;
        if (!indexed) continue;
        const project::Band& me = bands[*n];
        const project::Band& other = bands[j];
        const bool opposite = (me.gain_db > 0.0f && other.gain_db < 0.0f) ||
                              (me.gain_db < 0.0f && other.gain_db > 0.0f);
        if (!opposite) continue;
        const project::Band& cut = me.gain_db < 0.0f ? me : other;
        const project::Band& boost = me.gain_db < 0.0f ? other : me;
        const float cut_width = octave_width(cut.q);
        if (cut_width > octave_width(boost.q) && apart < cut_width / 2.0f) return false;
    }
    return true;
}

void refine_bands(std::vector<project::Band>& bands, std::span<const float> r,
                  std::span<const float> w, std::span<const float> freqs, float max_boost_db,
                  float lo, float hi, float split_hz) {
    std::vector<std::vector<float>> curves(bands.size());
    for (std::size_t b = 0; b < bands.size(); ++b)
        band_curve(bands[b], freqs, curves[b]);
    float best = fit_cost(r, w, curves, true, max_boost_db);
    std::vector<float> spare;

    // Parameter 0 moves the frequency, 1 the gain, 2 the Q.
    auto apply = [&](project::Band& b, int param, float step) {
        if (param == 0) {
            const Bounds k = kind_bounds(b.kind, lo, hi, split_hz);
            b.hz = num::clamp(b.hz * std::exp(step), k.lo, k.hi);
        } else if (param == 1) {
            b.gain_db = b.gain_db + step;
        } else {
            b.q = b.q * std::exp(step);
        }
        limit_band(b, max_boost_db);
    };

    for (int pass = 0; pass < 4; ++pass) {
        for (std::size_t b = 0; b < bands.size(); ++b) {
            for (int param = 0; param < 3; ++param) {
                float step = param == 0 ? 0.35f : param == 1 ? 3.0f : 0.5f;
                for (int round = 0; round < 6; ++round) {
                    bool kept = false;
                    for (const float dir : {step, -step}) {
                        const project::Band saved = bands[b];
                        apply(bands[b], param, dir);
                        if (band_placement_ok(bands, b, bands[b].hz)) {
                            band_curve(bands[b], freqs, spare);
                            std::swap(spare, curves[b]);
                            const float c = fit_cost(r, w, curves, true, max_boost_db);
                            if (c < best) {
                                best = c;
                                kept = true;
                                break;
                            }
                            std::swap(spare, curves[b]);
                        }
                        bands[b] = saved;
                    }
                    if (!kept) step /= 2.0f;
                }
            }
        }
    }
}

float eq_curve_db(std::span<const project::Band> bands, const project::Shaping& shaping,
                  std::span<const float> freqs, std::size_t i) {
    if (i >= freqs.size()) return 0.0f;
    const float f = freqs[i];
    float sum = 0.0f;
    for (const project::Band& b : bands) {
        const auto prep = prepare(b);
        if (prep) sum += db(band_at(*prep, f));
    }
    return shaping_db(shaping, f) + sum;
}

std::optional<FitResult> fit_eq(const PositionAverage& average, std::size_t band_count,
                                float max_boost_db, float split_hz, float hi_hz, float bass_db,
                                bool curve_on, bool shelves, const project::Shaping& shaping,
                                std::span<const project::Band> bands, FitMoves moves, float lo_hz) {
    // Broken preconditions give nothing rather than ranges turned around.
    if (!(max_boost_db >= -15.0f)) return std::nullopt;
    if (lo_hz > hi_hz) return std::nullopt;

    const float lo = num::min(lo_hz, split_hz);
    const float hi = hi_hz;
    const std::vector<float>& freq = average.freq;
    const std::size_t n = std::min(freq.size(), average.confidence.size());
    if (n == 0) return std::nullopt;

    std::vector<float> w(n, 0.0f);
    float total = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        if (lo <= freq[i] && freq[i] <= hi) w[i] = average.confidence[i];
        total += w[i];
    }
    if (!(total > 0.0f)) return std::nullopt;

    const std::size_t m = std::min(average.level_db.size(), freq.size());
    std::vector<float> e(m);
    for (std::size_t i = 0; i < m; ++i)
        e[i] = average.level_db[i] - target_db(bass_db, curve_on, freq[i]);
    const std::size_t both = std::min(m, n);

    float mean = 0.0f;
    for (std::size_t i = 0; i < both; ++i)
        mean += e[i] * w[i];
    mean /= total;

    // Deep dips are left alone: a point more than the boost limit below the mean fades out.
    const float fade = num::max(0.5f * max_boost_db, 1.0f);
    for (std::size_t i = 0; i < both; ++i) {
        w[i] *= num::clamp(1.0f - (mean - e[i] - max_boost_db) / fade, 0.0f, 1.0f);
    }
    float w2 = 0.0f;
    for (float v : w)
        w2 += v;
    if (!(w2 > 0.0f)) return std::nullopt;

    float mu2 = 0.0f;
    for (std::size_t i = 0; i < both; ++i)
        mu2 += e[i] * w[i];
    mu2 /= w2;
    std::vector<float> r(m);
    for (std::size_t i = 0; i < m; ++i)
        r[i] = e[i] - mu2;

    FitResult out;
    out.rms_before_db = m == 0 ? 0.0f : std::sqrt(fit_cost(r, w, {}, false, 0.0f) / w2);

    if (!moves.bands) {
        for (std::size_t i = 0; i < m; ++i) {
            for (const project::Band& b : bands)
                r[i] += db(Cf::from(response(b, freq[i])));
        }
    }

    out.shaping = shaping;
    if ((moves.gains || moves.knees) && shaping.on) {
        fit_shaping(out.shaping, r, w, freq, moves, max_boost_db);
    }
    for (std::size_t i = 0; i < m; ++i)
        r[i] += shaping_db(out.shaping, freq[i]);
    float mu3 = 0.0f;
    for (std::size_t i = 0; i < both; ++i)
        mu3 += r[i] * w[i];
    mu3 /= w2;
    for (float& v : r)
        v -= mu3;
    out.level_offset_db = mu2 + mu3;

    if (moves.bands) {
        std::vector<project::Band> placed;
        std::array<bool, tf::kGridLen> masked{};
        const std::size_t span = std::min({r.size(), w.size(), freq.size()});
        const float step_oct = freq.size() >= 2 ? std::log2(freq[1] / freq[0]) : 0.0f;
        std::vector<float> c(r.size());
        std::vector<float> d(r.size());
        std::vector<std::vector<float>> curves;
        std::size_t k = 0;
        while (k < band_count) {
            c = r;
            for (const project::Band& b : placed) {
                std::vector<float> curve;
                band_curve(b, std::span(freq).first(r.size()), curve);
                for (std::size_t i = 0; i < c.size(); ++i)
                    c[i] += curve[i];
            }
            std::vector<std::pair<float, float>> below;
            std::vector<std::pair<float, float>> all;
            for (std::size_t i = 0; i < span; ++i) {
                if (!(w[i] > 0.0f)) continue;
                all.emplace_back(c[i], w[i]);
                if (freq[i] < split_hz) below.emplace_back(c[i], w[i]);
            }
            const float ref = weighted_median(below.empty() ? all : below);
            for (std::size_t i = 0; i < c.size(); ++i)
                d[i] = c[i] - ref;

            std::optional<std::size_t> p;
            float best_score = 0.0f;
            for (std::size_t i = 0; i < span; ++i) {
                if (freq[i] < split_hz || (i < masked.size() && masked[i])) continue;
                const float score = std::fabs(d[i]) * w[i];
                if (std::isnan(score)) continue;
                if (p && score < best_score) continue;
                if (!band_placement_ok(placed, std::nullopt, freq[i])) continue;
                p = i;
                best_score = score;
            }
            if (!p || !(best_score > 0.0f)) break;

            const std::size_t at = *p;
            const float sign = d[at] > 0.0f ? 1.0f : -1.0f;
            const float half = std::fabs(d[at]) / 2.0f;
            std::size_t width = 1;
            for (std::size_t j = at; j-- > 0;) {
                if (!(sign * d[j] >= half)) break;
                ++width;
            }
            for (std::size_t j = at + 1; j < d.size(); ++j) {
                if (!(sign * d[j] >= half)) break;
                ++width;
            }
            const float bw = num::max(static_cast<float>(width) * step_oct, 0.1f);
            const float q_estimate = std::pow(2.0f, bw / 2.0f) / (std::pow(2.0f, bw) - 1.0f);
            const float g0 = num::clamp(-d[at], -15.0f, max_boost_db);
            const float fp = freq[at];
            const float mid = std::sqrt(lo * hi);

            std::optional<std::vector<project::Band>> kept;
            float kept_cost = 0.0f;
            for (const project::BandKind kind :
                 {project::BandKind::Peak, project::BandKind::LowShelf,
                  project::BandKind::HighShelf}) {
                float q = kShelfQ;
                if (kind == project::BandKind::Peak) {
                    if (!(split_hz <= fp && fp <= hi)) continue;
                    q = num::clamp(q_estimate, 0.5f, 10.0f);
                    if (g0 > 0.0f) q = num::min(q, 1.5f);
                } else {
                    if (!shelves) continue;
                    const bool have =
                        std::any_of(placed.begin(), placed.end(),
                                    [&](const project::Band& b) { return b.kind == kind; });
                    if (have) continue;
                    if (kind == project::BandKind::LowShelf &&
                        !(split_hz <= lo && lo <= fp && fp <= mid))
                        continue;
                    if (kind == project::BandKind::HighShelf &&
                        !(num::max(mid, split_hz) <= fp && fp <= hi))
                        continue;
                }
                std::vector<project::Band> trial = placed;
                trial.push_back(project::Band{fp, g0, q, true, kind});
                if (!band_placement_ok(trial, trial.size() - 1, fp)) continue;
                refine_bands(trial, r, w, freq, max_boost_db, lo, hi, split_hz);
                const float cost = band_set_cost(r, w, freq, trial, true, max_boost_db);
                if (std::isfinite(cost) && (!kept || cost < kept_cost)) {
                    kept = std::move(trial);
                    kept_cost = cost;
                }
            }
            if (kept) {
                placed = std::move(*kept);
                ++k;
            } else if (at < masked.size()) {
                masked[at] = true;
            } else {
                break;
            }
        }

        // Pruning: a band whose removal costs less than 0.1 dB rms goes.
        if (placed.size() >= 2) {
            std::stable_sort(placed.begin(), placed.end(),
                             [](const project::Band& a, const project::Band& b) {
                                 return std::fabs(a.gain_db) < std::fabs(b.gain_db);
                             });
        }
        std::size_t j = 0;
        while (j < placed.size()) {
            const float with_all = band_set_cost(r, w, freq, placed, false, 0.0f);
            std::vector<project::Band> trial = placed;
            trial.erase(trial.begin() + static_cast<std::ptrdiff_t>(j));
            refine_bands(trial, r, w, freq, max_boost_db, lo, hi, split_hz);
            const float without = band_set_cost(r, w, freq, trial, false, 0.0f);
            if (std::sqrt(without / w2) - std::sqrt(with_all / w2) < 0.1f) {
                placed = std::move(trial);
            } else {
                ++j;
            }
        }
        if (placed.size() >= 2) {
            std::stable_sort(placed.begin(), placed.end(),
                             [](const project::Band& a, const project::Band& b) {
                                 return num::total_cmp(a.hz, b.hz) < 0;
                             });
        }
        out.bands = std::move(placed);
    } else {
        out.bands.assign(bands.begin(), bands.end());
    }

    // Ranges where the positions disagree by 9 dB or more and that reach into split … hi.
    const std::size_t spread_n = std::min(average.spread_db.size(), freq.size());
    // GCC 12 at -O3 takes the optional's value as possibly unset where it is read only when set:
    // a false -Wmaybe-uninitialized, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::optional<std::size_t> run_start;
    auto close_run = [&](std::size_t last) {
        const float first_hz = freq[*run_start];
        const float last_hz = freq[last];
        if (first_hz <= hi && last_hz >= split_hz)
            out.disagree_ranges.emplace_back(first_hz, last_hz);
        run_start.reset();
    };
    for (std::size_t i = 0; i < spread_n; ++i) {
        const float a = num::clamp(2.0f - average.spread_db[i] / 6.0f, 0.0f, 1.0f);
        if (a <= 0.5f) {
            if (!run_start) run_start = i;
        } else if (run_start) {
            close_run(i - 1);
        }
    }
    if (run_start) close_run(spread_n - 1);
#pragma GCC diagnostic pop

    out.corrected.resize(freq.size());
    out.eq_curve.resize(freq.size());
    for (std::size_t i = 0; i < freq.size(); ++i) {
        const float eq = eq_curve_db(out.bands, out.shaping, freq, i);
        const float level = i < average.level_db.size() ? average.level_db[i] : 0.0f;
        const float conf = i < average.confidence.size() ? average.confidence[i] : 0.0f;
        out.corrected[i] = {freq[i], level + eq, 0.0f, conf};
        out.eq_curve[i] = {freq[i], eq, 0.0f, 1.0f};
    }

    std::vector<float> after(m);
    for (std::size_t i = 0; i < m; ++i) {
        after[i] = average.level_db[i] - out.level_offset_db -
                   target_db(bass_db, curve_on, freq[i]) + shaping_db(out.shaping, freq[i]);
    }
    out.rms_after_db =
        w2 > 0.0f ? std::sqrt(band_set_cost(after, w, freq, out.bands, false, 0.0f) / w2) : 0.0f;

    out.freq = average.freq;
    out.level_db = average.level_db;
    out.confidence = average.confidence;
    out.spread_db = average.spread_db;
    out.weights = std::move(w);
    out.bass_db = bass_db;
    out.curve_on = curve_on;
    return out;
}

FitRange fit_range(const project::Source& strip) {
    FitRange r;
    if (strip.hp.on) r.lo = num::max(strip.hp.hz, 40.0f);
    if (strip.lp.on) r.hi = num::min(strip.lp.hz, 16000.0f);
    return r;
}

std::optional<float> zone_split_hz(float split_hz, const FitRange& range) {
    if (!(range.lo <= range.hi)) return std::nullopt;
    return num::clamp(split_hz, range.lo, range.hi);
}

std::string nothing_to_fit_text(const FitRange& range) {
    return "Nothing confident to fit between " + num::fixed(range.lo, 0) + " and " +
           num::fixed(range.hi, 0) + " Hz; check the crossover";
}

}  // namespace kv::strip
