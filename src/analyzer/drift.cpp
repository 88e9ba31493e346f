#include "analyzer/drift.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "analyzer/lock.hpp"
#include "tf/fractional.hpp"
#include "tf/layers.hpp"

namespace kv::analyzer {

namespace {

using Cd = std::complex<double>;

// Samples of raw microphone kept behind the read position, for a restart at a smaller lock.
constexpr std::uint64_t kKeptBehind = 4096;
// Frames measured and the span they need before their slope counts.
constexpr std::size_t kMinFrames = 6;
constexpr double kMinSpanSecs = 0.5;
// A slope under this is no drift worth following; above it, it must stand clear of its error.
constexpr double kMinRate = 0.5e-6;
constexpr double kClearOfError = 6.0;
// A frame whose phases agree less than this with the first one measures nothing.
constexpr double kMinAgreement = 0.5;
// Frames in a row unlike the first one before a later frame takes its place.
constexpr std::size_t kMaxMisses = 12;
// A frame this far off the fitted line, in samples, is an outlier; as many in a row agreeing with
// each other are a small jump of the arrival, which is followed.
constexpr double kOffLine = 4.0;
constexpr std::size_t kJumpFrames = 12;

}  // namespace

void DriftFollower::Fit::add(double t, double a) {
    if (n == 0) first_t = t;
    last_t = t;
    ++n;
    const double dt = t - mean_t;
    mean_t += dt / static_cast<double>(n);
    const double da = a - mean_a;
    mean_a += da / static_cast<double>(n);
    ctt += dt * (t - mean_t);
    cta += dt * (a - mean_a);
    caa += da * (a - mean_a);
}

double DriftFollower::Fit::slope_error() const {
    if (n < 3 || !(ctt > 0.0)) return 0.0;
    const double residual = std::max(caa - cta * cta / ctt, 0.0) / static_cast<double>(n - 2);
    return std::sqrt(residual / ctt);
}

DriftFollower::DriftFollower(float fs) : fs_(fs) {
    frame_ = 8192 * tf::size_factor(fs);
    const double bin = static_cast<double>(fs) / static_cast<double>(frame_);
    lo_bin_ = static_cast<std::size_t>(std::ceil(100.0 / bin));
    hi_bin_ =
        std::min(frame_ / 2 - 1, static_cast<std::size_t>(std::min(20000.0, 0.42 * fs) / bin));
    if (hi_bin_ <= lo_bin_ + 1) hi_bin_ = lo_bin_ + 2;
    low_bin_ = std::max(lo_bin_ + 2, static_cast<std::size_t>(4000.0 / bin));
    plan_ = tf::fft::real_plan(frame_, tf::fft::Direction::Forward);
    inverse_ = tf::fft::real_plan(frame_, tf::fft::Direction::Inverse);
    window_.resize(frame_);
    for (std::size_t i = 0; i < frame_; ++i)
        window_[i] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                 static_cast<double>(frame_)));
    scratch_.resize(frame_);
    ref_spec_.resize(plan_->bins());
    mic_spec_.resize(plan_->bins());
    lag_spec_.resize(plan_->bins());
}

double DriftFollower::offset_at(std::uint64_t index) const {
    if (!following_) return start_;
    const double t = index > anchor_ ? static_cast<double>(index - anchor_) : 0.0;
    return start_ + rate_ * t;
}

void DriftFollower::restart(std::uint64_t lock, double start) {
    lock_ = lock;
    start_ = start;
    anchor_ = fed_;
    next_ = fed_;
    ref_.clear();
    ref_first_ = fed_;
    meas_mic_.clear();
    meas_ref_.clear();
    meas_offset_.clear();
    meas_first_ = fed_;
    first_cross_.clear();
    misses_ = 0;
    fit_ = Fit{};
    jump_ = 0.0;
    deviations_.clear();
    seen_jump_.reset();
    moved_ = 0.0;
}

bool DriftFollower::take_jump(double jump) {
    const double from = static_cast<double>(next_) + static_cast<double>(lock_) + offset_at(next_) +
                        jump - static_cast<double>(tf::kFractionalHalf);
    if (from < static_cast<double>(mic_first_)) return false;
    start_ += jump;
    jump_ += jump;
    deviations_.clear();
    seen_jump_.reset();
    moved_ = std::round(offset_now());
    return true;
}

