#include "tf/ir.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tf/complex.hpp"
#include "tf/fft.hpp"
#include "tf/grid.hpp"
#include "tf/merge.hpp"
#include "util/numeric.hpp"

namespace kv::tf {

namespace {

constexpr std::size_t kKeptBins = std::size_t{1} << 18;

// Grid point of each FFT bin 0 … len/2: the nearest on the log axis to min(k, len − k)·fs/len.
// The analyzer weights a response of the same length and rate on every pass, so the last table
// is kept per thread.
const std::vector<std::uint8_t>& bin_grid_points(std::size_t len, float fs) {
    struct Table {
        std::size_t len = 0;
        float fs = 0.0f;
        std::vector<std::uint8_t> point;
    };
    thread_local Table t;
    if (t.len == len && std::memcmp(&t.fs, &fs, sizeof fs) == 0 && !t.point.empty()) return t.point;
    const float lenf = static_cast<float>(len);
    t.point.resize(len / 2 + 1);
    for (std::size_t k = 0; k <= len / 2; ++k) {
        const float f = static_cast<float>(std::min(k, len - k)) * fs / lenf;
        t.point[k] = static_cast<std::uint8_t>(std::min<std::size_t>(
            num::saturating_cast<std::size_t>(std::round(grid_position(std::fmax(f, 20.0f)))),
            kGridLen - 1));
    }
    t.len = len;
    t.fs = fs;
    return t.point;
}

// Weight per grid point: coherence 0.2 or less removes, 0.5 or more keeps whole.
std::array<float, kGridLen> grid_weights(std::span<const float> coherence) {
    std::array<float, kGridLen> weight;
    for (std::size_t g = 0; g < kGridLen; ++g) {
        const float w = (coherence[g] - 0.2f) / 0.3f;
        weight[g] = std::isnan(w) ? 0.0f : std::clamp(w, 0.0f, 1.0f);
    }
    return weight;
}

std::vector<float> magnitudes(std::span<const Complex> x) {
    std::vector<float> env(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        env[i] = std::sqrt(x[i].real() * x[i].real() + x[i].imag() * x[i].imag());
    return env;
}

}  // namespace

std::vector<float> weighted_ir(std::span<const float> ir, float fs,
                               std::span<const float> coherence) {
    if (coherence.size() != kGridLen || ir.empty()) return {ir.begin(), ir.end()};
    const std::size_t len = ir.size();
    const float lenf = static_cast<float>(len);
    const auto& point = bin_grid_points(len, fs);
    const std::array<float, kGridLen> weight = grid_weights(coherence);
    fft::Buffer x(len);
    for (std::size_t i = 0; i < len; ++i)
        x[i] = Complex(ir[i], 0.0f);
    fft::forward(x);
    // Analytic signal: negative frequencies cleared, positive ones doubled.
    for (std::size_t k = 0; k <= len / 2; ++k) {
        const float factor = k == 0 || 2 * k == len ? 1.0f : 2.0f;
        const float w = weight[point[k]];
        x[k] = Complex(x[k].real() * w * factor / lenf, x[k].imag() * w * factor / lenf);
    }
    std::fill(x.begin() + static_cast<std::ptrdiff_t>(len / 2 + 1), x.end(), Complex{});
    fft::inverse(x);
    return magnitudes(x);
}

std::vector<float> weighted_ir_from_bins(std::size_t n, float fs, std::span<const GridValue> bins,
                                         std::span<const float> coherence) {
    if (coherence.size() != kGridLen || n == 0) return impulse_from_bins(n, bins);
    const float lenf = static_cast<float>(n);
    const auto& point = bin_grid_points(n, fs);
    const std::array<float, kGridLen> weight = grid_weights(coherence);
    // The forward transform of the impulse would give the bins back: they go straight into the
    // analytic signal, bins 0 and n/2 and the negative frequencies staying clear. The buffer is
    // kept for the thread's next response: the analyzer weights one on every snapshot.
    thread_local fft::Buffer x;
    x.resize(n);
    const std::size_t half = std::min(n / 2, bins.size());
    // Each value written once: the bins given, then zeros.
    x[0] = Complex{};
    for (std::size_t k = 1; k < half; ++k) {
        const float w = weight[point[k]];
        x[k] = Complex(bins[k].re * w * 2.0f / lenf, bins[k].im * w * 2.0f / lenf);
    }
    std::fill(x.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(half, 1)), x.end(),
              Complex{});
    fft::inverse(x);
    std::vector<float> env = magnitudes(x);
    // Kept only while small: one long response must not pin its size.
    if (x.size() > kKeptBins) fft::Buffer().swap(x);
    return env;
}

float choose_gate(std::span<const float> env, float fs) {
    const std::size_t n = env.size() / 2;
    auto largest = [&](std::size_t from, std::size_t to) {
        float m = 0.0f;
        for (std::size_t i = from; i < to; ++i)
            m = num::max(m, std::fabs(env[i]));
        return m;
    };
    const float peak = largest(0, n);
    const float reach = 0.25118864f * peak;  // 12 dB below the peak
    struct Tier {
        float gate, early_end, late_end;
    };
    constexpr std::array<Tier, 3> tiers{
        {{40.0f, 0.03f, 0.08f}, {80.0f, 0.06f, 0.16f}, {160.0f, 0.12f, 0.32f}}};
    for (const Tier& t : tiers) {
        const std::size_t f = num::saturating_cast<std::size_t>(t.late_end * fs);
        const std::size_t e = std::min(num::saturating_cast<std::size_t>(t.early_end * fs), f);
        if (n < f) return t.gate;
        const float early = largest(0, e);
        if (peak > 2.0f * early) continue;  // the main arrival lies later: look longer
        const float late = largest(e, f);
        if (late < reach) return t.gate;
        // Late energy that starts at the window's edge is the early arrival's tail. An empty late
        // window has no first sample, so it looks further like a separate arrival does.
        bool at_edge = false;
        for (std::size_t i = e; i < f; ++i)
            if (std::fabs(env[i]) == late) {
                at_edge = i == e;
                break;
            }
        if (at_edge) return t.gate;
    }
    return 320.0f;
}

IrView ir_view(std::span<const float> env, float fs) {
    IrView view;
    const float gate = choose_gate(env, fs);
    view.gate_ms = gate;
    const std::size_t len = env.size();
    if (len == 0) return view;
    const std::int64_t pre = num::saturating_cast<std::int64_t>(0.002f * fs);
    const std::int64_t post = num::saturating_cast<std::int64_t>(gate / 1000.0f * fs);
    const std::int64_t v = num::saturating_add(pre, post);
    if (v <= 0) return view;

    // View sample j is time j − pre. Of the circular response only the last half stands before
    // time zero and the first half after it; the rest of the view stays silent.
    const std::int64_t half = static_cast<std::int64_t>(len / 2);
    const std::int64_t before = std::clamp<std::int64_t>(pre, 0, half);
    const std::int64_t after = static_cast<std::int64_t>(len) - half;
    const std::int64_t lo = std::max<std::int64_t>(pre - before, 0);
    const std::int64_t hi = std::min(v, num::saturating_add(pre, after));
    auto b = [&](std::int64_t j) -> float {
        if (j < lo || j >= hi) return 0.0f;
        const std::int64_t t = j - pre;
        const std::size_t idx =
            static_cast<std::size_t>(t >= 0 ? t : static_cast<std::int64_t>(len) + t);
        return std::fabs(env[idx]);
    };

    float m = 0.0f;
    for (std::int64_t j = lo; j < hi; ++j)
        m = num::max(m, b(j));
    if (!(m > 0.0f)) return view;
    auto level_db = [m](float value) {
        return std::clamp(20.0f * std::log10(std::fmax(value / m, 1e-9f)), -60.0f, 0.0f);
    };

    view.columns.resize(kIrColumns);
    for (std::size_t c = 0; c < kIrColumns; ++c) {
        const auto edge = [v](std::size_t k) {
            return static_cast<std::int64_t>(static_cast<__int128>(v) * k / kIrColumns);
        };
        const std::int64_t start = edge(c);
        const std::int64_t end = std::max(start + 1, edge(c + 1));
        float value = 0.0f;
        for (std::int64_t j = std::max(start, lo); j < std::min(end, hi); ++j)
            value = num::max(value, b(j));
        view.columns[c] = level_db(value);
    }

    struct Peak {
        std::int64_t j;
        float level;
    };
    std::vector<Peak> peaks;
    const float threshold = 0.056234132f * m;  // 25 dB below the strongest sample
    for (std::int64_t j = std::max<std::int64_t>(lo, 1); j < std::min(hi, v - 1); ++j) {
        const float bj = b(j);
        if (bj > threshold && bj >= b(j - 1) && bj >= b(j + 1)) peaks.push_back({j, bj});
    }
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const Peak& x, const Peak& y) { return x.level > y.level; });
    const std::int64_t spacing = static_cast<std::int64_t>(
        std::min<std::size_t>(num::saturating_cast<std::size_t>(0.00025f * fs), INT64_MAX));
    std::vector<Peak> chosen;
    for (const Peak& p : peaks) {
        if (chosen.size() == 6) break;
        const bool apart = std::all_of(chosen.begin(), chosen.end(), [&](const Peak& q) {
            return (p.j > q.j ? p.j - q.j : q.j - p.j) >= spacing;
        });
        if (apart) chosen.push_back(p);
    }
    std::sort(chosen.begin(), chosen.end(), [](const Peak& x, const Peak& y) { return x.j < y.j; });
    for (const Peak& p : chosen) {
        const float ms = std::round(static_cast<float>(p.j - pre) / fs * 10000.0f) / 10.0f;
        view.arrivals.push_back(Arrival{ms, std::round(level_db(p.level))});
    }
    return view;
}

