/*
 * Turns the layers' running means and the accumulations' sums into the curves of one snapshot. In
 * compute_snapshot, bins go through layer_grid onto the logarithmic grid, the grids are merged
 * across layers, and a merged curve's coherence then weights the impulse response. The live bins
 * must be filled with layer_bins before the call, while the accumulations' bins are made here by
 * accum_bins. The only state kept between calls is two buffers of the calling thread.
 */
#include "analyzer/snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "analyzer/averaging.hpp"
#include "tf/merge.hpp"

namespace kv::analyzer {

void layer_bins(const tf::TfLayer& layer, std::vector<tf::GridValue>& out) {
    const std::size_t half = layer.ref_power.size();
    out.resize(half);
    layer.responses(out);
}

// The power sums give each bin's magnitude and the complex sums only its direction. With weight 2,
// full weight 8, power sum 72 and complex sum (6, 8), m is 6, a is 10 and scale 0.6, so the bin
// becomes (3.6, 4.8) with confidence 0.25.
void accum_bins(const tf::TfAccum& acc, std::vector<tf::GridValue>& out) {
    const std::size_t half = acc.sum_weight.size();
    out.resize(half);
    // A loop without branches over separate arrays, so that it runs in vector registers, reading
    // each bin's sums once; what a bin without weight computes is thrown away. The mean's
    // direction is the weighted sum's, so the sum is never divided by its weight. A block at a
    // time, so that the arrays stay small and in the cache: a 30 s sweep's layer holds 720,000
    // bins.
    constexpr std::size_t kBlock = 1024;
    alignas(64) float re_out[kBlock];
    alignas(64) float im_out[kBlock];
    alignas(64) float conf_out[kBlock];
    const float full = acc.full_weight;
    for (std::size_t from = 0; from < half; from += kBlock) {
        const std::size_t len = std::min(kBlock, half - from);
        const double* __restrict weight_sum = acc.sum_weight.data() + from;
        const double* __restrict power = acc.sum_power.data() + from;
        // Views the complex sums as alternating real and imaginary doubles, hence the 2k and 2k +
        // 1 below.
        const auto* __restrict sum = reinterpret_cast<const double*>(acc.sum_h.data() + from);
        for (std::size_t k = 0; k < len; ++k) {
            // The doubles keep a long run's sums from bending; what is read from them fits a
            // float, and the work on it is done in floats, twice as many to a vector register.
            const float w = static_cast<float>(weight_sum[k]);
            const float re = static_cast<float>(sum[2 * k]);
            const float im = static_cast<float>(sum[2 * k + 1]);
            const float m = std::sqrt(static_cast<float>(power[k]) / w);
            const float a = tf::magnitude(re, im);
            const float share = w / full;
            const float conf = 1.0f < share ? 1.0f : share;  // std::min's choice, a NaN kept
            const float scale = m / a;
            // Contributions that cancelled out leave a at 0 and scale infinite or NaN, yet the bin
            // still has power: m keeps it.
            const bool turned = a > 0.0f;  // else the magnitude alone, at phase 0
            const bool has = w > 0.0f;
            const float r = turned ? re * scale : m;
            const float i = turned ? im * scale : 0.0f;
            re_out[k] = has ? r : 0.0f;
            im_out[k] = has ? i : 0.0f;
            conf_out[k] = has ? conf : 0.0f;
        }
        // Interleaving into the output has its own loop, so that the one above writes only to
        // plain separate arrays.
        tf::GridValue* to = out.data() + from;
        for (std::size_t k = 0; k < len; ++k)
            to[k] = {re_out[k], im_out[k], conf_out[k]};
    }
}

tf::GridResponse layer_grid(std::size_t n, float fs, std::span<const tf::GridValue> bins,
                            float cycles) {
    tf::GridResponse grid = tf::grid_from_bins(n, fs, bins);
    // Without cycles, or for a transform shorter than 4, the band values stay as they are.
    if (cycles > 0.0f && n >= 4) {
        // One impulse response serves the whole grid; only the window changes with frequency. At
        // 10 cycles it spans 100 ms at 100 Hz and 10 ms at 1 kHz.
        const std::vector<float> impulse = tf::impulse_from_bins(n, bins);
        const auto& f = tf::log_grid();
        for (std::size_t i = 0; i < grid.size(); ++i) {
            const tf::Complex z = tf::dft_bin(impulse, fs, f[i], cycles);
            grid[i].re = z.real();
            grid[i].im = z.imag();
        }
    }
    return grid;
}

std::array<float, 10> octave_fill(std::span<const tf::GridValue> merged) {
    std::array<float, 10> fill{};
    const auto& f = tf::log_grid();
    // A merged response shorter than the grid, even an empty one, is read only as far as it goes.
    const std::size_t n = std::min(merged.size(), tf::kGridLen);
    for (std::size_t p = 0; p < fill.size(); ++p) {
        // The centres double with p: p = 5 gives 1000 Hz, whose band takes points from about 707
        // Hz up to, but not including, about 1414 Hz.
        const float fc = 31.25f * static_cast<float>(1u << p);
        const float lo = fc / std::sqrt(2.0f);
        const float hi = fc * std::sqrt(2.0f);
        float sum = 0.0f;
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (f[i] >= lo && f[i] < hi) {
                sum += merged[i].coherence;
                ++count;
            }
        }
        fill[p] = count ? sum / static_cast<float>(count) : 0.0f;
    }
    return fill;
}

