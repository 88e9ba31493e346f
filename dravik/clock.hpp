#pragma once
// Time for timers and sleeps. The shell uses the steady clock; tests use a virtual clock that
// moves only when the test advances it.
#include <chrono>

namespace dravik {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

class SteadyClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// Starts at the steady clock's epoch; `VirtualDom::advance` moves it and fires timers on the way.
class VirtualClock final : public Clock {
  public:
    TimePoint now() const override { return now_; }
    void set(TimePoint t) { now_ = t; }

  private:
    TimePoint now_{};
};

}  // namespace dravik
