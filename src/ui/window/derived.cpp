/*
 * Turns the engine link's signals and the window's own into the values the plot, the seat list and
 * the remote address show. Pure functions do the work on plain spans, and the hooks wrap them in
 * memos that read the signals and pass the values in. Two effects feed back: one writes display
 * points into drawn traces that lack them, the other sends missing comb deviations to the blocking
 * pool in batches. The deviation cache, the list of missing traces and the busy flag are shared by
 * memo, effect and task, and a counter signal wakes the memo when a batch ends.
 */
#include "ui/window/derived.hpp"

#include <qrencode.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "strip/average.hpp"
#include "strip/design.hpp"
#include "strip/predict.hpp"
#include "tf/grid.hpp"
#include "ui/plot/comb.hpp"
#include "ui/window/plot_loop.hpp"

namespace kv::ui::window {

namespace {

// What the level maths read of a trace: its points and gate, without the layers that make a
// full copy heavy.
project::Trace slim(const project::Trace& t) {
    project::Trace s;
    s.name = t.name;
    s.source = t.source;
    s.position = t.position;
    // Made on the spot for a trace that has not been drawn yet, so its level does not depend on
    // whether the plot has asked for its points.
    s.points = display_points_of(t);
    s.gate = t.gate;
    s.used = t.used;
    return s;
}

// Zero for an empty span, which seat_average_of relies on when no seat is ticked.
float mean(std::span<const float> values) {
    if (values.empty()) return 0.0f;
    float sum = 0.0f;
    for (float v : values)
        sum += v;
    return sum / static_cast<float>(values.size());
}

// The first strip of that name wins; a source with no stored strip gets a default one under its
// name, so callers always have a strip to apply.
project::Source strip_named(std::span<const project::Source> strips, const std::string& name) {
    for (const auto& s : strips)
        if (s.name == name) return s;
    return project::Source::named(name);
}

// Takes the trace through the strip, then multiplies each grid point's complex response by the
// strip's response curve at that frequency. Confidence is carried over unchanged, and the result
// is a new trace derived from the measured one, which stays as it was.
std::optional<project::Snapshot> through_its_strip(const project::Trace& trace,
                                                   const project::Source& strip) {
    const project::Trace through = strip::through_strip(trace, strip, true);
    const auto& response = strip::grid_response(through);
    const auto& grid = tf::log_grid();
    // Response, confidence and grid are indexed together below, so the shortest of them sets the
    // length.
    const std::size_t n = std::min({response.size(), through.confidence.size(), grid.size()});
    std::vector<tf::Complex> eq(n);
    strip::response_curve(strip, trace.position, std::span(grid.data(), n), eq);
    std::vector<tf::GridValue> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        const tf::Complex h = tf::Complex(response[i].first, response[i].second) * eq[i];
        values[i] = {h.real(), h.imag(), through.confidence[i]};
    }
    project::Trace shown = project::Trace::derive(trace, values);
    shown.name = trace.name + " through its strip";
    return shown.snapshot();
}

// A trace holding only what its display points are made from.
project::Trace display_values_of(const project::Trace& trace) {
    // The windowed response is preferred over the plain one, the same choice deviation_key makes,
    // so this copy keys alike. Gate and arrivals are not copied; a caller that keys the copy must
    // add them.
    project::Trace values;
    values.h = trace.windowed.empty() ? trace.h : trace.windowed;
    values.confidence = trace.confidence;
    return values;
}

}  // namespace

dravik::Memo<bool> use_finding(const link::EngineLink& link) {
    // The signal handle is captured by value, so the memo holds no reference to the caller's link.
    // The three hooks below do the same.
    return dravik::use_memo([run = link.run] { return run.read().finding; });
}

dravik::Memo<bool> use_running(const link::EngineLink& link) {
    return dravik::use_memo([run = link.run] { return run.read().running; });
}

dravik::Memo<std::string> use_project_title(const link::EngineLink& link) {
    return dravik::use_memo([file = link.file] { return project_title_of(file.read()); });
}

dravik::Memo<bool> use_unsaved(const link::EngineLink& link) {
    return dravik::use_memo([file = link.file] { return file.read().dirty; });
}

std::string project_title_of(const project::ProjectFile& file) {
    return file.name.empty() ? std::string("Untitled") : file.name;
}