std::vector<PhaseStep> phase_steps(std::span<const Complex> h, std::span<const float> mag,
                                   float threshold, std::size_t first, std::size_t end) {
    const auto& f = log_grid();
    const std::size_t limit = std::min({h.size(), mag.size(), kGridLen});
    end = std::min(end, limit == 0 ? 0 : limit - 1);
    std::vector<PhaseStep> steps;
    for (std::size_t i = first; i < end; ++i)
        if (mag[i] >= threshold && mag[i + 1] >= threshold)
            steps.push_back(
                {mul_conj(Cf::from(h[i]), Cf::from(h[i + 1])), (f[i + 1] - f[i]) * kTwoPi});
    return steps;
}

namespace {

// The delay t that best cancels the phase slope: |Σ z·e^(i·a·t)|² is largest there. Candidates
// t = lo + k·step for k = 0 … count; a tie goes to the smaller |t|.
float best_delay(const std::vector<PhaseStep>& steps, float lo, float step, std::size_t count) {
    auto score = [&](float t) {
        float re = 0.0f;
        float im = 0.0f;
        for (const PhaseStep& s : steps) {
            const float angle = s.a * t;
            const Cf p = Cf::from(s.z) * cis(angle);
            re += p.re;
            im += p.im;
        }
        return re * re + im * im;
    };
    auto candidate = [&](std::size_t k) { return lo + static_cast<float>(k) * step; };
    float best_t = candidate(0);
    float best = score(best_t);
    for (std::size_t k = 1; k <= count; ++k) {
        const float t = candidate(k);
        const float s = score(t);
        if (s > best || (s == best && std::fabs(t) < std::fabs(best_t))) {
            best = s;
            best_t = t;
        }
    }
    return best_t;
}

}  // namespace

