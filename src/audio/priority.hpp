#pragma once
// Scheduling priority for the threads a measurement depends on: the audio streams' threads must
// be woken within their buffer's time even beside a busy machine, and the analyzer must keep up
// with the streams. Whatever the system refuses is carried on without; the first refusal of
// each kind is logged once at info (target Karvelt::audio::priority).
//
// Threads: each call changes only the calling thread; any thread may call.
#include <cstdint>

namespace kv::audio {

enum class ThreadUrgency : std::uint8_t {
    // Fed by a sound server or device: real-time (FIFO) when granted, else a raised nice value.
    Stream,
    // Steady work that buffers of seconds absorb: a raised nice value, never real-time.
    Analysis,
};

enum class PriorityGranted : std::uint8_t { RealTime, Raised, None };

// Raises the calling thread's priority as far as `urgency` asks and the system grants.
PriorityGranted raise_thread_priority(ThreadUrgency urgency);

}  // namespace kv::audio