// The order matters to seat_average_of, which numbers seats by their place in this list. Each
// trace is compared with the names found so far, so the cost grows with traces times distinct
// positions.
std::vector<std::string> distinct_names(std::span<const project::Trace> traces) {
    std::vector<std::string> names;
    for (const auto& t : traces)
        if (std::find(names.begin(), names.end(), t.position) == names.end())
            names.push_back(t.position);
    return names;
}

std::vector<std::size_t> trace_indices_by_name(std::span<const project::Trace> traces,
                                               std::string_view name) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < traces.size(); ++i)
        if (traces[i].position == name) out.push_back(i);
    return out;
}

std::vector<tf::Point> average_curve_points(std::span<const project::Trace> traces,
                                            float offset_db) {
    if (traces.empty()) return {};
    const strip::PositionAverage average = strip::weighted_average(traces);
    std::vector<tf::Point> points;
    points.reserve(average.freq.size());
    // The offset is added at gaps too; only the last value marks them. With an offset of -3, a
    // level of 80 at confidence 0.4 becomes 77 with coherence 1, and at confidence 0 it becomes 77
    // with coherence 0. An average has no phase, so that is 0.
    for (std::size_t i = 0; i < average.freq.size(); ++i)
        points.push_back({average.freq[i], average.level_db[i] + offset_db, 0.0f,
                          average.confidence[i] > 0.0f ? 1.0f : 0.0f});
    return points;
}

// Works in two passes: the first picks one trace of the source for each position and collects the
// ticked ones, the second gives each seat its level against that ticked set. The average is made
// last because it is shifted by the current seat's level.
std::optional<state::SeatAverage> seat_average_of(std::span<const project::Trace> traces,
                                                  const SeatInputs& in) {
    if (!in.eq_tab || in.zone_chosen || in.aligning) return std::nullopt;
    state::SeatAverage out;
    std::vector<project::Trace> chosen;
    const std::vector<std::string> positions = distinct_names(traces);
    for (std::size_t ordinal = 0; ordinal < positions.size(); ++ordinal) {
        std::optional<std::size_t> pick;
        // The first ticked trace of the seat is taken, or its first trace when none is ticked.
        // With traces 2 (unticked), 5 and 7 (both ticked) at one seat, 5 is picked.
        for (std::size_t i = 0; i < traces.size(); ++i) {
            const auto& t = traces[i];
            if (t.position != positions[ordinal] || t.source != in.source) continue;
            if (t.used) {
                pick = i;
                break;
            }
            if (!pick) pick = i;
        }
        if (!pick) continue;
        const bool ticked = traces[*pick].used;
        // The ordinal counts positions of all sources, including those skipped above, so a seat's
        // number stays the same whichever source is selected. Ordinal 5 gives 1.
        out.seats.push_back(
            {positions[ordinal], *pick, static_cast<std::uint32_t>(ordinal % 4), 0.0f, ticked});
        if (ticked) chosen.push_back(slim(traces[*pick]));
    }
    // One offset per chosen trace, in the order the ticked seats were added. The counter below
    // therefore advances on ticked seats only; using the seat's own index would pair levels with
    // the wrong seats.
    const std::vector<float> offsets = strip::trace_level_offsets(chosen);
    std::size_t next_ticked = 0;
    for (auto& seat : out.seats) {
        if (seat.ticked) {
            seat.level = next_ticked < offsets.size() ? offsets[next_ticked] : 0.0f;
            ++next_ticked;
            continue;
        }
        // An unticked seat must not influence the others, so it is measured in a run of its own:
        // the ticked traces with this one last. Its level is its offset less the mean of theirs.
        // Offsets of -2, 0 and 5 give 5 - (-1) = 6. With nothing ticked the run has one value and
        // the mean is 0.
        std::vector<project::Trace> with = chosen;
        with.push_back(slim(traces[seat.trace]));
        const std::vector<float> run = strip::trace_level_offsets(with);
        // Without this test the size minus one below would wrap round on an empty run. The seat
        // keeps level 0.
        if (run.empty()) continue;
        seat.level = run.back() - mean(std::span(run).first(run.size() - 1));
    }
    // The average is drawn at the level of the seat the user is at. If the source has no trace
    // there, no seat matches and the level keeps its initial value.
    for (const auto& seat : out.seats)
        if (seat.position == in.position) out.level = seat.level;
    out.average = average_curve_points(chosen, out.level);
    return out;
}