std::vector<tf::Point> spectrum_points(const tf::TfLayer& layer, std::span<const float> cal) {
    const std::vector<float> bands = tf::bands_from_bins(layer.n, layer.fs, layer.mic_power);
    const float window_power = tf::sum_of_squares(layer.window);
    // The divisor is half of n times the window's summed squares, so neither transform length nor
    // window shape shifts the level. For n = 4 and a window of ones it is 8.
    const float g = static_cast<float>(layer.n) * window_power * 0.5f;
    const auto& f = tf::log_grid();
    std::vector<tf::Point> out(tf::kGridLen);
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const float p = i < bands.size() ? bands[i] : 0.0f;
        // The floor keeps silence, and grid points without a band, at -120 dB instead of minus
        // infinity; the calibration is subtracted after it.
        float db = 10.0f * std::log10(std::max(p / g, 1e-12f));
        if (i < cal.size()) db -= cal[i];
        out[i] = {f[i], db, 0.0f, 1.0f};
    }
    return out;
}

SnapshotParts compute_snapshot(std::span<const tf::TfLayer> layers,
                               std::span<const std::vector<tf::GridValue>> layers_bins,
                               std::span<const tf::TfAccum> accums, bool accumulate, float cycles,
                               std::span<const float> cal, float fs) {
    SnapshotParts out;
    // This comes before the early return, so bins given without layers throw as well, and indexing
    // by layer below stays in range.
    if (layers_bins.size() != layers.size())
        throw std::invalid_argument("a snapshot needs the bins of each layer");
    if (layers.empty()) return out;

    // Kept for the thread's next snapshot: the longest layer's bins alone are 16384 values.
    thread_local std::vector<tf::GridValue> bins;
    // Kept apart from the shared buffer, which every later accumulation overwrites: the first
    // one's bins are needed again for the impulse response.
    thread_local std::vector<tf::GridValue> acc_first_bins;
    const std::vector<tf::GridValue>& first_bins = layers_bins[0];
    std::vector<tf::GridResponse> grids;
    grids.reserve(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const tf::TfLayer& l = layers[i];
        grids.push_back(layer_grid(l.n, l.fs, layers_bins[i], cycles));
    }
    out.points = tf::points_from_grid(tf::merge_layers(fs, grids, cal));

    // Until the first accumulation holds weight its bins are all zero, so the live layer supplies
    // the impulse response instead.
    const bool accumulated_impulse = accumulate && !accums.empty() && has_weight(accums[0]);
    if (accumulate) {
        std::vector<tf::GridResponse> acc_grids;
        acc_grids.reserve(accums.size());
        for (std::size_t i = 0; i < accums.size(); ++i) {
            const tf::TfAccum& a = accums[i];
            std::vector<tf::GridValue>& b = i == 0 ? acc_first_bins : bins;
            accum_bins(a, b);
            acc_grids.push_back(layer_grid(a.n, a.fs, b, cycles));
        }
        const tf::GridResponse merged = tf::merge_layers(fs, acc_grids, cal);
        out.fill = octave_fill(merged);
        out.accumulated = tf::points_from_grid(merged);
    }

    // Weighting and bins must come from the same source: the accumulated curve goes with the first
    // accumulation's bins, the live curve with the first layer's.
    const std::vector<tf::Point>& weighting = accumulated_impulse ? out.accumulated : out.points;
    std::vector<float> coherence;
    coherence.reserve(weighting.size());
    for (const tf::Point& p : weighting)
        coherence.push_back(p.coherence);
    const std::vector<float> env =
        accumulated_impulse ? tf::weighted_ir_from_bins(accums[0].n, fs, acc_first_bins, coherence)
                            : tf::weighted_ir_from_bins(layers[0].n, fs, first_bins, coherence);
    tf::IrView view = tf::ir_view(env, fs);
    out.ir = std::move(view.columns);
    out.arrivals = std::move(view.arrivals);
    out.ir_ms = view.gate_ms;

    // Spectrum and harmonics come from the live first layer, whether or not accumulation is on.
    out.spectrum = spectrum_points(layers[0], cal);
    out.harmonics = layers[0].harmonics;
    // The choice here follows the accumulate flag alone: before any weight is added the mean is
    // that of the accumulated curve, although the impulse response still comes from the live one.
    out.mean_coherence = tf::mean_coherence(accumulate ? out.accumulated : out.points);
    return out;
}

}  // namespace kv::analyzer