void DriftFollower::feed(std::span<const float> mic, std::span<const float> ref,
                         std::vector<float>& mic_out, std::vector<float>& ref_out) {
    mic_.insert(mic_.end(), mic.begin(), mic.end());
    ref_.insert(ref_.end(), ref.begin(), ref.end());
    fed_ += std::min(mic.size(), ref.size());
    mic_out.clear();
    ref_out.clear();
    const auto fed = static_cast<std::int64_t>(fed_);
    while (next_ < fed_) {
        const double offset = offset_at(next_);
        const double pos =
            std::max(static_cast<double>(next_) + static_cast<double>(lock_) + offset, 0.0);
        const double whole = std::floor(pos);
        const double frac = pos - whole;
        const auto i0 = static_cast<std::int64_t>(whole);
        if ((frac == 0.0 ? i0 : i0 + tf::kFractionalHalf) >= fed) break;
        mic_out.push_back(tf::read_fractional(mic_.data(), mic_.size(),
                                              static_cast<std::int64_t>(mic_first_), i0, frac));
        ref_out.push_back(ref_[next_ - ref_first_]);
        meas_mic_.push_back(mic_out.back());
        meas_ref_.push_back(ref_out.back());
        meas_offset_.push_back(offset);
        ++next_;
    }
    // What no later read needs goes.
    ref_.erase(ref_.begin(), ref_.begin() + static_cast<std::ptrdiff_t>(next_ - ref_first_));
    ref_first_ = next_;
    const double pos = static_cast<double>(next_) + static_cast<double>(lock_) + offset_at(next_);
    const double keep_from = std::floor(pos) - static_cast<double>(kKeptBehind);
    if (keep_from > static_cast<double>(mic_first_)) {
        const auto drop = std::min<std::uint64_t>(
            static_cast<std::uint64_t>(keep_from) - mic_first_, mic_.size());
        mic_.erase(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(drop));
        mic_first_ += drop;
    }

    const std::size_t hop = frame_ / 2;
    std::size_t used = 0;
    while (meas_mic_.size() - used >= frame_) {
        measure(used);
        used += hop;
        if (drop_measuring_) {
            // What was read before the offset applied straddles its start.
            used = meas_mic_.size();
            drop_measuring_ = false;
        }
    }
    if (used > 0) {
        const auto u = static_cast<std::ptrdiff_t>(used);
        meas_mic_.erase(meas_mic_.begin(), meas_mic_.begin() + u);
        meas_ref_.erase(meas_ref_.begin(), meas_ref_.begin() + u);
        meas_offset_.erase(meas_offset_.begin(), meas_offset_.begin() + u);
        meas_first_ += used;
    }
}

