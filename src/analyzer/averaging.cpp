#include "analyzer/averaging.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>

#include "tf/complex.hpp"
#include "util/numeric.hpp"

namespace kv::analyzer {

namespace {

using tf::Cf;
using tf::Complex;
using tf::GridValue;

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

// accumulate() for a layer whose sums have drifted by `turn` samples: each response turned
// back onto them before it adds.
void accumulate_turned(const tf::TfLayer& layer, std::span<const tf::GridValue> response,
                       std::int64_t turn, tf::TfAccum& acc, std::size_t frames, float scale) {
    const auto len = static_cast<std::int64_t>(layer.n);
    for (std::size_t k = 0; k < response.size(); ++k) {
        if (layer.mic_power[k] <= 1e-12f || layer.ref_power[k] <= layer.floor) continue;
        const float c = response[k].coherence;
        if (std::isnan(c) || c < acc.threshold) continue;
        const float w = c * scale;
        Cf h{response[k].re, response[k].im};
        const float power = tf::norm_sq(h);
        if (!std::isfinite(power)) continue;
        const std::int64_t m = (turn * static_cast<std::int64_t>(k)) % len;
        const double a = 2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(len);
        h = h * Cf{static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
        const Cf add = h * w;
        const auto times = static_cast<double>(frames);
        acc.sum_h[k] += times * std::complex<double>(add.re, add.im);
        acc.sum_power[k] += times * static_cast<double>(w * power);
        acc.sum_weight[k] += times * static_cast<double>(w);
    }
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
    if (frames == 0 || layer.frames == 0) return;
    thread_local std::vector<tf::GridValue> response;
    response.resize(layer.ref_power.size());
    layer.responses(response);
    accumulate(layer, response, acc, frames);
}

void accumulate(const tf::TfLayer& layer, std::span<const tf::GridValue> all, tf::TfAccum& acc,
                std::size_t frames) {
    if (frames == 0 || layer.frames == 0) return;
    // Below its cap a layer's average is young and its coherence unsteady: the record holds that
    // one estimate alone, weighed as the frames in it, in place of what it held. The main curve
    // so shows from the layer's first coherent frames, and a bin coherent by chance early on
    // keeps nothing once its coherence falls.
    float scale = 1.0f;
    if (layer.frames < layer.max_frames) {
        const std::int64_t shift = acc.shift;
        clear_accum(acc);
        acc.shift = shift;
        scale = static_cast<float>(layer.frames);
        frames = 1;
    }
    const std::size_t bins = std::min({layer.ref_power.size(), acc.sum_h.size(), all.size()});
    const std::span<const tf::GridValue> response = all.first(bins);
    const auto len = static_cast<std::int64_t>(layer.n);
    // The shift reduced to one turn first, so that the angle is exact whatever its size.
    const std::int64_t turn = len > 0 ? ((acc.shift % len) + len) % len : 0;
    if (turn != 0) {
        accumulate_turned(layer, response, turn, acc, frames, scale);
        return;
    }
    // What each frame adds, worked out in one loop without branches that reads each bin's
    // response and sums once: a bin that does not count adds zeros, which leave its sums as they
    // were. The frames of this pass add one estimate each: as many times it (in doubles the
    // product is what the additions would give, to their rounding).
    const GridValue* __restrict resp = response.data();
    const float* __restrict mic = layer.mic_power.data();
    const float* __restrict ref = layer.ref_power.data();
    auto* __restrict sum_h = reinterpret_cast<double*>(acc.sum_h.data());
    double* __restrict sum_power = acc.sum_power.data();
    double* __restrict sum_weight = acc.sum_weight.data();
    const float floor = layer.floor;
    const float threshold = acc.threshold;
    const auto times = static_cast<double>(frames);
    for (std::size_t k = 0; k < bins; ++k) {
        const float re = resp[k].re;
        const float im = resp[k].im;
        const float c = resp[k].coherence;  // already within 0..1, and 0 for NaN
        const float w = c * scale;
        const float power = re * re + im * im;
        // `power <= max` is false for infinity and NaN alike; so is `w >= threshold` for NaN.
        // Bitwise, not logical, so that the compiler makes no branch of it.
        const bool quiet = (mic[k] <= 1e-12f) | (ref[k] <= floor);
        const bool take = !quiet & (c >= threshold) & (power <= std::numeric_limits<float>::max());
        const float add_re = take ? re * w : 0.0f;
        const float add_im = take ? im * w : 0.0f;
        const float add_power = take ? w * power : 0.0f;
        const float add_weight = take ? w : 0.0f;
        sum_h[2 * k] += times * add_re;
        sum_h[2 * k + 1] += times * add_im;
        sum_power[k] += times * add_power;
        sum_weight[k] += times * add_weight;
    }
}

void clear_accum(tf::TfAccum& acc) {
    std::fill(acc.sum_h.begin(), acc.sum_h.end(), std::complex<double>{});
    std::fill(acc.sum_power.begin(), acc.sum_power.end(), 0.0);
    std::fill(acc.sum_weight.begin(), acc.sum_weight.end(), 0.0);
    acc.shift = 0;
}

void copy_accum(const tf::TfAccum& from, AccumCopy& to) {
    const std::size_t bins = from.sum_weight.size();
    to.sum_h.resize(bins);
    to.sum_power.resize(bins);
    to.sum_weight.resize(bins);
    const auto* __restrict h = reinterpret_cast<const double*>(from.sum_h.data());
    auto* __restrict h_to = reinterpret_cast<float*>(to.sum_h.data());
    for (std::size_t k = 0; k < 2 * bins; ++k)
        h_to[k] = static_cast<float>(h[k]);
    for (std::size_t k = 0; k < bins; ++k) {
        to.sum_power[k] = static_cast<float>(from.sum_power[k]);
        to.sum_weight[k] = static_cast<float>(from.sum_weight[k]);
    }
    to.n = from.n;
    to.shift = from.shift;
}

void restore_accum(const AccumCopy& from, tf::TfAccum& to) {
    const std::size_t bins = std::min(from.sum_weight.size(), to.sum_weight.size());
    const auto* __restrict h = reinterpret_cast<const float*>(from.sum_h.data());
    auto* __restrict h_to = reinterpret_cast<double*>(to.sum_h.data());
    for (std::size_t k = 0; k < 2 * bins; ++k)
        h_to[k] = h[k];
    for (std::size_t k = 0; k < bins; ++k) {
        to.sum_power[k] = from.sum_power[k];
        to.sum_weight[k] = from.sum_weight[k];
    }
    to.shift = from.shift;
}

bool has_weight(const tf::TfAccum& acc) {
    return std::any_of(acc.sum_weight.begin(), acc.sum_weight.end(),
                       [](double w) { return w > 0.0; });
}

}  // namespace kv::analyzer