dravik::Memo<std::optional<state::SeatAverage>> use_seat_average(
    const panels::StripContext& strips, dravik::Signal<state::RightTab> right_tab,
    dravik::Signal<std::optional<state::AlignSession>> alignment) {
    return dravik::use_memo([=] {
        SeatInputs in;
        in.eq_tab = right_tab.read() == state::RightTab::EQ;
        in.aligning = alignment.read().has_value();
        in.zone_chosen = panels::selected_zone(strips).has_value();
        // Leaves before the source, the position and the traces are read, so a run with nothing to
        // show does no work on them.
        if (!in.eq_tab || in.aligning || in.zone_chosen) return std::optional<state::SeatAverage>();
        in.source = panels::selected_source_name(strips);
        in.position = strips.link.position.read();
        return seat_average_of(strips.link.traces.read(), in);
    });
}

std::vector<tf::Point> display_points_of(const project::Trace& trace) {
    // Stored points win, even over values that could make new ones. A trace with neither points
    // nor values returns its empty list.
    if (!trace.points.empty() || !has_display_values(trace)) return trace.points;
    project::Trace made = display_values_of(trace);
    made.refresh_points();
    return std::move(made.points);
}

bool has_display_values(const project::Trace& trace) {
    return !(trace.windowed.empty() && trace.h.empty()) && !trace.confidence.empty();
}

std::uint64_t deviation_key(const project::Trace& trace) {
    // FNV-1a over the values' bits, a value at a time rather than a byte at a time (a key is
    // made for each of 16,000 traces at every change of the project), each step folded so that
    // its high bits reach the next one's low bits.
    std::uint64_t h = 14695981039346656037ull;
    // Works on the bit pattern, not the number: a NaN keys the same each time, while 0.0 and -0.0
    // key differently, which costs at most a needless recalculation.
    auto mix = [&h](float v) {
        h ^= std::bit_cast<std::uint32_t>(v);
        h *= 1099511628211ull;
        h ^= h >> 29;
    };
    // The values the display points are made from, so that a trace has one key whether or not
    // it holds them yet (most traces get theirs only when first drawn).
    if (has_display_values(trace)) {
        const auto& response = trace.windowed.empty() ? trace.h : trace.windowed;
        // The length goes in before the values so that two lists cannot run together: a value
        // moved from the end of one to the start of the next changes the key.
        mix(static_cast<float>(response.size()));
        for (const project::Pair& v : response) {
            mix(v.first);
            mix(v.second);
        }
        mix(static_cast<float>(trace.confidence.size()));
        for (float c : trace.confidence)
            mix(c);
    } else {
        mix(static_cast<float>(trace.points.size()));
        for (const tf::Point& p : trace.points) {
            mix(p.freq);
            mix(p.mag_db);
            mix(p.phase_deg);
            mix(p.coherence);
        }
    }
    // The gate and the arrivals are inputs of the comb deviation as much as the curve is, so a
    // change in them alone has to change the key.
    mix(trace.gate);
    mix(static_cast<float>(trace.arrivals.size()));
    for (const tf::Arrival& a : trace.arrivals) {
        mix(a.ms);
        mix(a.db);
    }
    return h;
}

