#include "util/clock.hpp"

#include <stdexcept>

namespace kv {

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock(Wall wall_start)
    : mono_(Mono{} + std::chrono::hours(24)), wall_(wall_start) {}

ManualClock::Wall ManualClock::default_wall_start() {
    using namespace std::chrono;
    return sys_days{year{2024} / January / 1};
}

ManualClock::Mono ManualClock::now() const {
    std::lock_guard lock(mu_);
    return mono_;
}

ManualClock::Wall ManualClock::wall_now() const {
    std::lock_guard lock(mu_);
    return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
    if (step < std::chrono::nanoseconds::zero()) {
        throw std::invalid_argument("a monotonic clock cannot go back");
    }
    std::lock_guard lock(mu_);
    mono_ += std::chrono::duration_cast<Mono::duration>(step);
    wall_ += std::chrono::duration_cast<Wall::duration>(step);
}

void ManualClock::set(Mono t) {
    std::lock_guard lock(mu_);
    if (t < mono_) throw std::invalid_argument("a monotonic clock cannot go back");
    mono_ = t;
}

void ManualClock::set_wall(Wall t) {
    std::lock_guard lock(mu_);
    wall_ = t;
}

}  // namespace kv
