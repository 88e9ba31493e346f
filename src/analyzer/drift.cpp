// The drift follower's frames and stretches: the streams read at the offset, the frames measured
// from their cross spectra against the first of their stretch and against the lock, the path's
// magnitude and minimum phase, the small jumps taken, and the restarts and seams that start the
// frames again.
#include "analyzer/drift.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "analyzer/detail/drift.hpp"
#include "analyzer/lock.hpp"
#include "tf/fractional.hpp"
#include "tf/layers.hpp"

namespace kv::analyzer {

namespace {

using Cd = std::complex<double>;

// A frame whose phases agree less than this with the first one measures nothing.
constexpr double kMinAgreement = 0.5;
// Frames in a row unlike the first one before a later frame takes its place.
constexpr std::size_t kMaxMisses = 12;
// A frame whose middle 80 % of cross spectrum lies within fewer bins holds one frequency (a sine
// spreads over two or three): its phase tells no delay, since nothing tells a jump of the arrival
// from a whole period of it, and it measures nothing.
constexpr std::size_t kMinSpreadBins = 4;
// A frame whose middle 80 % spans less than this ratio of frequencies (two octaves) is narrow.
constexpr double kWideBand = 4.0;
// A frame whose reference holds this many times more power below the band measured than in it
// holds its signal there.
constexpr double kBelowBand = 10.0;
// A narrow frame whose held bins (kHeldBin of its strongest) lie in this many separate runs or
// more is a voice's harmonics, steady through the frame, and measures as a broad one does; a
// sweep's or a chirp's cut by the window holds one run, or two.
constexpr std::size_t kHarmonicRuns = 3;
// An octave holding less than this part of the strongest one's share is a gap in the frame's
// spectrum (pink's octaves hold alike, a peak or a programme's top within 30 dB).
constexpr double kGapShare = 1e-3;
// A bin holds the signal in a frame whose reference power there reaches this part of the frame's
// strongest bin's. Held again after this many seconds without, the signal passes it anew.
constexpr double kHeldBin = 0.1;
constexpr double kPassGapSecs = 0.25;
// A pass pairs with the one before it from kMinPairSecs (a chirp's half second) to kPairSecs (a
// 30 s sweep's, with room to spare; its start, under the band measured, once left broad frames
// whose stretch held the pairs off); the pairs gathered measure once their bins span an
// octave, which tells one period of their phases from the next, and start again when they have not
// within kGatherSecs, or when a pair spans a period that differs by more than kSpanAgree from the
// first one's (a pass missed).
constexpr double kMinPairSecs = 0.4;
constexpr double kPairSecs = 35.0;
constexpr double kGatherSecs = 10.0;
constexpr double kSpanAgree = 0.1;
constexpr double kLowestPairHz = 1000.0;
// The passes place the arrival from the bins under this. A sweep ends at 20 kHz, and its last
// bins' passes, cut short by its end, give a magnitude a few dB off; a step in the magnitude at
// the band's top turns the minimum phase below it in proportion to frequency, as a delay does:
// the placements stood 0.19 sample off for seconds at a time under 200 ppm (and up to 0.9 sample
// for a 1 s sweep at 96 kHz). Held flat above, the magnitude leaves the phases below as they are.
constexpr double kPassTopHz = 16000.0;
// The magnitude held above the band is the mean of its log over the band's last part: this part
// of the band's top frequency (1.2 kHz at 20 kHz).
constexpr std::size_t kEdgeShare = 16;
// A pair's phases, each a period's change of one bin with the path cancelled, agree all but
// perfectly: a gather whose agree less tells the change a sample or so off (a 4 s sweep's top
// octave under 200 ppm, 1.5 samples, 0.78), and it is left out.
constexpr double kPairAgreement = 0.95;
// The narrow frames' walk: a step on top of the pairs' rate over this (seconds) or this part of
// the pairs' change is a jump; a hole longer than this part of the period may hide one; frames
// up to this many hops apart are held against each other.
constexpr double kWalkStepSecs = 100e-6;
constexpr double kWalkStepShare = 0.4;
constexpr double kWalkBack = 3.0;
// Frames in a row that may go without one before the walk counts a hole (the sweep's lowest
// part, or its turn from its top to its start), the frames checked after the hole that follows
// the pairs, and the agreement of a frame's turns from bin to bin under which it places nothing.
constexpr double kWalkHoleHops = 3.0;
constexpr std::size_t kWalkBeyond = 2;
constexpr double kWalkAgreement = 0.5;
// Frames the path's magnitude is averaged over, the coherence over them from which a bin tells it
// (the signal 0 dB over the room's noise there), and the part of the strongest bin's power (each
// weighed by its frequency) under which it does not: 10 dB under, a chirp's frame cut by its
// window's edge.
constexpr double kPowerFrames = 32.0;
constexpr double kHeldCoherence = 0.5;
constexpr double kHeldPower = 0.1;
// Frames whose measure of the arrival saw the path's magnitude over all of kPowerFrames before
// the line counts as settled.
constexpr std::size_t kRipeAnchors = 16;

// The first of the largest magnitudes in `x`. The largest so far is kept by its value: looked up
// by its index, each step waited on the load the step before chose.
std::size_t loudest(std::span<const float> x) {
    std::size_t peak = 0;
    float most = x.empty() ? 0.0f : std::fabs(x[0]);
    for (std::size_t i = 1; i < x.size(); ++i) {
        const float m = std::fabs(x[i]);
        if (m > most) {
            most = m;
            peak = i;
        }
    }
    return peak;
}

}  // namespace

using detail::kJumpFrames;
using detail::kMemorySecs;
using detail::kMinFrames;
using detail::kMinPathRate;
using detail::kOffLine;
using detail::kPathFrames;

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
    log_spec_.resize(plan_->bins());
    ref_power_.assign(plan_->bins(), 0.0);
    cross_power_.assign(plan_->bins(), Cd{});
    mic_power_.assign(plan_->bins(), 0.0);
    min_phase_.assign(hi_bin_ + 1 - lo_bin_, 0.0);
    fade_ = std::exp(-static_cast<double>(frame_ / 2) / (kMemorySecs * static_cast<double>(fs)));
}

