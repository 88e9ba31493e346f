#pragma once
// The level view's history of the evening: LAeq and LCeq of each minute, the rolling level over
// the venue limit's window and the limit as a line, over the last 10 minutes to the whole day;
// beside it, large, the rolling level now and the minutes left at the current level before the
// window passes the limit. The drawing is worked out from the window's copy of the SPL log by
// `level_history_view` (pure) and rendered by `level_history` once a second at most: a new
// second is one render, never a frame's work.
//
// Interface thread for the component; the rest is pure.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "proto/spl_log.hpp"
#include "settings/engine.hpp"
#include "ui/link/spl_history.hpp"
#include "ui/state/spl_choice.hpp"

namespace kv::ui::plot {

// A label of an axis and its grid line: `at` in plot units (time: 0 left, 1000 right; level: 0
// top, 1000 bottom).
struct Tick {
    std::string text;
    float at = 0.0f;
    bool operator==(const Tick&) const = default;
};

// Everything the panel draws, in plot units (1000 × 1000, y down).
struct LevelHistoryView {
    state::SplSpan span = state::SplSpan::FourHours;
    std::string laeq_path;     // "M x y L x y …", a new "M" after a gap in the log
    std::string rolling_path;  // the rolling level over the limit's window, its weighting
    std::string lceq_path;
    float limit_db = 0.0f;
    float limit_y = 0.0f;  // the limit's line
    float top_db = 0.0f;
    float bottom_db = 0.0f;
    std::vector<Tick> level_labels;
    std::vector<Tick> time_labels;
    std::string rolling_name;  // "LAeq 15 min"
    std::string limit_text;    // "Limit 100.0 dB"
    bool empty = true;         // nothing logged in the span
    // The rolling level now and the minutes left, as the engine sent them with its newest
    // second; none without a meter running.
    std::optional<float> rolling_db;
    std::optional<float> minutes_left;
    proto::LimitState state = proto::LimitState::Below;
    std::string unit;
    bool operator==(const LevelHistoryView&) const = default;
};
inline bool prop_same(const LevelHistoryView& a, const LevelHistoryView& b) {
    return a == b;
}

// The view of `history` over `span` ending at the newest minute logged; `unit` as the cards'.
// `metering`: the meter runs, so the newest second is the level now.
LevelHistoryView level_history_view(const link::SplHistory& history, state::SplSpan span,
                                    const settings::SplLimit& limit, bool metering,
                                    std::string unit);

// The same without the drawing: the rolling level now against the limit, for the status line.
LevelHistoryView limit_view(const link::SplHistory& history, const settings::SplLimit& limit,
                            bool metering);

// "12 min left", "Past the limit", "Within the limit at this level", "—" without a level.
std::string minutes_left_text(const LevelHistoryView& v);
// "Within 2 dB of the limit" and "Past the limit" for the status line; empty below.
std::string limit_warning(const LevelHistoryView& v);
// The class every card and the status line take for a state: "", "near" or "over".
std::string limit_class(proto::LimitState s);

struct LevelHistoryProps {
    LevelHistoryView view;
    // Where the zoom buttons write the span.
    dravik::Signal<state::SplChoice> choice;
    static constexpr auto fields() {
        return dravik::fields(&LevelHistoryProps::view, &LevelHistoryProps::choice);
    }
    bool operator==(const LevelHistoryProps& o) const {
        return view == o.view && choice.same(o.choice);
    }
};

dravik::Node level_history(const LevelHistoryProps& props);

}  // namespace kv::ui::plot
