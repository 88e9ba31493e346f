#include "web/token_bucket.hpp"

#include <algorithm>
#include <chrono>

namespace kv::web {

void TokenBucket::refill(Mono now) {
    if (now <= last) return;
    // Whole seconds plus the nanoseconds over them, as the bucket's arithmetic is defined.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
    const double elapsed =
        static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    tokens = std::min(tokens + elapsed * rate, capacity);
    last = now;
}

bool TokenBucket::take(Mono now, double n) {
    refill(now);
    if (tokens < n) return false;
    tokens -= n;
    return true;
}

double TokenBucket::reserve(Mono now) {
    refill(now);
    tokens -= 1.0;
    return tokens < 0.0 ? -tokens / rate : 0.0;
}

void TokenBucket::give_back() {
    tokens = std::min(tokens + 1.0, capacity);
}

}  // namespace kv::web
