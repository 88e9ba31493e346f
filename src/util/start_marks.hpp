#pragma once
// The moments of the window's start, in milliseconds since its process started, said in one log
// line once the page has painted the engine's state: where a slow start spends its time, read
// from a user's log or by the start benchmark.
#include <string>
#include <string_view>

namespace kv {

// Notes `moment` now; only its first time counts. Any thread; a few microseconds.
void mark_start(std::string_view moment);

// Notes `moment` now, over an earlier time of it: the last of a series (the page's last asset).
void mark_start_again(std::string_view moment);

// The moments noted so far, earliest first: "gtk 120, view 141, ..." (ms, rounded). The start is
// over then: later moments are not noted.
std::string start_marks();

// Milliseconds since this process started (the kernel counts starts in clock ticks: 10 ms).
double ms_since_process_start();

}  // namespace kv