std::vector<float> ir_from_grid(std::span<const Complex> h, float fs) {
    std::vector<float> out(kGridIrLen);
    if (h.size() < kGridLen) return out;
    h = h.first(kGridLen);
    const auto& f = log_grid();

    std::array<float, kGridLen> mag;
    float peak = 0.0f;
    for (std::size_t i = 0; i < kGridLen; ++i) {
        mag[i] = std::hypot(h[i].real(), h[i].imag());
        peak = num::max(peak, mag[i]);
    }
    float tau = 0.0f;
    if (peak > 0.0f && std::isfinite(peak)) {
        const auto steps = phase_steps(h, mag, 0.0316f * peak, 0, kGridLen - 1);
        // -50 ms … +500 ms in 0.5 ms steps, then 20 µs and 1 µs steps around the best.
        const float coarse = best_delay(steps, -0.05f, 0.0005f, 1100);
        const float fine_lo = coarse - 0.0005f;
        const float fine_n = std::round(((coarse + 0.0005f) - fine_lo) / 0.00002f);
        const float fine =
            best_delay(steps, fine_lo, 0.00002f, num::saturating_cast<std::size_t>(fine_n));
        const float finest_lo = fine - 0.00002f;
        const float finest_n = std::round(((fine + 0.00002f) - finest_lo) / 0.000001f);
        tau = best_delay(steps, finest_lo, 0.000001f, num::saturating_cast<std::size_t>(finest_n));
    }

    // Without the bulk delay the phase changes slowly enough to interpolate between grid points.
    std::array<Complex, kGridLen> g;
    for (std::size_t i = 0; i < kGridLen; ++i) {
        const float angle = kTwoPi * f[i] * tau;
        g[i] = Cf::from(h[i]) * cis(angle);
    }
    constexpr std::size_t half = kGridIrLen / 2;
    constexpr float inv_len = 1.0f / static_cast<float>(kGridIrLen);
    fft::Buffer s(kGridIrLen);
    for (std::size_t k = 1; k < half; ++k) {
        const float freq = static_cast<float>(k) * fs * inv_len;
        if (!(freq >= 20.0f && freq <= 20000.0f)) continue;
        const float x = grid_position(freq);
        const std::size_t i =
            std::min<std::size_t>(num::saturating_cast<std::size_t>(std::floor(x)), kGridLen - 2);
        const float u = x - static_cast<float>(i);
        const Complex z((1.0f - u) * g[i].real() + u * g[i + 1].real(),
                        (1.0f - u) * g[i].imag() + u * g[i + 1].imag());
        const float angle = -kTwoPi * freq * tau;
        s[k] = Cf::from(z) * cis(angle);
        s[kGridIrLen - k] = std::conj(s[k]);
    }
    fft::inverse(s);
    for (std::size_t i = 0; i < kGridIrLen; ++i)
        out[i] = s[i].real() * inv_len;
    return out;
}

}  // namespace kv::tf
