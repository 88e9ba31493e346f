#include "ui/plot/paths.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "ui/plot/comb.hpp"
#include "ui/plot/coords.hpp"
#include "ui/plot/detail/path_text.hpp"
#include "ui/plot/spectrum.hpp"
#include "util/numeric.hpp"

namespace kv::ui::plot {
namespace {

// A point that no threshold admits: hidden from a curve without losing its place in the list.
constexpr float kNotDrawn = -1.0f;
// The main curve while the run accumulates, and the sum and average curves, are drawn from these
// coherences up.
constexpr float kAccumulatedThreshold = 0.01f;
constexpr float kSumThreshold = 0.3f;
// Combs from this amplitude up count as reflections on the plot.
constexpr float kReflectionDb = 2.0f;

// The curve rule: a point is rejected when the threshold is above its coherence (a NaN coherence
// passes).
bool rejected(const Point& p, float threshold) {
    return threshold > p.coherence;
}

std::string level_curve(std::span<const Point> points, float r, float threshold) {
    detail::CurveText text(points.size(), false);
    for (const Point& p : points) {
        if (rejected(p, threshold)) {
            text.skip();
        } else {
            text.draw(x_of_freq(p.freq), y_of_level(p.mag_db, r));
        }
    }
    return text.finish();
}

std::string phase_curve(std::span<const Point> points, float threshold) {
    detail::CurveText text(points.size(), true);
    for (const Point& p : points) {
        if (rejected(p, threshold)) {
            text.skip();
        } else {
            text.draw(x_of_freq(p.freq), y_of_phase(p.phase_deg));
        }
    }
    return text.finish();
}

std::string coherence_area(std::span<const Point> points) {
    detail::AreaText text(points.size());
    for (const Point& p : points)
        text.add(x_of_freq(p.freq), y_of_coherence(p.coherence));
    return text.finish();
}

std::string ir_area(std::span<const float> ir) {
    detail::AreaText text(ir.size());
    const float last = static_cast<float>(std::max<std::size_t>(ir.size(), 2) - 1);
    for (std::size_t j = 0; j < ir.size(); ++j)
        text.add(static_cast<float>(j) / last * 1000.0f, clamp01(ir[j] / -60.0f) * 1000.0f);
    return text.finish();
}

// A point weighs its coherence only when that is above 0 and its level is finite: a point that is
// not drawn must not take weight away, and one level without a value must not turn the whole
// mean into NaN or ±∞.
bool weighs(const Point& p) {
    return p.coherence > 0.0f && std::isfinite(p.mag_db);
}

// Coherence-weighted mean level of the points from `threshold` up; 0 without weight.
float mean_level(std::span<const Point> points, float threshold) {
    float sum = 0.0f;
    float weight = 0.0f;
    for (const Point& p : points) {
        if (!(p.coherence >= threshold) || !weighs(p)) continue;
        sum += p.mag_db * p.coherence;
        weight += p.coherence;
    }
    return weight > 0.0f ? sum / weight : 0.0f;
}

struct Smoothed {
    std::vector<Point> points;
    float threshold;
};

// The levels at one index that make its spread: the main curve's, then every stored curve's that
// is drawn there and has a value.
class Spread {
  public:
    void add(float v) {
        lo_ = count_ == 0 ? v : std::min(lo_, v);
        hi_ = count_ == 0 ? v : std::max(hi_, v);
        ++count_;
    }
    void append_to(std::string& out) const {
        if (count_ >= 2) detail::append_num(out, hi_ - lo_, 1);
    }

