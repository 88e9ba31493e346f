/*
 * Fits a source's EQ to the target in the background and writes the result into its strip or one
 * of its zones. fit_eq_action copies what is needed out of the window with gather_fit, sets
 * fit_busy and starts fit_task, which runs compute_fit on the pool and then calls apply_fit.
 * compute_fit works on its FitInputs alone, so edits made during a fit do not reach it, and
 * apply_fit has to look up the strip and zone again. Shared and zone fits take the same path but
 * differ in what is folded into the seats, the range, and what is replaced.
 */
#include "ui/panels/eq_fit.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "dravik/runtime.hpp"
#include "proto/edit.hpp"
#include "strip/average.hpp"
#include "strip/design.hpp"
#include "ui/panels/predicted.hpp"
#include "ui/panels/strip_edits.hpp"
#include "ui/plot/comb.hpp"
#include "util/number_text.hpp"
#include "util/numeric.hpp"

namespace kv::ui::panels {

using project::Band;
using project::Source;
using project::Trace;

// Returns indexes into `traces`, one per position at most, so a position measured several times
// does not weigh more in the average. With this source's traces at A (unused), A (used), A (used)
// and B (used) the result is 1 and 3. A position where the source has no used trace adds nothing.
std::vector<std::size_t> fit_seats(const std::vector<Trace>& traces, const std::string& source,
                                   const std::optional<std::string>& zone_position) {
    std::vector<std::size_t> seats;
    for (const std::string& position : proto::distinct_names(traces)) {
        if (zone_position && position != *zone_position) continue;
        for (std::size_t i = 0; i < traces.size(); ++i) {
            const Trace& t = traces[i];
            if (t.source == source && t.position == position && t.used) {
                seats.push_back(i);
                break;
            }
        }
    }
    return seats;
}

std::variant<FitInputs, std::string> gather_fit(const std::vector<Trace>& traces,
                                                const std::string& source,
                                                const std::optional<SelectedZone>& zone,
                                                Source strip,
                                                const settings::EngineSettings& engine,
                                                strip::FitMoves moves, float boost_db) {
    const auto seats =
        fit_seats(traces, source, zone ? std::optional<std::string>(zone->position) : std::nullopt);
    // An empty source is refused by itself, because traces with an empty source field would
    // otherwise match it.
    if (source.empty() || seats.empty()) return "No trace of " + source + " to fit";
    FitInputs in;
    in.source = source;
    in.zone = zone;
    in.strip = std::move(strip);
    // The traces are copied whole, so the worker needs nothing from the window's list, which may
    // change during the fit.
    for (std::size_t i : seats)
        in.seats.push_back(traces[i]);
    in.target = engine.target;
    in.bass_db = engine.bass_db;
    in.moves = moves;
    in.boost_db = boost_db;
    return in;
}

// Multiplies complex responses point by point, so phase is carried along with level. A zone fit
// folds in the shared shaping and bands because the zone's bands come on top of them; the zone's
// own bands stay out, since the fit replaces them. A shared fit leaves shaping and bands out here,
// and compute_fit hands them to fit_eq instead.
Trace processed_seat(const Trace& seat, const Source& strip, bool zone_fit) {
    const std::vector<project::Pair>& h = seat.windowed.empty() ? seat.h : seat.windowed;
    // The shortest of the three lists sets the length, so each index below is valid in all of
    // them.
    const std::size_t len = std::min({h.size(), seat.confidence.size(), tf::kGridLen});
    const auto& grid = tf::log_grid();
    std::vector<tf::GridValue> values(len);
    for (std::size_t i = 0; i < len; ++i) {
        const float f = grid[i];
        tf::Complex v(h[i].first, h[i].second);
        for (const project::Zone& z : strip.zones) {
            if (z.position == seat.position && z.air.on) v *= strip::response(z.air.band, f);
        }
        if (zone_fit) {
            v *= strip::response(strip.shaping, f);
            if (strip.peq) {
                for (const Band& b : strip.bands)
                    v *= strip::response(b, f);
            }
        }
        values[i] = {v.real(), v.imag(), seat.confidence[i]};
    }
    return Trace::derive(seat, values);
}

std::vector<float> reflection_factors(std::span<const Trace> processed,
                                      std::span<const Trace> seats, float trust) {
    std::vector<float> factor(tf::kGridLen, 1.0f);
    // Written as a negation so that a NaN trust also leaves all factors at 1. The empty check
    // avoids dividing by zero seats below.
    if (!(trust > 0.0f) || processed.empty()) return factor;
    std::vector<float> mean_trust(tf::kGridLen, 0.0f);
    for (std::size_t k = 0; k < processed.size(); ++k) {
        // The comb of the seat's own arrivals, on the level the fit sees.
        const std::vector<float> d =
            plot::comb_deviation(processed[k].points, seats[k].gate, seats[k].arrivals);
        for (std::size_t i = 0; i < tf::kGridLen; ++i) {
            float sum = 0.0f;
            int n = 0;
            // The window shrinks at the ends: point 0 averages points 0 to 2. The test on i keeps
            // the unsigned subtraction from wrapping. Signed values are summed, so ripple that
            // changes sign within the five points partly cancels.
            for (std::size_t j = i >= 2 ? i - 2 : 0; j <= i + 2 && j < d.size(); ++j) {
                sum += d[j];
                ++n;
            }
            // A point the deviation does not reach counts as without comb.
            const float m = n > 0 ? sum / static_cast<float>(n) : 0.0f;
            mean_trust[i] += num::clamp(1.0f - (std::abs(m) - 1.0f) / 2.0f, 0.0f, 1.0f);
        }
    }
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        const float c = mean_trust[i] / static_cast<float>(processed.size());
        factor[i] = 1.0f - (1.0f - c) * trust;
    }
    return factor;
}