void DriftFollower::measure(std::size_t at) {
    // Until the drift is followed it smears each frame: only the bins below 4 kHz keep their
    // phase through a frame at 200 ppm.
    const std::size_t hi = following_ ? hi_bin_ : std::min(hi_bin_, low_bin_);
    const std::size_t bins = hi + 1 - lo_bin_;
    for (std::size_t i = 0; i < frame_; ++i)
        scratch_[i] = meas_ref_[at + i] * window_[i];
    plan_->forward(scratch_, ref_spec_);
    for (std::size_t i = 0; i < frame_; ++i)
        scratch_[i] = meas_mic_[at + i] * window_[i];
    plan_->forward(scratch_, mic_spec_);
    cross_.resize(bins);
    double total = 0.0;
    for (std::size_t k = 0; k < bins; ++k) {
        const Cd x(ref_spec_[lo_bin_ + k].real(), ref_spec_[lo_bin_ + k].imag());
        const Cd y(mic_spec_[lo_bin_ + k].real(), mic_spec_[lo_bin_ + k].imag());
        cross_[k] = std::conj(x) * y;
        total += std::abs(cross_[k]);
    }
    if (!(total > 0.0) || !std::isfinite(total)) return;
    const std::uint64_t center = meas_first_ + at + frame_ / 2;
    const double t = static_cast<double>(center - std::min(center, anchor_));
    const double offset = meas_offset_[at + frame_ / 2];
    if (first_cross_.empty()) {
        first_cross_ = cross_;
        fit_.add(t, offset - jump_);
        return;
    }

    // The arrival against the first frame: first to the sample from the peak of the phases'
    // correlation, unambiguous for any lag within half the frame, then from the phases
    // themselves. The turn between neighbouring bins of windowed spectra is pulled towards no
    // lag, by nearly half for a jump of 150 samples.
    std::fill(lag_spec_.begin(), lag_spec_.end(), tf::Complex{});
    for (std::size_t k = 0; k < bins; ++k) {
        cross_[k] *= std::conj(first_cross_[k]);
        const double m = std::abs(cross_[k]);
        if (m > 0.0) {
            const Cd u = cross_[k] / std::sqrt(m);
            lag_spec_[lo_bin_ + k] =
                tf::Complex(static_cast<float>(u.real()), static_cast<float>(u.imag()));
        }
    }
    inverse_->inverse(lag_spec_, scratch_);
    std::size_t peak = 0;
    for (std::size_t i = 1; i < frame_; ++i)
        if (std::fabs(scratch_[i]) > std::fabs(scratch_[peak])) peak = i;
    const double two_pi_n = 2.0 * std::numbers::pi / static_cast<double>(frame_);
    double lag = peak < frame_ / 2 ? static_cast<double>(peak)
                                   : static_cast<double>(peak) - static_cast<double>(frame_);
    // The phases then refine it, over a band that widens as the lag gets closer, so that no bin
    // turns by more than about a radian from where the lag puts it.
    double agreement = 0.0;
    const double bin_hz = static_cast<double>(fs_) / static_cast<double>(frame_);
    // A bin's weight is the same in every round; its phasor at the lag is turned on from bin to
    // bin, not worked out with a sine and a cosine of its own (they cost most of a frame).
    thread_local std::vector<double> weight;
    weight.resize(bins);
    for (std::size_t k = 0; k < bins; ++k)
        weight[k] = std::sqrt(std::abs(cross_[k]));
    for (const double top_hz : {1000.0, 4000.0, 4000.0, 1e9, 1e9}) {
        const auto top_bin = static_cast<std::size_t>(std::min(top_hz / bin_hz, 1e9));
        const std::size_t top = std::min(bins, top_bin > lo_bin_ + 8 ? top_bin - lo_bin_ : 8);
        double num = 0.0;
        double den = 0.0;
        Cd together;
        double weights = 0.0;
        const Cd step = std::polar(1.0, two_pi_n * lag);
        Cd turn = std::polar(1.0, two_pi_n * static_cast<double>(lo_bin_) * lag);
        for (std::size_t k = 0; k < top; ++k) {
            const double w = weight[k];
            const double omega = two_pi_n * static_cast<double>(lo_bin_ + k);
            const Cd u = cross_[k] * turn;
            const double phi = std::arg(u);
            num += w * omega * phi;
            den += w * omega * omega;
            // w times the unit phasor of phi: u is w² long.
            if (w > 0.0) together += u / w;
            weights += w;
            turn *= step;
        }
        if (!(den > 0.0)) return;
        lag -= num / den;
        agreement = std::abs(together) / weights;
    }
    if (!(agreement >= kMinAgreement) || !std::isfinite(lag)) {
        // Another signal, or another room: a later frame becomes the first.
        if (++misses_ >= kMaxMisses) {
            first_cross_.clear();
            fit_ = Fit{};
            misses_ = 0;
            deviations_.clear();
            seen_jump_.reset();
        }
        return;
    }
    misses_ = 0;
    const double arrival = lag + offset - jump_;
    if (fit_.n >= kMinFrames) {
        const double off = arrival - fit_.at(t);
        if (std::fabs(off) > kOffLine) {
            if (deviations_.empty()) off_from_ = meas_first_ + at;
            deviations_.push_back(off);
            if (deviations_.size() > kJumpFrames) deviations_.erase(deviations_.begin());
            if (deviations_.size() == kJumpFrames) {
                const auto [lo, hi] = std::minmax_element(deviations_.begin(), deviations_.end());
                double mean = 0.0;
                for (double d : deviations_)
                    mean += d;
                mean /= static_cast<double>(deviations_.size());
                const double jump = std::round(mean);
                // A small jump of the buffers, steady since: the offset takes it. A larger one
                // is the lock check's to follow, which may take this measure of it.
                if (*hi - *lo >= 1.0) {
                    seen_jump_.reset();
                } else if (std::fabs(jump) < static_cast<double>(kJumpSamples)) {
                    start_ += jump;
                    jump_ += jump;
                    deviations_.clear();
                    // The frame before the first one off the line, and the one before that,
                    // measured on it with the jump in their tails.
                    ++small_jumps_;
                    small_jump_from_ = off_from_ > frame_ ? off_from_ - frame_ : 0;
                } else {
                    seen_jump_ = jump;
                }
            }
            return;
        }
    }
    deviations_.clear();
    seen_jump_.reset();
    fit_.add(t, arrival);
    update_rate();
}

void DriftFollower::update_rate() {
    if (fit_.n < kMinFrames ||
        fit_.last_t - fit_.first_t < kMinSpanSecs * static_cast<double>(fs_)) {
        return;
    }
    const double slope = fit_.slope();
    if (!following_) {
        if (!(std::fabs(slope) >= kMinRate &&
              std::fabs(slope) > kClearOfError * fit_.slope_error()))
            return;
        following_ = true;
        rate_ = slope;
        // From now on the frames keep their phase over the whole band: measure them against a
        // first frame of their own.
        first_cross_.clear();
        fit_ = Fit{};
        drop_measuring_ = true;
        return;
    }
    rate_ = slope;
}

}  // namespace kv::analyzer
