#pragma once
// What the console sends need beside the plan and the exchange: the plans of every remembered
// route, and the one-line texts the window shows for a send's outcome. Pure; any thread.
#include <string>
#include <string_view>
#include <vector>

#include "export/wing_plan.hpp"
#include "project/strip_records.hpp"
#include "util/result.hpp"

namespace kv::exports {

struct RoutePlan {
    std::string target;  // the route's console target text
    Result<WingPlan> plan;
};

// For each strip in order, for each of its routes in order: the plan of the strip's chain for
// the route's zone and parts.
std::vector<RoutePlan> wing_route_plans(const std::vector<project::Source>& strips);

// One route's line in a resend summary: "{target}: {reply or error}".
std::string route_line(std::string_view target, const Result<std::string>& outcome);

// "Wing " and the lines joined by ", " ("Wing " alone without routes).
std::string resend_notice(const std::vector<std::string>& lines);

// ", {note}" for each note in order; empty without notes.
std::string notes_suffix(const std::vector<std::string>& notes);

// "Wing {target}: {reply}{suffix}", or "Wing send failed: {error}".
std::string prompted_notice(std::string_view target, const Result<std::string>& reply,
                            std::string_view suffix);

}  // namespace kv::exports
