#include "ui/plot/comb.hpp"

#include <algorithm>
#include <cmath>

#include "util/numeric.hpp"

namespace kv::ui::plot {
namespace {

constexpr float kTwoPi = 6.2831855f;
// Fewer neighbours than this within one comb period leave a point unfitted.
constexpr std::size_t kMinNeighbours = 8;

// Finite, rising frequencies let the neighbours of a point be a window that slides up with it;
// any other list is scanned whole for each point. Both find the same neighbours in the same
// order, so the sums, and the results, are the same.
bool rising(std::span<const Point> points) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!std::isfinite(points[i].freq)) return false;
        if (i > 0 && points[i].freq < points[i - 1].freq) return false;
    }
    return true;
}

// Fits one arrival's ripple at every point of `work`.
class CombFitter {
  public:
    CombFitter(std::span<const Point> work, float threshold, float tau)
        : work_(work), threshold_(threshold), tau_(tau), period_(1.0f / tau) {
        const std::size_t n = work.size();
        // sin θ and cos θ depend only on the point and τ: once per arrival, not per neighbour.
        sin_.resize(n);
        cos_.resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            const float theta = kTwoPi * work[j].freq * tau_;
            sin_[j] = std::sin(theta);
            cos_[j] = std::cos(theta);
        }
        near_.reserve(n);
    }

    void fit_all(std::vector<CombFit>& out, bool window) {
        const std::size_t n = work_.size();
        std::size_t lo = 0;
        std::size_t hi = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const float fk = work_[k].freq;
            out[k] = CombFit{};
            // Below a quarter of the comb period no ripple is fitted.
            if (0.25f * period_ > fk) continue;
            near_.clear();
            if (window) {
                while (lo < k && !(std::fabs(work_[lo].freq - fk) <= period_))
                    ++lo;
                if (hi < k) hi = k;
                while (hi < n && std::fabs(work_[hi].freq - fk) <= period_)
                    ++hi;
                for (std::size_t j = lo; j < hi; ++j)
                    if (work_[j].coherence >= threshold_) near_.push_back(j);
            } else {
                for (std::size_t j = 0; j < n; ++j)
                    if (work_[j].coherence >= threshold_ &&
                        std::fabs(work_[j].freq - fk) <= period_)
                        near_.push_back(j);
            }
            if (near_.size() < kMinNeighbours) continue;
            out[k] = fit_at(fk);
        }
    }

  private:
    CombFit fit_at(float fk) const {
        // Quadratic trend by weighted least squares, weight = frequency in Hz so that on a
        // logarithmic grid every hertz counts about the same.
        float s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, t0 = 0, t1 = 0, t2 = 0;
        for (std::size_t j : near_) {
            const float w = work_[j].freq;
            const float x = (work_[j].freq - fk) / period_;
            const float y = work_[j].mag_db;
            const float wx = w * x;
            const float wx2 = wx * x;
            const float wx3 = wx2 * x;
            s0 += w;
            s1 += wx;
            s2 += wx2;
            s3 += wx3;
            s4 += wx3 * x;
            t0 += w * y;
            t1 += wx * y;
            t2 += wx2 * y;
        }
        float a = 0, b = 0, c = 0;
        const float det =
            s0 * (s2 * s4 - s3 * s3) - s1 * (s1 * s4 - s3 * s2) + s2 * (s1 * s3 - s2 * s2);
        if (std::fabs(det) < 1e-9f * num::max(s0, 1.0f)) {
            a = s0 > 0.0f ? t0 / s0 : 0.0f;
        } else {
            a = (t0 * (s2 * s4 - s3 * s3) - s1 * (t1 * s4 - s3 * t2) + s2 * (t1 * s3 - s2 * t2)) /
                det;
            b = (s0 * (t1 * s4 - s3 * t2) - t0 * (s1 * s4 - s3 * s2) + s2 * (s1 * t2 - t1 * s2)) /
                det;
            c = (s0 * (s2 * t2 - t1 * s3) - s1 * (s1 * t2 - t1 * s2) + t0 * (s1 * s3 - s2 * s2)) /
                det;
        }
        // The ripple's sine and cosine parts, each projected on its own.
        float ns = 0, ds = 0, nc = 0, dc = 0;
        for (std::size_t j : near_) {
            const float w = work_[j].freq;
            const float x = (work_[j].freq - fk) / period_;
            const float r = work_[j].mag_db - (a + b * x + c * (x * x));
            const float s = sin_[j];
            const float co = cos_[j];
            ns += w * r * s;
            ds += w * (s * s);
            nc += w * r * co;
            dc += w * (co * co);
        }
        const float sv = ns / num::max(ds, 1e-6f);
        const float cv = nc / num::max(dc, 1e-6f);
        return CombFit{std::hypot(cv, sv), std::atan2(sv, cv)};
    }

    std::span<const Point> work_;
    float threshold_;
    float tau_;
    float period_;  // Hz
    std::vector<float> sin_;
    std::vector<float> cos_;
    std::vector<std::size_t> near_;
};

}  // namespace

std::optional<std::size_t> reference_arrival(std::span<const Arrival> arrivals) {
    if (arrivals.empty()) return std::nullopt;
    std::size_t ref = 0;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        if (num::total_cmp(arrivals[i].db, arrivals[ref].db) >= 0) ref = i;
    return ref;
}

float remove_comb(const Point& p, float tau, CombFit fit) {
    if (fit == CombFit{}) return p.mag_db;
    const float rho = num::min(fit.amp_db / 8.686f, 0.95f);
    const float psi = kTwoPi * p.freq * tau - fit.phase;
    const float sn = rho * std::sin(psi);
    const float cs = 1.0f + rho * std::cos(psi);
    return p.mag_db - 20.0f * std::log10(std::sqrt(sn * sn + cs * cs));
}

CleanCurve clean_curve(std::span<const Point> points, float threshold,
                       std::span<const Arrival> arrivals) {
    const std::size_t n = points.size();
    CleanCurve out;
    out.combs.assign(arrivals.size(), std::vector<CombFit>(n));
    out.points.assign(points.begin(), points.end());
    const auto ref = reference_arrival(arrivals);
    if (!ref || n == 0) return out;

    // Only arrivals strictly later than the reference, loudest first; the order matters, as each
    // fit reads the magnitudes that the earlier removals left.
    std::vector<std::size_t> order;
    std::vector<float> late(arrivals.size());
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        late[i] = arrivals[i].ms - arrivals[*ref].ms;
        if (late[i] > 0.0f) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return num::total_cmp(arrivals[a].db, arrivals[b].db) > 0;
    });

    const bool window = rising(points);
    for (std::size_t i : order) {
        const float tau = late[i] / 1000.0f;
        std::vector<CombFit>& fits = out.combs[i];
        CombFitter(out.points, threshold, tau).fit_all(fits, window);
        for (std::size_t k = 0; k < n; ++k)
            out.points[k].mag_db = remove_comb(out.points[k], tau, fits[k]);
    }
    return out;
}

std::vector<float> comb_deviation(std::span<const Point> points, float threshold,
                                  std::span<const Arrival> arrivals) {
    const CleanCurve clean = clean_curve(points, threshold, arrivals);
    const std::size_t n = std::min(points.size(), clean.points.size());
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = clean.points[i].mag_db - points[i].mag_db;
    return out;
}

}  // namespace kv::ui::plot
