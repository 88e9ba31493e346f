#pragma once
// What the console sends need beside the plan and the exchange: the plans of every remembered
// route, and the one-line texts the window shows for a send's outcome. Pure; any thread.
#include <functional>
#include <optional>
#include <stop_token>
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

// One exchange with the console at `address`: its reply or its error text (`wing_exchange` in
// the program).
using Exchange =
    std::function<Result<std::string>(std::string_view address, std::string_view text)>;

// A resend: the plans one after another, each waiting for its exchange; a plan that is an error
// is not sent and its line carries the error. The notice text, or none when `stop` was requested
// before the last exchange ended: a dropped send sends and writes nothing more.
std::optional<std::string> send_route_plans(std::string_view address,
                                            const std::vector<RoutePlan>& plans,
                                            const Exchange& exchange, std::stop_token stop = {});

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
