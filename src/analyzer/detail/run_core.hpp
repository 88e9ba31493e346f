#pragma once
// What the run core's files share: the log target of the run, and how far back a replay reaches.
// Not an interface.
#include <string_view>

namespace kv::analyzer::detail {

inline constexpr std::string_view kTarget = "Karvelt::engine::analyzer";
// Copies of the accumulations reach back at least this far, in seconds: past the frames the
// follower takes to see a small jump (a dozen frames off its line, plus the frames that straddle
// it), and past a dropout reported late.
inline constexpr float kReplayReach = 1.5f;

}  // namespace kv::analyzer::detail