FitDone compute_fit(const FitInputs& in) {
    const Source& s = in.strip;
    // The index is tested against the copied strip before it is used below.
    const bool zone_fit = in.zone && in.zone->index < s.zones.size();
    std::vector<Trace> processed;
    processed.reserve(in.seats.size());
    for (const Trace& t : in.seats)
        processed.push_back(processed_seat(t, s, zone_fit));

    strip::PositionAverage average = strip::weighted_average(processed);
    const std::vector<float> reflections = reflection_factors(processed, in.seats, s.reflect_trust);
    for (std::size_t i = 0; i < average.freq.size() && i < average.confidence.size(); ++i) {
        const float f = average.freq[i];
        // std::norm is the squared magnitude, so confidence falls with the power the crossover
        // lets through: a combined amplitude of 0.5 leaves a quarter of it.
        const float filters = std::norm(strip::filter_response(s.hp, f, false) *
                                        strip::filter_response(s.lp, f, true));
        average.confidence[i] *= filters * (i < reflections.size() ? reflections[i] : 1.0f);
    }

    const strip::FitRange range = strip::fit_range(s);
    // The target record holds the flat curve, the live-PA curve or none (flat); the bass level
    // scales the live-PA curve's bass.
    const bool live_pa = in.target == project::Curve::LivePa;
    FitDone done;
    std::optional<strip::FitResult> result;
    std::size_t n = 0;
    if (zone_fit) {
        const project::Zone& zone = s.zones[in.zone->index];
        // At least one band is asked for, even when the zone has none yet. The zone fit gets a
        // default shaping and no existing bands, as the shared ones are already in the seats; it
        // starts at the split instead of the bottom of the range.
        n = std::max<std::size_t>(zone.bands.size(), 1);
        // With the high-pass corner above the low-pass corner there is no range to fit in.
        if (const std::optional<float> split = strip::zone_split_hz(s.split_hz, range))
            result = strip::fit_eq(average, n, in.boost_db, *split, range.hi, in.bass_db, live_pa,
                                   s.shelves, project::Shaping{}, {},
                                   strip::FitMoves{false, false, true}, range.lo);
    } else {
        n = std::max<std::size_t>(s.bands.size(), 1);
        // With PEQ off the strip's bands are not in the signal, so the fit is not told of them.
        const std::span<const Band> existing =
            s.peq ? std::span<const Band>(s.bands) : std::span<const Band>();
        result = strip::fit_eq(average, n, in.boost_db, range.lo, range.hi, in.bass_db, live_pa,
                               s.shelves, s.shaping, existing, in.moves, range.lo);
    }
    if (!result) {
        done.notice = strip::nothing_to_fit_text(range);
        return done;
    }
    done.notice = "EQ fit for " + in.source + ": " + num::fixed(result->rms_before_db, 1) +
                  " dB rms down to " + num::fixed(result->rms_after_db, 1) + " dB";
    FitDone::Applied a;
    a.curve = std::move(result->eq_curve);
    // default_bands works on a Source, so a scratch one carries the fitted bands while the list is
    // brought to n. A strip of 8 bands gets 8 back even if the fit used 3.
    Source sized;
    sized.bands = std::move(result->bands);
    default_bands(sized, n);
    a.bands = std::move(sized.bands);
    a.shaping = result->shaping;
    a.replace_bands = zone_fit || in.moves.bands;
    a.keep_shaping = zone_fit;
    done.applied = std::move(a);
    return done;
}

