#pragma once
// The SPL log's records and their arithmetic: one entry per second of metered audio, the rows a
// client asks for at 1 s, 1 min or 15 min, the columns those rows travel in, and the rolling
// equivalent level that a venue's limit is judged by. Levels are dB as the meter reads them;
// every mean is a mean of energies (10^(L/10)) in double precision, maxima stay maxima.
//
// Pure functions on values: callable from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "settings/engine.hpp"

namespace kv::proto {

// What happened in or before a logged second, as bits of `SplEntry::marks`.
namespace spl_mark {
inline constexpr std::uint8_t kRestart = 1;       // the first second of a meter that (re)started
inline constexpr std::uint8_t kInput = 2;         // another input than the second before
inline constexpr std::uint8_t kDropout = 4;       // samples were lost in this second
inline constexpr std::uint8_t kClipping = 8;      // a sample reached full scale
inline constexpr std::uint8_t kCalibration = 16;  // another calibration than the second before
inline constexpr std::uint8_t kAll = 31;
}  // namespace spl_mark

// One second of audio. `time_ms` is the wall clock (UTC, ms since 1970) at the second's start
// and may step back or forward with the system clock; `samples` counts the meter's own audio
// since it started, so the order of entries is the order of the audio, never of the clock.
struct SplEntry {
    std::int64_t time_ms = 0;
    std::int32_t offset_min = 0;  // the local time's offset from UTC then
    std::uint64_t samples = 0;    // at the second's end
    float laeq = 0.0f;            // LAeq over the second
    float lceq = 0.0f;            // LCeq over the second
    float lafmax = 0.0f;          // largest A-weighted Fast level within it
    float lcfmax = 0.0f;          // largest C-weighted Fast level within it
    bool calibrated = false;      // a microphone calibration was applied
    std::uint8_t marks = 0;       // spl_mark bits
    bool operator==(const SplEntry&) const = default;
};

enum class SplResolution : std::uint8_t { Second, Minute, QuarterHour };

// Seconds a row of `r` spans: 1, 60 or 900.
std::uint32_t step_secs(SplResolution r);

// Entries merged into one row: energy means of the equivalent levels over `seconds`, maxima of
// the maxima, the marks of any of them; `calibrated` only when all were.
struct SplRow {
    std::int64_t time_ms = 0;  // the row's start on its step's grid (the entry's own at 1 s)
    std::int32_t offset_min = 0;
    std::uint32_t seconds = 0;
    float laeq = 0.0f;
    float lceq = 0.0f;
    float lafmax = 0.0f;
    float lcfmax = 0.0f;
    bool calibrated = false;
    std::uint8_t marks = 0;
    bool operator==(const SplRow&) const = default;
};

// The rows of `entries` (in log order) whose time lies in [from_ms, to_ms), at `r`. Rows keep
// the log's order: a new row starts whenever an entry's step on the grid differs from the one
// before, so a clock that stepped back gives a row of the same time again instead of mixing two
// stretches of the evening.
std::vector<SplRow> spl_rows(std::span<const SplEntry> entries, std::int64_t from_ms,
                             std::int64_t to_ms, SplResolution r);

// Rows as columns, for a line. Levels travel as hundredths of a dB, times as the difference
// from the row before: a day at 1 s (86400 rows) writes about 2.6 MB.
struct SplSeries {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
    SplResolution resolution = SplResolution::Second;
    // The rows stopped at the answer's limit: ask again from this time for the rest; 0 when
    // the span was answered whole.
    std::int64_t next_ms = 0;
    std::int64_t start_ms = 0;           // the first row's time
    std::vector<std::int64_t> dt_ms;     // each row's time minus the one before (the first: 0)
    std::vector<std::uint32_t> seconds;  // per row; empty at 1 s, where every row is one second
    std::vector<std::int32_t> laeq;      // centi-dB
    std::vector<std::int32_t> lceq;
    std::vector<std::int32_t> lafmax;
    std::vector<std::int32_t> lcfmax;
    std::vector<std::uint8_t> marks;  // spl_mark bits, and 128 for a calibrated row
    // (row, minutes) where the local offset changes; the first row's always comes first.
    std::vector<std::pair<std::uint32_t, std::int32_t>> offsets;
    bool operator==(const SplSeries&) const = default;
};

inline constexpr std::uint8_t kCalibratedBit = 128;
// An answer holds at most this many rows: a day at 1 s, two months at 1 min.
inline constexpr std::size_t kMaxSeriesRows = 86400;

SplSeries to_series(std::span<const SplRow> rows, std::int64_t from_ms, std::int64_t to_ms,
                    SplResolution r);
// The rows back; a series whose columns disagree in length gives none.
std::vector<SplRow> from_series(const SplSeries& s);

// A level's energy and back; a level that is not finite has no energy.
double spl_energy(float db);
float spl_level(double energy);

// The level a limit is judged by, each row's with its weighting.
float equivalent_of(const SplRow& row, settings::LimitWeighting w);

// The rolling equivalent level after each row: the energy mean of the newest `window_secs`
// seconds logged up to and including it (a gap in the log is not counted as silence, and a
// row only partly inside the window counts by the part inside). Before a whole window is logged
// it is the mean of what is there.
std::vector<float> rolling_leq(std::span<const SplRow> rows, std::uint32_t window_secs,
                               settings::LimitWeighting w);

// Minutes until the rolling level over `window_secs` passes `limit_db` if the level stays at
// `current_db` from now on: 0 when it is already past, none when that level never takes it
// past. `rows` are the newest seconds logged, oldest first (at least the window's worth when
// there are that many).
std::optional<float> minutes_left(std::span<const SplRow> rows, std::uint32_t window_secs,
                                  settings::LimitWeighting w, float limit_db, float current_db);

// The local time's offset from UTC at `utc_ms`, in minutes, as the system's time zone has it.
std::int32_t local_offset_min(std::int64_t utc_ms);

// Where a rolling level stands against the limit: below, within 2 dB of it, or past it.
enum class LimitState : std::uint8_t { Below, Near, Over };
inline constexpr float kNearLimitDb = 2.0f;
LimitState limit_state(float rolling_db, float limit_db);

}  // namespace kv::proto
