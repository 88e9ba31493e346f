#pragma once
// The window's copy of the engine's SPL log: the evening at one row a minute, kept as it grows,
// and the newest second with the rolling level the engine judged it by. On each connection the
// link asks for the day before the last whole minute at 1 min and for the rest at 1 s, and
// follows the log from then on; the seconds it gets twice (in an answer and as they come) are
// taken once, by their time.
//
// Pure values and functions: the link applies them on the interface thread.
#include <cstdint>
#include <optional>
#include <vector>

#include "proto/command.hpp"
#include "proto/spl_log.hpp"
#include "proto/to_ui.hpp"

namespace kv::ui::link {

inline constexpr std::int64_t kSplDayMs = 24LL * 3600 * 1000;

struct SplHistory {
    // At 1 min, oldest first, at most a day back from the newest; the newest may be partial.
    std::vector<proto::SplRow> minutes;
    // The newest second the engine sent, with its rolling level and minutes left.
    std::optional<proto::delta::SplSecond> now;
    // The two asks of this connection: the day before `split_ms` at 1 min, the rest at 1 s.
    std::int64_t split_ms = 0;
    bool day_answered = false;
    bool seconds_answered = false;
    // Times of the newest seconds taken since `split_ms`, to take a second sent twice once.
    std::vector<std::int64_t> recent;
    bool operator==(const SplHistory&) const = default;
};

// The asks of a connection made at `now_ms` (wall clock): both follow the log. The split lies
// at least 10 s back, so every second the engine logs after the ask is later than it.
struct SplAsks {
    proto::cmd::SplLog day;
    proto::cmd::SplLog seconds;
};
SplAsks spl_history_asks(std::int64_t now_ms);

// A history waiting for the answers to `asks`.
SplHistory spl_history_for(const SplAsks& asks);

// Whether `series` answers one of the history's asks.
bool answers_history(const SplHistory& h, const proto::SplSeries& series);

// Takes the answer to one of the history's asks.
void take_answer(SplHistory& h, const proto::SplSeries& series);

// Takes one second as the engine sent it; false when it was taken already.
bool take_second(SplHistory& h, const proto::delta::SplSecond& second);

// Merges one second into the minute rows (energy means, maxima as maxima); a second of an
// earlier minute than the newest row goes into its own minute's row.
void add_second(std::vector<proto::SplRow>& minutes, const proto::SplRow& second);

}  // namespace kv::ui::link
