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

// Frames measured and the span they need before their slope counts.
constexpr std::size_t kMinFrames = 6;
constexpr double kMinSpanSecs = 0.5;
// A slope under this is no drift worth following; above it, it must stand clear of its error.
constexpr double kMinRate = 0.1e-6;
constexpr double kClearOfError = 6.0;
// A frame whose phases agree less than this with the first one measures nothing.
constexpr double kMinAgreement = 0.5;
// Frames in a row unlike the first one before a later frame takes its place.
constexpr std::size_t kMaxMisses = 12;
// A frame off the fitted line by eight times the line's own scatter (at least a twentieth of a
// sample, at most 4 samples) is an outlier; as many in a row agreeing with each other are a small
// jump of the arrival, which is followed: a buffer slip of a few samples, or a part of one where
// the clocks drift (a lost tenth of a second moves a 200 ppm arrival by a fifth of a sample).
constexpr double kScatters = 8.0;
constexpr double kMinOffLine = 0.05;
constexpr double kOffLine = 4.0;
constexpr std::size_t kJumpFrames = 12;
// As many frames off the line that lie on a line of their own are a path that started to move (a
// microphone carried), or stopped: a change of the arrival's slope of this much or more, in
// samples a sample (a microphone carried at 0.1 sample a second moves it by 2e-6 at 48 kHz). A
// clock's rate changes far slower, and the fit follows that.
constexpr double kMinPathRate = 1e-6;
// The newest frames that place a moving path: 3 s of them.
constexpr std::size_t kPathFrames = 36;
// A frame beyond this many times the frames' scatter stands off the line.
constexpr double kTurnScatters = 2.0;
// Frames that place a path that turned, before their own line takes over.
constexpr std::size_t kTurnFrames = 4;
// A turn of the newest frames onto a line of their own is a path that moves once it explains
// this many times the frames' own variance (7 standard deviations).
constexpr double kTurnScore = 49.0;
// A line put on the arrival further than this from where it stood moved what the layers took:
// by the first frame of a stretch that measures it, and by any later one.
constexpr double kFirstAnchorStep = 0.02;
constexpr double kAnchorStep = 0.25;
// Frames the path's magnitude is averaged over.
constexpr double kPowerFrames = 32.0;
// A frame weighs e⁻¹ of a new one after this many seconds of frames: the arrivals' curve
// follows a clock whose rate moves (a crystal warming up) while it stays as steady as a line
// over all the frames would where the rate holds.
constexpr double kMemorySecs = 10.0;
// While the frames' curve reaches back this far, in seconds, it tells the drift since the start.
constexpr double kWholeDriftSecs = 2.0 * kMemorySecs;
// Frames whose measure of the arrival saw the path's magnitude over all of kPowerFrames before
// the line counts as settled.
constexpr std::size_t kRipeAnchors = 16;

// A straight line through points (t, v): its slope, its value at the last t and its largest
// miss.
struct LineThrough {
    double slope = 0.0;
    double last = 0.0;
    double worst = 0.0;
};

LineThrough line_through(const std::vector<double>& t, const std::vector<double>& v) {
    LineThrough l;
    const auto n = static_cast<double>(t.size());
    if (t.size() < 3) return l;
    double mt = 0.0;
    double mv = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        mt += t[i];
        mv += v[i];
    }
    mt /= n;
    mv /= n;
    double tt = 0.0;
    double tv = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        tt += (t[i] - mt) * (t[i] - mt);
        tv += (t[i] - mt) * (v[i] - mv);
    }
    if (!(tt > 0.0)) return l;
    l.slope = tv / tt;
    for (std::size_t i = 0; i < t.size(); ++i)
        l.worst = std::max(l.worst, std::fabs(v[i] - (mv + l.slope * (t[i] - mt))));
    l.last = mv + l.slope * (t.back() - mt);
    return l;
}

// Where points (t, v) that stood at 0 turned onto a line: v = step + slope × (t − at) from `at`
// on, and 0 before (a path that started to move, or stopped, at `at`; a step is a jump on top).
// Of the turns at each point, the one that fits best, or a line through them all with `at` the
// first; and the fit's largest miss.
struct Hinge {
    double at = 0.0;
    double step = 0.0;
    double slope = 0.0;
    double worst = 0.0;
};

