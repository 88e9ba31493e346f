#pragma once
// What the run core's files share: the log target of the run, how far back a replay reaches, and
// how far apart the clocks may be.
// Not an interface.
#include <string_view>

namespace kv::analyzer::detail {

inline constexpr std::string_view kTarget = "Karvelt::engine::analyzer";
// Copies of the accumulations reach back at least this far, in seconds: past the frames the
// follower takes to see a small jump (a dozen frames off its line, plus the frames that straddle
// it), and past a dropout reported late.
inline constexpr float kReplayReach = 1.5f;
// A difference of the streams' clocks beyond this, in ppm, which the frames do not follow, is
// too far to measure; the search through a drift not known yet looks no further.
inline constexpr double kFarPpm = 2000.0;

}  // namespace kv::analyzer::detail
