#pragma once
// The Fit button: the selected source's ticked seats (one trace per position), brought through
// their zones' air bands (and, for a zone's own fit, through the strip's shaping and shared
// bands), averaged with confidence weights that the crossover filters and the reflections lower,
// fitted to the target by the landed EQ fit, and written back into the strip or the chosen zone.
//
// The fit takes tens to hundreds of milliseconds, so it runs in three steps: `gather_fit` reads
// the window on the interface thread, `compute_fit` works on a blocking-pool worker (any thread:
// it only reads its inputs), and `apply_fit` writes the outcome on the interface thread into the
// strip and zone the fit was started for, whatever is selected by then.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dravik/reactive.hpp"
#include "project/strip_records.hpp"
#include "project/trace.hpp"
#include "settings/engine.hpp"
#include "strip/eqfit.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::panels {

// The seats of `source`: for each position in the order the traces first name it (only
// `zone_position` when given), the first used trace of the source there.
std::vector<std::size_t> fit_seats(const std::vector<project::Trace>& traces,
                                   const std::string& source,
                                   const std::optional<std::string>& zone_position);

// Everything the fit reads, copied when it starts.
struct FitInputs {
    std::string source;
    std::optional<SelectedZone> zone;
    project::Source strip;
    std::vector<project::Trace> seats;
    std::optional<project::Curve> target;
    float bass_db = 6.0f;
    strip::FitMoves moves;
    float boost_db = 6.0f;
};

// The inputs, or the notice that there is nothing to fit ("No trace of {} to fit").
std::variant<FitInputs, std::string> gather_fit(const std::vector<project::Trace>& traces,
                                                const std::string& source,
                                                const std::optional<SelectedZone>& zone,
                                                project::Source strip,
                                                const settings::EngineSettings& engine,
                                                strip::FitMoves moves, float boost_db);

// A seat as the fit sees it: its response times the air bands of the strip's zones at its
// position, and in `zone_fit` also the strip's shaping and (PEQ on) its bands; confidence kept.
project::Trace processed_seat(const project::Trace& seat, const project::Source& strip,
                              bool zone_fit);

// Per grid point, how far the reflections are trusted: 1 − (1 − c)·trust, where c is the mean
// over the seats of their trust in the point's five-point mean comb deviation (full up to 1 dB,
// none from 3 dB). All 1 when `trust` is not above 0.
std::vector<float> reflection_factors(std::span<const project::Trace> processed,
                                      std::span<const project::Trace> seats, float trust);

struct FitDone {
    std::string notice;
    // None when nothing was fitted (the notice says why).
    struct Applied {
        std::vector<tf::Point> curve;      // the fitted EQ's level per grid point
        std::vector<project::Band> bands;  // as many as the strip or zone had, at least one
        project::Shaping shaping;
        bool replace_bands = false;
        bool keep_shaping = false;
    };
    std::optional<Applied> applied;
};
FitDone compute_fit(const FitInputs& in);

// Writes the outcome: the notice, and on success the fit curve, the edit of the fitted strip (or
// zone, while it is still at its index) and Predicted on.
void apply_fit(const state::WindowState& s, const FitInputs& in, const FitDone& done);

// The Fit button: gathers on this thread, fits on `pool` with the window's `fit_busy` set,
// applies. The task is the root's, so a fit outlives the tab that started it; while it runs a
// second press does nothing; its result is dropped when another project was loaded meanwhile.
void fit_eq_action(const state::WindowState& s, BlockingPool pool);

// "Fit" may be pressed: a source is selected and a zone is chosen, or PEQ may move, or the
// shaping is on and its gains or knees may move.
bool fit_enabled(bool source_selected, bool zone_chosen, const project::Shaping& shaping,
                 const strip::FitMoves& moves);

}  // namespace kv::ui::panels