// Builds the cache anew in the order of the traces: entries that still match are moved over, and
// those of deleted or changed traces are dropped when the new list replaces the old. The result
// has one list per trace, empty where the deviation is still missing.
std::vector<std::vector<float>> trace_deviations_of(std::span<const project::Trace> traces,
                                                    DeviationCache& cache,
                                                    std::vector<std::size_t>* missing) {
    using Entry = DeviationCache::Entry;
    std::vector<Entry> next;
    next.reserve(traces.size());
    std::vector<std::vector<float>> out;
    out.reserve(traces.size());
    std::unordered_map<std::uint32_t, std::size_t> by_id;
    for (std::size_t i = 0; i < traces.size(); ++i) {
        const auto& t = traces[i];
        // An empty cache holds none of them: the keys of a project's every trace, read as it
        // opens, would hold up its first render; the workers make them.
        if (cache.entries.empty() && missing) {
            missing->push_back(i);
            out.emplace_back();
            continue;
        }
        const std::uint64_t key = deviation_key(t);
        // Both must match. The id alone would keep the deviation of a trace whose values have
        // changed; the key alone would let traces with equal values take each other's entry.
        auto same = [&](const Entry& e) { return e.id == t.id && e.key == key; };
        // Usually at the same place; after a delete or an insert, or while the deviations still
        // come in batches, elsewhere: found by id, the index made at the first such trace (a
        // search of the whole cache for each of 16,000 traces was quadratic).
        Entry* found = nullptr;
        if (i < cache.entries.size() && same(cache.entries[i])) {
            found = &cache.entries[i];
        } else {
            // Built at most once per call. Emplace keeps the first entry of an id, so a second one
            // with the same id is reached only by the search below. If A and C are cached and the
            // traces are A, B, C, then C is not at place 2 but is found here at place 1.
            if (by_id.empty())
                for (std::size_t k = 0; k < cache.entries.size(); ++k)
                    by_id.emplace(cache.entries[k].id, k);
            const auto at = by_id.find(t.id);
            if (at != by_id.end() && same(cache.entries[at->second])) {
                found = &cache.entries[at->second];
            } else if (at != by_id.end()) {
                // Ids the cache holds twice: the rare case searches.
                auto it = std::find_if(cache.entries.begin(), cache.entries.end(), same);
                if (it != cache.entries.end()) found = &*it;
            }
        }
        if (found) {
            next.push_back(std::move(*found));
            // A moved-from entry must not match a later trace.
            found->id = 0;
            // Clearing the id is not enough for a trace whose own id is 0; the inverted key cannot
            // equal the key just matched.
            found->key = ~key;
            // A copy, since the cache keeps its own for the next call.
            out.push_back(next.back().deviation);
        } else if (missing) {
            // No entry is added for a missing trace, so the cache can be shorter than the list and
            // later entries sit at lower places than their traces.
            missing->push_back(i);
            out.emplace_back();
        } else {
            next.push_back(
                {t.id, key, plot::comb_deviation(display_points_of(t), t.gate, t.arrivals)});
            ++cache.computed;
            out.push_back(next.back().deviation);
        }
    }
    cache.entries = std::move(next);
    return out;
}

// Appends without looking for an entry of the same id. The next trace_deviations_of moves it to
// its trace's place, or drops it if the trace has gone or its key no longer matches.
void remember_deviation(DeviationCache& cache, DeviationCache::Entry entry) {
    cache.entries.push_back(std::move(entry));
    ++cache.computed;
}

dravik::Memo<state::PlotOverlays> use_plot_overlays(
    const link::EngineLink& link, dravik::Memo<std::optional<state::SeatAverage>> seat_average) {
    return dravik::use_memo(
        [traces = link.traces, sources = link.sources, position = link.position, seat_average] {
            // The seat average is lent by pointer rather than copied; null means there is none.
            const auto& seats = seat_average.read();
            return plot_overlays_of(traces.read(), sources.read(), position.read(),
                                    seats ? &*seats : nullptr);
        });
}

void use_drawn_points(dravik::Signal<std::vector<project::Trace>> traces,
                      dravik::Memo<state::PlotOverlays> overlays) {
    dravik::use_effect([traces, overlays] {
        const auto& drawn = overlays.read().candidates;
        const auto& list = traces.read();
        // A trace with neither points nor values is not counted as lacking. Refreshing could not
        // give it points, and the effect would write the signal and wake itself again without end.
        auto lacks = [](const project::Trace& t) {
            return t.points.empty() && has_display_values(t);
        };
        // The overlays hold indices into the trace list, so each is checked against the list as it
        // is now.
        const bool any = std::any_of(drawn.begin(), drawn.end(), [&](const auto& o) {
            return o.trace < list.size() && lacks(list[o.trace]);
        });
        // Written only when a drawn trace lacks its points, so the run it causes writes nothing.
        if (!any) return;
        traces.update([&](std::vector<project::Trace>& all) {
            for (const auto& o : drawn)
                if (o.trace < all.size() && lacks(all[o.trace])) all[o.trace].refresh_points();
        });
    });
}

