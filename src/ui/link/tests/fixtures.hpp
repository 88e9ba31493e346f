#pragma once
// Engine states and traces for the link's tests.
#include <cstdint>
#include <string>
#include <vector>

#include "project/strip_records.hpp"
#include "proto/records.hpp"
#include "tf/grid.hpp"

namespace kv::ui::link::test {

// A trace as the engine sends it: a grid response and its confidence, no display points.
inline project::Trace sent_trace(std::uint32_t id, std::string name, std::string source = "Main",
                                 std::string position = "FOH") {
    project::Trace t;
    t.name = std::move(name);
    t.source = std::move(source);
    t.position = std::move(position);
    t.id = id;
    t.fs = 48000;
    for (std::size_t i = 0; i < tf::kGridLen; ++i) {
        t.h.push_back({0.5f + 0.001f * static_cast<float>(i), -0.25f + 0.0005f * id});
        t.confidence.push_back(0.9f);
    }
    return t;
}

// A project named `file` with the sources Main and Sub and the given traces.
inline proto::State engine_state(std::string file = "Venue",
                                 std::vector<project::Trace> traces = {}) {
    proto::State s;
    s.settings.host = "PulseAudio";
    s.inputs = {{"PulseAudio", {{"pulse:in", "Interface", 2, {{48000, 2}}}}}};
    s.outputs = {{"PulseAudio", {{"pulse:out", "Speakers", 2, {{48000, 2}}}}}};
    s.run.status = "Stopped";
    s.project.sources = {"Main", "Sub"};
    s.project.traces = std::move(traces);
    s.project.design.sources = {project::Source::named("Main"), project::Source::named("Sub")};
    s.project.position = "FOH";
    s.file = {std::move(file), false};
    s.projects = {"Venue"};
    s.mic_cals = {"ecm.txt"};
    return s;
}

}  // namespace kv::ui::link::test