void DriftFollower::add_powers(double lag) {
    powers_ = std::min(powers_ + 1, static_cast<std::size_t>(kPowerFrames));
    // Only the next frame reads the magnitude's minimum phase: the sums and it are worked out
    // at the next pass (or frame), out of the pass that completes the layers' frames too.
    due_lag_ = lag;
    due_weight_ = 1.0 / static_cast<double>(powers_);
    powers_due_ = true;
}

void DriftFollower::settle_powers() {
    if (!powers_due_) return;
    powers_due_ = false;
    const double w = due_weight_;
    // Bin k turned by the lag, stepped from bin to bin.
    const double two_pi_n = 2.0 * std::numbers::pi / static_cast<double>(frame_);
    Cd turn = std::polar(1.0, two_pi_n * static_cast<double>(lo_bin_) * due_lag_);
    const Cd step = std::polar(1.0, two_pi_n * due_lag_);
    for (std::size_t k = lo_bin_; k <= hi_bin_; ++k, turn *= step) {
        const double x = std::norm(ref_spec_[k]);
        const Cd c = Cd(ref_spec_[k].real(), -ref_spec_[k].imag()) *
                     Cd(mic_spec_[k].real(), mic_spec_[k].imag()) * turn;
        ref_power_[k] += w * (x - ref_power_[k]);
        cross_power_[k] += w * (c - cross_power_[k]);
        mic_power_[k] += w * (std::norm(mic_spec_[k]) - mic_power_[k]);
    }
    update_min_phase();
}

void DriftFollower::update_min_phase() {
    // A bin the frames held too little of to tell the path's magnitude from the room's noise (a
    // chirp's frames each hold part of the band) takes the magnitude of the nearest one below
    // that they did, or above at the band's foot: its noise would bend the minimum phase of every
    // other bin, and the arrival measured through it by samples.
    held_power_.assign(plan_->bins(), 0.0);
    held_cross_.assign(plan_->bins(), Cd{});
    // Coherence tells it over several frames; over few, the reference's power against the
    // strongest bin's, each weighed by its frequency as pink noise spreads evenly.
    double strongest = 0.0;
    for (std::size_t k = lo_bin_; k <= hi_bin_; ++k)
        strongest = std::max(strongest, static_cast<double>(k) * ref_power_[k]);
    std::optional<std::size_t> first;
    std::optional<std::size_t> last;
    for (std::size_t k = lo_bin_; k <= hi_bin_; ++k) {
        const double both = ref_power_[k] * mic_power_[k];
        const bool held = both > 0.0 && std::norm(cross_power_[k]) >= kHeldCoherence * both &&
                          static_cast<double>(k) * ref_power_[k] >= kHeldPower * strongest;
        if (held) {
            held_power_[k] = ref_power_[k];
            held_cross_[k] = cross_power_[k];
            if (!first) first = k;
            last = k;
        } else if (last) {
            held_power_[k] = held_power_[*last];
            held_cross_[k] = held_cross_[*last];
        }
    }
    if (!first) return;
    for (std::size_t k = lo_bin_; k < *first; ++k) {
        held_power_[k] = held_power_[*first];
        held_cross_[k] = held_cross_[*first];
    }
    min_phase_of(held_power_, held_cross_, min_phase_);
}

void DriftFollower::min_phase_of(const std::vector<double>& power, const std::vector<Cd>& cross,
                                 std::vector<double>& out) {
    // The log magnitude, held at the band's edges beyond them (a converter's roll-off near half
    // the rate is no part of the path's phase); its cepstrum folded onto positive times gives the
    // minimum-phase spectrum, whose imaginary part is the phase.
    const auto log_mag = [&](std::size_t k) {
        return std::log((std::sqrt(std::norm(cross[k])) + 1e-30) / (power[k] + 1e-30));
    };
    // Above the band the magnitude holds at its mean over the band's last bins, not at the last
    // bin's own: that one bin's noise, held as a shelf up to half the rate, turns the phase below
    // as a delay does, by more the further the shelf reaches: at 96 kHz it put the arrival
    // 0.02-0.04 sample off for seconds at a time (at 48 kHz under 0.006).
    // A pass's magnitude, held at its own top already, stays as it is.
    const std::size_t edge_from = std::max(lo_bin_, hi_bin_ - hi_bin_ / kEdgeShare);
    double edge = 0.0;
    for (std::size_t k = edge_from; k <= hi_bin_; ++k)
        edge += log_mag(k);
    edge /= static_cast<double>(hi_bin_ + 1 - edge_from);
    const std::size_t bins = plan_->bins();
    for (std::size_t k = 0; k < bins; ++k) {
        const double lm = k > hi_bin_ ? edge : log_mag(std::max(k, lo_bin_));
        log_spec_[k] = tf::Complex(static_cast<float>(lm), 0.0f);
    }
    inverse_->inverse(log_spec_, scratch_);
    const auto n = static_cast<float>(frame_);
    scratch_[0] /= n;
    for (std::size_t i = 1; i < frame_ / 2; ++i)
        scratch_[i] *= 2.0f / n;
    scratch_[frame_ / 2] /= n;
    std::fill(scratch_.begin() + static_cast<std::ptrdiff_t>(frame_ / 2 + 1), scratch_.end(), 0.0f);
    plan_->forward(scratch_, log_spec_);
    out.resize(hi_bin_ + 1 - lo_bin_);
    for (std::size_t k = lo_bin_; k <= hi_bin_; ++k)
        out[k - lo_bin_] = log_spec_[k].imag();
}

