// The layer estimator against an outside reference: numpy makes the noise, runs it through a
// cascade of two biquads (a high-pass and a peaking filter) and evaluates the cascade's exact
// response; the layers must find that response wherever their coherence is high. Half a minute
// of signal gives the longest layer about 90 frames: with fewer, the steep slope below the
// high-pass leaves its low bins visibly noisy even at high coherence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tf/layers.hpp"
#include "tf/signal.hpp"
#include "util/testing/scratch.hpp"

namespace kv::tf {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScript = R"PY(
import sys
import numpy as np

out, n = sys.argv[1], int(sys.argv[2])
rate = 48000.0

def highpass(f0, q):
    w = 2 * np.pi * f0 / rate
    alpha = np.sin(w) / (2 * q)
    c = np.cos(w)
    b = np.array([(1 + c) / 2, -(1 + c), (1 + c) / 2])
    a = np.array([1 + alpha, -2 * c, 1 - alpha])
    return b / a[0], a / a[0]

def peaking(f0, q, gain_db):
    g = 10 ** (gain_db / 40)
    w = 2 * np.pi * f0 / rate
    alpha = np.sin(w) / (2 * q)
    c = np.cos(w)
    b = np.array([1 + alpha * g, -2 * c, 1 - alpha * g])
    a = np.array([1 + alpha / g, -2 * c, 1 - alpha / g])
    return b / a[0], a / a[0]

stages = [highpass(150.0, 0.707), peaking(2500.0, 1.4, 9.0)]

def impulse_response(b, a, length):
    h = np.zeros(length)
    x1 = x2 = y1 = y2 = 0.0
    for i in range(length):
        v = 1.0 if i == 0 else 0.0
        r = b[0] * v + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2
        x2, x1, y2, y1 = x1, v, y1, r
        h[i] = r
    return h

# The cascade applied through its impulse response, which has died away long before 16384
# samples: the same output as running the recursion over the whole signal, in a fraction of the
# time.
h = np.array([1.0])
for b, a in stages:
    h = np.convolve(h, impulse_response(b, a, 16384))
rng = np.random.default_rng(20240611)
x = rng.standard_normal(n)
size = 1 << int(np.ceil(np.log2(n + len(h))))
y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[:n]
y = y + 1e-3 * rng.standard_normal(n)  # a quiet measurement noise
x.astype('<f4').tofile(out + '/ref.f32')
y.astype('<f4').tofile(out + '/mic.f32')

for size in (32768, 16384, 4096, 1024):
    z = np.exp(-2j * np.pi * np.arange(size // 2) / size)
    h = np.ones(size // 2, dtype=complex)
    for b, a in stages:
        h *= np.polyval(b[::-1], z) / np.polyval(a[::-1], z)
    h.astype('<c16').tofile(out + '/h%d.c128' % size)
)PY";

template <class T>
std::vector<T> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

TEST(EstimatorAgainstNumpy, BiquadCascadeResponseWithin0p1DbAnd1Degree) {
    const std::string python = KV_PYTHON3;
    if (python.empty() || run("'" + python + "' -c 'import numpy' 2>/dev/null") != 0)
        GTEST_SKIP() << "Debian's python3-numpy is not installed";
    const test::ScratchDir scratch;
    const fs::path& dir = scratch.path();
    { std::ofstream(dir / "make.py") << kScript; }
    const std::size_t n = 48000 * 30;
    ASSERT_EQ(run("'" + python + "' '" + (dir / "make.py").string() + "' '" + dir.string() + "' " +
                  std::to_string(n)),
              0);
    const auto ref = read_all<float>(dir / "ref.f32");
    const auto mic = read_all<float>(dir / "mic.f32");
    ASSERT_EQ(ref.size(), n);
    ASSERT_EQ(mic.size(), n);

    // Enough depth that every frame of the run counts equally; fed in 20 ms passes.
    LayerSet set = build_layers(48000.0f, std::nullopt, 4.0f, Signal::Pink, 60.0f, 0.7f);
    for (std::size_t at = 0; at < n; at += 960) {
        const std::size_t len = std::min<std::size_t>(960, n - at);
        for (TfLayer& l : set.layers)
            l.push(std::span(mic).subspan(at, len), std::span(ref).subspan(at, len));
    }

    for (TfLayer& l : set.layers) {
        SCOPED_TRACE(l.n);
        ASSERT_GE(l.frames, 80u);
        const auto truth = read_all<std::complex<double>>(dir / fmt::format("h{}.c128", l.n));
        ASSERT_EQ(truth.size(), l.n / 2);
        std::size_t in_band = 0;
        std::size_t in_band_checked = 0;
        double worst_db = 0.0;
        double worst_deg = 0.0;
        for (std::size_t k = 1; k < l.n / 2; ++k) {
            const double f = 48000.0 * static_cast<double>(k) / static_cast<double>(l.n);
            if (f < 20.0 || f > 20000.0) continue;
            const bool passband = f > 300.0 && f < 18000.0;
            in_band += passband;
            if (l.coherence(k) < 0.99f) continue;
            in_band_checked += passband;
            const std::complex<double> est(l.transfer(k));
            worst_db = std::max(worst_db,
                                std::fabs(20.0 * std::log10(std::abs(est) / std::abs(truth[k]))));
            const double deg =
                std::remainder(std::arg(est) - std::arg(truth[k]), 2 * std::numbers::pi) * 180.0 /
                std::numbers::pi;
            worst_deg = std::max(worst_deg, std::fabs(deg));
        }
        EXPECT_LT(worst_db, 0.1);
        EXPECT_LT(worst_deg, 1.0);
        // The check covers the band where the filter passes: coherence is high there.
        EXPECT_GE(in_band_checked, in_band * 9 / 10);
    }
}

}  // namespace
}  // namespace kv::tf
