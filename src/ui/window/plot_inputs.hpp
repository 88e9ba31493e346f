#pragma once
// What the window hands to the plots on each render: the drag handles of the selected source's
// EQ or shaping, the unit, reference level and low-frequency limit of the transfer view, its dim
// and predicted flags, and the level view's LAeq labels. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "project/snapshot.hpp"
#include "project/strip_records.hpp"
#include "proto/records.hpp"
#include "ui/plot/handles.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::window {

using state::RightTab;

// The strip the handles edit: the selected source's, with the bands and PEQ switch of the zone
// when `zone` names one of its zones.
project::Source handle_strip(project::Source strip, const std::optional<std::size_t>& zone);

// Outside the EQ tab none; on it one dot per band, or with the shaping card open the shaping's
// section and knee handles (7 for Galileo, 9 for Callisto).
std::vector<plot::PlotHandle> plot_handle_list(RightTab tab, bool shaping_open,
                                               const project::Source& strip);

// The handle of shaping section i (0 … knees): a segment between its two edges (20 Hz, the
// knees, 20 kHz), anchored at their geometric mean.
plot::PlotHandle shaping_gain_handle(const project::Shaping& shaping, std::size_t i);

// "dB SPL" for a calibrated input (any offset but exactly 0; NaN counts as calibrated), else
// "dBFS"; the reference level is the offset rounded up to 10 dB.
std::string spectrum_unit(float spl_offset_db);
float reference_level(float spl_offset_db);

// The lowest frequency the analysis window resolves: rate × min(cycles, 32) ÷ (N ÷ 2).
float low_limit_hz(const project::Snapshot& snapshot, std::uint32_t engine_rate, float cycles);

// The live curve drawn dim behind the main one: while accumulating, or while stopped with a
// marked trace or Predicted in the live curve's place.
bool dim_flag(const project::Snapshot& snapshot, std::optional<std::size_t> trace_mark,
              bool predicted_shown);

// "{} s" below a minute, else whole minutes "{} min".
std::string duration_text(std::uint32_t secs);
// The two LAeq labels of the level view.
std::pair<std::string, std::string> leq_labels(const proto::MeterSnapshot& meter,
                                               std::uint32_t short_secs, std::uint32_t long_secs);

}  // namespace kv::ui::window