std::optional<double> DriftFollower::pass_arrival(double at) {
    const std::size_t bins = hi_bin_ + 1 - lo_bin_;
    if (pass_.size() != bins) return std::nullopt;
    const auto index = static_cast<std::uint64_t>(std::max(at, 0.0));
    const double read_at = offset_at(index) + static_cast<double>(shift_) - taken_at(at);
    const double rate = following_ ? slope_ : 0.0;
    pass_power_.assign(plan_->bins(), 0.0);
    pass_cross_.assign(plan_->bins(), Cd{});
    // A bin no pass held takes the magnitude of the one below it that was.
    std::optional<std::size_t> last;
    std::size_t held = 0;
    for (std::size_t k = lo_bin_; k <= hi_bin_; ++k) {
        const Passed& p = pass_[k - lo_bin_];
        if (p.at >= 0.0 && at - p.at < kPairSecs * static_cast<double>(fs_)) {
            pass_power_[k] = p.power;
            pass_cross_[k] = p.cross;
            last = k;
            ++held;
        } else if (last) {
            pass_power_[k] = pass_power_[*last];
            pass_cross_[k] = pass_cross_[*last];
        }
    }
    // The band's most part: its phases then tell the arrival to a fraction of a sample.
    if (held < bins / 2) return std::nullopt;
    const double bin_hz = static_cast<double>(fs_) / static_cast<double>(frame_);
    const std::size_t top =
        std::clamp(static_cast<std::size_t>(kPassTopHz / bin_hz), lo_bin_, hi_bin_);
    for (std::size_t k = top + 1; k <= hi_bin_; ++k) {
        pass_power_[k] = pass_power_[top];
        pass_cross_[k] = pass_cross_[top];
    }
    min_phase_of(pass_power_, pass_cross_, pass_phase_);
    const double two_pi_n = 2.0 * std::numbers::pi / static_cast<double>(frame_);
    direct_.assign(bins, Cd{});
    // Low down a slow sweep's pass is too long for a frame to hold it whole: its phase is off by
    // radians (a 10 s sweep's below 1 kHz), and its weight, a log sweep's energy a bin growing
    // towards the low end, pulled the lag tens of samples away. The bins above tell it.
    const auto lowest = static_cast<std::size_t>(std::ceil(kLowestPairHz / bin_hz));
    for (std::size_t k = std::max(lo_bin_, lowest); k <= top; ++k) {
        const Passed& p = pass_[k - lo_bin_];
        if (!(p.at >= 0.0) || !(at - p.at < kPairSecs * static_cast<double>(fs_))) continue;
        // Turned to `at`: the arrival moved by the line's rate since, the reads as they stand.
        const double moved = rate * (at - p.at) + p.read - read_at;
        direct_[k - lo_bin_] =
            p.cross *
            std::polar(1.0, -pass_phase_[k - lo_bin_] - two_pi_n * static_cast<double>(k) * moved);
    }
    const auto lag = lag_of(direct_);
    if (!lag || !(lag->agreement >= kMinAgreement)) return std::nullopt;
    return lag->lag;
}

double DriftFollower::drift_at(std::uint64_t index) const {
    if (!following_) return drift_v_;
    return drift_v_ + slope_ * (static_cast<double>(index) - line_t_);
}

double DriftFollower::offset_at(std::uint64_t index) const {
    const double taken = taken_at(static_cast<double>(index));
    if (!following_) return base_ + taken;
    return line_v_ + slope_ * (static_cast<double>(index) - line_t_) + taken;
}

void DriftFollower::look_for(double arrival) {
    if (following_) return;
    const double from = static_cast<double>(lock_) + offset_now();
    auto shift = static_cast<std::int64_t>(std::llround(arrival - from));
    if (std::llabs(shift) < kJumpSamples) shift = 0;
    // The frames stand a sixteenth of their length off the arrival without losing it.
    if (std::llabs(shift - shift_) <= static_cast<std::int64_t>(frame_ / 16)) return;
    shift_ = shift;
    forget_measuring();
}

void DriftFollower::end_stretch() {
    if (stretch_.n > 0) {
        pool_.pool(stretch_);
        ++stretches_;
    }
    stretch_ = Fit{};
    recent_t_.clear();
    recent_off_.clear();
    first_cross_.clear();
    anchor_ = 0.0;
    anchors_ = 0;
    anchor_weight_ = 0.0;
    ripe_anchors_ = 0;
}

void DriftFollower::forget_measuring() {
    meas_mic_.clear();
    meas_ref_.clear();
    meas_offset_.clear();
    meas_first_ = next_;
    end_stretch();
    misses_ = 0;
    deviations_.clear();
    deviation_times_.clear();
    seen_jump_.reset();
}

void DriftFollower::seam(std::uint64_t until) {
    // The frames measured so far end before the seam; the next ones start after it. The arrival
    // may stand a sample or so off across it: no pass pairs with one before it.
    forget_measuring();
    pass_.clear();
    last_pass_.clear();
    paired_since_ = -1.0;
    frame_walk_.clear();
    forget_steps();
    seam_end_ = std::max(until, next_);
    kept_arrival_ = false;
}

void DriftFollower::signal_seam(std::uint64_t until) {
    seam(until);
    kept_arrival_ = true;
}

void DriftFollower::restart(std::uint64_t lock, double start) {
    drift_v_ = drift_at(fed_);
    lock_ = lock;
    shift_ = 0;
    base_ = start;
    line_t_ = static_cast<double>(fed_);
    line_v_ = start;
    next_ = fed_;
    ref_.clear();
    ref_first_ = fed_;
    forget_measuring();
    // The passes were read against the lock before; and while no rate is followed, what pairs
    // of them told may hold the jump the lock moved by.
    if (!following_ && pairs_ > 0) {
        pool_ = Fit{};
        stretches_ = 0;
        pair_groups_ = 0.0;
        pairs_ = 0;
    }
    pass_.clear();
    last_pass_.clear();
    paired_since_ = -1.0;
    frame_walk_.clear();
    forget_steps();
    restarted_at_ = static_cast<double>(fed_);
    kept_arrival_ = false;
    jump_ = 0.0;
    moved_ = 0.0;
    path_v_ = 0.0;
    path_t_ = 0.0;
    path_rate_ = 0.0;
    moving_ = false;
    settling_ = false;
    path_times_.clear();
    path_at_.clear();
}

