#pragma once
// The alignment session: opened over a copy of every strip, it runs searches and applies their
// candidates, always from the strips as saved, so candidates never pile up; it ends by keeping
// the strips as they are or by cancelling, which puts the two sources' strips back whole. Every
// applied candidate shows Predicted.
//
// Threads: the window's interface thread only. A crossover search runs on the pool for blocking
// work when one is given; its result comes back to the interface thread and lands only in the
// session, and search, that started it.
#include <optional>
#include <string>

#include "dravik/reactive.hpp"
#include "ui/panels/blocking.hpp"
#include "ui/panels/strip_access.hpp"
#include "ui/state/alignment.hpp"
#include "ui/state/window_state.hpp"

namespace kv::ui::panels {

// A new session for `source` (replacing any open one without restoring it): the reference is the
// first other source of the list, every strip saved, no mode run yet. Clears the delay report and
// the status line.
void open_alignment(const state::WindowState& s, const std::string& source);

// Puts both sources back as saved, runs the search of `mode` and applies its first candidate; a
// refusal leaves no candidates and says why in the status line. Nothing without a session.
// With a pool the crossover search runs there and the session shows it busy meanwhile.
void start_alignment(const state::WindowState& s, const std::optional<BlockingPool>& pool,
                     state::AlignMode mode);

// Puts the gain, delay, polarity and both filter corners of the two sources back as saved,
// applies `candidate` (kind None: nothing further) and shows Predicted. Nothing without a
// session.
void apply_alignment_candidate(const state::WindowState& s, const state::AlignCandidate& candidate);

// The card's "to" choice: the strips back as saved, the new reference, and the last mode run
// again against it (before any run only the reference changes).
void choose_alignment_reference(const state::WindowState& s,
                                const std::optional<BlockingPool>& pool,
                                const std::string& reference);

// A candidate button: marks the candidate chosen and applies it.
void choose_alignment_candidate(const state::WindowState& s, std::uint32_t index,
                                const state::AlignCandidate& candidate);

// Keeps the strips as they are and closes the session.
void accept_alignment(const state::WindowState& s);

// Takes the session out (nothing more when none is open); for the reference and then the aligned
// source, the strip is replaced whole by its saved copy (a name without one is left as it is);
// the delay report goes and the status line is emptied.
void cancel_alignment(const StripContext& ctx,
                      const dravik::Signal<std::optional<state::AlignSession>>& alignment,
                      const dravik::Signal<std::optional<state::DelayReport>>& delay_report,
                      const dravik::Signal<std::string>& status_message);
void cancel_alignment(const state::WindowState& s);

}  // namespace kv::ui::panels