Hinge hinge_through(const std::vector<double>& t, const std::vector<double>& v) {
    Hinge best;
    const LineThrough line = line_through(t, v);
    best.at = t.front();
    best.slope = line.slope;
    best.step = line.last - line.slope * (t.back() - t.front());
    double best_squares = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double miss = v[i] - (best.step + best.slope * (t[i] - best.at));
        best_squares += miss * miss;
    }
    best.worst = line.worst;
    for (std::size_t k = 0; k + 3 <= t.size(); ++k) {
        double tv = 0.0;
        double tt = 0.0;
        for (std::size_t i = k; i < t.size(); ++i) {
            tv += (t[i] - t[k]) * v[i];
            tt += (t[i] - t[k]) * (t[i] - t[k]);
        }
        if (!(tt > 0.0)) continue;
        const double slope = tv / tt;
        double squares = 0.0;
        double worst = 0.0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            const double miss = v[i] - (i > k ? slope * (t[i] - t[k]) : 0.0);
            squares += miss * miss;
            worst = std::max(worst, std::fabs(miss));
        }
        if (squares < best_squares) {
            best_squares = squares;
            best = Hinge{.at = t[k], .step = 0.0, .slope = slope, .worst = worst};
        }
    }
    return best;
}

// The newest points (t, v) against none that stood at 0: the best turn onto a line from one of
// them on (at least three after it), how much of their squares it explains, and how well the
// best step from one of them on fits instead.
struct Turn {
    Hinge hinge;
    double gain = 0.0;
    double hinge_squares = 0.0;
    double step_squares = 0.0;
};

Turn turn_in(const std::vector<double>& t, const std::vector<double>& v) {
    Turn turn;
    double flat = 0.0;
    for (double x : v)
        flat += x * x;
    turn.hinge_squares = flat;
    turn.step_squares = flat;
    for (std::size_t k = 0; k + kTurnFrames <= t.size(); ++k) {
        double tv = 0.0;
        double tt = 0.0;
        double sum = 0.0;
        for (std::size_t i = k + 1; i < t.size(); ++i) {
            tv += (t[i] - t[k]) * v[i];
            tt += (t[i] - t[k]) * (t[i] - t[k]);
            sum += v[i];
        }
        if (!(tt > 0.0)) continue;
        const double slope = tv / tt;
        const double level = sum / static_cast<double>(t.size() - k - 1);
        double squares = 0.0;
        double stepped = 0.0;
        double worst = 0.0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            const double miss = v[i] - (i > k ? slope * (t[i] - t[k]) : 0.0);
            const double off_step = v[i] - (i > k ? level : 0.0);
            squares += miss * miss;
            stepped += off_step * off_step;
            worst = std::max(worst, std::fabs(miss));
        }
        turn.step_squares = std::min(turn.step_squares, stepped);
        if (squares < turn.hinge_squares) {
            turn.hinge_squares = squares;
            turn.hinge = Hinge{.at = t[k], .step = 0.0, .slope = slope, .worst = worst};
        }
    }
    turn.gain = flat - turn.hinge_squares;
    return turn;
}

}  // namespace

void DriftFollower::Fit::add(double t, double x, double a) {
    if (n == 0) first_t = t;
    last_t = t;
    ++n;
    w += 1.0;
    const double q = x * x;
    const double dx = x - mx;
    const double dq = q - mq;
    const double da = a - ma;
    mx += dx / w;
    mq += dq / w;
    ma += da / w;
    cxx += dx * (x - mx);
    cxq += dx * (q - mq);
    cqq += dq * (q - mq);
    cxa += dx * (a - ma);
    cqa += dq * (a - ma);
    caa += da * (a - ma);
}

void DriftFollower::Fit::fade(double factor) {
    w *= factor;
    cxx *= factor;
    cxq *= factor;
    cqq *= factor;
    cxa *= factor;
    cqa *= factor;
    caa *= factor;
}

void DriftFollower::Fit::shift(double secs) {
    // x becomes x − secs, so x² becomes x² − 2·secs·x + secs².
    mq += secs * (secs - 2.0 * mx);
    mx -= secs;
    cqq += 4.0 * secs * (secs * cxx - cxq);
    cxq -= 2.0 * secs * cxx;
    cqa -= 2.0 * secs * cxa;
}