dravik::Memo<std::vector<std::vector<float>>> use_trace_deviations(
    dravik::Signal<std::vector<project::Trace>> traces, panels::BlockingPool pool) {
    // Held by shared pointer, because the memo, the effect and a running task all use it and the
    // task may finish after the render that started it. Busy allows one batch at a time.
    struct Work {
        DeviationCache cache;
        std::vector<std::size_t> missing;  // indices into the list of the memo's last run
        bool busy = false;
    };
    auto& work = dravik::use_hook<std::shared_ptr<Work>>([] { return std::make_shared<Work>(); });
    // Counts finished batches. The number itself means nothing; its change makes the memo look
    // into the cache again.
    auto arrived = dravik::use_signal_value(std::uint64_t{0});
    auto memo = dravik::use_memo([traces, arrived, work = work] {
        (void)arrived.read();
        // trace_deviations_of only appends to this list, so indices of the last run would
        // otherwise remain and could point past a list that has become shorter.
        work->missing.clear();
        return trace_deviations_of(traces.read(), work->cache, &work->missing);
    });
    // Reading the memo first makes sure the missing list belongs to the present traces before a
    // batch is cut from it.
    dravik::use_effect([traces, arrived, memo, pool, work = work] {
        (void)memo.read();
        (void)arrived.read();
        // A change during a batch starts nothing here; the missing list is already up to date, and
        // the end of the batch wakes this effect again.
        if (work->busy || work->missing.empty()) return;
        // What the workers need of each trace, copied for the job only: the values its display
        // points are made from, the workers making them, or the points when it has only those.
        struct Job {
            std::uint32_t id = 0;
            std::uint64_t key = 0;
            project::Trace values;
        };
        // A bounded batch: the copies of a season's traces at once were tens of megabytes the
        // heap kept; the rest go in the next batch, when this one's results are in. The first
        // is small: its copies are made in the render that shows a project opened.
        constexpr std::size_t kFirstBatch = 256;
        constexpr std::size_t kBatch = 2048;
        // With 5000 new traces the batches are 256, 2048, 2048 and 648: once the first one's
        // results are in the cache, it is no longer empty.
        const std::size_t count =
            std::min(work->missing.size(), work->cache.entries.empty() ? kFirstBatch : kBatch);
        std::vector<Job> jobs;
        jobs.reserve(count);
        for (std::size_t i : std::span(work->missing).first(count)) {
            // Peeked, since the memo already wakes this effect when the traces change. The indices
            // come from the memo's last run over this same list.
            const project::Trace& t = traces.peek()[i];
            // The key is the worker's to make: the copy keys as the trace does.
            Job job{t.id, 0, {}};
            if (has_display_values(t)) {
                job.values = display_values_of(t);
            } else {
                job.values.points = t.points;
            }
            // Needed for both the key and the deviation, and not part of what display_values_of
            // copies.
            job.values.gate = t.gate;
            job.values.arrivals = t.arrivals;
            jobs.push_back(std::move(job));
        }
        work->busy = true;
        // The lambda captures nothing and takes all it needs as parameters: a coroutine keeps its
        // parameters in its own frame, while captures would die with the temporary lambda at the
        // first suspension.
        dravik::spawn([](std::vector<Job> jobs, panels::BlockingPool pool,
                         std::shared_ptr<Work> work,
                         dravik::Signal<std::uint64_t> arrived) -> dravik::Task<void> {
            // A local first: GCC 12 gets a lambda's copy of a coroutine parameter wrong.
            std::vector<Job> batch = std::move(jobs);
            std::function<std::vector<DeviationCache::Entry>()> job =
                [batch = std::move(batch)]() mutable {
                    std::vector<DeviationCache::Entry> done;
                    done.reserve(batch.size());
                    for (auto& j : batch) {
                        // Made from the values the worker really uses. If the trace is changed
                        // meanwhile, its new key does not match this entry and it counts as
                        // missing again. Making the points afterwards would not alter the key,
                        // which prefers the values.
                        j.key = deviation_key(j.values);
                        if (j.values.points.empty()) j.values.refresh_points();
                        done.push_back({j.id, j.key,
                                        plot::comb_deviation(j.values.points, j.values.gate,
                                                             j.values.arrivals)});
                        // Let go of at once: the batch's copies are the season's traces again.
                        j.values = project::Trace{};
                    }
                    return done;
                };
            std::string what = "comb deviations";
            auto done = co_await panels::run_blocking<std::vector<DeviationCache::Entry>>(
                pool, std::move(what), std::move(job));
            // Cleared before the counter is raised below, because the effect that the counter
            // wakes returns at once while busy is set.
            work->busy = false;
            if (done)
                for (auto& e : *done)
                    remember_deviation(work->cache, std::move(e));
            arrived.set(arrived.peek() + 1);
        }(std::move(jobs), pool, work, arrived));
    });
    return memo;
}

