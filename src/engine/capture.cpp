// The capture flow: `Snap` takes a trace from the running measurement, `Store` names it and files
// it in the project, `Discard` drops it.
#include <chrono>
#include <string>
#include <utility>

#include "engine/owner.hpp"
#include "log/log.hpp"
#include "project/names.hpp"
#include "proto/edit.hpp"

namespace kv::engine::owner {

namespace {

spdlog::logger& owner_log() {
    return log::log_target("Karvelt::engine::owner");
}

std::string_view recv_error_text(RecvError e) {
    switch (e) {
        case RecvError::timeout:
            return "timed out";
        case RecvError::closed:
            return "channel closed";
        case RecvError::empty:
            break;
    }
    return "nothing received";
}

}  // namespace

void snap(EngineState& state) {
    if (!state.run_handle) return;
    auto [reply, answer] = oneshot<project::Trace>();
    // A run whose thread has ended drops the message and the reply with it: the wait ends at once.
    state.run_handle->send(analyzer_msg::Capture{std::move(reply)});
    auto trace = answer.recv_until(std::chrono::steady_clock::now() + state.timing.capture_wait);
    if (trace) {
        state.pending_capture = std::move(*trace);
        state.pending_dropouts = state.run_handle->latest().recent_dropouts;
        state.run.pending = true;
    } else {
        owner_log().info("capture not answered: {}", recv_error_text(trace.error()));
    }
    if (state.settings.stop_on_capture) stop_run(state);
}

void store(EngineState& state, Origin origin, std::string source, std::string name) {
    if (!state.pending_capture) return notify(state, origin, "Nothing captured, press Enter again");
    const auto& sources = state.project.sources;
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
        // The capture stays for a `Store` with a known source.
        return notify(state, origin, "There is no source " + project::quoted_name(source));
    }
    // Made on a copy: a capture refused for the state's size stays pending, and no id is taken.
    project::Trace trace = *state.pending_capture;
    if (!name.empty()) {
        trace.name = proto::cut_name(name);
    } else {
        std::size_t taken = 0;
        for (const auto& t : state.project.traces)
            if (t.source == source && t.position == state.project.position) ++taken;
        trace.name = taken > 0 ? source + " " + std::to_string(taken + 1) : source;
    }
    trace.source = std::move(source);
    trace.position = state.project.position;
    // Ids are never reused while the project is open, even when a lower one is free.
    trace.id = state.next_trace_id;
    trace.windowed = trace.recompute(state.settings.cycles);
    trace.refresh_points();
    project::Trace copy = client_copy(trace);
    const std::ptrdiff_t change = stored_line_change(state, trace);
    LineChange line;
    line.project = change;
    if (auto fits = within_the_line(state, line); !fits)
        return notify(state, origin, "Not stored: " + fits.error());
    ++state.next_trace_id;
    state.pending_capture.reset();
    state.run.pending = false;
    proto::add_trace(state.project, std::move(trace));
    count_project_change(state, change, &state.project.traces.back());

    // Clients mark their copy dirty on `TraceAdded`: no `File` follows.
    state.file.dirty = true;
    state.published.file.dirty = true;
    state.autosave_due = true;
    ++state.revision;
    send_delta(state, origin, proto::delta::TraceAdded{std::move(copy)});
    // A dropout shifts or blanks what was averaged across it. Told once the trace is filed and
    // named, after it: a notice while the capture is being named would stand over its prompt.
    if (const std::uint64_t n = state.pending_dropouts; n != 0) {
        notify(state, origin,
               project::quoted_name(state.project.traces.back().name) + " was captured with " +
                   std::to_string(n) + (n == 1 ? " dropout" : " dropouts") +
                   " in the 10 s before it; the curve may be off");
    }
}

void discard(EngineState& state) {
    state.pending_capture.reset();
    state.run.pending = false;
}

}  // namespace kv::engine::owner
