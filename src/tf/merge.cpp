#include "tf/merge.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "tf/complex.hpp"
#include "tf/fft.hpp"
#include "tf/layers.hpp"
#include "util/numeric.hpp"

namespace kv::tf {

namespace {

// Unsigned round half away from zero; negative and NaN give 0.
std::size_t round_index(float v) {
    return num::round_to<std::size_t>(v);
}

// Unit vector of a bin; a bin of magnitude 0 (or not finite) gives the zero vector.
Complex unit(Complex z) {
    const float m = magnitude(z.real(), z.imag());
    if (!(m > 0.0f)) return {};
    return {z.real() / m, z.imag() / m};
}

// Summed in four interleaved parts, so that long bands do not wait on one chain of additions.
float lane_sum(const float* x, std::size_t len) {
    float part[4] = {};
    std::size_t k = 0;
    for (; k + 4 <= len; k += 4)
        for (std::size_t l = 0; l < 4; ++l)
            part[l] += x[k + l];
    for (; k < len; ++k)
        part[0] += x[k];
    return (part[0] + part[1]) + (part[2] + part[3]);
}

// The bins a grid point reads in a layer of length n at fs: the band's first and last (for the
// means) and the two about the point's own frequency with the share of the upper one (for the
// phase). The analyzer projects the same four layers on every snapshot, so the last few tables
// are kept per thread.
struct BandBins {
    std::size_t k0, k1, k, k_next;
    float u;
};

const std::vector<BandBins>& band_bins(std::size_t n, float fs) {
    struct Table {
        std::size_t n = 0;
        float fs = 0.0f;
        std::vector<BandBins> bins;
    };
    constexpr std::size_t kKept = 8;
    thread_local std::array<Table, kKept> tables;
    thread_local std::size_t next = 0;
    for (Table& t : tables)
        if (t.n == n && std::memcmp(&t.fs, &fs, sizeof fs) == 0 && !t.bins.empty()) return t.bins;
    Table& t = tables[next];
    next = (next + 1) % kKept;
    const std::size_t top = n / 2 - 1;
    const float df = fs / static_cast<float>(n);
    const float topf = static_cast<float>(top);
    const auto& grid = log_grid();
    t.bins.resize(kGridLen);
    for (std::size_t i = 0; i < kGridLen; ++i) {
        const GridBand band = grid_band(i);
        BandBins& b = t.bins[i];
        b.k0 = std::clamp<std::size_t>(round_index(band.lo / df), 1, top);
        b.k1 = std::clamp<std::size_t>(round_index(band.hi / df), b.k0, top);
        const float x = num::clamp(grid[i] / df, 1.0f, topf);
        const float xf = std::floor(x);
        b.k = std::min(num::saturating_cast<std::size_t>(xf), top);
        b.u = x - xf;
        b.k_next = std::min(b.k + 1, top);
    }
    t.n = n;
    t.fs = fs;
    return t.bins;
}

}  // namespace

float crossover(float fs, std::size_t layer) {
    static constexpr std::size_t kBase[] = {16384, 4096, 1024};
    if (layer < 1 || layer > 3) throw std::out_of_range("crossover of layer 1, 2 or 3");
    const std::size_t n = num::saturating_mul(kBase[layer - 1], size_factor(fs));
    return (fs + fs) / (static_cast<float>(n) * 0.028903723f);
}

GridResponse merge_layers(float fs, std::span<const GridResponse> layers,
                          std::span<const float> cal) {
    if (layers.empty()) return {};
    const auto& grid = log_grid();
    const std::size_t blended = std::min<std::size_t>(layers.size(), 4);
    float cross[4] = {};
    for (std::size_t i = 1; i < blended; ++i)
        cross[i] = crossover(fs, i);

    GridResponse out(std::min(layers[0].size(), kGridLen));
    for (std::size_t j = 0; j < out.size(); ++j) {
        GridValue v = layers[0][j];
        for (std::size_t i = 1; i < blended; ++i) {
            if (j >= layers[i].size()) continue;
            const float t = (std::log2(grid[j] / cross[i]) + 0.16666667f) / 0.33333334f;
            const float w = std::clamp(t, 0.0f, 1.0f);
            if (!(w > 0.0f)) continue;  // also a NaN weight
            const GridValue& l = layers[i][j];
            v.re = w * l.re + (1.0f - w) * v.re;
            v.im = w * l.im + (1.0f - w) * v.im;
            v.coherence = w * l.coherence + (1.0f - w) * v.coherence;
        }
        out[j] = v;
    }
    const std::size_t corrected = std::min(out.size(), cal.size());
    for (std::size_t j = 0; j < corrected; ++j) {
        const float c = std::pow(10.0f, cal[j] / 20.0f);
        out[j].re /= c;
        out[j].im /= c;
    }
    return out;
}

std::vector<float> bands_from_bins(std::size_t n, float fs, std::span<const float> power) {
    std::vector<float> bands(kGridLen, 0.0f);
    const std::size_t usable = std::min(n / 2, power.size());
    if (usable < 2) return bands;  // the clamps below need a highest bin of at least 1
    const std::size_t top = usable - 1;
    const float df = fs / static_cast<float>(n);
    thread_local std::vector<float> shares;
    for (std::size_t i = 0; i < kGridLen; ++i) {
        const GridBand b = grid_band(i);
        const std::size_t j0 = std::clamp<std::size_t>(
            num::saturating_cast<std::size_t>(std::floor(b.lo / df + 0.5f)), 1, top);
        const std::size_t j1 = std::clamp<std::size_t>(
            num::saturating_cast<std::size_t>(std::ceil(b.hi / df - 0.5f)), j0, top);
        // Each bin's share first, in a loop that runs in vector registers, then summed.
        shares.resize(j1 - j0 + 1);
        float* __restrict share = shares.data();
        const float* __restrict p = power.data() + j0;
        const float lo = b.lo;
        const float hi = b.hi;
        const float j0f = static_cast<float>(j0);
        for (std::size_t j = 0; j <= j1 - j0; ++j) {
            // Exact for every bin below 2^24; an int converts in vector registers, a size_t not.
            const float jf = j0f + static_cast<float>(static_cast<std::int32_t>(j));
            // std::fmin and std::fmax written as selects (the library calls keep the loop
            // scalar); a NaN takes the other side as they do, and the band edges are finite.
            const float right = (jf + 0.5f) * df;
            const float left = (jf - 0.5f) * df;
            const float d = (right < hi ? right : hi) - (left > lo ? left : lo);
            const float overlap = d > 0.0f ? d : 0.0f;
            share[j] = p[j] * overlap / df;
        }
        bands[i] = lane_sum(share, shares.size());
    }
    return bands;
}

namespace {

// e^(i·phi) for a phase given in double: exact however many periods it spans.
Cf cis_exact(double phi) {
    return {static_cast<float>(std::cos(phi)), static_cast<float>(std::sin(phi))};
}

// Each lane's phasor base·step[l], in separate real and imaginary parts for the vector loop.
template <std::size_t N>
void split_lanes(Cf base, const Cf (&step)[N], float (&re)[N], float (&im)[N]) {
    for (std::size_t l = 0; l < N; ++l) {
        const Cf u = base * step[l];
        re[l] = u.re;
        im[l] = u.im;
    }
}

}  // namespace

Complex dft_bin(std::span<const float> x, float fs, float f, float cycles) {
    const std::size_t len = x.size();
    if (len == 0) return {};
    std::size_t before = num::saturating_cast<std::size_t>(fs * 0.001f);
    const float c = std::fmin(cycles, 34.0f);  // a NaN takes the limit
    const float omega = (-kTwoPi * f) / fs;
    const std::size_t periods = num::saturating_cast<std::size_t>((c * fs) / f);
    std::size_t v = std::min(periods, len / 2);
    if (periods < 2) v = 2;
    before = std::min(before, len > v ? len - v : 0);

    const std::int64_t half = static_cast<std::int64_t>(v / 2);
    const std::int64_t taper_len = static_cast<std::int64_t>(v - v / 2);
    const double taper_step = static_cast<double>(kPi) / static_cast<double>(taper_len);
    const std::int64_t ilen = static_cast<std::int64_t>(len);
    const std::int64_t first = -static_cast<std::int64_t>(before);
    const std::int64_t end = static_cast<std::int64_t>(v);

    // Eight interleaved sums, each turning its phasor by eight samples at a time, so that the
    // loop runs in vector registers. The phasors are set afresh from the exact phase at every
    // block: no error builds up over long windows.
    constexpr std::int64_t kLanes = 8;
    constexpr std::int64_t kBlock = 256;
    Cf lane_step[kLanes];
    Cf taper_lane[kLanes];
    for (std::int64_t l = 0; l < kLanes; ++l) {
        lane_step[l] = cis_exact(static_cast<double>(omega) * static_cast<double>(l));
        taper_lane[l] = cis_exact(taper_step * static_cast<double>(l));
    }
    const Cf step8 = cis_exact(static_cast<double>(omega) * kLanes);
    const Cf taper8 = cis_exact(taper_step * kLanes);

    float acc_re[kLanes] = {};
    float acc_im[kLanes] = {};
    float sample[kBlock];
    float gain[kBlock + kLanes];
    for (std::int64_t b = first; b < end; b += kBlock) {
        const std::int64_t count = std::min(kBlock, end - b);
        // The block's samples: those before time zero come from the end of x.
        if (ilen >= end) {
            const std::int64_t early = std::clamp<std::int64_t>(-b, 0, count);
            std::copy_n(x.data() + (ilen + b), early, sample);
            std::copy_n(x.data() + (b + early), count - early, sample + early);
        } else {
            for (std::int64_t j = 0; j < count; ++j) {  // a window of two samples over one
                const std::int64_t r = (b + j) % ilen;
                sample[j] = x[static_cast<std::size_t>(r < 0 ? r + ilen : r)];
            }
        }
        std::fill(sample + count, sample + kBlock, 0.0f);
        // Full weight up to `half`, then a half cosine down to `end`.
        const std::int64_t flat = std::clamp<std::int64_t>(half - b, 0, count);
        std::fill(gain, gain + flat, 1.0f);
        if (flat < count) {
            float u_re[kLanes];
            float u_im[kLanes];
            split_lanes(cis_exact(taper_step * static_cast<double>(b + flat - half)), taper_lane,
                        u_re, u_im);
            for (std::int64_t j = flat; j < count; j += kLanes) {
                for (std::int64_t l = 0; l < kLanes; ++l) {
                    gain[j + l] = 0.5f + 0.5f * u_re[l];
                    const float re = u_re[l] * taper8.re - u_im[l] * taper8.im;
                    const float im = u_re[l] * taper8.im + u_im[l] * taper8.re;
                    u_re[l] = re;
                    u_im[l] = im;
                }
            }
        }
        std::fill(gain + count, gain + kBlock, 0.0f);
        float rot_re[kLanes];
        float rot_im[kLanes];
        split_lanes(cis_exact(static_cast<double>(omega) * static_cast<double>(b)), lane_step,
                    rot_re, rot_im);
        for (std::int64_t j = 0; j < count; j += kLanes) {
            for (std::int64_t l = 0; l < kLanes; ++l) {
                const float s = gain[j + l] * sample[j + l];
                acc_re[l] += s * rot_re[l];
                acc_im[l] += s * rot_im[l];
                const float re = rot_re[l] * step8.re - rot_im[l] * step8.im;
                const float im = rot_re[l] * step8.im + rot_im[l] * step8.re;
                rot_re[l] = re;
                rot_im[l] = im;
            }
        }
    }
    float re = 0.0f;
    float im = 0.0f;
    for (std::int64_t l = 0; l < kLanes; ++l) {
        re += acc_re[l];
        im += acc_im[l];
    }
    return {re, im};
}

// The layer's impulse response: its half spectrum mirrored into a real signal (bins 0 and n/2
// left at zero), transformed back and divided by n.
std::vector<float> impulse_from_bins(std::size_t n, std::span<const GridValue> bins) {
    if (n == 0) return {};
    fft::Buffer buf(n);
    const std::size_t half = std::min(n / 2, bins.size());
    for (std::size_t k = 1; k < half; ++k) {
        const GridValue& b = bins[k];
        buf[k] = {b.re, b.im};
        buf[n - k] = {b.re, -b.im};
    }
    fft::plan(n, fft::Direction::Inverse)->process(buf);
    std::vector<float> out(n);
    const float scale = static_cast<float>(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = buf[i].real() / scale;
    return out;
}

// The 240 grid values of one layer: magnitude and coherence averaged over each grid band, the
// phase read at the grid frequency itself.
GridResponse grid_from_bins(std::size_t n, float fs, std::span<const GridValue> bins) {
    GridResponse out(kGridLen);
    // Bins past what the caller gave count as silent.
    const std::size_t have = std::min(n / 2, bins.size());
    if (n < 4 || have < 2) return out;
    const std::size_t top = n / 2 - 1;
    // Every bin's magnitude and coherence once, in a loop without branches (the bands cover
    // nearly all bins), padded with silent bins up to `top`.
    thread_local std::vector<float> mags;
    thread_local std::vector<float> cohs;
    const std::size_t m = std::min(have, top + 1);
    mags.resize(top + 1);
    cohs.resize(top + 1);
    std::fill(mags.begin() + static_cast<std::ptrdiff_t>(m), mags.end(), 0.0f);
    std::fill(cohs.begin() + static_cast<std::ptrdiff_t>(m), cohs.end(), 0.0f);
    {
        const GridValue* __restrict src = bins.data();
        float* __restrict mag_out = mags.data();
        float* __restrict coh_out = cohs.data();
        for (std::size_t k = 0; k < m; ++k) {
            const float re = src[k].re;
            const float im = src[k].im;
            mag_out[k] = std::sqrt(re * re + im * im);
            coh_out[k] = src[k].coherence;
        }
    }
    auto bin = [&](std::size_t k) {
        if (k >= have) return GridValue{};
        return bins[k];
    };
    const std::vector<BandBins>& table = band_bins(n, fs);
    for (std::size_t i = 0; i < kGridLen; ++i) {
        const BandBins& t = table[i];
        const std::size_t k0 = t.k0;
        const std::size_t k1 = t.k1;
        const float mag_sum = lane_sum(mags.data() + k0, k1 - k0 + 1);
        const float coh_sum = lane_sum(cohs.data() + k0, k1 - k0 + 1);
        const float count = static_cast<float>(k1 - k0 + 1);
        const float mag = mag_sum / count;
        const float coh = coh_sum / count;

        const std::size_t k = t.k;
        const std::size_t k_next = t.k_next;
        const float u = t.u;
        const Complex a = unit({bin(k).re, bin(k).im});
        const Complex b = unit({bin(k_next).re, bin(k_next).im});
        Complex z{(1.0f - u) * a.real() + u * b.real(), (1.0f - u) * a.imag() + u * b.imag()};
        float r = magnitude(z.real(), z.imag());
        if (!(r >= 0.5f)) {
            // The neighbours disagree: take the nearer bin.
            z = u >= 0.5f ? b : a;
            r = magnitude(z.real(), z.imag());
        }
        // The magnitude put on the phase of z; no phase (a silent bin) reads as phase 0.
        if (r > 0.0f || std::isnan(r))
            out[i] = {mag * (z.real() / r), mag * (z.imag() / r), coh};
        else
            out[i] = {mag, 0.0f, coh};
    }
    return out;
}

}  // namespace kv::tf
