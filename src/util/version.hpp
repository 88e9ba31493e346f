#pragma once
#include <string_view>

namespace kv {

// The program's version text: the date and time of its build in UTC, year.month.day-hourminute
// ("2026.11.24-2127"). The program itself carries the time of the build that linked it; tests and
// benchmarks carry the time their build folder was first configured.
std::string_view version();

}  // namespace kv
