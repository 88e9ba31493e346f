#include "tf/delay.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "tf/complex.hpp"
#include "tf/fft.hpp"
#include "util/numeric.hpp"

namespace kv::tf {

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

    fft::Buffer x(len);
    fft::Buffer y(len);
    for (std::size_t i = 0; i < m; ++i) {
        x[i] = Complex(ref_block[i], 0.0f);
        y[i] = Complex(mic_block[i], 0.0f);
    }
    const auto fwd = fft::plan(len, fft::Direction::Forward);
    fwd->process(x);
    fwd->process(y);

    float total = 0.0f;
    for (const Complex& v : x)
        total += norm_sq(Cf::from(v));
    const float eps = 1e-4f * total / static_cast<float>(len);
    // H = conj(X)·Y / (|X|² + ε), written into y.
    for (std::size_t k = 0; k < len; ++k) {
        const float d = norm_sq(Cf::from(x[k])) + eps;
        const Cf c = mul_conj(Cf::from(x[k]), Cf::from(y[k]));
        y[k] = Complex(c.re / d, c.im / d);
    }
    fft::plan(len, fft::Direction::Inverse)->process(y);

    std::vector<float> a(e + 1);
    float peak = 0.0f;
    float sum_sq = 0.0f;
    for (std::size_t i = 0; i <= e; ++i) {
        a[i] = std::fabs(y[i].real());
        if (a[i] > peak) peak = a[i];  // a NaN never counts as larger
        sum_sq += a[i] * a[i];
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
