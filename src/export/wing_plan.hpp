#pragma once
// The commands that set a Behringer WING channel, bus, main or matrix to a strip, as one text,
// with notes on what the console cannot carry. Nothing is sent here. Pure; any thread.
#include <string>
#include <string_view>
#include <vector>

#include "project/strip_records.hpp"
#include "util/result.hpp"

namespace kv::exports {

struct WingPlan {
    std::string text;                // every command, joined by "," without spaces
    std::vector<std::string> notes;  // in the order they arose; may be empty
    bool operator==(const WingPlan&) const = default;
};

// `strip` is the chain as it goes out (zone and air bands already among its bands), `target`
// the console target as typed ("ch 1", "bus 12"), `parts` which parts to send (`zone_eq` and
// `air` are not read). Errors: "no such Wing target: {target}", "{name} has a value that is not
// a number, not sent", "nothing selected to send", checked in that order.
Result<WingPlan> wing_plan(const project::Source& strip, std::string_view target,
                           const project::Parts& parts);

}  // namespace kv::exports
