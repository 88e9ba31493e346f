#pragma once
// The owner's part of the SPL log: the meter's closed seconds go into the log with the input
// they were metered from, and each goes to the clients that follow the log with the rolling
// level over the limit's window. Owner thread only.
#include "engine/spl_log.hpp"
#include "engine/state.hpp"
#include "proto/to_ui.hpp"

namespace kv::engine::owner {

// The input and calibration a meter started now would log as its source.
spl_log::Source spl_source(const settings::EngineSettings& settings);

// A second as the log keeps it: in dB SPL, the input's calibration offset added to the meter's
// levels (which the window adds to its cards too), so the log and the limit speak one unit.
proto::SplEntry with_offset(proto::SplEntry second, float offset_db);
// The source with the offset named after its calibration, so that a new offset marks a change.
spl_log::Source with_offset(spl_log::Source source, float offset_db);

// Takes what the meter closed since the last call into the log, sends each second, and passes
// on what the log has to say.
void log_meter_seconds(EngineState& state);

// The delta of a second just logged: the rolling level over the limit's window of `log`'s newest
// seconds and the minutes left at the level of the last minute.
proto::delta::SplSecond spl_second(const spl_log::SplLog& log, const proto::SplEntry& entry,
                                   const settings::SplLimit& limit);

}  // namespace kv::engine::owner
