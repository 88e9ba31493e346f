// The drift follower's line and hinge fits: a straight line through a few frames' arrivals, the
// turn of a line that stood still onto a slope (a path that starts or stops moving), and the best
// such turn among the newest frames against a step.
#include <algorithm>
#include <cmath>
#include <vector>

#include "analyzer/detail/drift.hpp"

namespace kv::analyzer::detail {

// Least-squares line, worked about the means. With fewer than three points, or when all times are
// equal, the result stays as default-constructed. Both vectors are indexed together, so v needs at
// least as many entries as t.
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
    // The fitted value at the newest time, not the newest sample itself.
    l.last = mv + l.slope * (t.back() - mt);
    return l;
}

// Tries the plain line first, then a corner at each frame that has at least two after it, and
// keeps the smallest sum of squares. t must not be empty, since its front is read unconditionally.
Hinge hinge_through(const std::vector<double>& t, const std::vector<double>& v) {
    Hinge best;
    const LineThrough line = line_through(t, v);
    best.at = t.front();
    best.slope = line.slope;
    // Carries the line back to the first time: values 1, 3, 5 at times 0, 1, 2 give slope 2, last
    // 5 and step 5 - 2 * 2 = 1.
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
            // Up to and including the corner the model is zero; after it the slope runs from zero
            // at t[k], so there is no step.
            const double miss = v[i] - (i > k ? slope * (t[i] - t[k]) : 0.0);
            squares += miss * miss;
            worst = std::max(worst, std::fabs(miss));
        }
        // Strictly less, so a tie keeps the plain line or the earlier corner.
        if (squares < best_squares) {
            best_squares = squares;
            best = Hinge{.at = t[k], .step = 0.0, .slope = slope, .worst = worst};
        }
    }
    return best;
}

Turn turn_in(const std::vector<double>& t, const std::vector<double>& v) {
    Turn turn;
    double flat = 0.0;
    for (double x : v)
        flat += x * x;
    // Zero throughout is the fit to beat; if no corner does, the hinge stays default and the gain
    // is 0.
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
        // tt above zero means a frame follows t[k], so the divisor is at least 1. Offsets 0, 0, 1,
        // 2 at times 0 to 3, cornered at 1, give slope 5 / 5 = 1 with no miss, while level 1.5
        // leaves squares of 0.5.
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
        // Minimised apart from the hinge, so the best step may start at another frame than the
        // best turn.
        turn.step_squares = std::min(turn.step_squares, stepped);
        if (squares < turn.hinge_squares) {
            turn.hinge_squares = squares;
            turn.hinge = Hinge{.at = t[k], .step = 0.0, .slope = slope, .worst = worst};
        }
    }
    turn.gain = flat - turn.hinge_squares;
    return turn;
}

}  // namespace kv::analyzer::detail