  private:
    std::size_t count_ = 0;
    float lo_ = 0.0f;
    float hi_ = 0.0f;
};

bool drawn_with_level(const Point& p, float threshold) {
    return p.coherence >= threshold && std::isfinite(p.mag_db);
}

// Hover rows: "{:.1},{:.0},{:.2},{:.0},{:.0},{:.0},{}" per point of `hover`, joined by ";".
std::string hover_rows(std::span<const Point> hover, std::span<const Point> main, float t,
                       std::span<const Smoothed> stored, float r) {
    std::string out;
    out.reserve(hover.size() * 40);
    for (std::size_t i = 0; i < hover.size(); ++i) {
        if (i > 0) out.push_back(';');
        const Point& p = hover[i];
        if (!std::isfinite(p.mag_db)) continue;
        const float rel = p.mag_db - r;
        detail::append_num(out, rel, 1);
        out.push_back(',');
        detail::append_num(out, p.phase_deg, 0);
        out.push_back(',');
        detail::append_num(out, p.coherence, 2);
        out.push_back(',');
        detail::append_num(out, y_of_level(rel, 0.0f), 0);
        out.push_back(',');
        detail::append_num(out, y_of_phase(p.phase_deg), 0);
        out.push_back(',');
        detail::append_num(out, y_of_coherence(p.coherence), 0);
        out.push_back(',');
        Spread spread;
        if (i < main.size() && drawn_with_level(main[i], t)) spread.add(main[i].mag_db);
        for (const Smoothed& s : stored)
            if (i < s.points.size() && drawn_with_level(s.points[i], s.threshold))
                spread.add(s.points[i].mag_db);
        spread.append_to(out);
    }
    return out;
}

// Without a main curve, the hover rows follow the stored curves: per index the loudest point
// drawn there, the later curve on equal levels.
std::vector<Point> loudest_stored(std::span<const Smoothed> stored) {
    const Point none{0.0f, -std::numeric_limits<float>::infinity(), 0.0f, 0.0f};
    std::vector<Point> out(stored.front().points.size(), none);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Point* best = nullptr;
        for (const Smoothed& s : stored) {
            if (i >= s.points.size() || !(s.points[i].coherence >= s.threshold)) continue;
            const Point& p = s.points[i];
            if (!best || num::total_cmp(p.mag_db, best->mag_db) >= 0) best = &p;
        }
        if (best) out[i] = *best;
    }
    return out;
}

std::string ir_rows(std::span<const float> ir) {
    std::string out;
    out.reserve(ir.size() * 4);
    for (std::size_t j = 0; j < ir.size(); ++j) {
        if (j > 0) out.push_back(',');
        detail::append_num(out, ir[j], 0);
    }
    return out;
}

}  // namespace

std::string relative_curve(std::span<const Point> points) {
    return level_curve(points, 0.0f, 0.0f);
}

