/*
 * Builds traces from measured responses and keeps the values derived from them in step.
 * from_layers merges several responses onto one frequency grid, stores each as a 16-bit impulse,
 * and then derives the impulse view from the first. recompute later works from those stored
 * impulses, so a trace without layers yields nothing there and has its impulse view rebuilt from
 * the grid in snapshot. points follows h, windowed and confidence, so refresh_points has to run
 * after a change to any of them and before snapshot copies it.
 */
#include "project/trace.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <set>
#include <string_view>
#include <utility>

#include "project/names.hpp"
#include "tf/fft.hpp"
#include "tf/merge.hpp"
#include "util/number_text.hpp"
#include "util/numeric.hpp"

namespace kv::project {

namespace {

using Complex = std::complex<float>;

// The sign bit inverted: 0 becomes -0 and a NaN keeps its payload.
float negate(float v) {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) ^ 0x80000000u);
}

// -32768 has no positive counterpart in 16 bits, so it becomes 32767. Negating that again gives
// -32767, the one value that does not survive two flips.
std::int16_t negate(std::int16_t v) {
    return v == INT16_MIN ? std::int16_t{INT16_MAX} : static_cast<std::int16_t>(-v);
}

std::vector<Complex> as_complex(const std::vector<Pair>& v) {
    std::vector<Complex> out;
    out.reserve(v.size());
    for (const auto& [re, im] : v)
        out.emplace_back(re, im);
    return out;
}

}  // namespace

// The length of the lead-in before time zero, for example 48 samples at 48000 Hz. Layer::store,
// Layer::to_frame and Trace::check all rely on this same figure.
std::size_t samples_per_ms(float fs) {
    return num::saturating_cast<std::size_t>(fs * 0.001f);
}

// Keeps the last millisecond of the circular response followed by its first half, scaled to 16
// bits. With 4096 samples at 48000 Hz, p is 48 and start is 4048, so samples 4048 to 4095 come
// first, then 0 to 2047, which makes 2096 in all.
Layer Layer::store(std::span<const float> response, float fs) {
    Layer layer;
    const std::size_t n = response.size();
    layer.n = n;
    // Returns before the modulo operations below, which would divide by zero. The scale is still
    // set to a nonzero value.
    if (n == 0) {
        layer.scale = 0x1p-126f / 32767.0f;
        return layer;
    }
    const std::size_t p = samples_per_ms(fs);
    const std::size_t len = p + n / 2;
    // Taken round the circle, so a layer shorter than a millisecond still reads only its own
    // samples and expands back the same way.
    const std::size_t start = (n - p % n) % n;
    auto sample = [&](std::size_t k) { return response[(start + k % n) % n]; };
    float peak = 0.0f;
    for (std::size_t k = 0; k < len; ++k)
        peak = num::max(peak, std::fabs(sample(k)));
    // The loudest sample maps to 32767 in size. The floor, the smallest normal float, keeps a
    // silent response from giving a scale of zero and a division by it.
    layer.scale = num::max(peak, 0x1p-126f) / 32767.0f;
    layer.ir.resize(len);
    for (std::size_t k = 0; k < len; ++k) {
        const auto v = num::round_to<std::int32_t>(sample(k) / layer.scale);
        layer.ir[k] = static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
    }
    return layer;
}

// Undoes store: puts each sample back at its place in the circle and leaves the part that was not
// stored at zero. fs must be the rate given to store, because another rate moves the start and
// shifts the whole impulse.
std::vector<float> Layer::to_frame(float fs) const {
    if (n == 0) return {};
    std::vector<float> frame(n, 0.0f);
    const std::uint64_t start = (n - samples_per_ms(fs) % n) % n;
    for (std::size_t k = 0; k < ir.size(); ++k) {
        frame[(start + k % n) % n] = static_cast<float>(ir[k]) * scale;
    }
    return frame;
}

Trace Trace::fresh(std::string name, std::uint32_t fs, std::uint64_t delay_samples, float gate,
                   std::span<const tf::GridValue> response) {
    Trace t;
    // Copied first, because the next line moves name away.
    t.source = name;
    t.name = std::move(name);
    t.fs = fs;
    t.delay_samples = delay_samples;
    t.gate = gate;
    t.h.reserve(response.size());
    t.confidence.reserve(response.size());
    for (const tf::GridValue& v : response) {
        t.h.emplace_back(v.re, v.im);
        t.confidence.push_back(v.coherence);
    }
    t.refresh_points();
    return t;
}

