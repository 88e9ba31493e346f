#pragma once
// The records of the window's alignment assistant that its root keeps in signals: the open
// session with the strips as they were when it began, the candidates of its last search, and the
// delay report the plot draws. Plain values; the session's operations are the panels'.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "project/strip_records.hpp"
#include "tf/grid.hpp"

namespace kv::ui::state {

// 255 stands for no mode wherever a mode is stored.
enum class AlignMode : std::uint8_t {
    Level = 0,
    Delay = 1,
    DelayAllPositions = 2,
    Crossover = 3,
    None = 255
};

// One strip change the search proposes. The meaning of `value1` … `value4` depends on `kind`
// (Level: gain_db, lo_hz, hi_hz; Delay: ms; Crossover: hp_hz, lp_hz, ms, ripple_db).
struct AlignCandidate {
    enum class Kind : std::uint8_t { Level = 0, Delay = 1, Crossover = 2, None = 255 };
    Kind kind = Kind::None;
    bool flip = false;
    bool aligned_is_upper = false;
    float value1 = 0.0f;
    float value2 = 0.0f;
    float value3 = 0.0f;
    float value4 = 0.0f;
    bool operator==(const AlignCandidate&) const = default;
};

// The Delay mode's report, drawn on the plot while it stands.
struct DelayReport {
    std::vector<tf::Point> points;                     // the predicted sum on the grid
    std::vector<std::pair<float, bool>> alternatives;  // (ms, flip), best first
    std::uint32_t point_count = 0;
    float ms = 0.0f;
    float sum_db = 0.0f;
    float drop_db = 0.0f;
    float step_ms = 0.0f;
    float lo_hz = 0.0f;
    float hi_hz = 0.0f;
    bool flip = false;
    bool hit_limit = false;
    bool operator==(const DelayReport&) const = default;
};

// One open use of the assistant: `source` is fitted to `reference`; `saved` holds every strip as
// it was when the session opened, so that cancelling can put them back.
struct AlignSession {
    std::string source;
    std::string reference;
    std::vector<project::Source> saved;
    std::vector<AlignCandidate> candidates;
    std::string text;
    std::uint32_t chosen = 0;
    AlignMode mode = AlignMode::None;
    // A search running away from the interface thread: its number (0: none) and mode. Its
    // result lands only while the session still waits for that number.
    std::uint32_t search = 0;
    AlignMode search_mode = AlignMode::None;
    bool operator==(const AlignSession&) const = default;
};

}  // namespace kv::ui::state
