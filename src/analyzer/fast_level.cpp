#include "analyzer/fast_level.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "analyzer/meter.hpp"

namespace kv::analyzer::meter {

namespace {

constexpr double kF1 = 20.6;
constexpr double kF2 = 107.7;
constexpr double kF3 = 737.9;
constexpr double kF4 = 12194.0;

// The bilinear transform's constant for a corner at f: prewarped so that the corner stays where
// it is, unless it lies too near Nyquist for that (low rates), where the plain 2·fs serves.
double bilinear_k(double f, double fs) {
    const double w = 2.0 * std::numbers::pi * f;
    if (f < 0.45 * fs) return w / std::tan(w / (2.0 * fs));
    return 2.0 * fs;
}

template <class S>
void high_pass(S& s, double f, double fs) {
    const double w = 2.0 * std::numbers::pi * f;
    const double k = bilinear_k(f, fs);
    s.b0 = k / (k + w);
    s.b1 = -k / (k + w);
    s.a1 = (w - k) / (k + w);
}

template <class S>
void low_pass(S& s, double f, double fs) {
    const double w = 2.0 * std::numbers::pi * f;
    const double k = bilinear_k(f, fs);
    s.b0 = w / (k + w);
    s.b1 = w / (k + w);
    s.a1 = (w - k) / (k + w);
}

template <class Sections>
double response(const Sections& sections, double f, double fs) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
    std::complex<double> h = 1.0;
    for (const auto& s : sections)
        h *= (s.b0 + s.b1 * z1) / (1.0 + s.a1 * z1);
    return std::abs(h);
}

}  // namespace

FastLevels::FastLevels(double fs) : fs_(fs) {
    // A: four zeros at 0 against the poles 20.6, 20.6, 107.7, 737.9 Hz, and two poles at 12194.
    high_pass(a_[0], kF1, fs);
    high_pass(a_[1], kF1, fs);
    high_pass(a_[2], kF2, fs);
    high_pass(a_[3], kF3, fs);
    low_pass(a_[4], kF4, fs);
    low_pass(a_[5], kF4, fs);
    // C: two zeros at 0 against 20.6 Hz twice, and two poles at 12194 Hz.
    high_pass(c_[0], kF1, fs);
    high_pass(c_[1], kF1, fs);
    low_pass(c_[2], kF4, fs);
    low_pass(c_[3], kF4, fs);
    // As the band weightings read at 1 kHz, in power.
    const double at1k_a = std::pow(10.0, a_weight(1000.0f) / 20.0) / response(a_, 1000.0, fs);
    const double at1k_c = std::pow(10.0, c_weight(1000.0f) / 20.0) / response(c_, 1000.0, fs);
    gain_a_ = at1k_a * at1k_a;
    gain_c_ = at1k_c * at1k_c;
    alpha_ = 1.0 - std::exp(-1.0 / (fs * kFastSecs));
}

std::array<double, 2> FastLevels::run(std::span<const float> samples) {
    double max_a = 0.0;
    double max_c = 0.0;
    for (const float v : samples) {
        double a = v;
        for (Section& s : a_)
            a = s.step(a);
        double c = v;
        for (Section& s : c_)
            c = s.step(c);
        fast_a_ += alpha_ * (a * a * gain_a_ - fast_a_);
        fast_c_ += alpha_ * (c * c * gain_c_ - fast_c_);
        max_a = std::max(max_a, fast_a_);
        max_c = std::max(max_c, fast_c_);
    }
    return {max_a, max_c};
}

double FastLevels::gain_db(std::size_t weighting, double f) const {
    const double g = weighting == 0 ? response(a_, f, fs_) * std::sqrt(gain_a_)
                                    : response(c_, f, fs_) * std::sqrt(gain_c_);
    return 20.0 * std::log10(g);
}

}  // namespace kv::analyzer::meter
