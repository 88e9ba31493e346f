// The drift follower's path-move watch: the frames that turn off the clocks' line onto one of their
// own (a microphone carried, then set down), the path's line through them, and the turns counted
// for what the layers read across them.
#include "analyzer/drift.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analyzer/detail/drift.hpp"
#include "analyzer/lock.hpp"

namespace kv::analyzer {

namespace {

// A frame beyond this many times the frames' scatter stands off the line.
constexpr double kTurnScatters = 2.0;
// A turn of the newest frames onto a line of their own is a path that moves once it explains
// this many times the frames' own variance (7 standard deviations).
constexpr double kTurnScore = 49.0;

}  // namespace

using detail::Hinge;
using detail::hinge_through;
using detail::kJumpFrames;
using detail::kMinOffLine;
using detail::kMinPathRate;
using detail::kScatters;
using detail::kTurnFrames;
using detail::line_through;
using detail::LineThrough;
using detail::Turn;
using detail::turn_in;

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

}  // namespace kv::analyzer
