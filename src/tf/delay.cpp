#include "tf/delay.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "tf/complex.hpp"
#include "tf/fft.hpp"
#include "util/numeric.hpp"

namespace kv::tf {

namespace {

// The longest search whose buffers a thread keeps: 2.7 s at 48 kHz.
constexpr std::size_t kKeptLength = std::size_t{1} << 18;

}  // namespace

std::optional<FoundDelay> find_delay(std::span<const float> mic, std::span<const float> reference,
                                     float fs) {
    const std::size_t m = std::min(mic.size(), reference.size());
    const std::size_t e =
        std::min(num::saturating_cast<std::size_t>(fs * 0.5f), m == 0 ? 0 : m - 1);
    if (e < 2) return std::nullopt;
    // Zero padding to at least 2M keeps the circular correlation from wrapping into the lags.
    const std::size_t len = std::bit_ceil(2 * m);
    const auto ref_block = reference.last(m);
    const auto mic_block = mic.last(m);

    const std::size_t bins = len / 2 + 1;
    // Kept for the thread's next search while small: the analyzer searches every second or two.
    thread_local fft::RealBuffer signal;
    thread_local fft::Buffer x;
    thread_local fft::Buffer y;
    signal.assign(len, 0.0f);
    x.resize(bins);
    y.resize(bins);
    const auto fwd = fft::real_plan(len, fft::Direction::Forward);
    std::copy(ref_block.begin(), ref_block.end(), signal.begin());
    fwd->forward(signal, x);
    std::copy(mic_block.begin(), mic_block.end(), signal.begin());
    fwd->forward(signal, y);

    // The power of all len bins: those above len/2 mirror the ones below.
    float total = 0.0f;
    for (std::size_t k = 0; k < bins; ++k) {
        const float p = norm_sq(Cf::from(x[k]));
        total += k == 0 || 2 * k == len ? p : 2.0f * p;
    }
    const float eps = 1e-4f * total / static_cast<float>(len);
    // H = conj(X)·Y / (|X|² + ε), written into y.
    for (std::size_t k = 0; k < bins; ++k) {
        const float d = norm_sq(Cf::from(x[k])) + eps;
        const Cf c = mul_conj(Cf::from(x[k]), Cf::from(y[k]));
        y[k] = Complex(c.re / d, c.im / d);
    }
    fft::real_plan(len, fft::Direction::Inverse)->inverse(y, signal);
    std::vector<float> a(e + 1);
    float peak = 0.0f;
    float sum_sq = 0.0f;
    for (std::size_t i = 0; i <= e; ++i) {
        a[i] = std::fabs(signal[i]);
        if (a[i] > peak) peak = a[i];  // a NaN never counts as larger
        sum_sq += a[i] * a[i];
    }
    if (len > kKeptLength) {
        fft::RealBuffer().swap(signal);
        fft::Buffer().swap(x);
        fft::Buffer().swap(y);
    }
    const float mean_sq = sum_sq / static_cast<float>(e + 1);
    if (!(peak > 0.0f) || mean_sq == 0.0f) return std::nullopt;
    const float rms = std::sqrt(mean_sq);

    const float reach = 0.7f * peak;
    std::size_t lag = 0;
    while (!(a[lag] >= reach))
        ++lag;  // ends: the peak itself qualifies
    while (lag + 1 <= e && a[lag + 1] > a[lag])
        ++lag;
    return FoundDelay{lag, peak / rms};
}

}  // namespace kv::tf
