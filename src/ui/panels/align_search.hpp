#pragma once
// The window's alignment search: how the source being aligned sums with a reference in one of
// four modes (level, delay here, one delay for every position, crossover corners), from the
// ticked traces of the two sources and their strips, as candidate strip changes with a text, or
// a refusal. The search changes no strip; the session applies what it finds.
//
// Threads: `align_inputs` reads the window's lists and runs on its interface thread; the
// inputs it returns are plain values, and `search_alignment` on them runs on any thread (the
// window sends its longest mode, the crossover search, to the pool for blocking work).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "project/records.hpp"
#include "project/strip_records.hpp"
#include "project/trace.hpp"
#include "ui/state/alignment.hpp"

namespace kv::ui::panels {

// The refusals that name no source.
inline constexpr std::string_view kNoOverlapText =
    "No overlap: both traces need confident points within 10 dB of each other";
inline constexpr std::string_view kSwitchFiltersText =
    "Switch on the HP of the upper source and the LP of the lower one, with the filter types "
    "you want";
inline constexpr std::string_view kSetCornersText =
    "Set the two corners roughly first; the search runs an octave either side of them";

// What a search reads of the window, as values.
struct AlignInputs {
    // The traces of the two sources in list order, with their grid responses only (no stored
    // impulse responses, no display points).
    std::vector<project::Trace> traces;
    // The distinct positions of every trace of the window's list, in first-seen order.
    std::vector<std::string> positions;
    std::string position;    // the window's current position
    project::Design design;  // the window's strips
};

AlignInputs align_inputs(std::span<const project::Trace> traces, std::string position,
                         std::vector<project::Source> strips, std::string_view reference,
                         std::string_view aligned);

// A search's result: candidates (recommended first) and the text that explains them, or a
// refusal with its sentence and no candidates. Only a successful Delay search has a report.
struct AlignOutcome {
    std::vector<state::AlignCandidate> candidates;
    std::string text;
    bool refused = false;
    std::optional<state::DelayReport> report;
};

// The ticked trace of `source` at the current position through its strip's gain, polarity and
// delay, and with filters also its high and low pass; none when it has no ticked trace there.
std::optional<project::Trace> position_trace_with_filters(const AlignInputs& in,
                                                          std::string_view source);
std::optional<project::Trace> position_trace_without_filters(const AlignInputs& in,
                                                             std::string_view source);

AlignOutcome search_alignment(const AlignInputs& in, std::string_view reference,
                              std::string_view aligned, state::AlignMode mode);

// The candidate records, by kind.
state::AlignCandidate level_candidate(float gain_db, float lo_hz, float hi_hz);
state::AlignCandidate delay_candidate(float ms, bool flip);
state::AlignCandidate crossover_candidate(float hp_hz, float lp_hz, float ms, float ripple_db,
                                          bool flip, bool aligned_is_upper);

}  // namespace kv::ui::panels
