#pragma once
// What the drift follower's files share: the frames' limits that more than one of its jobs reads,
// and the line and hinge fits through a few frames' arrivals.
// Not an interface.
#include <cstddef>
#include <vector>

namespace kv::analyzer::detail {

// Frames measured before their slope counts.
inline constexpr std::size_t kMinFrames = 6;
// A frame off the fitted line by eight times the line's own scatter (at least a twentieth of a
// sample, at most 4 samples) is an outlier; as many in a row agreeing with each other are a small
// jump of the arrival, which is followed: a buffer slip of a few samples, or a part of one where
// the clocks drift (a lost tenth of a second moves a 200 ppm arrival by a fifth of a sample).
inline constexpr double kScatters = 8.0;
inline constexpr double kMinOffLine = 0.05;
inline constexpr double kOffLine = 4.0;
inline constexpr std::size_t kJumpFrames = 12;
// As many frames off the line that lie on a line of their own are a path that started to move (a
// microphone carried), or stopped: a change of the arrival's slope of this much or more, in
// samples a sample (a microphone carried at 0.1 sample a second moves it by 2e-6 at 48 kHz). A
// clock's rate changes far slower, and the fit follows that.
inline constexpr double kMinPathRate = 1e-6;
// The newest frames that place a moving path: 3 s of them.
inline constexpr std::size_t kPathFrames = 36;
// Frames that place a path that turned, before their own line takes over.
inline constexpr std::size_t kTurnFrames = 4;
// A frame weighs e⁻¹ of a new one after this many seconds of frames: the arrivals' curve
// follows a clock whose rate moves (a crystal warming up) while it stays as steady as a line
// over all the frames would where the rate holds.
inline constexpr double kMemorySecs = 10.0;

// A straight line through points (t, v): its slope, its value at the last t and its largest
// miss.
struct LineThrough {
    double slope = 0.0;
    double last = 0.0;
    double worst = 0.0;
};

LineThrough line_through(const std::vector<double>& t, const std::vector<double>& v);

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

Hinge hinge_through(const std::vector<double>& t, const std::vector<double>& v);

// The newest points (t, v) against none that stood at 0: the best turn onto a line from one of
// them on (at least three after it), how much of their squares it explains, and how well the
// best step from one of them on fits instead.
struct Turn {
    Hinge hinge;
    double gain = 0.0;
    double hinge_squares = 0.0;
    double step_squares = 0.0;
};

Turn turn_in(const std::vector<double>& t, const std::vector<double>& v);

}  // namespace kv::analyzer::detail
