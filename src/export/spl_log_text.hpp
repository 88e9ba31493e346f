#pragma once
// The SPL log as text for the engineer's records: a CSV of a span at 1 s or 1 min that a
// spreadsheet reads (a few lines naming the input, its calibration, the limit and the times,
// then one row per second or minute), and a short summary (start, end, the span's LAeq, the
// highest 15- and 60-minute values and when, the minutes over the limit). Pure functions; any
// thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "proto/spl_log.hpp"
#include "settings/engine.hpp"

namespace kv::exports {

struct SplLogHeading {
    std::string input;        // as the level meter's input names it
    std::string calibration;  // the calibration's name; empty: none
    settings::SplLimit limit;
};

// "LAeq,15min 100.0 dB"
std::string limit_text(const settings::SplLimit& limit);

// Local time of a row as "2024-06-10 22:00:00" with the row's own offset.
std::string local_time_text(std::int64_t time_ms, std::int32_t offset_min);

// Rows (oldest first, at `resolution`) as CSV with CR LF line ends; a text field holding a comma
// or a quote is quoted. Each row also carries the rolling level over the limit's window.
std::string spl_log_csv(std::span<const proto::SplRow> rows, proto::SplResolution resolution,
                        const SplLogHeading& heading);

// The highest rolling level over a window and the time its window ended.
struct SplPeak {
    float db = 0.0f;
    std::int64_t end_ms = 0;
    std::int32_t offset_min = 0;
};

struct SplSummary {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;  // the last row's end
    std::int32_t offset_min = 0;
    float laeq = 0.0f;  // over the whole span
    float lceq = 0.0f;
    std::optional<SplPeak> highest_15;  // none when the span holds less than the window
    std::optional<SplPeak> highest_60;
    std::uint32_t minutes_over = 0;  // minutes in which the limit's rolling level was past it
};

// Nothing for no rows.
std::optional<SplSummary> summarize(std::span<const proto::SplRow> rows,
                                    const settings::SplLimit& limit);
std::string spl_summary_text(const SplSummary& s, const SplLogHeading& heading);

}  // namespace kv::exports
