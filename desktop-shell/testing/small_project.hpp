#pragma once
// A small stored project for the window tests: sources Main and Sub, each measured flat at FOH
// and Row 5, so every kind of row the panes draw has something in it.
#include <string>
#include <vector>

#include "project/records.hpp"
#include "project/trace.hpp"
#include "tf/grid.hpp"

namespace kv::shell::test {

inline project::Trace flat_trace(const std::string& source, const std::string& position) {
    std::vector<tf::GridValue> values(tf::kGridLen, tf::GridValue{1.0f, 0.0f, 1.0f});
    project::Trace t = project::Trace::fresh(source + " @ " + position, 48000, 0, 0.5f, values);
    t.source = source;
    t.position = position;
    return t;
}

inline project::Session two_sources_two_positions(std::string name) {
    project::Session s;
    s.name = std::move(name);
    s.sources = {"Main", "Sub"};
    s.design.sources = {project::Source::named("Main"), project::Source::named("Sub")};
    for (const char* p : {"FOH", "Row 5"})
        for (const auto& source : s.sources)
            s.traces.push_back(flat_trace(source, p));
    s.position = "FOH";
    return s;
}

}  // namespace kv::shell::test
