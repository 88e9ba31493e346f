#pragma once
// The library of strip edits the window's controls apply, and the EQ tab's handlers that apply
// them: which edit each control makes and whether it goes to the selected zone (through
// edit_selected_strip) or to the strip itself (edit_strip_by_name). Every handler takes its
// values from a control as they come (typed, pasted, dragged): numbers may be NaN, infinite or
// far out of range, and texts may match no option; none of them is undefined behaviour.
//
// The edits are plain functions on one strip, usable from any thread; the handlers and
// toggle_level_lock read and write the window's signals and run on its interface thread only.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/reactive.hpp"
#include "project/strip_records.hpp"
#include "project/trace.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/state/window_state.hpp"
#include "util/numeric.hpp"

namespace kv::ui::panels {

// ---- Numbers from controls

// A control's number as a whole number of T: truncated toward zero and held within T's range
// (the infinities too); NaN gives `if_nan`, the fallback the control's rule names. Every
// float-to-integer step of the window's controls goes through here.
template <num::CastTarget T, std::floating_point F>
constexpr T whole_number(F v, T if_nan) noexcept {
    return v != v ? if_nan : num::saturating_cast<T>(v);
}

// A slope or similar small count typed as text: an optional "+", then decimal digits only, at
// most 255. None for anything else (empty, a sign alone, blanks, other characters, too large).
std::optional<std::uint8_t> parse_small_count(std::string_view text);

// ---- Values the edits use

// The Q every shelf gets: the f32 of 1/√2.
inline constexpr float kShelfQ = 0.70710677f;
// The most bands the Bands stepper sets.
inline constexpr std::size_t kMaxStepperBands = 16;

// Band i of the n-band default spread: 40 · 400^((i + 0.5) / n) Hz, 0 dB, Q 2, peak, off.
project::Band default_band(std::size_t i, std::size_t n);
std::vector<project::Band> default_spread(std::size_t n);
// The shaping a model starts from: every gain 0, the model's knees and slopes; on and model
// as given.
project::Shaping nominal_shaping(project::ShapingModel model, bool on = false);
// The gains of a model's curve (4 Galileo, 5 Callisto) and the knees it moves (3, 4).
std::size_t shaping_gain_count(project::ShapingModel model);
std::size_t shaping_knee_count(project::ShapingModel model);

// A peak band's Q as the strip's convention shows it, and back from a shown value (not clamped).
float q_shown(float q, project::QConv conv);
float q_from_shown(float v, project::QConv conv);

// ---- Strip edits (indices past the lists leave the strip as it was)

void default_bands(project::Source& s, std::size_t n);
void set_band_count(project::Source& s, std::size_t n);
void reset_bands(project::Source& s);
void reset_shaping(project::Source& s);
void reset_bands_and_shaping(project::Source& s);
void set_shaping_model(project::Source& s, project::ShapingModel model);
void toggle_shaping(project::Source& s);
void toggle_peq(project::Source& s);
void toggle_shelves(project::Source& s);
void toggle_reflect_shown(project::Source& s);
void set_reflect_trust(project::Source& s, float v);
void set_q_as(project::Source& s, project::QConv conv);
void set_split_hz(project::Source& s, float v);
// Handle k of the plot at level `db` and frequency `hz`. With `shaping`: the model's gains
// first, then the knees it moves (Galileo 0..3 and 4..6, Callisto 0..4 and 5..8), the curve
// switched on and sanitised; otherwise band k switched on and held in its ranges.
void drag_handle_edit(project::Source& s, std::size_t k, float db, float hz, bool shaping);
// Band k's Q scaled by 1.02^(−d/4) for a wheel delta d, the band switched on.
void wheel_band_q(project::Source& s, std::size_t k, float d);
void apply_fitted_eq(project::Source& s, const std::vector<project::Band>& bands,
                     const project::Shaping& shaping, bool replace_bands, bool keep_shaping);
// A zone for each name, in order, that no zone of the strip has as its position yet.
void add_zones(project::Source& s, const std::vector<std::string>& positions);

// Clears the lock, or locks the current level with no offset.
void toggle_level_lock(const dravik::Signal<std::optional<state::LockedLevel>>& lock,
                       const dravik::Signal<float>& level);

// ---- The EQ tab's handlers, one per control (zone-aware: the selected strip in its chosen
// zone; whole: the selected strip itself). The row index k is the row's place when rendered.
namespace eq_tab {

// Fit card
void reset_all(const StripContext& ctx);
void toggle_reflections(const StripContext& ctx);
void set_reflections(const StripContext& ctx, double v);
// EQ card
void toggle_eq(const StripContext& ctx);
void reset_eq(const StripContext& ctx);
void set_bands(const StripContext& ctx, double v);
// "Q (RBJ)", "Q (Wing)", "Width (A&H)", "B/W (Galileo)"; any other text does nothing.
void choose_q_as(const StripContext& ctx, std::string_view option);
void toggle_fit_shelves(const StripContext& ctx);
void toggle_band(const StripContext& ctx, std::size_t k);
// "PK", "LS", "HS"; a shelf takes kShelfQ.
void choose_band_kind(const StripContext& ctx, std::size_t k, std::string_view option);
void set_band_hz(const StripContext& ctx, std::size_t k, double v);
void set_band_gain(const StripContext& ctx, std::size_t k, double v);
// `conv` is the convention the row was drawn in.
void set_band_q(const StripContext& ctx, std::size_t k, project::QConv conv, double v);
// Shaping card
void toggle_shaping_card(const StripContext& ctx);
void reset_shaping_card(const StripContext& ctx);
// "Galileo", "Callisto".
void choose_shaping_model(const StripContext& ctx, std::string_view option);
void set_shaping_gain(const StripContext& ctx, std::size_t k, double v);
void set_shaping_knee(const StripContext& ctx, std::size_t k, double v);
void choose_shaping_slope(const StripContext& ctx, std::size_t k, std::string_view option);
// Zones card
void set_split(const StripContext& ctx, double v);
// One zone per position, in first-seen order, at which the selected source has a used trace.
void zones_from_positions(const StripContext& ctx, const std::vector<project::Trace>& traces);
void choose_zone_position(const StripContext& ctx, std::size_t k, const std::string& position);
// Clears the zone choice first.
void remove_zone(const StripContext& ctx, std::size_t k);
void toggle_zone_air(const StripContext& ctx, std::size_t k);
void set_zone_air(const StripContext& ctx, std::size_t k, double pct);
void set_zone_throw(const StripContext& ctx, std::size_t k, double metres);
// The throw from the measured delay again.
void measured_zone_throw(const StripContext& ctx, std::size_t k);
// Export card
void forget_route(const StripContext& ctx, std::size_t k);
// The plot's handles
void drag_handle(const StripContext& ctx, std::size_t k, double hz, double db, bool shaping_open);
void wheel_handle(const StripContext& ctx, std::size_t k, double delta);

}  // namespace eq_tab

}  // namespace kv::ui::panels