// Uses the bins of each layer twice: on the grid, where they merge into h and confidence, and as
// an impulse kept for recompute. cal is kept too, so a later merge uses the same values.
Trace Trace::from_layers(std::string name, std::uint32_t fs, std::uint64_t delay_samples,
                         float gate, std::span<const LayerResponse> layers,
                         std::span<const float> cal) {
    const float rate = static_cast<float>(fs);
    std::vector<tf::GridResponse> grids;
    grids.reserve(layers.size());
    for (const LayerResponse& l : layers)
        grids.push_back(tf::grid_from_bins(l.n, rate, l.bins));
    const tf::GridResponse merged = tf::merge_layers(rate, grids, cal);
    Trace t = fresh(std::move(name), fs, delay_samples, gate, merged);
    t.layers.reserve(layers.size());
    for (const LayerResponse& l : layers)
        t.layers.push_back(Layer::store(tf::impulse_from_bins(l.n, l.bins), rate));
    t.cal.assign(cal.begin(), cal.end());
    // Has to come last, as it reads the first layer and the confidence set above.
    t.refresh_ir();
    return t;
}

// Carries over the identity, position and switches but not the layers, cal or impulse view. The
// result therefore gives an empty recompute, and snapshot derives its impulse from the new
// response.
Trace Trace::derive(const Trace& trace, std::span<const tf::GridValue> response) {
    Trace t = fresh(trace.name, trace.fs, trace.delay_samples, trace.gate, response);
    t.source = trace.source;
    t.position = trace.position;
    t.visible = trace.visible;
    t.used = trace.used;
    return t;
}

void Trace::refresh_points() {
    // A windowed response takes precedence over h whenever there is one.
    const std::vector<Pair>& resp = windowed.empty() ? h : windowed;
    // The shortest length wins, so vectors of unequal size are not read past their ends and the
    // fixed array is not overrun.
    const std::size_t len = std::min({resp.size(), confidence.size(), tf::kGridLen});
    tf::GridValue values[tf::kGridLen];
    for (std::size_t i = 0; i < len; ++i)
        values[i] = {resp[i].first, resp[i].second, confidence[i]};
    points = tf::points_from_grid(std::span(values, len));
}

void Trace::set_flipped(bool value) {
    // Setting the same value twice must not negate the data twice.
    if (flipped == value) return;
    flipped = value;
    for (auto* list : {&h, &windowed}) {
        for (Pair& v : *list)
            v = {negate(v.first), negate(v.second)};
    }
    // The layers are negated as well, otherwise a later recompute would bring back the old
    // polarity.
    for (Layer& l : layers) {
        for (std::int16_t& s : l.ir)
            s = negate(s);
    }
    refresh_points();
}

// Returns the first fault found as a message, or nothing when the sizes fit together.
std::optional<std::string> Trace::check() const {
    auto fail = [&](std::string message) -> std::optional<std::string> {
        return "trace " + quoted_name(name) + ": " + message;
    };
    if (fs < 1 || fs > kMaxSampleRate) return fail("sample rate " + std::to_string(fs));
    const std::uint64_t p = samples_per_ms(static_cast<float>(fs));
    auto fft_len_ok = [&](std::uint64_t len, std::uint64_t most) {
        // Half the length must exceed the one-millisecond lead-in, so that the lead-in and the
        // first half together fit in the frame without overlap.
        return len >= kMinFftLen && len <= most && len / 2 > p;
    };
    if (n != 0 && !fft_len_ok(n, kMaxFftLen)) return fail("FFT size " + std::to_string(n));
    // With an FFT size of 4096 this expects 2048 values; with n at zero, one for each grid point.
    const std::uint64_t expected = n != 0 ? n / 2 : tf::kGridLen;
    if (h.size() != expected || confidence.size() != expected) {
        return fail(std::to_string(h.size()) + " values and " + std::to_string(confidence.size()) +
                    " confidences, expected " + std::to_string(expected));
    }
    for (const Layer& l : layers) {
        // A layer is stored with every sample from time zero to half its length; one that holds
        // fewer was not written by a capture, and would cost a long transform of nothing.
        if (!fft_len_ok(l.n, kMaxLayerLen) || l.ir.size() > l.n || l.ir.size() < l.n / 2) {
            return fail("layer of " + std::to_string(l.n) + " with " + std::to_string(l.ir.size()) +
                        " samples");
        }
    }
    return std::nullopt;
}