bool DriftFollower::take_jump(double jump) {
    const double from = static_cast<double>(next_) + static_cast<double>(lock_) + offset_at(next_) +
                        jump - static_cast<double>(tf::kFractionalHalf);
    if (from < static_cast<double>(mic_first_)) return false;
    jump_ += jump;
    deviations_.clear();
    deviation_times_.clear();
    seen_jump_.reset();
    moved_ = std::round(offset_now() - path_now());
    return true;
}

void DriftFollower::feed(std::span<const float> mic, std::span<const float> ref,
                         std::vector<float>& mic_out, std::vector<float>& ref_out) {
    settle_powers();
    // The line found the arrival where the frames looked for it: they measure what the layers
    // take again.
    if (following_ && shift_ != 0) {
        shift_ = 0;
        forget_measuring();
    }
    mic_.insert(mic_.end(), mic.begin(), mic.end());
    ref_.insert(ref_.end(), ref.begin(), ref.end());
    fed_ += ref.size();
    mic_out.clear();
    ref_out.clear();
    // The microphone's samples at hand; they may run ahead of the reference's or behind.
    const auto fed = static_cast<std::int64_t>(mic_first_ + mic_.size());
    // Microphone sample at `pos`, unless it needs samples not fed yet.
    const auto read = [&](double pos) -> std::optional<float> {
        pos = std::max(pos, 0.0);
        const double whole = std::floor(pos);
        const double frac = pos - whole;
        const auto i0 = static_cast<std::int64_t>(whole);
        if ((frac == 0.0 ? i0 : i0 + tf::kFractionalHalf) >= fed) return std::nullopt;
        return tf::read_fractional(mic_.data(), mic_.size(), static_cast<std::int64_t>(mic_first_),
                                   i0, frac);
    };
    const auto reads_at = [&](std::uint64_t i) {
        return static_cast<double>(i) + static_cast<double>(lock_) + offset_at(i);
    };
    // The frames measure what the layers take, unless they look elsewhere for the arrival.
    const bool together = shift_ == 0;
    while (next_ < fed_) {
        const double offset = offset_at(next_);
        const auto m = read(reads_at(next_));
        if (!m) break;
        mic_out.push_back(*m);
        ref_out.push_back(ref_[next_ - ref_first_]);
        if (together && next_ >= seam_end_) {
            meas_mic_.push_back(*m);
            meas_ref_.push_back(ref_out.back());
            meas_offset_.push_back(offset);
        }
        ++next_;
        if (next_ == seam_end_) forget_measuring();
    }
    std::uint64_t measured = meas_first_ + meas_mic_.size();
    while (!together && measured < fed_) {
        const auto m = read(reads_at(measured) + static_cast<double>(shift_));
        if (!m) break;
        meas_mic_.push_back(*m);
        meas_ref_.push_back(ref_[measured - ref_first_]);
        meas_offset_.push_back(offset_at(measured));
        ++measured;
    }
    // What no later read needs goes. A restart or a jump back reads no earlier than the
    // reference sample it pairs with (the microphone hears after it), so that much stays.
    const std::uint64_t ref_from = std::min(next_, measured);
    ref_.erase(ref_.begin(), ref_.begin() + static_cast<std::ptrdiff_t>(ref_from - ref_first_));
    ref_first_ = ref_from;
    double keep_from = std::min(std::floor(reads_at(next_)), static_cast<double>(next_));
    if (!together)
        keep_from =
            std::min(keep_from, std::floor(reads_at(measured)) + static_cast<double>(shift_));
    keep_from -= static_cast<double>(tf::kFractionalHalf + 1);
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

std::optional<DriftFollower::Lag> DriftFollower::lag_of(const std::vector<Cd>& cross) {
    const std::size_t bins = cross.size();
    weight_.resize(bins);
    std::fill(lag_spec_.begin(), lag_spec_.end(), tf::Complex{});
    for (std::size_t k = 0; k < bins; ++k) {
        const double m = std::sqrt(std::norm(cross[k]));
        weight_[k] = std::sqrt(m);
        if (m > 0.0) {
            const Cd u = cross[k] / weight_[k];
            lag_spec_[lo_bin_ + k] =
                tf::Complex(static_cast<float>(u.real()), static_cast<float>(u.imag()));
        }
    }
    // First to the sample, from the peak of the phases' correlation: unambiguous for any lag
    // within half the frame. The turn between neighbouring bins of windowed spectra is pulled
    // towards no lag, by nearly half for a lag of 150 samples.
    inverse_->inverse(lag_spec_, scratch_);
    const std::size_t peak = loudest(std::span<const float>(scratch_.data(), frame_));
    const double two_pi_n = 2.0 * std::numbers::pi / static_cast<double>(frame_);
    Lag out;
    out.lag = peak < frame_ / 2 ? static_cast<double>(peak)
                                : static_cast<double>(peak) - static_cast<double>(frame_);
    // The phases then refine it, over a band that widens as the lag gets closer, so that no bin
    // turns by more than about a radian from where the lag puts it.
    const double bin_hz = static_cast<double>(fs_) / static_cast<double>(frame_);
    // Each bin's phase once; a lag then turns it by its frequency, wrapped about none.
    phase_.resize(bins);
    for (std::size_t k = 0; k < bins; ++k)
        phase_[k] = std::atan2(cross[k].imag(), cross[k].real());
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    for (const double top_hz : {1000.0, 4000.0, 4000.0, 1e9, 1e9}) {
        const auto top_bin = static_cast<std::size_t>(std::min(top_hz / bin_hz, 1e9));
        const std::size_t top = std::min(bins, top_bin > lo_bin_ + 8 ? top_bin - lo_bin_ : 8);
        double num = 0.0;
        double den = 0.0;
        Cd together;
        double weights = 0.0;
        // The turn of bin k by the lag, stepped from bin to bin.
        Cd turn = std::polar(1.0, two_pi_n * static_cast<double>(lo_bin_) * out.lag);
        const Cd step = std::polar(1.0, two_pi_n * out.lag);
        for (std::size_t k = 0; k < top; ++k, turn *= step) {
            const double w = weight_[k];
            if (!(w > 0.0)) continue;
            const Cd z = cross[k] * turn;
            const double omega = two_pi_n * static_cast<double>(lo_bin_ + k);
            const double turned = phase_[k] + omega * out.lag;
            num += w * omega * (turned - kTwoPi * std::nearbyint(turned / kTwoPi));
            den += w * omega * omega;
            together += z / w;  // w times the unit phasor
            weights += w;
        }
        if (!(den > 0.0)) {
            // Nothing there (a sweep's frame holds higher bins only): the wider band tells.
            if (top < bins) continue;
            return std::nullopt;
        }
        out.lag -= num / den;
        out.agreement = std::abs(together) / weights;
        // Over the whole band the phases settle at once: a second look changes nothing.
        if (top == bins && std::fabs(num / den) < 0.01) break;
    }
    if (!std::isfinite(out.lag)) return std::nullopt;
    return out;
}

std::optional<DriftFollower::Spread> DriftFollower::spread_of() const {
    // Over the whole band measured once the drift is followed, whatever the frames measure now.
    double total = 0.0;
    for (const double m : cross_mag_)
        total += m;
    if (!(total > 0.0) || !std::isfinite(total)) return std::nullopt;
    Spread s;
    double sum = 0.0;
    bool low_found = false;
    for (std::size_t k = lo_bin_; k <= hi_bin_; ++k) {
        sum += cross_mag_[k - lo_bin_];
        if (!low_found && sum >= 0.1 * total) {
            s.low = k;
            low_found = true;
        }
        if (sum >= 0.9 * total) {
            s.high = k;
            return s;
        }
    }
    s.high = hi_bin_;
    return s;
}

bool DriftFollower::holds_gap(const Spread& s) const {
    // Octaves doubling from a bin of at least 1 up to the band's top: far fewer than 64.
    std::array<double, 64> octaves{};
    std::size_t count = 0;
    for (std::size_t from = s.low; from < s.high && count < octaves.size(); from *= 2) {
        const std::size_t to = std::min(2 * from, s.high);
        double sum = 0.0;
        for (std::size_t k = from; k < to; ++k)
            sum += cross_mag_[k - lo_bin_];
        // A part octave at the top, as a whole one would hold.
        octaves[count++] = sum * static_cast<double>(from) / static_cast<double>(to - from);
    }
    const auto end = octaves.begin() + static_cast<std::ptrdiff_t>(count);
    const double most = count == 0 ? 0.0 : *std::max_element(octaves.begin(), end);
    return std::any_of(octaves.begin(), end, [&](double o) { return o < kGapShare * most; });
}

std::optional<std::pair<double, double>> DriftFollower::walk_point(std::size_t at,
                                                                   double strongest) const {
    const auto n = static_cast<double>(frame_);
    const auto cross_at = [&](std::size_t k) {
        const Cd x(ref_spec_[k].real(), ref_spec_[k].imag());
        return std::conj(x) * Cd(mic_spec_[k].real(), mic_spec_[k].imag());
    };
    // The turn from each held bin to the next, summed as phasors: one bin's phase alone is
    // ambiguous by its periods, the turn between neighbours is not within half a frame.
    Cd turn;
    double together = 0.0;
    std::size_t turns = 0;
    for (std::size_t k = lo_bin_; k < hi_bin_; ++k) {
        if (!(std::norm(Cd(ref_spec_[k].real(), ref_spec_[k].imag())) >= kHeldBin * strongest) ||
            !(std::norm(Cd(ref_spec_[k + 1].real(), ref_spec_[k + 1].imag())) >=
              kHeldBin * strongest))
            continue;
        const Cd a = cross_at(k);
        const Cd b = cross_at(k + 1);
        const double m = std::sqrt(std::abs(a) * std::abs(b));
        if (!(m > 0.0)) continue;
        turn += b * std::conj(a) / m;
        together += m;
        ++turns;
    }
    if (turns < kMinSpreadBins || !(std::abs(turn) >= kWalkAgreement * together))
        return std::nullopt;
    const double lag = -std::arg(turn) * n / (2.0 * std::numbers::pi);
    // Further off where the frame was read than frames stand without losing the arrival: the
    // turns of a frame cut at the sweep's top, no arrival.
    if (!(std::fabs(lag) < n / 16.0)) return std::nullopt;
    const double centre = static_cast<double>(meas_first_ + at) + n / 2.0;
    const double read =
        meas_offset_[at + frame_ / 2] + static_cast<double>(shift_) - taken_at(centre);
    return std::pair{centre, read + lag};
}

void DriftFollower::walk_frame(std::size_t at, double strongest) {
    const auto point = walk_point(at, strongest);
    if (!point) return;
    const double centre = point->first;
    frame_walk_.push_back(*point);
    const double keep = 2.0 * kPairSecs * static_cast<double>(fs_);
    while (!frame_walk_.empty() && centre - frame_walk_.front().first > keep)
        frame_walk_.erase(frame_walk_.begin());
    follow_pairs();
}

bool DriftFollower::walked_steadily(double from, double rate) const {
    const double period = pair_period_;
    const auto hop = static_cast<double>(frame_ / 2);
    if (!(period > 0.0) || frame_walk_.size() < 3) return false;
    // A step on top of the rate larger than this is a jump: the path's own delay moves by less
    // from band to band over a few frames, and the same band a period on reads the same; a jump
    // of the buffers moves the arrival by what the pairs saw, all at once.
    const double limit = std::max(kWalkStepSecs * static_cast<double>(fs_),
                                  kWalkStepShare * std::fabs(rate * period));
    const std::vector<std::pair<double, double>>& w = frame_walk_;
    std::size_t first = 0;
    while (first < w.size() && w[first].first < from - hop)
        ++first;
    std::optional<double> hole_after;  // the first frame after a hole that follows the pairs
    std::size_t beyond = 0;            // frames checked against a period before since
    std::size_t partner = 0;
    for (std::size_t i = first; i < w.size(); ++i) {
        const auto [t, a] = w[i];
        const bool after_hole = i > first && t - w[i - 1].first > kWalkHoleHops * hop;
        if (after_hole && w[i - 1].first > last_to_ && !hole_after) hole_after = t;
        // Against the frames a few hops back, within the same pass: the one or two that
        // straddle a jump read the arrival in between.
        for (std::size_t j = i; j-- > first;) {
            const double dt = t - w[j].first;
            if (dt > kWalkBack * hop || w[j + 1].first - w[j].first > kWalkHoleHops * hop) break;
            if (std::fabs(a - w[j].second - rate * dt) > limit) return false;
        }
        // Against the same band a period before, between the two frames either side of it.
        const double back = t - period;
        if (back < from - hop) continue;
        while (partner + 1 < w.size() && w[partner + 1].first <= back)
            ++partner;
        if (partner + 1 >= w.size() || w[partner].first > back) continue;
        const auto [t0, a0] = w[partner];
        const auto [t1, a1] = w[partner + 1];
        if (t1 - t0 > 1.5 * hop) continue;
        const double then = a0 + (a1 - a0) * (back - t0) / (t1 - t0);
        if (std::fabs(a - then - rate * period) > limit) return false;
        if (hole_after) ++beyond;
    }
    return beyond >= kWalkBeyond;
}

std::size_t DriftFollower::held_runs(const Spread& s) const {
    const auto power = [&](std::size_t k) {
        return std::norm(Cd(ref_spec_[k].real(), ref_spec_[k].imag()));
    };
    double strongest = 0.0;
    for (std::size_t k = s.low; k <= s.high; ++k)
        strongest = std::max(strongest, power(k));
    std::size_t runs = 0;
    bool in = false;
    for (std::size_t k = s.low; k <= s.high; ++k) {
        const bool held = power(k) >= kHeldBin * strongest;
        if (held && !in) ++runs;
        in = held;
    }
    return runs;
}

void DriftFollower::pair_passes(std::size_t at) {
    const std::size_t bins = hi_bin_ + 1 - lo_bin_;
    if (pass_.size() != bins) {
        pass_.assign(bins, Passed{});
        last_pass_.assign(bins, Passed{});
        paired_.assign(bins, Cd{});
        paired_since_ = -1.0;
    }
    const auto fs = static_cast<double>(fs_);
    const auto n = static_cast<double>(frame_);
    const double frame_at = static_cast<double>(meas_first_ + at);
    const double centre = frame_at + n / 2.0;
    if (paired_since_ >= 0.0 && centre - paired_since_ > kGatherSecs * fs) paired_since_ = -1.0;
    const auto spec = [&](std::size_t k) { return Cd(ref_spec_[k].real(), ref_spec_[k].imag()); };
    double strongest = 0.0;
    for (std::size_t k = lo_bin_; k <= hi_bin_; ++k)
        strongest = std::max(strongest, std::norm(spec(k)));
    if (!(strongest > 0.0) || !std::isfinite(strongest)) return;
    watch_steps(at, strongest);
    if (!following_) walk_frame(at, strongest);
    const double two_pi_n = 2.0 * std::numbers::pi / n;
    frame_pairs_.clear();
    for (std::size_t k = lo_bin_; k <= hi_bin_; ++k) {
        const Cd x = spec(k);
        if (!(std::norm(x) >= kHeldBin * strongest)) continue;
        // When the signal passed the bin, from how its phase turns from bin to bin: a sweep's
        // spectrum at a frequency holds the moment it passed it (a steady signal's, the frame's
        // middle).
        const Cd turn = k < hi_bin_ ? spec(k + 1) * std::conj(x) : x * std::conj(spec(k - 1));
        const double into = std::fmod(-std::arg(turn) / two_pi_n + n, n);
        const auto i = std::min(static_cast<std::size_t>(into), frame_ - 1);
        Passed now;
        now.cross = std::conj(x) * Cd(mic_spec_[k].real(), mic_spec_[k].imag());
        now.power = std::norm(x);
        now.at = frame_at + into;
        now.read = meas_offset_[at + i] + static_cast<double>(shift_) - taken_at(now.at);
        now.frame = centre;
        Passed& held = pass_[k - lo_bin_];
        Passed& before = last_pass_[k - lo_bin_];
        // Held again after a while without: the pass it last held the signal in is the one
        // before this.
        // Of a pass's frames, the one that holds the bin strongest measures it.
        const bool anew = held.at >= 0.0 && centre - held.frame > kPassGapSecs * fs;
        if (anew) before = held;
        if (anew || !(held.at >= 0.0) || now.power >= held.power) {
            held = now;
        } else {
            held.frame = centre;
            continue;
        }
        if (!(before.at >= 0.0)) continue;
        const double span = now.at - before.at;
        if (!(span > kMinPairSecs * fs && span < kPairSecs * fs)) continue;
        // The path's phase cancels; what the reads moved between the passes is put back, so
        // that the phases turn by the arrival's move alone.
        const Cd pair =
            now.cross * std::conj(before.cross) *
            std::polar(1.0, -two_pi_n * static_cast<double>(k) * (now.read - before.read));
        const double m = std::abs(pair);
        if (!(m > 0.0) || !std::isfinite(m)) continue;
        frame_pairs_.push_back({k, pair, span, before.at, now.at});
    }
    // The sweep began again below what was gathered: a gather spans one pass's frequencies in
    // order, never two clusters of them (whose phases tell no one period from the next).
    std::size_t top = 0;
    for (const FramePair& p : frame_pairs_)
        top = std::max(top, p.bin);
    if (paired_since_ >= 0.0 && !frame_pairs_.empty() && 2 * top < paired_low_)
        paired_since_ = -1.0;
    for (const FramePair& p : frame_pairs_) {
        const double w = std::sqrt(std::abs(p.pair));
        const bool other =
            paired_since_ >= 0.0 && std::fabs(p.span - paired_span_) > kSpanAgree * paired_span_;
        // A pair that spans another period (a pass missed, a first pass cut short) is left out,
        // unless such pairs come to outweigh the ones gathered: these then start again.
        if (other) paired_other_ += w;
        if (other && paired_other_ <= paired_w_) continue;
        if (paired_since_ < 0.0 || other) {
            std::fill(paired_.begin(), paired_.end(), Cd{});
            paired_w_ = 0.0;
            paired_other_ = 0.0;
            paired_from_ = 0.0;
            paired_to_ = 0.0;
            paired_since_ = centre;
            paired_span_ = p.span;
            paired_low_ = p.bin;
        }
        paired_low_ = std::min(paired_low_, p.bin);
        paired_[p.bin - lo_bin_] += p.pair / w;
        paired_w_ += w;
        paired_from_ += w * p.from;
        paired_to_ += w * p.to;
    }
    if (paired_since_ < 0.0 || !(paired_w_ > 0.0)) return;
    // Measured once the pairs span an octave.
    double total = 0.0;
    for (const Cd& c : paired_)
        total += std::abs(c);
    double sum = 0.0;
    std::size_t low = 0;
    std::size_t high = 0;
    bool low_found = false;
    for (std::size_t k = 0; k < bins; ++k) {
        sum += std::abs(paired_[k]);
        if (!low_found && sum >= 0.1 * total) {
            low = k + lo_bin_;
            low_found = true;
        }
        if (sum >= 0.9 * total) {
            high = k + lo_bin_;
            break;
        }
    }
    if (high < 2 * low || high - low < kMinSpreadBins) return;
    // Low down a phase tells the arrival's move too loosely to count (a hundredth of a radian is
    // half a sample at 150 Hz).
    const double bin_hz = fs / n;
    if (std::sqrt(static_cast<double>(low) * static_cast<double>(high)) * bin_hz < kLowestPairHz) {
        paired_since_ = -1.0;
        return;
    }
    const auto change = lag_of(paired_);
    const double from = paired_from_ / paired_w_;
    const double to = paired_to_ / paired_w_;
    paired_since_ = -1.0;
    if (!change || !(change->agreement >= kPairAgreement)) return;
    take_pair(from, to, change->lag);
}

void DriftFollower::miss() {
    // The frames either side of a gap straddle its edges: no turn is looked for across it.
    recent_t_.clear();
    recent_off_.clear();
    // Another signal, or another room: a later frame starts a stretch of its own.
    if (++misses_ >= kMaxMisses) {
        end_stretch();
        misses_ = 0;
        deviations_.clear();
        deviation_times_.clear();
        seen_jump_.reset();
    }
}

void DriftFollower::measure(std::size_t at) {
    settle_powers();
    // Until the drift is followed it smears each frame: only the bins below 4 kHz keep their
    // phase through a frame at 200 ppm.
    const std::size_t hi = following_ ? hi_bin_ : std::min(hi_bin_, low_bin_);
    const std::size_t bins = hi + 1 - lo_bin_;
    // Where in the frame the reference's energy lies: the moment its arrival is measured at. A
    // chirp's frames hold it anywhere in them, and counted at their middle they told the arrival
    // of another moment (a twentieth of a second off is a quarter sample at 100 ppm).
    double energy = 0.0;
    double moment = 0.0;
    for (std::size_t i = 0; i < frame_; ++i) {
        scratch_[i] = meas_ref_[at + i] * window_[i];
        const double e = static_cast<double>(scratch_[i]) * static_cast<double>(scratch_[i]);
        energy += e;
        moment += e * static_cast<double>(i);
    }
    const double middle = static_cast<double>(frame_ / 2);
    double into = energy > 0.0 ? moment / energy : middle;
    // A steady signal's (pink's) moment wanders a little about the middle with its loudest bins:
    // within a sixteenth of the frame it counts at the middle, where its rate stands clear of
    // its scatter a second sooner. Before the rate is followed every frame counts at its middle:
    // programme's bursts, placed by their moments there, put the line off enough to leave its
    // curve 0.2 dB worse than on one clock for half a minute.
    if (!following_ || std::fabs(into - middle) < static_cast<double>(frame_) / 16.0) into = middle;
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
        total += std::sqrt(std::norm(cross_[k]));
    }
    if (!(total > 0.0) || !std::isfinite(total)) return;
    cross_mag_.resize(hi_bin_ + 1 - lo_bin_);
    for (std::size_t k = lo_bin_; k <= hi_bin_; ++k)
        cross_mag_[k - lo_bin_] =
            std::sqrt(std::norm(Cd(ref_spec_[k].real(), ref_spec_[k].imag())) *
                      std::norm(Cd(mic_spec_[k].real(), mic_spec_[k].imag())));
    // A frame that holds its signal below the band measured (a slow sweep's start, under
    // 100 Hz) leaves only the window's leakage there, spread over the band as if broad: it is
    // the sweep's, narrow, and measures nothing.
    double below = 0.0;
    double within = 0.0;
    for (std::size_t k = 1; k <= hi_bin_; ++k)
        (k < lo_bin_ ? below : within) += std::norm(Cd(ref_spec_[k].real(), ref_spec_[k].imag()));
    if (below > kBelowBand * within) {
        narrow_at_ = static_cast<double>(meas_first_ + at + frame_ / 2);
        miss();
        return;
    }
    const auto spread = spread_of();
    if (!spread || spread->high - spread->low < kMinSpreadBins) return;
    // A sweep's frame holds its few bins only (two octaves at most, a 1 s sweep's), in one run,
    // which frames a period apart share and overlapping ones share only as the same moment of the
    // sweep: its phase against the stretch's first frame is the sweep's place, not the arrival's,
    // and it measures nothing. Nor does it agree with the stretch's first frame: a stretch of
    // broad frames ends across it, as across a gap. So with a frame that holds a sweep's end and
    // its next start: taken for broad, it placed the line a cycle of its top off (2.4 samples).
    // Its passes are cut short at the frame's edges, and the frames either side hold them whole.
    // A voice's frame is as narrow, but its harmonics hold steady through it and measure as pink
    // does: turned away, speech left the follower 6 frames in 11 s, too few to follow by 10 s.
    const bool gap = holds_gap(*spread);
    const bool narrow =
        static_cast<double>(spread->high) < kWideBand * static_cast<double>(spread->low) &&
        held_runs(*spread) < kHarmonicRuns;
    if (gap || narrow) {
        narrow_at_ = static_cast<double>(meas_first_ + at + frame_ / 2);
        if (!gap) pair_passes(at);
        miss();
        return;
    }
    const auto t = static_cast<double>(meas_first_ + at) + into;
    const double offset =
        meas_offset_[at + std::min(static_cast<std::size_t>(std::lround(into)), frame_ - 1)];

    // Where this frame alone puts the arrival, in the line's terms, when it lies within a jump's
    // size of where the frame was read: a lock set further off is the user's choice.
    // What of the phase is the path's own minimum phase (an equaliser's, a loudspeaker's
    // roll-off) is no part of the delay: it comes out first, as the frames before gave it. The
    // frame then joins the path's magnitude, turned onto the arrival it measured, so that frames
    // read a little off it (a line still settling, a seam) add up in phase; and only when its
    // phases agree with a delay: a gap's unrelated noise would bend the magnitude, and the
    // arrival read through it, for seconds after the gap.
    direct_.resize(bins);
    for (std::size_t k = 0; k < bins; ++k)
        direct_[k] = cross_[k] * std::polar(1.0, -min_phase_[k]);
    std::optional<double> anchor;
    const auto direct = lag_of(direct_);
    if (direct && direct->agreement >= kMinAgreement) {
        const double from_reads = static_cast<double>(shift_) + direct->lag;
        if (!held_ && std::fabs(from_reads) < static_cast<double>(kJumpSamples))
            anchor = offset + from_reads - taken_at(t);
        add_powers(direct->lag);
    }
    const auto anchor_on = [&](double arrival) {
        if (!anchor) return;
        // The newest frames count most, and a frame counts as far as the path's magnitude it
        // took its minimum phase from was averaged over frames enough.
        const double w = static_cast<double>(powers_) / kPowerFrames;
        anchors_ = std::min(anchors_ + 1, static_cast<std::size_t>(kPowerFrames));
        anchor_weight_ = std::min(anchor_weight_ + w, kPowerFrames);
        anchor_ += w * (arrival - *anchor - anchor_) / anchor_weight_;
        if (w >= 1.0) ++ripe_anchors_;
        if (following_ && ripe_anchors_ >= kRipeAnchors) settled_ = true;
    };
    if (first_cross_.empty()) {
        first_cross_ = cross_;
        stretch_from_ = meas_first_ + at;
        fit_frame(t, offset - taken_at(t));
        anchor_on(offset - taken_at(t));
        update_line();
        return;
    }

    // The arrival against the first frame of the stretch.
    relative_.resize(bins);
    for (std::size_t k = 0; k < bins; ++k)
        relative_[k] = cross_[k] * std::conj(first_cross_[k]);
    const auto rel = lag_of(relative_);
    if (!rel) return;
    if (!(rel->agreement >= kMinAgreement)) {
        miss();
        return;
    }
    misses_ = 0;
    const double arrival = rel->lag + offset - taken_at(t);
    // A frame that shows the path turned places it on its new line.
    if (stretch_.n >= kMinFrames && watch_path(t, arrival - stretch_at(t))) return;
    if (stretch_.n >= kMinFrames) {
        const double off = arrival - stretch_at(t);
        const double limit = off_limit();
        // A moving path is placed by the frames that follow a turn: its line may stand off
        // theirs until they have (a jump of the buffers meanwhile is the lock check's).
        if (std::fabs(off) > (moving_ ? kOffLine : limit)) {
            if (deviations_.empty()) off_from_ = meas_first_ + at;
            deviations_.push_back(off);
            deviation_times_.push_back(t);
            if (deviations_.size() > kJumpFrames) {
                deviations_.erase(deviations_.begin());
                deviation_times_.erase(deviation_times_.begin());
            }
            if (deviations_.size() == kJumpFrames) {
                const auto [lo, hi] = std::minmax_element(deviations_.begin(), deviations_.end());
                double mean = 0.0;
                for (double d : deviations_)
                    mean += d;
                mean /= static_cast<double>(deviations_.size());
                const double jump = mean;
                // Frames that move on a line of their own are a path that moves (or stopped). A
                // small jump of the buffers, steady since: the offset takes it. A larger one is
                // the lock check's to follow, which may take this measure of it.
                if (take_move(limit)) {
                    seen_jump_.reset();
                } else if (*hi - *lo >= limit) {
                    seen_jump_.reset();
                } else if (std::fabs(jump) < static_cast<double>(kJumpSamples)) {
                    jump_ += jump;
                    deviations_.clear();
                    deviation_times_.clear();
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
    deviation_times_.clear();
    seen_jump_.reset();
    if (moving_ || settling_) {
        // The clocks' line carries on at its rate while the path moves, and while it settles
        // where it stopped: the newest frames place the path (what of the arrival the clocks'
        // line leaves), on a line of their own or, settling, at their mean.
        path_times_.push_back(t);
        path_at_.push_back(arrival - stretch_at(t) + path_at(t));
        if (path_times_.size() > kPathFrames) {
            path_times_.erase(path_times_.begin());
            path_at_.erase(path_at_.begin());
        }
        fit_path();
        if (settling_ && path_times_.size() == kPathFrames) {
            settling_ = false;
            path_times_.clear();
            path_at_.clear();
        } else if (moving_ && path_times_.size() >= kJumpFrames &&
                   std::fabs(path_rate_) < kMinPathRate) {
            // It came to a stop since it last turned: what was read since, on the way, is off.
            count_turn(path_times_.front());
            // What placed it on the way stands off where it stopped: the next frames place that.
            path_v_ = path_at(t);
            path_t_ = t;
            path_times_.clear();
            path_at_.clear();
            stand(t);
        }
    } else {
        fit_frame(t, arrival);
        anchor_on(arrival);
        update_rate();
    }
}

}  // namespace kv::analyzer
