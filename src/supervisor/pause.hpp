#pragma once
// The supervisor's long waits (back-off pauses of seconds) go through a Sleeper, so that tests
// drive them with a manual clock instead of sleeping. Short polls (tens of milliseconds) stay real.
//
// Threads: any thread may sleep; a stop request wakes it early.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kv::supervisor {

class Sleeper {
  public:
    virtual ~Sleeper() = default;
    // Returns after `duration`, or earlier once `stop` is requested.
    virtual void sleep_for(std::chrono::nanoseconds duration, std::stop_token stop = {}) = 0;
};

class SystemSleeper final : public Sleeper {
  public:
    void sleep_for(std::chrono::nanoseconds duration, std::stop_token stop = {}) override {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, stop, duration, [] { return false; });
    }

  private:
    std::mutex mu_;
    std::condition_variable_any cv_;
};

// The machine's sleeper, shared.
inline Sleeper& system_sleeper() {
    static SystemSleeper sleeper;
    return sleeper;
}

}  // namespace kv::supervisor