void DriftFollower::Fit::pool(const Fit& other) {
    if (n == 0) first_t = other.first_t;
    last_t = other.last_t;
    n += other.n;
    w += other.w;
    cxx += other.cxx;
    cxq += other.cxq;
    cqq += other.cqq;
    cxa += other.cxa;
    cqa += other.cqa;
    caa += other.caa;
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
    log_spec_.resize(plan_->bins());
    ref_power_.assign(plan_->bins(), 0.0);
    cross_power_.assign(plan_->bins(), Cd{});
    min_phase_.assign(hi_bin_ + 1 - lo_bin_, 0.0);
    fade_ = std::exp(-static_cast<double>(frame_ / 2) / (kMemorySecs * static_cast<double>(fs)));
}

void DriftFollower::add_powers(double lag) {
    powers_ = std::min(powers_ + 1, static_cast<std::size_t>(kPowerFrames));
    const double w = 1.0 / static_cast<double>(powers_);
    // Bin k turned by the lag, stepped from bin to bin.
    const double two_pi_n = 2.0 * std::numbers::pi / static_cast<double>(frame_);
    Cd turn = std::polar(1.0, two_pi_n * static_cast<double>(lo_bin_) * lag);
    const Cd step = std::polar(1.0, two_pi_n * lag);
    for (std::size_t k = lo_bin_; k <= hi_bin_; ++k, turn *= step) {
        const double x = std::norm(ref_spec_[k]);
        const Cd c = Cd(ref_spec_[k].real(), -ref_spec_[k].imag()) *
                     Cd(mic_spec_[k].real(), mic_spec_[k].imag()) * turn;
        ref_power_[k] += w * (x - ref_power_[k]);
        cross_power_[k] += w * (c - cross_power_[k]);
    }
}

