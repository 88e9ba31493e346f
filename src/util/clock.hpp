#pragma once
// Every timed rule reads time through a Clock, so tests drive time instead of sleeping.
#include <chrono>
#include <mutex>

namespace kv {

class Clock {
  public:
    using Mono = std::chrono::steady_clock::time_point;
    using Wall = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    // Monotonic time for deadlines, timeouts and intervals.
    virtual Mono now() const = 0;
    // Calendar time for dates and stamps; it may jump when the system clock is set.
    virtual Wall wall_now() const = 0;
};

class SystemClock final : public Clock {
  public:
    Mono now() const override { return std::chrono::steady_clock::now(); }
    Wall wall_now() const override { return std::chrono::system_clock::now(); }
};

// The machine's clocks, shared.
Clock& system_clock();

// A clock that moves only when told to; safe to read and move from any thread.
class ManualClock final : public Clock {
  public:
    // Monotonic time starts one day after the steady clock's epoch, so instants before the
    // start exist; wall time starts at the given instant.
    explicit ManualClock(Wall wall_start = default_wall_start());

    Mono now() const override;
    Wall wall_now() const override;

    // Moves both clocks forward; a negative step throws std::invalid_argument.
    void advance(std::chrono::nanoseconds step);
    // Sets monotonic time; an instant before the current one throws std::invalid_argument.
    void set(Mono t);
    // Sets wall time alone, either way, as a change of the system clock would.
    void set_wall(Wall t);

    static Wall default_wall_start();  // 2024-01-01 00:00:00 UTC

  private:
    mutable std::mutex mu_;
    Mono mono_;
    Wall wall_;
};

}  // namespace kv
