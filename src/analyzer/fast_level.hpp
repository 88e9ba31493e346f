#pragma once
// A- and C-weighted Fast levels in the time domain, as a sound level meter makes them: each
// weighting is the analytic curve's poles as first-order sections (bilinear, each corner
// prewarped, the gain set at 1 kHz to the analytic value), the squared output smoothed with the
// Fast time constant of 0.125 s sample by sample. The meter takes the largest of each second.
//
// One per meter thread; not shared.
#include <array>
#include <cstddef>
#include <span>

namespace kv::analyzer::meter {

class FastLevels {
  public:
    static constexpr double kFastSecs = 0.125;

    explicit FastLevels(double fs);

    // Runs the samples through both weightings; returns the largest A and C Fast power (mean
    // square re full scale) reached among them.
    std::array<double, 2> run(std::span<const float> samples);

    // The weighting's gain in dB at f, as the filters make it (for tests).
    double gain_db(std::size_t weighting, double f) const;

  private:
    struct Section {
        double b0 = 1.0;
        double b1 = 0.0;
        double a1 = 0.0;
        double x1 = 0.0;
        double y1 = 0.0;
        double step(double x) {
            const double y = b0 * x + b1 * x1 - a1 * y1;
            x1 = x;
            y1 = y;
            return y;
        }
    };
    static constexpr std::size_t kA = 6;
    static constexpr std::size_t kC = 4;

    double fs_;
    std::array<Section, kA> a_{};
    std::array<Section, kC> c_{};
    double gain_a_ = 1.0;
    double gain_c_ = 1.0;
    double alpha_ = 0.0;
    double fast_a_ = 0.0;
    double fast_c_ = 0.0;
};

}  // namespace kv::analyzer::meter
