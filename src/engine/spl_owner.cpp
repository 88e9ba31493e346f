/*
 * Moves the seconds the meter has closed into the SPL log and, while deltas have receivers, sends
 * each one on with its rolling level and the minutes left. log_meter_seconds drives it: levels and
 * source get the same offset, the second is appended, and only then is its delta worked out,
 * because spl_second reads its window back from the log. The log's notices are passed on last,
 * even when no meter is running.
 */
#include "engine/spl_owner.hpp"

#include <string>
#include <utility>

#include "engine/owner.hpp"
#include "util/number_text.hpp"

namespace kv::engine::owner {

spl_log::Source spl_source(const settings::EngineSettings& settings) {
    const settings::Input& in = settings.spl_input;
    const std::string& device = in.device_name.empty() ? in.device : in.device_name;
    // mic_channel counts from zero, so 0 is logged as "channel 1". The log compares this text with
    // the last source, so changing its wording also marks a change.
    return spl_log::Source{device + ", channel " + std::to_string(in.mic_channel + 1),
                           in.mic_cal_path};
}

proto::delta::SplSecond spl_second(const spl_log::SplLog& log, const proto::SplEntry& entry,
                                   const settings::SplLimit& limit) {
    // Rows are one second each, so a 15-minute window asks for 900 of them.
    const std::uint32_t window = limit.window_min * 60;
    const std::vector<proto::SplRow> rows = log.newest(window);
    proto::delta::SplSecond out{entry, 0.0f, std::nullopt};
    const auto rolling = proto::rolling_leq(rows, window, limit.weighting);
    out.rolling_db = rolling.empty() ? proto::spl_level(0.0) : rolling.back();
    // The level of the last minute stands for "the current level": a second is too restless.
    const std::size_t minute = std::min<std::size_t>(rows.size(), 60);
    // last() needs a count no larger than the span, hence the clamp above: with 20 rows held, the
    // level covers those 20.
    const auto last_minute = proto::rolling_leq(std::span(rows).last(minute), 60, limit.weighting);
    const float current = last_minute.empty() ? proto::spl_level(0.0) : last_minute.back();
    out.minutes_left = proto::minutes_left(rows, window, limit.weighting, limit.level_db, current);
    return out;
}

proto::SplEntry with_offset(proto::SplEntry second, float offset_db) {
    // Without an offset the second keeps the calibrated flag the meter gave it.
    if (offset_db == 0.0f) return second;
    for (float* level : {&second.laeq, &second.lceq, &second.lafmax, &second.lcfmax})
        *level += offset_db;
    second.calibrated = true;
    return second;
}

spl_log::Source with_offset(spl_log::Source source, float offset_db) {
    if (offset_db == 0.0f) return source;
    const std::string offset = "offset " + num::fixed_signed(offset_db, 1) + " dB";
    source.calibration = source.calibration.empty() ? offset : source.calibration + ", " + offset;
    return source;
}

void log_meter_seconds(EngineState& state) {
    if (!state.spl_log) return;
    if (state.meter_handle) {
        const std::vector<proto::SplEntry> seconds = state.meter_handle->take_seconds();
        const bool following = state.deltas_tx.receiver_count() > 0;
        // The offset is read as each second is logged: a calibration during the show marks
        // the second it starts from.
        const float offset = state.settings.spl_offset_db;
        const spl_log::Source source = with_offset(state.spl_meter_source, offset);
        // Appended one by one so that each delta's window ends at its own second; a whole batch
        // appended first would let later seconds into the earlier deltas.
        for (const proto::SplEntry& metered : seconds) {
            const proto::SplEntry second = with_offset(metered, offset);
            const auto logged = state.spl_log->append(std::span(&second, 1), source);
            if (following && !logged.empty()) {
                send_delta(state, Origin{},
                           spl_second(*state.spl_log, logged.front(), state.settings.spl_limit));
            }
        }
    }
    for (std::string& text : state.spl_log->take_notices()) {
        // Said once: to the clients there, or to the first that comes.
        if (state.deltas_tx.receiver_count() > 0) {
            notify(state, Origin{}, std::move(text));
        } else {
            state.start_notices.push_back({std::move(text)});
        }
    }
}

}  // namespace kv::engine::owner
