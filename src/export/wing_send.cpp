#include "export/wing_send.hpp"

#include "strip/design.hpp"

namespace kv::exports {

std::vector<RoutePlan> wing_route_plans(const std::vector<project::Source>& strips) {
    std::vector<RoutePlan> out;
    for (const project::Source& strip : strips) {
        for (const project::Route& route : strip.routes) {
            const std::string& target = std::get<project::WingDest>(route.dest).target;
            auto [chain, parts] = strip::chain_for(strip, route.zone, route.parts);
            out.push_back({target, wing_plan(chain, target, parts)});
        }
    }
    return out;
}

std::optional<std::string> send_route_plans(std::string_view address,
                                            const std::vector<RoutePlan>& plans,
                                            const Exchange& exchange, std::stop_token stop) {
    std::vector<std::string> lines;
    for (const RoutePlan& p : plans) {
        if (stop.stop_requested()) return std::nullopt;
        if (!p.plan) {
            lines.push_back(route_line(p.target, Err(p.plan.error())));
            continue;
        }
        lines.push_back(route_line(p.target, exchange(address, p.plan->text)));
    }
    if (stop.stop_requested()) return std::nullopt;
    return resend_notice(lines);
}

std::string route_line(std::string_view target, const Result<std::string>& outcome) {
    return std::string(target) + ": " + (outcome ? *outcome : outcome.error());
}

std::string resend_notice(const std::vector<std::string>& lines) {
    std::string out = "Wing ";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += ", ";
        out += lines[i];
    }
    return out;
}

std::string notes_suffix(const std::vector<std::string>& notes) {
    std::string out;
    for (const std::string& note : notes)
        out += ", " + note;
    return out;
}

std::string prompted_notice(std::string_view target, const Result<std::string>& reply,
                            std::string_view suffix) {
    if (!reply) return "Wing send failed: " + reply.error();
    return "Wing " + std::string(target) + ": " + *reply + std::string(suffix);
}

}  // namespace kv::exports
