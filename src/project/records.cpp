/*
 * Turns a session read from a project file into the state the engine takes over, and makes the
 * reduced trace copy that clients receive. Loading goes through `take_over` into
 * `Project::from_session`, which rejects the session on the first trace that fails its check and
 * otherwise repairs it step by step. The order matters: names are cut before they are compared,
 * cycles are snapped before responses are computed, and strips are matched to sources before the
 * surplus ones go.
 */
#include "project/records.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "project/names.hpp"
#include "util/utf8.hpp"

namespace kv::project {

namespace {

void cut_name(std::string& s) {
    // The limit counts characters while `size` counts bytes, so the byte length of the kept part
    // decides whether anything is cut.
    const std::string_view kept = utf8::truncate(s, kNameChars);
    if (kept.size() != s.size()) s.resize(kept.size());
}

// Every trace gets a number of its own, not 0, in list order; numbers from 2^31 on (which would
// leave no room above them) renumber the whole list.
void number_traces(std::vector<Trace>& traces) {
    if (std::any_of(traces.begin(), traces.end(),
                    [](const Trace& t) { return t.id >= 0x80000000u; })) {
        for (Trace& t : traces)
            t.id = 0;
    }
    // The highest number is found before any is given out, so a new number cannot collide with one
    // further down the list. Numbers 3, 0, 3, 5 become 3, 6, 7, 5: the first holder of a number
    // keeps it.
    std::uint32_t highest = 0;
    for (const Trace& t : traces)
        highest = std::max(highest, t.id);
    std::set<std::uint32_t> seen;
    for (Trace& t : traces) {
        if (t.id == 0 || !seen.insert(t.id).second) {
            t.id = ++highest;
            seen.insert(t.id);
        }
    }
}

}  // namespace

Source& Design::source_mut(std::string_view name) {
    for (Source& s : sources) {
        if (s.name == name) return s;
    }
    // Appending may move the vector's storage, so a reference returned earlier must not be used
    // after a call that adds a strip.
    return sources.emplace_back(Source::named(std::string(name)));
}

float snap_cycles(float cycles) {
    // Written as a negated comparison so that NaN gives 0 too, like zero and negative values. Any
    // positive value gives at least 4: 0.5 becomes 4, and 7 becomes 6.
    if (!(cycles > 0.0f)) return 0.0f;
    float best = 4.0f;
    for (float c : {6.0f, 8.0f, 10.0f, 16.0f, 24.0f}) {
        // Strictly nearer only: a tie stays with the smaller; infinity is nearest to the largest.
        if (std::fabs(cycles - c) < std::fabs(cycles - best) || std::isinf(cycles)) best = c;
    }
    return best;
}

Result<LoadedProject> Project::from_session(Session session, SourceSanitizer sanitize) {
    for (const Trace& t : session.traces) {
        if (auto problem = t.check()) return Err{std::move(*problem)};
    }

    // Hashed look-ups throughout: a file may name a hundred thousand sources.
    std::vector<std::string> sources;
    // Holds the names after cutting, so two names that differ only beyond the limit become one
    // source. It is needed again below to decide which strips stay.
    std::unordered_set<std::string> taken;
    taken.reserve(session.sources.size());
    for (std::string& name : session.sources) {
        cut_name(name);
        if (taken.insert(name).second) sources.push_back(std::move(name));
    }
    // Source names inside traces and strips are cut to the same limit as the source list,
    // otherwise a long name would no longer match its source.
    for (Trace& t : session.traces) {
        cut_name(t.name);
        cut_name(t.source);
        cut_name(t.position);
    }
    for (Source& s : session.design.sources) {
        cut_name(s.name);
        for (Zone& z : s.zones)
            cut_name(z.position);
        for (Route& r : s.routes)
            cut_name(r.zone);
    }
    cut_name(session.position);

    Setup setup = session.setup;
    setup.cycles = snap_cycles(setup.cycles);

    number_traces(session.traces);
    unuse_duplicate_traces(session.traces);
    for (Trace& t : session.traces) {
        t.windowed = t.recompute(setup.cycles);
        t.refresh_points();
    }

    Design& design = session.design;
    // The first strip of each name, as Design::source_mut finds it.
    std::unordered_map<std::string, std::size_t> strip_at;
    strip_at.reserve(design.sources.size() + sources.size());
    design.sources.reserve(design.sources.size() + sources.size());
    // `try_emplace` keeps the index already stored, so a later strip of the same name does not
    // displace the first.
    for (std::size_t i = 0; i < design.sources.size(); ++i)
        strip_at.try_emplace(design.sources[i].name, i);
    for (const std::string& name : sources) {
        if (!strip_at.contains(name)) {
            design.sources.push_back(Source::named(name));
            strip_at.try_emplace(name, design.sources.size() - 1);
        }
    }
    for (const std::string& name : sources) {
        Source& strip = design.sources[strip_at.at(name)];
        // A strip read without bands gets those of a new strip; its other settings stay.
        if (strip.bands.empty()) strip.bands = Source::named(std::string()).bands;
    }
    // Erasing shifts the strips, so the indices in `strip_at` are invalid from here on.
    std::erase_if(design.sources, [&](const Source& s) { return !taken.contains(s.name); });
    if (sanitize != nullptr) {
        for (Source& s : design.sources)
            sanitize(s);
    }

    std::string position = std::move(session.position);
    const bool measured = std::any_of(session.traces.begin(), session.traces.end(),
                                      [&](const Trace& t) { return t.position == position; });
    // A saved position that no trace was measured at gives way to the last trace's position, or to
    // "Position 1" when there are no traces.
    if (position.empty() || !measured) {
        position = session.traces.empty() ? "Position 1" : session.traces.back().position;
    }

    LoadedProject out;
    out.project.sources = std::move(sources);
    out.project.traces = std::move(session.traces);
    out.project.design = std::move(design);
    out.project.position = std::move(position);
    out.setup = setup;
    out.dropped = std::move(session.dropped);
    return out;
}

Result<LoadedProject> take_over(Session session, SourceSanitizer sanitize) {
    try {
        // The session is moved, not copied, so its contents are gone for the caller even when
        // loading fails. Exceptions other than `std::bad_alloc` pass through.
        return Project::from_session(std::move(session), sanitize);
    } catch (const std::bad_alloc&) {
        return Err{std::string("out of memory")};
    }
}

namespace owner {

Trace client_trace(const Trace& trace) {
    // Fields are copied one by one, so a field not named here keeps its default in the copy; a new
    // field that clients need must be added.
    Trace t;
    t.name = trace.name;
    t.source = trace.source;
    t.position = trace.position;
    t.fs = trace.fs;
    t.n = trace.n;
    t.delay_samples = trace.delay_samples;
    t.gate = trace.gate;
    t.h = trace.windowed.empty() ? trace.h : trace.windowed;
    t.confidence = trace.confidence;
    t.ir = trace.ir;
    t.ir_ms = trace.ir_ms;
    t.arrivals = trace.arrivals;
    t.visible = trace.visible;
    t.used = trace.used;
    t.id = trace.id;
    t.frame_size = trace.layers.empty() ? trace.frame_size : trace.layers.front().n;
    t.flipped = trace.flipped;
    return t;
}

}  // namespace owner

}  // namespace kv::project