// Chooses one of four pictures: the marked trace when Predicted is off; otherwise the sum of all
// sources, the selected source alone on the EQ tab, or the sum of the strips being aligned. A
// trace counts as present only when it is ticked, and nothing to show gives no snapshot.
std::optional<project::Snapshot> shown_snapshot_of(std::span<const project::Trace> traces,
                                                   std::span<const project::Source> strips,
                                                   const ShownInputs& in) {
    if (!in.predicted) {
        // The mark is an index that may outlive its trace, so one past the end counts as no mark.
        if (!in.mark || *in.mark >= traces.size()) return std::nullopt;
        // A copy, as its name and perhaps its points are changed for display.
        project::Trace marked = traces[*in.mark];
        if (marked.points.empty()) marked.refresh_points();
        std::size_t count = 0;
        if (in.mark_seats) {
            count = *in.mark_seats;
        } else {
            // A set: a source of a season's project has thousands of seats.
            std::unordered_set<std::string_view> seats;
            // Several ticked traces at one position are one seat. The views borrow the positions
            // from the traces, which outlive the set.
            for (const auto& t : traces)
                if (t.source == marked.source && t.used) seats.insert(t.position);
            count = seats.size();
        }
        // Only a count of exactly 1 is singular: "Main, 1 seat", but "Main, 0 seats" and "Main, 3
        // seats".
        marked.name += ", " + std::to_string(count) + " seat" + (count == 1 ? "" : "s");
        return marked.snapshot();
    }
    if (in.preview) return std::nullopt;
    if (!in.aligning && !in.eq_tab) {
        // A source without a stored strip counts with every default, as its strip card shows.
        // The pairs hold references: the strips they name must outlive them.
        std::vector<project::Source> named;
        std::vector<const project::Trace*> found;
        named.reserve(in.sources.size());
        for (const auto& name : in.sources) {
            for (const auto& t : traces) {
                if (t.position == in.position && t.source == name && t.used) {
                    named.push_back(strip_named(strips, name));
                    found.push_back(&t);
                    // One trace per source, the first ticked one; a second would count the source
                    // twice in the sum.
                    break;
                }
            }
        }
        // Built only after the list of strips is complete, since a growing vector could move the
        // strips the pairs refer to. Both lists grow together, so the same index gives a source's
        // strip and its trace.
        std::vector<strip::StripPair> pairs;
        for (std::size_t k = 0; k < named.size(); ++k)
            pairs.push_back({named[k], *found[k]});
        // Whole strips, equalisers included, as the tuned source alone is drawn.
        const std::optional<project::Trace> sum = strip::sum_traces(pairs, true);
        if (!sum) return std::nullopt;
        return sum->snapshot();
    }
    if (!in.aligning) {
        // A chosen zone is judged at its own position, not at the project's current one.
        const std::string& position = in.zone_position ? *in.zone_position : in.position;
        for (const auto& t : traces) {
            if (t.position == position && t.source == in.source && t.used)
                return through_its_strip(t, strip_named(strips, in.source));
        }
        return std::nullopt;
    }
    // Goes by the stored strips here, so a source without one takes no part. The pairs refer
    // straight to the caller's strips and traces, so no copies have to be kept alive.
    std::vector<strip::StripPair> pairs;
    for (const auto& strip : strips) {
        for (const auto& t : traces) {
            if (t.position == in.position && t.source == strip.name && t.used) {
                pairs.push_back({strip, t});
                break;
            }
        }
    }
    const std::optional<project::Trace> sum = strip::sum_traces(pairs, false);
    if (!sum) return std::nullopt;
    return sum->snapshot();
}