// Transforms the stored impulses again with a window of the given number of cycles and merges the
// result, leaving the trace itself unchanged. Empty means there was nothing to compute from.
std::vector<Pair> Trace::recompute(float cycles) const {
    if (cycles <= 0.0f || layers.empty()) return {};
    const float rate = static_cast<float>(fs);
    const auto& grid = tf::log_grid();
    std::vector<tf::GridResponse> grids;
    // The merge takes no more than four layers.
    const std::size_t used = std::min<std::size_t>(layers.size(), 4);
    grids.reserve(used);
    for (std::size_t i = 0; i < used; ++i) {
        const std::vector<float> frame = layers[i].to_frame(rate);
        tf::GridResponse& g = grids.emplace_back(tf::kGridLen);
        // A shorter layer only counts from a sixth of an octave below its crossover; its long
        // windows below that would be thrown away. The 1 % margin keeps every point the merge
        // reads.
        float from = 0.0f;
        // For a crossover at 1000 Hz the layer is computed from about 882 Hz upwards.
        if (i >= 1) from = tf::crossover(rate, i) * 0.8908987f * 0.99f;
        for (std::size_t j = 0; j < tf::kGridLen; ++j) {
            if (grid[j] < from) continue;
            const Complex z = tf::dft_bin(frame, rate, grid[j], cycles);
            // Confidence is reused from the trace, since the stored impulses hold none; a point
            // without a value gets zero.
            g[j] = {z.real(), z.imag(), j < confidence.size() ? confidence[j] : 0.0f};
        }
    }
    const tf::GridResponse merged = tf::merge_layers(rate, grids, cal);
    std::vector<Pair> out;
    out.reserve(merged.size());
    for (const tf::GridValue& v : merged)
        out.emplace_back(v.re, v.im);
    return out;
}

void Trace::refresh_ir() {
    // Leaves the present view alone when there is no layer to derive it from.
    if (layers.empty()) return;
    const float rate = static_cast<float>(fs);
    const std::vector<float> env = tf::weighted_ir(layers.front().to_frame(rate), rate, confidence);
    tf::IrView view = tf::ir_view(env, rate);
    ir = std::move(view.columns);
    arrivals = std::move(view.arrivals);
    ir_ms = tf::choose_gate(env, rate);
}

// Gathers what a display needs into copies. An impulse view already held is used as it is;
// otherwise one is worked out for this snapshot alone and not stored in the trace.
Snapshot Trace::snapshot() const {
    Snapshot s;
    const float rate = static_cast<float>(fs);
    if (!ir.empty()) {
        s.ir = ir;
        s.ir_ms = ir_ms;
        s.arrivals = arrivals;
    } else {
        const std::vector<Complex> resp = as_complex(windowed.empty() ? h : windowed);
        const std::vector<float> env =
            tf::weighted_ir(tf::ir_from_grid(resp, rate), rate, confidence);
        tf::IrView view = tf::ir_view(env, rate);
        s.ir = std::move(view.columns);
        s.arrivals = std::move(view.arrivals);
        s.ir_ms = tf::choose_gate(env, rate);
    }

    const auto& grid = tf::log_grid();
    const std::size_t graded = std::min(confidence.size(), tf::kGridLen);
    for (std::size_t k = 0; k < s.fill.size(); ++k) {
        // Octave centres start at 31.25 Hz and double, so k of 5 gives 1000 Hz and a band from
        // about 707 to 1414 Hz. The upper edge is excluded so that no point counts in two bands.
        const float c = std::ldexp(31.25f, static_cast<int>(k));
        const float lo = c / 1.4142135f;
        const float hi = c * 1.4142135f;
        float sum = 0.0f;
        std::size_t count = 0;
        for (std::size_t i = 0; i < graded; ++i) {
            if (grid[i] >= lo && grid[i] < hi) {
                sum += confidence[i];
                ++count;
            }
        }
        // A band without points shows zero and avoids dividing by zero.
        s.fill[k] = count == 0 ? 0.0f : sum / static_cast<float>(count);
    }

    const float conf = tf::mean_coherence(points);
    s.status = "Viewing " + name + " at " + position + ", conf " + num::fixed(conf, 2);

    s.points = points;
    s.subject = name;
    s.frame = layers.empty() ? frame_size : layers.front().n;
    s.sample_rate = fs;
    s.delay_samples = delay_samples;
    s.gate = gate;
    return s;
}

// Leaves at most one used trace for each pair of position and source, the first in the list. A
// trace already unused is skipped and does not claim its pair. The set holds views into the
// traces' own strings, so the loop must not resize the vector or change those strings.
void unuse_duplicate_traces(std::vector<Trace>& traces) {
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (Trace& t : traces) {
        if (!t.used) continue;
        if (!seen.emplace(t.position, t.source).second) t.used = false;
    }
}

}  // namespace kv::project
