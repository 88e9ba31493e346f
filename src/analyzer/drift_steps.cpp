// The drift follower's watch for jumps of the buffers while a sweep or a chirp plays. Its narrow
// frames never stand on a line as pink's do, and the lock check follows only jumps of 64 samples
// or more: a smaller one is seen here, each frame's arrival against its band's a period before,
// where the path's own delay cancels (it differs by up to 5 samples from band to band) and a
// steady rate moves every band alike.
#include "analyzer/drift.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "analyzer/lock.hpp"

namespace kv::analyzer {

namespace {

// The moves of the latest frames that stood with the ones before, each against its band a
// period before, that tell where the moves stand; and how many are needed before a frame is
// judged.
constexpr std::size_t kStepBase = 24;
constexpr std::size_t kStepSettle = 8;
// A frame whose move stands off their median by this many times their scatter, and by at least
// kStepLeast samples, stands off; this many in a row within that of each other are a jump.
constexpr double kStepScatters = 6.0;
constexpr double kStepLeast = 3.0;
constexpr std::size_t kStepFrames = 8;
// The latest this many of them must lie within this of their median (samples): the jump.
constexpr std::size_t kStepAgree = 5;
constexpr double kStepTight = 0.3;
// The band a period before is read between two frames at most this many hops apart.
constexpr double kStepPartner = 1.5;
// What a jump's measure left over, as the frames after it tell it, is taken from this (samples).
constexpr double kStepRefine = 0.5;

double median(std::vector<double> v) {
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

}  // namespace

void DriftFollower::forget_steps() {
    judged_from_ = 0.0;
    held_level_.reset();
    doubt_.reset();
    refine_from_ = -1.0;
    step_refine_.clear();
    step_walk_.clear();
    step_base_.clear();
    step_off_.clear();
}

void DriftFollower::watch_steps(std::size_t at, double strongest) {
    if (!(period_ > 0.0)) return;
    // Frames read along a followed line place the arrival a few samples from where frames read
    // at a fixed offset did (5.5 samples at 96 kHz under 100 ppm): the moves start again.
    if (following_ != steps_following_) {
        forget_steps();
        steps_following_ = following_;
    }
    // A move of the followed line that no jump of ours made (a placement onto the arrival, a
    // small jump its frames saw) puts the frames after it on another footing than their bands a
    // period before: the moves start again, a whole period on from it.
    const bool line_moved = placements_ != steps_placements_ ||
                            (small_jumps_ != steps_small_ && small_jumps_ != stepped_);
    steps_placements_ = placements_;
    steps_small_ = small_jumps_;
    if (following_ && line_moved) forget_steps();
    const auto point = walk_point(at, strongest);
    if (!point) return;
    const auto [t, a] = *point;
    const auto hop = static_cast<double>(frame_ / 2);
    // The walk at time `x`, between the two frames either side of it.
    const auto walk_at = [&](double x, double apart) -> std::optional<double> {
        const auto after = std::lower_bound(
            step_walk_.begin(), step_walk_.end(), x,
            [](const std::pair<double, double>& p, double v) { return p.first < v; });
        if (after == step_walk_.begin() || after == step_walk_.end()) return std::nullopt;
        const auto [t0, a0] = *(after - 1);
        const auto [t1, a1] = *after;
        if (t1 - t0 > apart * hop) return std::nullopt;
        return a0 + (a1 - a0) * (x - t0) / (t1 - t0);
    };
    const std::optional<double> then = walk_at(t - period_, kStepPartner);
    step_walk_.emplace_back(t, a);
    while (t - step_walk_.front().first > period_ + 4.0 * hop)
        step_walk_.erase(step_walk_.begin());
    // A doubt no check settled within a period is left, and the moves start again: the frames
    // it would correct are gone, and the read point may have moved since.
    if (doubt_ && t - doubt_->first > period_) {
        forget_steps();
        step_walk_.emplace_back(t, a);
        return;
    }
    settle_doubt();
    if (!then) return;
    const double moved = a - *then;
    if (step_base_.size() < kStepSettle) {
        step_base_.push_back(moved);
        if (step_base_.size() == 1 && !(judged_from_ > 0.0)) judged_from_ = t;
        return;
    }
    const double base = median(step_base_);
    std::vector<double> spread(step_base_.size());
    std::transform(step_base_.begin(), step_base_.end(), spread.begin(),
                   [&](double m) { return std::fabs(m - base); });
    // The median's distance, as a normal scatter.
    const double scatter = 1.4826 * median(spread);
    const double limit = std::max(kStepLeast, kStepScatters * scatter);
    // The latest kStepAgree of `frames` agree closely: frames low in a sweep, whose passes a frame
    // barely holds, and frames read far off the arrival (a frame's group delay is drawn towards
    // its middle as the passes its window holds part) stand off their true move by a sample or
    // more for a while.
    const auto agreed = [&](const std::vector<double>& frames) -> std::optional<double> {
        if (frames.size() < kStepAgree) return std::nullopt;
        const std::vector<double> latest(frames.end() - static_cast<std::ptrdiff_t>(kStepAgree),
                                         frames.end());
        const double m = median(latest);
        if (std::any_of(latest.begin(), latest.end(),
                        [&](double x) { return std::fabs(x - m) > kStepTight; }))
            return std::nullopt;
        return m;
    };
    if (std::fabs(moved - base) <= limit) {
        step_off_.clear();
        if (refine_from_ >= 0.0) {
            // Read near the arrival again since the jump was taken, the frames tell what its
            // measure left over.
            step_refine_.push_back(moved);
            if (step_refine_.size() > kStepBase) {
                refine_from_ = -1.0;
                step_refine_.clear();
            } else if (const auto left = agreed(step_refine_)) {
                const double from = refine_from_;
                refine_from_ = -1.0;
                step_refine_.clear();
                const double sign = refine_sign_;
                if (std::fabs(*left - base) >= kStepRefine) {
                    take_step(sign * (*left - base), from);
                    refine_from_ = -1.0;
                }
            }
            return;
        }
        step_base_.push_back(moved);
        if (step_base_.size() > kStepBase) step_base_.erase(step_base_.begin());
        return;
    }
    if (!step_off_.empty() && std::fabs(moved - step_off_.front().moved) > limit) step_off_.clear();
    step_off_.push_back({.t = t, .moved = moved});
    // Frames may stand off for as long as a jump in doubt is left to the placements: only the
    // first (where it began) and the latest are read, so those between go, and an hour of them
    // neither grows the list nor the copy below.
    if (step_off_.size() > kStepBase) step_off_.erase(step_off_.begin() + 1);
    if (step_off_.size() < kStepFrames) return;
    std::vector<double> off(step_off_.size());
    std::transform(step_off_.begin(), step_off_.end(), off.begin(),
                   [](const OffStep& o) { return o.moved; });
    const auto level = agreed(off);
    if (!level) return;
    const double jump = *level - base;
    // A larger jump is the lock check's to follow.
    if (!(std::fabs(jump) < static_cast<double>(kJumpSamples))) return;
    const double first = step_off_.front().t;
    // The moves step where the arrival jumped, and where its band a period before had: a jump
    // before the moves were judged, which they stood on since, steps them the other way a
    // period late, and keeps them there. While that may be, the lock check, which places the
    // arrival coarsely (a sweep's to a dozen samples, a few times a period), tells the two
    // apart when one since lies within half the jump of either.
    const bool suspect = first - period_ < judged_from_ ||
                         (held_level_ && std::fabs(*level - *held_level_) <= limit);
    if (!suspect) {
        take_step(jump, first);
        return;
    }
    // Frames that stand off at that level later (a run of them broken by a frame cut at the
    // sweep's turn) are as much in doubt; and the doubt stays when they stand with the moves
    // again (a jump's band a period on holds it too), until a check settles it.
    held_level_ = *level;
    // Along a followed line the passes' placements move the read point meanwhile, and the
    // check no longer tells the jump: it is left to them.
    if (following_) return;
    doubt_ = Doubt{.jump = jump, .first = first};
    settle_doubt();
}

void DriftFollower::settle_doubt() {
    if (!doubt_ || !(checked_at_ >= doubt_->first)) return;
    const Doubt d = *doubt_;
    const double half = 0.5 * std::fabs(d.jump);
    if (std::fabs(checked_ - d.jump) <= half) {
        doubt_.reset();
        take_step(d.jump, d.first);
    } else if (std::fabs(checked_ + d.jump) <= half) {
        doubt_.reset();
        // The moves held the jump since: they stand the jump taken lower now, and what its
        // measure left over shows the other way.
        const double whole = std::round(-d.jump);
        for (double& m : step_base_)
            m -= whole;
        take_step(-d.jump, d.first - period_);
        refine_sign_ = -1.0;
    }
}

void DriftFollower::take_step(double jump, double since) {
    // A buffer jump is a whole number of one stream's samples (on two clocks, of the output's
    // ones a ppm or so more or less than the input's): its measure, a few frames' group delays,
    // is whole to within a fraction.
    const double whole = std::round(jump);
    const auto hop = static_cast<double>(frame_ / 2);
    step_off_.clear();
    held_level_.reset();
    doubt_.reset();
    if (whole == 0.0) return;
    jump_ += whole;
    // The moves before it stand as they were; the frames after it, read near the arrival again,
    // may show what its measure left over.
    refine_from_ = since;
    refine_sign_ = 1.0;
    step_refine_.clear();
    // The frames since measured the arrival with the jump in it: they stand with the newer ones
    // now. Those that straddle it read in between.
    for (auto& [t, a] : step_walk_)
        if (t >= since) a -= whole;
    std::erase_if(step_walk_, [&](const std::pair<double, double>& p) {
        return p.first < since && p.first > since - 2.0 * hop;
    });
    // What the passes and the narrow frames' walk held straddles it, as across a seam; and while
    // no rate is followed, what pairs of passes told may hold it.
    pass_.clear();
    last_pass_.clear();
    paired_since_ = -1.0;
    frame_walk_.clear();
    if (!following_ && pairs_ > 0) {
        pool_ = Fit{};
        stretches_ = 0;
        pair_groups_ = 0.0;
        pairs_ = 0;
    }
    ++small_jumps_;
    stepped_ = small_jumps_;
    // From a frame before the first that read across it, as for a broad frame's jump.
    const double from = since - hop - static_cast<double>(frame_);
    small_jump_from_ = from > 0.0 ? static_cast<std::uint64_t>(from) : 0;
}

}  // namespace kv::analyzer