void DriftFollower::update_min_phase() {
    // The log magnitude, held at the band's edges beyond them (a converter's roll-off near half
    // the rate is no part of the path's phase); its cepstrum folded onto positive times gives the
    // minimum-phase spectrum, whose imaginary part is the phase.
    const std::size_t bins = plan_->bins();
    for (std::size_t k = 0; k < bins; ++k) {
        const std::size_t at = std::clamp(k, lo_bin_, hi_bin_);
        const double lm = std::log((std::abs(cross_power_[at]) + 1e-30) / (ref_power_[at] + 1e-30));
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
    for (std::size_t k = lo_bin_; k <= hi_bin_; ++k)
        min_phase_[k - lo_bin_] = log_spec_[k].imag();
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

double DriftFollower::path_at(double t) const {
    return path_v_ + path_rate_ * (t - path_t_);
}

void DriftFollower::fit_path() {
    // Until a few frames place it the line it turned onto stands.
    if (path_times_.size() < kTurnFrames) return;
    path_t_ = path_times_.back();
    if (settling_) {
        double sum = 0.0;
        for (double v : path_at_)
            sum += v;
        path_v_ = sum / static_cast<double>(path_at_.size());
        return;
    }
    const LineThrough line = line_through(path_times_, path_at_);
    path_v_ = line.last;
    path_rate_ = line.slope;
}

double DriftFollower::ppm_error() const {
    return curve().error / static_cast<double>(fs_) * 1e6;
}

DriftFollower::Curve DriftFollower::curve() const {
    Fit all = pool_;
    all.pool(stretch_);
    Curve k;
    const std::size_t groups = stretches_ + (stretch_.n > 0 ? 1 : 0);
    if (!(all.cxx > 0.0)) return k;
    k.line_slope = all.cxa / all.cxx;
    k.slope = k.line_slope;
    if (all.w > static_cast<double>(groups) + 1.0) {
        const double residual = std::max(all.caa - all.cxa * all.cxa / all.cxx, 0.0);
        k.line_error = std::sqrt(residual / (all.w - static_cast<double>(groups) - 1.0) / all.cxx);
    }
    k.error = k.line_error;
    const double det = all.cxx * all.cqq - all.cxq * all.cxq;
    if (!(det > 1e-9 * all.cxx * all.cqq) || !(all.w > static_cast<double>(groups) + 2.0)) return k;
    const double slope = (all.cqq * all.cxa - all.cxq * all.cqa) / det;
    const double bend = (all.cxx * all.cqa - all.cxq * all.cxa) / det;
    const double residual = std::max(all.caa - slope * all.cxa - bend * all.cqa, 0.0);
    const double sigma2 = residual / (all.w - static_cast<double>(groups) - 2.0);
    const double bend_var = sigma2 * all.cxx / det;
    // A bend within twice its error is the frames' scatter and counts nothing, one beyond three
    // times counts whole: a steady rate keeps the line's precision, a moving one is followed.
    const double shown = std::clamp((bend * bend / bend_var - 4.0) / 5.0, 0.0, 1.0);
    k.bend = bend * (std::isfinite(shown) ? shown : 0.0);
    k.slope = (all.cxa - k.bend * all.cxq) / all.cxx;
    const double lean = all.cxq / all.cxx;
    k.error = std::sqrt(sigma2 / all.cxx + lean * lean * shown * shown * bend_var);
    return k;
}

double DriftFollower::stretch_at(double t) const {
    const Curve k = curve();
    const double x = (t - origin_) / static_cast<double>(fs_);
    return stretch_.ma + k.slope * (x - stretch_.mx) + k.bend * (x * x - stretch_.mq);
}

double DriftFollower::stretch_scatter() const {
    if (stretch_.n < 3) return kOffLine;
    const Curve k = curve();
    const double b = k.slope;
    const double c = k.bend;
    const Fit& s = stretch_;
    const double residual = std::max(s.caa - 2.0 * (b * s.cxa + c * s.cqa) +
                                         (b * b * s.cxx + 2.0 * b * c * s.cxq + c * c * s.cqq),
                                     0.0);
    return std::sqrt(residual / std::max(s.w - 2.0, 1.0));
}

double DriftFollower::off_limit() const {
    if (stretch_.n < 3) return kOffLine;
    return std::clamp(kScatters * stretch_scatter(), kMinOffLine, kOffLine);
}

void DriftFollower::fit_frame(double t, double a) {
    // Every frame that joins the fit fades the older ones and moves the time origin onto it.
    const double secs = (t - origin_) / static_cast<double>(fs_);
    pool_.fade(fade_);
    stretch_.fade(fade_);
    pool_.shift(secs);
    stretch_.shift(secs);
    origin_ = t;
    stretch_.add(t, 0.0, a);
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

void DriftFollower::update_line() {
    if (stretch_.n == 0) return;
    // The stretch's arrivals count from its first frame's offset; the frames measured against
    // the lock say how far that stood from the arrival. The line is the curve's tangent at the
    // newest frame.
    const Curve k = curve();
    const double off = anchor_;
    const double before = line_v_ + slope_ * (origin_ - line_t_);
    line_t_ = origin_;
    line_v_ = stretch_.ma - k.slope * stretch_.mx - k.bend * stretch_.mq - off;
    if (!following_) return;
    // The drift followed is what the curve rose since the pairing's start; how far the frames
    // moved the line besides is no part of it. While the frames reach back to the start the
    // curve says the whole of it. Later, what it rose up to kMemorySecs ago is held, grown by
    // what the curve says of each stretch once it has frames on both sides: its slope at the
    // newest frame overshoots for a while where the rate stops moving, and a drift summed from
    // it would keep that.
    const auto rise = [&](double from, double to) {
        const double a = (from - origin_) / static_cast<double>(fs_);
        const double b = (to - origin_) / static_cast<double>(fs_);
        return k.slope * (b - a) + k.bend * (b * b - a * a);
    };
    const double held_to = origin_ - kMemorySecs * static_cast<double>(fs_);
    if (origin_ < kWholeDriftSecs * static_cast<double>(fs_)) {
        held_drift_ = rise(0.0, held_to);
    } else {
        held_drift_ += rise(held_t_, held_to);
    }
    held_t_ = held_to;
    drift_v_ = held_drift_ + rise(held_to, origin_);

    slope_ = k.slope / static_cast<double>(fs_);
    if (std::fabs(line_v_ - before) > (anchors_ == 1 ? kFirstAnchorStep : kAnchorStep)) {
        ++small_jumps_;
        small_jump_from_ = stretch_from_;
        // What the frames read before the line moved straddles the move.
        drop_measuring_ = true;
    }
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
    // The frames measured so far end before the seam; the next ones start after it.
    forget_measuring();
    seam_end_ = std::max(until, next_);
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
    std::size_t peak = 0;
    for (std::size_t i = 1; i < frame_; ++i)
        if (std::fabs(scratch_[i]) > std::fabs(scratch_[peak])) peak = i;
    const double two_pi_n = 2.0 * std::numbers::pi / static_cast<double>(frame_);
    Lag out;
    out.lag = peak < frame_ / 2 ? static_cast<double>(peak)
                                : static_cast<double>(peak) - static_cast<double>(frame_);
    // The phases then refine it, over a band that widens as the lag gets closer, so that no bin
    // turns by more than about a radian from where the lag puts it.
    const double bin_hz = static_cast<double>(fs_) / static_cast<double>(frame_);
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
            num += w * omega * std::atan2(z.imag(), z.real());
            den += w * omega * omega;
            together += z / w;  // w times the unit phasor
            weights += w;
        }
        if (!(den > 0.0)) return std::nullopt;
        out.lag -= num / den;
        out.agreement = std::abs(together) / weights;
        // Over the whole band the phases settle at once: a second look changes nothing.
        if (top == bins && std::fabs(num / den) < 0.01) break;
    }
    if (!std::isfinite(out.lag)) return std::nullopt;
    return out;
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
    const auto t = static_cast<double>(center);
    const double offset = meas_offset_[at + frame_ / 2];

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
        if (std::fabs(from_reads) < static_cast<double>(kJumpSamples))
            anchor = offset + from_reads - taken_at(t);
        add_powers(direct->lag);
        update_min_phase();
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

bool DriftFollower::watch_path(double t, double residual) {
    // A path that starts (or stops) moving stays within the frames' scatter of the line for a
    // while, and would bend the clocks' rate (or the path's) meanwhile, then leaves it: the
    // newest frames turning off the line onto one of their own tell it sooner.
    recent_t_.push_back(t);
    recent_off_.push_back(residual);
    if (recent_t_.size() > kJumpFrames) {
        recent_t_.erase(recent_t_.begin());
        recent_off_.erase(recent_off_.begin());
    }
    if (recent_t_.size() < kJumpFrames) return false;
    const Turn turn = turn_in(recent_t_, recent_off_);
    // Far clear of the frames' scatter, better than a step (a jump is no move), each frame on it
    // and within a jump of the line.
    const double scatter = std::max(stretch_scatter(), kMinOffLine / kScatters);
    // A frame that straddles a gap's edge stands off alone: a turn takes more than one off the
    // line its way.
    std::size_t off_its_way = 0;
    for (std::size_t i = 0; i < recent_t_.size(); ++i) {
        if (recent_t_[i] > turn.hinge.at && recent_off_[i] * turn.hinge.slope > 0.0 &&
            std::fabs(recent_off_[i]) > kTurnScatters * scatter) {
            ++off_its_way;
        }
    }
    if (!(std::fabs(turn.hinge.slope) >= kMinPathRate &&
          turn.gain > kTurnScore * scatter * scatter && turn.hinge_squares < turn.step_squares &&
          turn.hinge.worst < off_limit() && off_its_way >= 2 &&
          std::fabs(turn.hinge.slope * (t - turn.hinge.at)) < static_cast<double>(kJumpSamples))) {
        return false;
    }
    const std::vector<double> times = recent_t_;
    const std::vector<double> off = recent_off_;
    follow_path(times, off);
    deviations_.clear();
    deviation_times_.clear();
    return true;
}

bool DriftFollower::take_move(double limit) {
    const Hinge h = hinge_through(deviation_times_, deviations_);
    if (!(h.worst < limit) || std::fabs(h.slope) < kMinPathRate ||
        !(std::fabs(h.step + h.slope * (deviation_times_.back() - h.at)) <
          static_cast<double>(kJumpSamples))) {
        return false;
    }
    follow_path(deviation_times_, deviations_);
    deviations_.clear();
    deviation_times_.clear();
    return true;
}

void DriftFollower::follow_path(const std::vector<double>& times, const std::vector<double>& off) {
    // The path from where these frames leave its line (or the line of the clocks) on, along
    // theirs.
    const Hinge h = hinge_through(times, off);
    const double from = path_at(h.at);
    path_times_.clear();
    path_at_.clear();
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (times[i] <= h.at) continue;
        path_times_.push_back(times[i]);
        path_at_.push_back(off[i] + path_at(times[i]));
    }
    path_v_ = from + h.step;
    path_t_ = h.at;
    path_rate_ += h.slope;
    recent_t_.clear();
    recent_off_.clear();
    count_turn(times.front());
    settling_ = false;
    if (std::fabs(path_rate_) < kMinPathRate) {
        stand(times.back());
    } else {
        moving_ = true;
    }
}

void DriftFollower::count_turn(double first) {
    // The frame before the first one that saw the turn, and the one before that, may have been
    // read with part of it in them; what was read before the last turn was counted with that.
    const double from = std::max(first - 1.5 * static_cast<double>(frame_), 0.0);
    path_turn_from_ = std::max(static_cast<std::uint64_t>(from), turned_at_);
    turned_at_ = next_;
    ++path_turns_;
}

void DriftFollower::stand(double t) {
    // The path stays where it came to, placed by the frames kept since it turned and the next
    // ones at their mean; then the clocks' line takes the frames again.
    path_v_ = path_at(t);
    path_t_ = t;
    path_rate_ = 0.0;
    moving_ = false;
    settling_ = true;
    fit_path();
}

void DriftFollower::update_rate() {
    const std::size_t n = pool_.n + stretch_.n;
    const double first = pool_.n > 0 ? pool_.first_t : stretch_.first_t;
    if (following_ || n < kMinFrames || stretch_.last_t - first < kMinSpanSecs * fs_) {
        update_line();
        return;
    }
    // Whether there is a drift at all is the straight line's question: the first frames hold
    // too little to tell a bend.
    const Curve k = curve();
    const double slope = k.line_slope / static_cast<double>(fs_);
    if (!(std::fabs(slope) >= kMinRate && std::fabs(k.line_slope) > kClearOfError * k.line_error)) {
        update_line();
        return;
    }
    update_line();
    following_ = true;
    slope_ = slope;
    // The arrival drifted at that rate since the pairing began, while the offset stood still.
    drift_v_ = slope * line_t_;
    held_t_ = std::max(line_t_ - kMemorySecs * static_cast<double>(fs_), 0.0);
    held_drift_ = slope * held_t_;
    // From now on the frames keep their phase over the whole band: measure them against a
    // first frame of their own.
    end_stretch();
    drop_measuring_ = true;
    // What the frames read at a fixed offset made of the path's magnitude is smeared too.
    powers_ = 0;
}

namespace {

// Least-squares slope of the points' second values over their first.
std::optional<double> slope_of(std::span<const std::pair<double, double>> points) {
    if (points.size() < 3) return std::nullopt;
    double mx = 0.0;
    double my = 0.0;
    for (const auto& [x, y] : points) {
        mx += x;
        my += y;
    }
    mx /= static_cast<double>(points.size());
    my /= static_cast<double>(points.size());
    double sxx = 0.0;
    double sxy = 0.0;
    for (const auto& [x, y] : points) {
        sxx += (x - mx) * (x - mx);
        sxy += (x - mx) * (y - my);
    }
    if (!(sxx > 0.0)) return std::nullopt;
    return sxy / sxx;
}

}  // namespace

void CountedDrift::add(std::uint64_t ref, std::uint64_t mic) {
    ref_ += ref;
    mic_ += mic;
    if (ref_ < next_point_) return;
    const auto quarter = static_cast<std::uint64_t>(fs_ / 4.0f);
    next_point_ = ref_ + std::max<std::uint64_t>(quarter, 1);
    points_.emplace_back(static_cast<double>(ref_),
                         static_cast<double>(mic_) - static_cast<double>(ref_));
    const double keep = 20.0 * static_cast<double>(fs_);
    const auto old = std::find_if(points_.begin(), points_.end(), [&](const auto& p) {
        return p.first >= static_cast<double>(ref_) - keep;
    });
    points_.erase(points_.begin(), old);
}

std::optional<double> CountedDrift::ppm() const {
    if (points_.size() < 8 ||
        points_.back().first - points_.front().first < 10.0 * static_cast<double>(fs_)) {
        return std::nullopt;
    }
    const std::span<const std::pair<double, double>> all(points_);
    const std::size_t half = all.size() / 2;
    const auto whole = slope_of(all);
    const auto first = slope_of(all.first(half));
    const auto second = slope_of(all.subspan(half));
    if (!whole || !first || !second) return std::nullopt;
    // Blocks of up to a few tens of milliseconds blur each half by a few hundred ppm.
    if (std::fabs(*first - *second) > 0.25 * std::fabs(*whole) + 500e-6) return std::nullopt;
    return *whole * 1e6;
}

}  // namespace kv::analyzer