PlotPaths plot_paths(OptionalPoints live_points, OptionalPoints accumulated,
                     float coherence_threshold, const std::array<float, kFillCells>& octave_fill,
                     std::span<const float> ir, std::span<const StoredCurve> stored_curves,
                     OptionalPoints sum_curve, OptionalPoints average_curve,
                     OptionalPoints eq_curve, std::span<const XoverCurve> xover_curves,
                     std::optional<std::span<const Point, tf::kGridLen>> target_curve,
                     bool level_given, float fixed_level, std::uint8_t smoothing,
                     std::optional<SpectrumCurve> spectrum_curve, std::span<const Arrival> arrivals,
                     std::optional<std::size_t> hovered_arrival,
                     std::optional<AnalysisPoints> analysis, float reflect_trust,
                     std::optional<std::uint64_t> mark) {
    // Arrival times relative to the reference (the loudest) arrival.
    std::vector<Arrival> relative(arrivals.begin(), arrivals.end());
    if (const auto ref = reference_arrival(arrivals)) {
        for (Arrival& a : relative)
            a.ms = a.ms - arrivals[*ref].ms;
    }
    const bool any_later =
        std::any_of(relative.begin(), relative.end(), [](const Arrival& a) { return a.ms > 0.0f; });

    // The live curve L and the main curve M (the accumulated one while the run accumulates), M_raw
    // unsmoothed, and T the main curves' threshold.
    const std::span<const Point> live = live_points.value_or(std::span<const Point>{});
    const std::vector<Point> l = smooth_points(live, smoothing);
    std::vector<Point> acc;
    if (accumulated) acc = smooth_points(*accumulated, smoothing);
    const bool accumulating = !acc.empty();
    const std::span<const Point> m = accumulating ? std::span<const Point>(acc) : l;
    const std::span<const Point> m_raw = accumulating ? *accumulated : live;
    const float t = accumulating ? kAccumulatedThreshold : coherence_threshold;

    // The combs, found on the analysis points, and the correction moved onto the main curve: C.
    const std::span<const Point> a = analysis ? analysis->points : m_raw;
    const CleanCurve clean = clean_curve(a, analysis ? analysis->threshold : t, relative);
    std::vector<Point> moved(std::min({a.size(), clean.points.size(), m_raw.size()}));
    for (std::size_t i = 0; i < moved.size(); ++i) {
        moved[i] = m_raw[i];
        moved[i].mag_db = m_raw[i].mag_db + clean.points[i].mag_db - a[i].mag_db;
    }
    const std::vector<Point> c = smooth_points(moved, smoothing);

    // P, the plotted main curve: M blended with C by the trust in the clean curve.
    std::vector<Point> blended;
    if (reflect_trust > 0.0f) {
        blended.resize(std::min(m.size(), c.size()));
        for (std::size_t i = 0; i < blended.size(); ++i) {
            blended[i] = m[i];
            blended[i].mag_db = m[i].mag_db + reflect_trust * (c[i].mag_db - m[i].mag_db);
        }
    }
    const std::span<const Point> p = reflect_trust > 0.0f ? std::span<const Point>(blended) : m;

    // B, the reflection band: P where some comb reaches 2 dB.
    std::vector<Point> band(p.begin(), p.end());
    for (std::size_t i = 0; i < band.size(); ++i) {
        const bool comb = std::any_of(
            clean.combs.begin(), clean.combs.end(),
            [&](const auto& fits) { return i < fits.size() && fits[i].amp_db >= kReflectionDb; });
        if (!comb) band[i].coherence = kNotDrawn;
    }

    // K, the main curve with only the hovered (later) arrival taken out, shown where its comb
    // reaches 2 dB.
    std::vector<Point> hovered;
    if (hovered_arrival && *hovered_arrival < clean.combs.size() &&
        *hovered_arrival < relative.size() && relative[*hovered_arrival].ms > 0.0f) {
        const std::vector<CombFit>& fits = clean.combs[*hovered_arrival];
        const float tau = relative[*hovered_arrival].ms / 1000.0f;
        std::vector<Point> removed(std::min(m_raw.size(), fits.size()));
        for (std::size_t i = 0; i < removed.size(); ++i) {
            removed[i] = m_raw[i];
            removed[i].mag_db = remove_comb(m_raw[i], tau, fits[i]);
        }
        hovered = smooth_points(removed, smoothing);
        for (std::size_t i = 0; i < std::min(hovered.size(), fits.size()); ++i)
            if (fits[i].amp_db < kReflectionDb) hovered[i].coherence = kNotDrawn;
    }
    const bool hover_shown = !hovered.empty();

    std::vector<Smoothed> stored;
    stored.reserve(stored_curves.size());
    for (const StoredCurve& s : stored_curves)
        stored.push_back({smooth_points(s.points, smoothing), s.threshold});
    std::vector<Point> sum;
    if (sum_curve) sum = smooth_points(*sum_curve, smoothing);
    std::vector<Point> average;
    if (average_curve) average = smooth_points(*average_curve, smoothing);

    // R, the level on the magnitude panel's centre line.
    float r = 0.0f;
    if (level_given) {
        r = fixed_level;
    } else if (!p.empty()) {
        r = mean_level(p, t);
    } else if (!sum.empty()) {
        r = mean_level(sum, kSumThreshold);
    } else if (!stored.empty()) {
        r = mean_level(stored.front().points, stored.front().threshold);
    }

    PlotPaths out;
    out.level = r;
    std::vector<PlotUpdate>& u = out.updates;
    u.reserve(2 * stored_curves.size() + 13 + xover_curves.size() + 3 + kFillCells + 2);
    auto put = [&u](std::string id, std::string_view attr, std::string value) {
        u.push_back(PlotUpdate{std::move(id), attr, std::move(value)});
    };
    auto put_path = [&put](std::string_view id, std::string value) {
        put(std::string(id), kPathAttr, std::move(value));
    };

    for (std::size_t i = 0; i < stored_curves.size(); ++i) {
        put(stored_mag_id(stored_curves[i].id), kPathAttr,
            level_curve(stored[i].points, r, stored[i].threshold));
        put(stored_phase_id(stored_curves[i].id), kPathAttr,
            phase_curve(stored[i].points, stored[i].threshold));
    }
    put_path(kMagDimId, level_curve(l, r, 0.0f));
    put_path(kMagId, level_curve(p, r, t));
    put_path(kPhaseDimId, phase_curve(l, 0.0f));
    put_path(kPhaseId, phase_curve(p, t));
    put_path(kMagReflectId, hover_shown ? std::string() : level_curve(band, r, t));
    put_path(kMagCleanId, hover_shown || !any_later ? std::string() : level_curve(c, r, t));
    put_path(kCombId, level_curve(hovered, r, t));
    put_path(kCohId, coherence_area(l));
    put_path(kIrId, ir_area(ir));
    put_path(kSumId, level_curve(sum, r, kSumThreshold));
    put_path(kAvgId, level_curve(average, r, kSumThreshold));
    put_path(kEqCurveId, level_curve(eq_curve.value_or(std::span<const Point>{}), 0.0f, 0.0f));
    put_path(kTargetId, target_curve ? level_curve(*target_curve, 0.0f, 0.0f) : std::string());
    for (const XoverCurve& x : xover_curves)
        put(xover_id(x.id), kPathAttr, level_curve(x.points, 0.0f, 0.0f));

    SpectrumView view;
    if (spectrum_curve) {
        view.points = spectrum_curve->points;
        view.top = spectrum_curve->top;
    }
    view.span = 100.0f;
    for (PlotUpdate& s : rta_path(view, std::nullopt))
        u.push_back(std::move(s));

    for (std::size_t i = 0; i < kFillCells; ++i) {
        std::string style = "--fill: ";
        detail::append_num(style, octave_fill[i], 2);
        put(fill_id(i), kStyleAttr, std::move(style));
    }

    // The hover list follows the stored curve marked on the plot; else P, with the live coherence
    // beside the drawn level when L and P match point for point; without P, the stored curves.
    const auto marked = std::find_if(stored_curves.begin(), stored_curves.end(),
                                     [&](const StoredCurve& s) { return mark && s.id == *mark; });
    std::string rows;
    if (marked != stored_curves.end()) {
        rows = hover_rows(stored[static_cast<std::size_t>(marked - stored_curves.begin())].points,
                          p, t, stored, r);
    } else if (!p.empty()) {
        std::vector<Point> h(p.begin(), p.end());
        if (l.size() == h.size())
            for (std::size_t i = 0; i < h.size(); ++i)
                h[i].coherence = l[i].coherence;
        // Where nothing has been accumulated yet the accumulated level is only the floor: the
        // readout says not measured rather than read it.
        if (accumulating)
            for (std::size_t i = 0; i < h.size(); ++i)
                if (rejected(p[i], t)) h[i].mag_db = std::numeric_limits<float>::quiet_NaN();
        rows = hover_rows(h, p, t, stored, r);
    } else if (!stored.empty()) {
        rows = hover_rows(loudest_stored(stored), p, t, stored, r);
    }
    put(std::string(kPlotId), kPointsAttr, std::move(rows));
    put(std::string(kPlotId), kIrRowsAttr, ir_rows(ir));
    return out;
}

}  // namespace kv::ui::plot