void apply_fit(const state::WindowState& s, const FitInputs& in, const FitDone& done) {
    // The notice is shown in both outcomes; without `applied` it is all that is written.
    s.status_message.set(done.notice);
    if (!done.applied) return;
    const FitDone::Applied& a = *done.applied;
    s.fit_result.set(state::FitResult{in.source, a.curve});
    const StripContext strips = strip_context(s.link, s.selected_source, s.eq_mark);
    edit_strip_by_name(strips, in.source, [&](Source& strip) {
        if (!in.zone) {
            apply_fitted_eq(strip, a.bands, a.shaping, a.replace_bands, a.keep_shaping);
            return;
        }
        // The zone's bands in the strip's place for the edit, as the selected strip's edits do;
        // a zone that has gone or moved meanwhile takes nothing.
        const std::size_t k = in.zone->index;
        // The position is compared as well as the index: with zones A, B and C and a fit made for
        // B, removing A puts C at index 1, and C must not receive B's bands.
        if (k >= strip.zones.size() || strip.zones[k].position != in.zone->position) return;
        project::Zone& zone = strip.zones[k];
        std::swap(strip.bands, zone.bands);
        std::swap(strip.peq, zone.peq);
        apply_fitted_eq(strip, a.bands, a.shaping, a.replace_bands, a.keep_shaping);
        // Both swaps have to be undone, or the shared bands would stay in the zone and the fitted
        // ones in the strip.
        std::swap(strip.bands, zone.bands);
        std::swap(strip.peq, zone.peq);
    });
    set_predicted_shown(s, true);
}

namespace {

// The parameters are taken by value because the coroutine frame must own them across the
// suspension, when the caller's objects are gone.
dravik::Task<void> fit_task(state::WindowState s, FitInputs in, BlockingPool pool) {
    const std::uint64_t project = s.link.trace_generation.peek();
    // The job has its own copy of the inputs; the frame keeps `in` for apply_fit.
    std::function<FitDone()> job = [in] { return compute_fit(in); };
    dravik::Task<std::optional<FitDone>> fitting =
        run_blocking<FitDone>(std::move(pool), "EQ fit", std::move(job));
    std::optional<FitDone> done = co_await std::move(fitting);
    // Cleared before the checks below, so a failed or dropped fit also frees the button.
    s.fit_busy.set(false);
    // A fit that panicked is in the log; the window stays as it was. A project loaded meanwhile
    // may have a source of the same name, which this fit was not made for.
    if (!done || s.link.trace_generation.peek() != project) co_return;
    apply_fit(s, in, *done);
}

}  // namespace

void fit_eq_action(const state::WindowState& s, BlockingPool pool) {
    if (s.fit_busy.peek()) return;
    const StripContext strips = strip_context(s.link, s.selected_source, s.eq_mark);
    const std::string source = selected_source_name(strips);
    auto gathered = gather_fit(s.link.traces.peek(), source, selected_zone(strips),
                               strip_by_name(s.link.design, source), s.link.settings.peek(),
                               s.fit_moves.peek(), s.fit_boost_db.peek());
    if (auto* notice = std::get_if<std::string>(&gathered)) {
        s.status_message.set(std::move(*notice));
        return;
    }
    // Set before the task is started, so another press meets the check at the top of this
    // function.
    s.fit_busy.set(true);
    spawn_at_root(fit_task(s, std::move(std::get<FitInputs>(gathered)), std::move(pool)));
}

bool fit_enabled(bool source_selected, bool zone_chosen, const project::Shaping& shaping,
                 const strip::FitMoves& moves) {
    if (!source_selected) return false;
    // A chosen zone needs no move ticked, since compute_fit replaces a zone's bands whatever
    // `moves` says.
    return zone_chosen || moves.bands || (shaping.on && (moves.gains || moves.knees));
}

}  // namespace kv::ui::panels
