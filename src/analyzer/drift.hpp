#pragma once
// Following the drift of two clocks: when the microphone and the reference run on different
// clocks the arrival moves by a steady number of samples a second. The follower stands between
// the pairing and the layers. It reads microphone sample j at j + lock + offset(j), between
// samples where it must, so that every frame enters the averages aligned with the ones before it;
// the reference passes unchanged. offset(j) = start + rate × j, j counted from the last restart.
//
// The rate comes from the frames themselves: each frame's arrival is measured against the first
// frame since the restart, to a small fraction of a sample, from the phase of their cross spectra,
// and a straight line fitted to the arrivals over time gives it. The offset is applied only once
// that slope stands clear of the fit's own scatter, so a loop on one clock reads its samples
// unchanged.
//
// Threads: the analyzer thread's alone; the FFT plan is that thread's.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tf/fft.hpp"

namespace kv::analyzer {

class DriftFollower {
  public:
    explicit DriftFollower(float fs);

    // Alignment starts again at the next sample fed, at `lock` whole samples plus `start`. A rate
    // already followed stays (the clocks have not changed), but its fit starts again.
    void restart(std::uint64_t lock, double start);

    // The next samples of each stream in (the pairing hands the microphone more or fewer than
    // the reference as the clocks drift apart); out, the aligned blocks of equal lengths
    // (replaced, not appended to). While an offset applies, the output trails the input by what
    // reading between samples needs.
    void feed(std::span<const float> mic, std::span<const float> ref, std::vector<float>& mic_out,
              std::vector<float>& ref_out);

    // Whether a drift is being followed.
    bool following() const { return following_; }
    // The offset, in samples, at the newest sample fed.
    double offset_now() const { return offset_at(fed_); }
    // The offset at `back` samples before the newest sample fed.
    double offset_back(std::uint64_t back) const {
        return offset_at(fed_ > back ? fed_ - back : 0);
    }
    // The offset at the newest sample fed less the whole samples the lock last moved by (a
    // restart's lock, or a jump taken): what the arrival drifted since.
    double drift_now() const { return offset_now() - moved_; }
    // The jumps of the arrival the offset took since the restart, in samples: buffer events, no
    // part of the clocks' drift.
    double jumped() const { return jump_; }
    // Whether the latest frames stand off the fitted line: a jump not yet taken.
    bool off_line() const { return !deviations_.empty(); }
    // The followed rate in parts per million (0 while not following).
    double ppm() const { return following_ ? rate_ * 1e6 : 0.0; }
    std::uint64_t lock() const { return lock_; }
    // Frames on the fitted line since the restart.
    std::size_t measured() const { return fit_.n; }
    // A jump of the arrival too large to follow alone, in whole samples, while the latest frames
    // agree on it; nothing otherwise.
    std::optional<double> seen_jump() const { return seen_jump_; }
    // Small jumps the offset took by itself, counted since construction; and for the latest,
    // the first output sample that may have been read across it. What was put out before
    // the frames agreed on a jump was read at the offset it left behind.
    std::uint64_t small_jumps() const { return small_jumps_; }
    std::uint64_t small_jump_from() const { return small_jump_from_; }
    // One past the newest aligned sample put out; sample i pairs with reference sample i.
    std::uint64_t output_end() const { return next_; }
    // The arrival moved by `jump` samples: the offset takes it from the next sample on, and the
    // fit and its first frame stay. False, changing nothing, when the samples it would read
    // are gone.
    bool take_jump(double jump);

  private:
    struct Fit {
        std::size_t n = 0;
        double mean_t = 0.0;
        double mean_a = 0.0;
        double ctt = 0.0;
        double cta = 0.0;
        double caa = 0.0;
        double first_t = 0.0;
        double last_t = 0.0;
        void add(double t, double a);
        double slope() const { return ctt > 0.0 ? cta / ctt : 0.0; }
        double at(double t) const { return mean_a + slope() * (t - mean_t); }
        // Standard error of the slope.
        double slope_error() const;
    };

    double offset_at(std::uint64_t index) const;
    // Measures the frame that starts at `at` in the measuring buffers.
    void measure(std::size_t at);
    void update_rate();

    float fs_;
    std::size_t frame_;  // measuring frame length; hop is half of it
    std::size_t lo_bin_;
    std::size_t hi_bin_;
    std::size_t low_bin_;  // the top of the band measured before the drift is known
    tf::fft::RealPlanHandle plan_;
    tf::fft::RealPlanHandle inverse_;
    std::vector<float> window_;

    // Raw streams kept for reading: element 0 is paired sample *_first_.
    std::vector<float> mic_;
    std::vector<float> ref_;
    std::uint64_t mic_first_ = 0;
    std::uint64_t ref_first_ = 0;
    std::uint64_t fed_ = 0;   // reference samples fed since construction
    std::uint64_t next_ = 0;  // the next reference sample to put out
    std::uint64_t anchor_ = 0;
    std::uint64_t lock_ = 0;
    double start_ = 0.0;
    double rate_ = 0.0;  // applied: samples of offset per sample
    bool following_ = false;
    bool drop_measuring_ = false;

    // The measuring frames: the aligned output and the offset each sample was read at.
    std::vector<float> meas_mic_;
    std::vector<float> meas_ref_;
    std::vector<double> meas_offset_;
    std::uint64_t meas_first_ = 0;
    tf::fft::RealBuffer scratch_;
    tf::fft::Buffer ref_spec_;
    tf::fft::Buffer mic_spec_;
    tf::fft::Buffer lag_spec_;
    std::vector<std::complex<double>> cross_;
    std::vector<std::complex<double>> first_cross_;  // empty until a first frame with signal
    std::size_t misses_ = 0;                         // frames in a row unlike the first
    Fit fit_;
    double jump_ = 0.0;               // small jumps taken into the offset since the restart
    std::vector<double> deviations_;  // frames in a row off the fitted line, by how much
    std::uint64_t off_from_ = 0;      // where the first frame of those began
    std::uint64_t small_jumps_ = 0;
    std::uint64_t small_jump_from_ = 0;
    std::optional<double> seen_jump_;
    double moved_ = 0.0;
};

}  // namespace kv::analyzer