dravik::Memo<std::optional<project::Snapshot>> use_shown_snapshot(
    const panels::StripContext& strips, dravik::Signal<bool> predicted_shown,
    dravik::Signal<std::optional<state::DelayReport>> preview,
    dravik::Signal<std::optional<state::AlignSession>> alignment,
    dravik::Signal<std::optional<std::size_t>> trace_mark,
    dravik::Signal<state::RightTab> right_tab) {
    // The seats of each source, once per change of the traces: a moved mark counts nothing.
    const auto seats = dravik::use_memo([traces = strips.link.traces] {
        // Views are enough while counting, since the traces stay put during the run. The counts
        // that are returned outlive it and so have names of their own.
        std::unordered_map<std::string_view, std::unordered_set<std::string_view>> at;
        for (const auto& t : traces.read())
            if (t.used) at[t.source].insert(t.position);
        std::unordered_map<std::string, std::size_t> counts;
        for (const auto& [source, positions] : at)
            counts.emplace(source, positions.size());
        return counts;
    });
    return dravik::use_memo([=] {
        // Each branch reads just the signals its picture depends on; the fields of the other
        // branches keep their defaults, which shown_snapshot_of does not look at.
        ShownInputs in;
        in.predicted = predicted_shown.read();
        if (in.predicted) {
            in.preview = preview.read().has_value();
            if (in.preview) return std::optional<project::Snapshot>();
            in.aligning = alignment.read().has_value();
            // An alignment takes precedence over the EQ tab, so the tab is not even read while one
            // is open.
            in.eq_tab = !in.aligning && right_tab.read() == state::RightTab::EQ;
            if (in.eq_tab) {
                in.source = panels::selected_source_name(strips);
                if (auto zone = panels::selected_zone(strips)) in.zone_position = zone->position;
            } else if (!in.aligning) {
                in.sources = strips.link.sources.read();
            }
            in.position = strips.link.position.read();
        } else {
            in.mark = trace_mark.read();
            const auto& list = strips.link.traces.read();
            if (in.mark && *in.mark < list.size()) {
                const auto& counts = seats.read();
                const auto it = counts.find(list[*in.mark].source);
                // A source missing from the counts has no ticked trace. The 0 is passed on
                // explicitly, because an empty value would make shown_snapshot_of count all traces
                // again.
                in.mark_seats = it == counts.end() ? 0 : it->second;
            }
        }
        return shown_snapshot_of(strips.link.traces.read(), strips.design.read(), in);
    });
}

// The user's choice itself is not altered, so a chosen address that disappears and comes back is
// used again.
std::optional<std::string> remote_address_of(const std::vector<std::string>& addresses,
                                             const std::string& chosen) {
    if (addresses.empty()) return std::nullopt;
    if (std::find(addresses.begin(), addresses.end(), chosen) != addresses.end()) return chosen;
    return addresses.front();
}

std::optional<std::string> qr_svg(std::string_view text) {
    // The length is passed explicitly, so the view need not end in a zero byte. The code is freed
    // on each way out, and a null result from the encoder becomes no value.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
        QRcode_free);
    if (!code) return std::nullopt;
    constexpr int kQuiet = 4;
    const int width = code->width;
    const int modules = width + 2 * kQuiet;
    // Rounds up, so the picture is at least 160 pixels wide, with whole pixels per module. A code
    // 25 modules wide has 33 with the quiet zone: (160 + 32) / 33 = 5 pixels each, 165 in all.
    const int cell = std::max(1, (160 + modules - 1) / modules);
    const int size = modules * cell;
    const std::string side = std::to_string(size);
    std::string path;
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            // The modules are stored row by row, one byte each, and only the lowest bit says dark;
            // the other bits describe the module's role and must be masked off. With 5 pixel
            // modules, the one at 0, 0 becomes "M20 20h5v5h-5z".
            if (!(code->data[y * width + x] & 1)) continue;
            // One square per dark module, drawn clockwise from its top left corner.
            path += fmt::format("M{} {}h{}v{}h-{}z", (x + kQuiet) * cell, (y + kQuiet) * cell, cell,
                                cell, cell);
        }
    }
    // The view box equals the pixel size, so one unit is one pixel. Crisp edges keep neighbouring
    // squares from showing thin light seams between them.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           side + "\" height=\"" + side + "\" viewBox=\"0 0 " + side + " " + side +
           "\" shape-rendering=\"crispEdges\"><rect width=\"" + side + "\" height=\"" + side +
           "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

dravik::Memo<std::optional<std::string>> use_remote_address(
    dravik::Signal<std::vector<std::string>> addresses, dravik::Signal<std::string> chosen) {
    return dravik::use_memo([=] { return remote_address_of(addresses.read(), chosen.read()); });
}

dravik::Memo<std::optional<std::string>> use_remote_qr(
    dravik::Memo<std::optional<std::string>> address) {
    // Without an address there is no code either; otherwise the text is encoded again when the
    // address memo changes.
    return dravik::use_memo([address] {
        const auto& text = address.read();
        return text ? qr_svg(*text) : std::nullopt;
    });
}

}  // namespace kv::ui::window
