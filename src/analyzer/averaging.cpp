#include "analyzer/averaging.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "tf/complex.hpp"
#include "util/numeric.hpp"

namespace kv::analyzer {

namespace {

using tf::Cf;
using tf::Complex;

// Index of sample n of a circular response of length len; negative n count from the end.
std::size_t wrap(std::int64_t n, std::size_t len) {
    const auto l = static_cast<std::int64_t>(len);
    const std::int64_t r = n % l;
    return static_cast<std::size_t>(r < 0 ? r + l : r);
}

// The largest |ir[n]| for n in [from, to), n taken round the circle.
float peak_between(const std::vector<float>& ir, std::int64_t from, std::int64_t to) {
    float peak = 0.0f;
    for (std::int64_t n = from; n < to; ++n)
        peak = std::max(peak, std::fabs(ir[wrap(n, ir.size())]));
    return peak;
}

}  // namespace

std::size_t feed_layer(tf::TfLayer& layer, std::span<const float> mic, std::span<const float> ref,
                       SweepScratch& scratch) {
    layer.feed(mic, ref);
    std::size_t counted = 0;
    for (;;) {
        const tf::FrameStep s = layer.step();
        if (s == tf::FrameStep::Waiting) return counted;
        if (s != tf::FrameStep::Averaged) continue;
        if (layer.rectangular) sweep_frame(layer, scratch);
        ++counted;
    }
}

void sweep_frame(tf::TfLayer& layer, SweepScratch& scratch) {
    const std::size_t n = layer.n;
    if (n < 4) return;
    const std::size_t half = n / 2;
    auto& spec = scratch.spectrum;
    spec.assign(n, Complex{});
    // The raw running means, not the clean spectrum: the harmonics must be in the response
    // to be found and cut.
    for (std::size_t k = 1; k < half; ++k) {
        if (!(layer.ref_power[k] > layer.floor && layer.mic_power[k] > 1e-12f)) continue;
        const Complex h(layer.cross[k].real() / layer.ref_power[k],
                        layer.cross[k].imag() / layer.ref_power[k]);
        spec[k] = h;
        spec[n - k] = std::conj(h);
    }
    tf::fft::plan(n, tf::fft::Direction::Inverse)->process(spec);
    auto& ir = scratch.ir;
    ir.resize(n);
    const float nf = static_cast<float>(n);
    for (std::size_t i = 0; i < n; ++i)
        ir[i] = spec[i].real() / nf;

    const auto e = num::saturating_cast<std::int64_t>(layer.fs * 0.002f);
    std::size_t p = 0;
    float top = -1.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float a = std::fabs(ir[i]);
        if (a > top) {
            top = a;
            p = i;
        }
    }
    if (p >= half && static_cast<std::int64_t>(p) < static_cast<std::int64_t>(n) - e) {
        layer.wrapped = true;
        layer.linear.clear();
        layer.harmonics.clear();
        return;
    }
    layer.wrapped = false;

    const auto late = num::saturating_cast<std::int64_t>(layer.fs * 0.04f);
    const float main = std::max(1e-12f, peak_between(ir, -e, late));
    layer.harmonics.clear();
    for (std::size_t j = 0; j < layer.harmonic_offsets.size(); ++j) {
        const auto o = static_cast<std::int64_t>(layer.harmonic_offsets[j]);
        const float peak = peak_between(ir, -o - e, -o + e);
        layer.harmonics.emplace_back(static_cast<std::uint8_t>(j + 2),
                                     20.0f * std::log10(std::max(peak / main, 1e-9f)));
    }

    // The response without the harmonics, which sit before time zero beyond the 2 ms kept.
    for (std::size_t i = 0; i < n; ++i) {
        const bool keep =
            i < half || static_cast<std::int64_t>(i) >= static_cast<std::int64_t>(n) - e;
        spec[i] = Complex(keep ? ir[i] : 0.0f, 0.0f);
    }
    tf::fft::plan(n, tf::fft::Direction::Forward)->process(spec);
    layer.linear.assign(spec.begin(), spec.begin() + static_cast<std::ptrdiff_t>(half));
}

void accumulate(const tf::TfLayer& layer, tf::TfAccum& acc, std::size_t frames) {
    if (frames == 0 || layer.frames < layer.max_frames) return;
    const std::size_t bins = std::min(layer.ref_power.size(), acc.sum_h.size());
    const auto len = static_cast<std::int64_t>(layer.n);
    // The shift reduced to one turn first, so that the angle is exact whatever its size.
    const std::int64_t turn = len > 0 ? ((acc.shift % len) + len) % len : 0;
    // Every bin's response and coherence first, in one loop without branches.
    thread_local std::vector<tf::GridValue> response;
    response.resize(bins);
    layer.responses(response);
    for (std::size_t k = 0; k < bins; ++k) {
        if (layer.mic_power[k] <= 1e-12f || layer.ref_power[k] <= layer.floor) continue;
        const float w = response[k].coherence;  // already within 0..1, and 0 for NaN
        if (std::isnan(w) || w < acc.threshold) continue;
        Cf h{response[k].re, response[k].im};
        const float power = tf::norm_sq(h);
        if (!std::isfinite(power)) continue;
        if (turn != 0) {
            const std::int64_t m = (turn * static_cast<std::int64_t>(k)) % len;
            const double a =
                2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(len);
            h = h * Cf{static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
        }
        for (std::size_t r = 0; r < frames; ++r) {
            const Cf s = Cf::from(acc.sum_h[k]) + h * w;
            acc.sum_h[k] = s;
            acc.sum_power[k] += w * power;
            acc.sum_weight[k] += w;
        }
    }
}

void clear_accum(tf::TfAccum& acc) {
    std::fill(acc.sum_h.begin(), acc.sum_h.end(), Complex{});
    std::fill(acc.sum_power.begin(), acc.sum_power.end(), 0.0f);
    std::fill(acc.sum_weight.begin(), acc.sum_weight.end(), 0.0f);
    acc.shift = 0;
}

bool has_weight(const tf::TfAccum& acc) {
    return std::any_of(acc.sum_weight.begin(), acc.sum_weight.end(),
                       [](float w) { return w > 0.0f; });
}

}  // namespace kv::analyzer
