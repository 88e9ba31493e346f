// The drift follower's rate: the fit of the frames' arrivals pooled over the stretches, the curve
// through them with its bend, the line it puts on the arrival, the drift followed so far, and
// when a slope stands clear enough of its scatter to be followed.
#include "analyzer/drift.hpp"

#include <algorithm>
#include <cmath>

#include "analyzer/detail/drift.hpp"

namespace kv::analyzer {

namespace {

// Frames measured and the span they need before their slope counts.
constexpr double kMinSpanSecs = 0.5;
// A slope under this is no drift worth following; above it, it must stand clear of its error.
constexpr double kMinRate = 0.1e-6;
constexpr double kClearOfError = 6.0;
// A line put on the arrival further than this from where it stood moved what the layers took:
// by the first frame of a stretch that measures it, and by any later one.
constexpr double kFirstAnchorStep = 0.02;
constexpr double kAnchorStep = 0.25;
// While the frames' curve reaches back this far, in seconds, it tells the drift since the start.
constexpr double kWholeDriftSecs = 2.0 * detail::kMemorySecs;
// How far the line goes towards where the latest passes place the arrival, once settled.
constexpr double kPassPlacing = 0.5;
// Pairs of passes measured before their rate counts.
constexpr std::size_t kMinPairs = 3;
// The periods of the signal the pairs must reach over before their rate counts.
constexpr double kPairPeriods = 1.1;

}  // namespace

using detail::kMemorySecs;
using detail::kMinFrames;
using detail::kMinOffLine;
using detail::kOffLine;
using detail::kScatters;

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

double DriftFollower::ppm_error() const {
    return curve().error / static_cast<double>(fs_) * 1e6;
}

DriftFollower::Curve DriftFollower::curve() const {
    Fit all = pool_;
    all.pool(stretch_);
    Curve k;
    const double groups = static_cast<double>(stretches_ + (stretch_.n > 0 ? 1 : 0)) + pair_groups_;
    if (!(all.cxx > 0.0)) return k;
    k.line_slope = all.cxa / all.cxx;
    k.slope = k.line_slope;
    if (all.w > groups + 1.0) {
        const double residual = std::max(all.caa - all.cxa * all.cxa / all.cxx, 0.0);
        k.line_error = std::sqrt(residual / (all.w - groups - 1.0) / all.cxx);
    }
    k.error = k.line_error;
    const double det = all.cxx * all.cqq - all.cxq * all.cxq;
    if (!(det > 1e-9 * all.cxx * all.cqq) || !(all.w > groups + 2.0)) return k;
    const double slope = (all.cqq * all.cxa - all.cxq * all.cqa) / det;
    const double bend = (all.cxx * all.cqa - all.cxq * all.cxa) / det;
    const double residual = std::max(all.caa - slope * all.cxa - bend * all.cqa, 0.0);
    const double sigma2 = residual / (all.w - groups - 2.0);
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
    pair_groups_ *= fade_;
    origin_ = t;
    stretch_.add(t, 0.0, a);
}

void DriftFollower::take_pair(double from, double to, double change) {
    const auto fs = static_cast<double>(fs_);
    // Where broad frames measure (a chirp's whole passes), their stretch places the line.
    if (!(to > from) || stretch_.n > 0) return;
    if (to > origin_) {
        // The fit ages as it does by a frame every hop, and its origin moves onto the pair.
        const double factor = std::pow(fade_, (to - origin_) / static_cast<double>(frame_ / 2));
        const double secs = (to - origin_) / fs;
        pool_.fade(factor);
        stretch_.fade(factor);
        pair_groups_ *= factor;
        pool_.shift(secs);
        stretch_.shift(secs);
        origin_ = to;
    }
    Fit pair;
    pair.add(from, (from - origin_) / fs, 0.0);
    pair.add(to, (to - origin_) / fs, change);
    pool_.pool(pair);
    pair_groups_ += 1.0;
    ++pairs_;
    const Curve k = curve();
    const double slope = k.slope / fs;
    const auto at = static_cast<double>(next_);
    if (!following_) {
        const double line = k.line_slope / fs;
        // A jump of the buffers between two passes reads as a rate for one period: the pairs of
        // the next period, which do not hold it, tell the two apart.
        if (pairs_ == 1) first_pair_ = to;
        if (pairs_ < kMinPairs || to - first_pair_ < kPairPeriods * (to - from) ||
            !(std::fabs(line) >= kMinRate &&
              std::fabs(k.line_slope) > kClearOfError * k.line_error))
            return;
        // The offset stood where the restart put it while the arrival drifted away at that
        // rate since: the line starts where the arrival stands now, as the passes place it.
        following_ = true;
        drift_v_ += line * (at - restarted_at_);
        line_v_ = base_ + line * (at - restarted_at_);
        line_t_ = at;
        slope_ = line;
        held_t_ = std::max(at - kMemorySecs * fs, 0.0);
        held_drift_ = drift_v_ - line * (at - held_t_);
        // What the frames read at the fixed offset straddles the line's start: measured against
        // it, a broad frame (a short sweep's turn from its top to its start) would put the line
        // back where the offset stood.
        drop_measuring_ = true;
        if (const auto off = pass_arrival(at)) {
            line_v_ += static_cast<double>(shift_) + *off;
            settled_ = true;
        }
        return;
    }
    // The line carries on from where it stands at the newer rate, and the passes put it on the
    // arrival again.
    line_v_ += slope_ * (at - line_t_);
    drift_v_ = drift_at(next_);
    line_t_ = at;
    slope_ = slope;
    const auto off = pass_arrival(at);
    if (!off) return;
    // Once settled, each placement scatters by a tenth of a sample or so (0.28 now and then): the
    // line goes half way to it, so that it settles on their mean rather than jumping with each.
    const double step = settled_ ? kPassPlacing * *off : *off;
    line_v_ += static_cast<double>(shift_) + step;
    if (!settled_) {
        settled_ = true;
    } else if (std::fabs(step) > kAnchorStep) {
        ++small_jumps_;
        small_jump_from_ = static_cast<std::uint64_t>(at);
    }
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
    const bool first = anchors_ == 1 && !kept_arrival_;
    if (anchors_ > 0) kept_arrival_ = false;
    if (std::fabs(line_v_ - before) > (first ? kFirstAnchorStep : kAnchorStep)) {
        ++small_jumps_;
        small_jump_from_ = stretch_from_;
        // What the frames read before the line moved straddles the move.
        drop_measuring_ = true;
    }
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

}  // namespace kv::analyzer
