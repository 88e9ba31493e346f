// A client's copy of the engine state, kept by applying the engine's deltas in order.
#include <type_traits>
#include <utility>

#include "proto/to_ui.hpp"

namespace kv::proto {

namespace {

void refresh(std::vector<project::Trace>& traces) {
    for (project::Trace& t : traces)
        t.refresh_points();
}

}  // namespace

bool apply_delta(State& copy, const Delta& delta, TracePoints points) {
    const bool draw = points == TracePoints::refresh;
    return std::visit(
        [&](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, delta::Settings>) {
                copy.settings = d.settings;
            } else if constexpr (std::is_same_v<D, delta::Run>) {
                copy.run = d.run;
            } else if constexpr (std::is_same_v<D, delta::Devices>) {
                copy.inputs = d.inputs;
                copy.outputs = d.outputs;
            } else if constexpr (std::is_same_v<D, delta::Edit>) {
                if (!apply_edit(copy.project, d.edit)) return false;
                // Choosing a position is not a change worth saving.
                if (!std::holds_alternative<edit::Position>(d.edit)) copy.file.dirty = true;
            } else if constexpr (std::is_same_v<D, delta::TraceAdded>) {
                project::Trace trace = d.trace;
                if (draw) trace.refresh_points();
                add_trace(copy.project, std::move(trace));
                copy.file.dirty = true;
            } else if constexpr (std::is_same_v<D, delta::Traces>) {
                copy.project.traces = d.traces;
                if (draw) refresh(copy.project.traces);
            } else if constexpr (std::is_same_v<D, delta::Loaded>) {
                copy.project = d.project;
                copy.file = d.file;
                if (draw) refresh(copy.project.traces);
            } else if constexpr (std::is_same_v<D, delta::File>) {
                copy.file = d.file;
            } else if constexpr (std::is_same_v<D, delta::Projects>) {
                copy.projects = d.names;
            } else if constexpr (std::is_same_v<D, delta::MicCals>) {
                copy.mic_cals = d.names;
            } else {
                // A logged second is no part of the state a client mirrors.
                static_assert(std::is_same_v<D, delta::Notice> ||
                              std::is_same_v<D, delta::Stopping> ||
                              std::is_same_v<D, delta::SplSecond>);
                return false;
            }
            return true;
        },
        static_cast<const Delta::variant&>(delta));
}

void refresh_points(State& copy) {
    refresh(copy.project.traces);
}

std::vector<Delta> changes_between(const State& published, const State& current) {
    std::vector<Delta> out;
    if (current.settings != published.settings) out.emplace_back(delta::Settings{current.settings});
    if (current.mic_cals != published.mic_cals) out.emplace_back(delta::MicCals{current.mic_cals});
    if (current.projects != published.projects) out.emplace_back(delta::Projects{current.projects});
    if (current.run != published.run) out.emplace_back(delta::Run{current.run});
    if (current.inputs != published.inputs || current.outputs != published.outputs) {
        out.emplace_back(delta::Devices{current.inputs, current.outputs});
    }
    if (current.file != published.file) out.emplace_back(delta::File{current.file});
    return out;
}

}  // namespace kv::proto
