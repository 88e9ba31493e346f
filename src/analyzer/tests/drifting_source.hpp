#pragma once
// A reference and a microphone on two clocks, made fast enough to run an hour of audio in
// seconds: the reference is white noise, and the microphone hears it through a pure delay on a
// clock `ppm` off, as the fake world's routes do: microphone sample m holds the reference at
// m / (1 + r) − delay (r = ppm / 10⁶), read between samples, with room noise 40 dB down. The
// arrival at reference sample n is then (n + delay)(1 + r) − n samples; a slow microphone clock
// brings it closer by |r| samples a sample, so `delay` must cover the whole run.
//
// A gap replaces the microphone by unrelated noise with another spectrum (an amplifier muted, a
// microphone knocked).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tf/fractional.hpp"

namespace kv::test {

class DriftingSource {
  public:
    DriftingSource(double ppm, double delay, std::uint32_t seed = 1)
        : ratio_(1.0 + ppm * 1e-6), delay_(delay), noise_(seed * 0x9E3779B9u | 1u) {}

    // Microphone sample `from` on (up to `to`) is unrelated noise.
    void gap(std::uint64_t from, std::uint64_t to) { gaps_.emplace_back(from, to); }
    // From microphone sample `from` on the microphone hears `samples` later (a slip of the
    // buffers, a fraction of a sample or more).
    void slip(std::uint64_t from, double samples) {
        slip_from_ = from;
        slip_ = samples;
    }

    // The arrival at reference sample n, in samples: where the microphone hears it.
    double arrival(std::uint64_t n) const {
        const auto x = static_cast<double>(n);
        const double heard = (x + delay_) * ratio_;
        return (x + delay_ + (heard >= static_cast<double>(slip_from_) ? slip_ : 0.0)) * ratio_ - x;
    }

    // The next `n` samples of both streams (replaced, not appended to).
    void next(std::size_t n, std::vector<float>& mic, std::vector<float>& ref) {
        mic.clear();
        ref.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const float x = uniform() * 0.5f;
            ref_.push_back(x);
            ref.push_back(x);
        }
        for (std::size_t i = 0; i < n; ++i, ++m_) {
            const float room = uniform() * 0.005f;
            if (in_gap(m_)) {
                // Brighter than the reference, as a hum or hiss that takes the microphone over.
                const float u = uniform() * 0.5f;
                mic.push_back(u - last_ + room);
                last_ = u;
                continue;
            }
            const double p =
                static_cast<double>(m_) / ratio_ - delay_ - (m_ >= slip_from_ ? slip_ : 0.0);
            const double whole = std::floor(p);
            mic.push_back(tf::read_fractional(ref_.data(), ref_.size(),
                                              static_cast<std::int64_t>(first_),
                                              static_cast<std::int64_t>(whole), p - whole) +
                          room);
        }
        // What no later read needs goes, in large steps.
        const double oldest = static_cast<double>(m_) / ratio_ - delay_ - 4096.0;
        if (oldest > static_cast<double>(first_ + (1u << 20))) {
            const auto drop = std::min(
                ref_.size(), static_cast<std::size_t>(oldest) - static_cast<std::size_t>(first_));
            ref_.erase(ref_.begin(), ref_.begin() + static_cast<std::ptrdiff_t>(drop));
            first_ += drop;
        }
    }

  private:
    float uniform() {
        noise_ ^= noise_ << 13;
        noise_ ^= noise_ >> 17;
        noise_ ^= noise_ << 5;
        return static_cast<float>(noise_) * (2.0f / 4294967296.0f) - 1.0f;
    }
    bool in_gap(std::uint64_t m) const {
        return std::any_of(gaps_.begin(), gaps_.end(),
                           [&](const auto& g) { return m >= g.first && m < g.second; });
    }

    double ratio_;
    double delay_;
    std::uint32_t noise_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps_;
    std::vector<float> ref_;  // element 0 is reference sample first_
    std::uint64_t first_ = 0;
    std::uint64_t m_ = 0;  // the next microphone sample
    float last_ = 0.0f;    // the gap's last noise sample
    std::uint64_t slip_from_ = UINT64_MAX;
    double slip_ = 0.0;
};

}  // namespace kv::test
