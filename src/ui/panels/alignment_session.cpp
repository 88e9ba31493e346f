/*
 * Moves two sources' strips between their saved state and a candidate's settings, with the session
 * signal as the state shared by each step. Opening saves the strips; starting a search restores
 * both sources, gathers inputs from the restored strips and then searches, either in the handler
 * or as a spawned task. Both paths meet in finish_alignment, which records the outcome in the
 * session and applies the first candidate. Handlers copy the session out of its signal, edit the
 * copy and set it back. A pooled search carries a number that must still match the session when
 * its result lands.
 */
#include "ui/panels/alignment_session.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "dravik/runtime.hpp"
#include "dravik/task.hpp"
#include "ui/panels/align_search.hpp"
#include "ui/panels/predicted.hpp"
#include "util/numeric.hpp"

namespace kv::ui::panels {

namespace {

using state::AlignCandidate;
using state::AlignMode;
using state::AlignSession;

StripContext strips_of(const state::WindowState& s) {
    return strip_context(s.link, s.selected_source, s.eq_mark);
}

// Returns null when no strip has the name. The pointer points into `strips`, so it lasts only as
// long as that vector stays unchanged.
const project::Source* find_named(const std::vector<project::Source>& strips,
                                  const std::string& name) {
    auto it = std::find_if(strips.begin(), strips.end(),
                           [&](const project::Source& s) { return s.name == name; });
    return it == strips.end() ? nullptr : &*it;
}

// Finds the strip or appends a new one, so callers can write to a source that has no strip yet. An
// append can reallocate the vector, which invalidates references from earlier calls.
project::Source& strip_in(std::vector<project::Source>& strips, const std::string& name) {
    auto it = std::find_if(strips.begin(), strips.end(),
                           [&](const project::Source& s) { return s.name == name; });
    if (it != strips.end()) return *it;
    return strips.emplace_back(project::Source::named(name));
}

// Uses the magnitude alone; the caller turns the sign into a choice of strip. A strip at 1.0 ms
// given -2.5 ends at 3.5 ms, since a delay is lengthened here and never shortened.
void add_delay(project::Source& strip, float ms) {
    strip.delay_ms = num::max(0.0f, strip.delay_ms + std::fabs(ms));
}

// The session's own copy: the signal's value may be replaced while the copy is in use.
std::optional<AlignSession> session_of(const state::WindowState& s) {
    return s.alignment.peek();
}

// Skips 0 when the counter wraps, because 0 means that no pooled search is pending. The static
// counter has no lock, so calls must stay on one thread.
std::uint32_t next_search_number() {
    static std::uint32_t last = 0;
    if (++last == 0) ++last;
    return last;
}

// A search's outcome into the window. `number` 0 stands for a search that ran in the handler.
void finish_alignment(const state::WindowState& s, std::uint32_t number, AlignMode mode,
                      AlignOutcome outcome) {
    std::optional<AlignSession> session = session_of(s);
    // Drops a result whose session has closed or moved on: if search 4 is pending when the
    // reference changes and search 5 starts, the result of 4 stops here before it touches the
    // status line or the report.
    if (number != 0 && (!session || session->search != number)) return;
    s.status_message.set_if_changed(outcome.text);
    if (outcome.report) s.alignment_preview.set(std::move(outcome.report));
    if (!session) return;
    session->search = 0;
    session->search_mode = AlignMode::None;
    if (outcome.refused) {
        session->mode = AlignMode::None;
        session->candidates.clear();
        session->text.clear();
        s.alignment.set(std::move(*session));
        return;
    }
    session->mode = mode;
    // Copied rather than moved, because the first candidate is read from `outcome` again below.
    session->candidates = outcome.candidates;
    session->chosen = 0;
    session->text = std::move(outcome.text);
    s.alignment.set(std::move(*session));
    apply_alignment_candidate(
        s, outcome.candidates.empty() ? AlignCandidate{} : outcome.candidates.front());
}

// Parameters are taken by value because the coroutine outlives the handler that spawns it, and
// references into that handler would dangle after the first suspension.
dravik::Task<void> search_on_pool(state::WindowState s, BlockingPool pool, std::uint32_t number,
                                  AlignMode mode, AlignInputs in, std::string reference,
                                  std::string aligned) {
    // Locals, not temporaries of the co_await: GCC 12 destroys those twice.
    std::function<AlignOutcome()> job = [in = std::move(in), reference = std::move(reference),
                                         aligned = std::move(aligned), mode] {
        return search_alignment(in, reference, aligned, mode);
    };
    std::string what = "alignment search";
    std::optional<AlignOutcome> outcome =
        co_await run_blocking<AlignOutcome>(std::move(pool), std::move(what), std::move(job));
    if (outcome) {
        finish_alignment(s, number, mode, std::move(*outcome));
        co_return;
    }
    // The search panicked (and was reported): the session stops waiting for it.
    std::optional<AlignSession> session = session_of(s);
    // The same number check as for a result, so a failed old search can't clear the busy mark of a
    // newer one.
    if (!session || session->search != number) co_return;
    session->search = 0;
    session->search_mode = AlignMode::None;
    s.alignment.set(std::move(*session));
}

}  // namespace

void open_alignment(const state::WindowState& s, const std::string& source) {
    std::string reference;
    // Takes the first name that differs from `source`: with Main and Sub listed, aligning Main
    // picks Sub. If no other source is listed, the reference stays empty.
    for (const std::string& name : s.link.sources.peek()) {
        if (name != source) {
            reference = name;
            break;
        }
    }
    s.alignment_preview.set_if_changed(std::nullopt);
    s.status_message.set_if_changed(std::string());
    AlignSession session;
    session.source = source;
    session.reference = std::move(reference);
    // This copy is the baseline for every later restore, so it has to be taken before any
    // candidate changes a strip.
    session.saved = s.link.design.peek();
    s.alignment.set(std::move(session));
}

void start_alignment(const state::WindowState& s, const std::optional<BlockingPool>& pool,
                     AlignMode mode) {
    const std::optional<AlignSession> session = session_of(s);
    if (!session) return;
    // Must come before the inputs are gathered: they copy the design, and a candidate still
    // applied would otherwise be counted into the new search.
    apply_alignment_candidate(s, AlignCandidate{});
    s.alignment_preview.set_if_changed(std::nullopt);
    AlignInputs in = align_inputs(s.link.traces.peek(), s.link.position.peek(),
                                  s.link.design.peek(), session->reference, session->source);
    if (mode == AlignMode::Crossover && pool) {
        std::optional<AlignSession> busy = session_of(s);
        if (!busy) return;
        busy->search = next_search_number();
        busy->search_mode = mode;
        // The strips are back as they were: nothing of the last result is applied or offered
        // until this one comes.
        busy->mode = AlignMode::None;
        busy->candidates.clear();
        busy->chosen = 0;
        busy->text.clear();
        // Read out before the session is moved into the signal.
        const std::uint32_t number = busy->search;
        s.alignment.set(std::move(*busy));
        // Owned by the root: the card that started it may be drawn anew meanwhile.
        dravik::VirtualDom* dom = dravik::VirtualDom::current();
        dom->in_scope(dom->root_scope(), [&] {
            dravik::spawn(search_on_pool(s, *pool, number, mode, std::move(in), session->reference,
                                         session->source));
        });
        return;
    }
    finish_alignment(s, 0, mode, search_alignment(in, session->reference, session->source, mode));
}

void apply_alignment_candidate(const state::WindowState& s, const AlignCandidate& candidate) {
    const std::optional<AlignSession> session = session_of(s);
    if (!session) return;
    update_design(s.link.design, s.link, [&](std::vector<project::Source>& strips) {
        for (const std::string* name : {&session->reference, &session->source}) {
            // Looked up afresh for each name, since adding the second strip may move the first.
            project::Source& strip = strip_in(strips, *name);
            const project::Source* saved = find_named(session->saved, *name);
            // A source that had no strip when the session opened goes back to the values of a
            // newly named one.
            const project::Source fresh = project::Source::named(*name);
            const project::Source& from = saved ? *saved : fresh;
            // Fields are restored one by one, so edits to the strip's other settings made during
            // the session survive a change of candidate.
            strip.gain_db = from.gain_db;
            strip.delay_ms = from.delay_ms;
            strip.invert = from.invert;
            // A crossover candidate's corners go too, or the next one would start from them.
            strip.hp.hz = from.hp.hz;
            strip.lp.hz = from.lp.hz;
        }
        // Looked up again: the first lookup may have appended and moved the list.
        project::Source& reference = strip_in(strips, session->reference);
        project::Source& aligned = strip_in(strips, session->source);
        auto delay_and_flip = [&] {
            // The sign picks the strip to delay: value3 = 1.5 adds 1.5 ms to the aligned source,
            // while -1.5 adds 1.5 ms to the reference. This gives a relative shift in either
            // direction without a negative delay.
            add_delay(candidate.value3 >= 0.0f ? aligned : reference, candidate.value3);
            if (candidate.flip) aligned.invert = !aligned.invert;
        };
        switch (candidate.kind) {
            case AlignCandidate::Kind::Level:
                // Added to the gain just restored, so choosing a +2 dB candidate twice still gives
                // +2 dB over the saved gain.
                aligned.gain_db += candidate.value1;
                break;
            case AlignCandidate::Kind::Delay:
                add_delay(candidate.value1 >= 0.0f ? aligned : reference, candidate.value1);
                // Toggles the saved polarity instead of setting it: a strip saved as inverted
                // becomes normal when the candidate flips.
                if (candidate.flip) aligned.invert = !aligned.invert;
                break;
            case AlignCandidate::Kind::Crossover:
                (candidate.aligned_is_upper ? aligned : reference).hp.hz = candidate.value1;
                (candidate.aligned_is_upper ? reference : aligned).lp.hz = candidate.value2;
                delay_and_flip();
                break;
            case AlignCandidate::Kind::None:
                break;
        }
    });
    set_predicted_shown(s, true);
}

void choose_alignment_reference(const state::WindowState& s,
                                const std::optional<BlockingPool>& pool,
                                const std::string& reference) {
    const std::optional<AlignSession> session = session_of(s);
    if (!session) return;
    // A search still running counts as the mode to run again.
    const AlignMode again = session->search != 0 ? session->search_mode : session->mode;
    // Runs while the session still names the old reference, because the restore finds its strips
    // through the session. After the switch, the old reference would keep the candidate's changes.
    if (session->mode != AlignMode::None) apply_alignment_candidate(s, AlignCandidate{});
    if (std::optional<AlignSession> next = session_of(s)) {
        next->reference = reference;
        next->mode = AlignMode::None;
        next->candidates.clear();
        next->text.clear();
        // Disowns a pending search: its nonzero number no longer matches, so a result against the
        // old reference is dropped.
        next->search = 0;
        next->search_mode = AlignMode::None;
        s.alignment.set(std::move(*next));
    }
    if (again != AlignMode::None) start_alignment(s, pool, again);
}

void choose_alignment_candidate(const state::WindowState& s, std::uint32_t index,
                                const AlignCandidate& candidate) {
    std::optional<AlignSession> session = session_of(s);
    if (!session) return;
    session->chosen = index;
    s.alignment.set(std::move(*session));
    apply_alignment_candidate(s, candidate);
}

void accept_alignment(const state::WindowState& s) {
    // Strips are left untouched, and a crossover search still running finds no session and is
    // discarded.
    s.alignment.set_if_changed(std::nullopt);
    s.alignment_preview.set_if_changed(std::nullopt);
}

void cancel_alignment(const StripContext& ctx,
                      const dravik::Signal<std::optional<state::AlignSession>>& alignment,
                      const dravik::Signal<std::optional<state::DelayReport>>& delay_report,
                      const dravik::Signal<std::string>& status_message) {
    if (!alignment.peek()) return;
    // Taking the session out first also cuts off a pending search. The local copy keeps the saved
    // strips alive while the pointers into them are used below.
    const state::AlignSession session = *alignment.take();
    update_design(ctx.design, ctx.link, [&](std::vector<project::Source>& strips) {
        for (const std::string* name : {&session.reference, &session.source}) {
            const project::Source* saved = find_named(session.saved, *name);
            if (!saved) continue;
            // Replaces the whole strip, so other edits made to it during the session are undone
            // too, unlike the field-by-field restore used between candidates.
            strip_in(strips, *name) = *saved;
        }
    });
    delay_report.set_if_changed(std::nullopt);
    status_message.set_if_changed(std::string());
}

void cancel_alignment(const state::WindowState& s) {
    cancel_alignment(strips_of(s), s.alignment, s.alignment_preview, s.status_message);
}

}  // namespace kv::ui::panels
