#pragma once
// The rate limiter of the web remote: fractional tokens that fill at a constant rate up to a
// capacity, refilled lazily from the time passed whenever the bucket is used. Every operation
// takes the instant to use, so a caller can charge a message at the instant it arrived.
//
// A bare bucket has no lock: one owner, or the mutex of LockedBucket.
#include <mutex>

#include "util/clock.hpp"

namespace kv::web {

using Mono = Clock::Mono;

struct TokenBucket {
    double tokens = 0.0;  // may go below 0 through `reserve` (a debt that refills pay off)
    double rate = 0.0;    // tokens per second
    double capacity = 0.0;
    Mono last{};  // the instant up to which tokens have been added

    // A full bucket.
    TokenBucket(double capacity, double rate, Mono now)
        : tokens(capacity), rate(rate), capacity(capacity), last(now) {}

    // Adds what accrued since `last`; an instant before `last` adds nothing and keeps `last`.
    void refill(Mono now);
    // Refills, then takes n tokens when at least n are there. False: nothing was taken.
    bool take(Mono now, double n);
    // Refills, then takes one token whatever the balance, and answers how long the caller must
    // wait (in seconds, 0 or more) until that token exists.
    double reserve(Mono now);
    // Returns a token that `reserve` took and that was not used, up to the capacity.
    void give_back();
};

// A bucket shared by every browser, behind a mutex held only for the arithmetic.
class LockedBucket {
  public:
    LockedBucket(double capacity, double rate, Mono now) : bucket_(capacity, rate, now) {}

    bool take(Mono now, double n) {
        std::lock_guard lock(mu_);
        return bucket_.take(now, n);
    }
    double reserve(Mono now) {
        std::lock_guard lock(mu_);
        return bucket_.reserve(now);
    }
    void give_back() {
        std::lock_guard lock(mu_);
        bucket_.give_back();
    }
    // A copy for tests and statistics.
    TokenBucket peek() const {
        std::lock_guard lock(mu_);
        return bucket_;
    }

  private:
    mutable std::mutex mu_;
    TokenBucket bucket_;
};

}  // namespace kv::web
