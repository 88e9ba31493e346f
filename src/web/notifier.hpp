#pragma once
// A notify-one wake-up for the one task that waits on it, across threads. A wake-up given while
// the task is not waiting is kept (one at most), so the next wait ends at once; the waiter may
// also wake without one (it re-checks its sources).
//
// notify() may be called from any thread; wait_until() only by the one waiting task, on the
// executor (strand) the notifier was made with.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/clock.hpp"

namespace kv::web {

class Notifier : public std::enable_shared_from_this<Notifier> {
  public:
    explicit Notifier(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

    void notify() {
        if (permit_.exchange(true)) return;  // a wake-up is already on its way
        boost::asio::post(timer_.get_executor(),
                          [self = shared_from_this()] { self->timer_.cancel(); });
    }

    // Until a wake-up or the deadline, whichever comes first.
    boost::asio::awaitable<void> wait_until(Clock::Mono deadline) {
        if (permit_.exchange(false)) co_return;
        timer_.expires_at(deadline);
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        permit_.store(false);
    }

    // Until a wake-up; a day at most (the caller re-checks its sources either way).
    boost::asio::awaitable<void> wait() {
        return wait_until(std::chrono::steady_clock::now() + std::chrono::hours(24));
    }

  private:
    boost::asio::steady_timer timer_;
    std::atomic<bool> permit_{false};
};

}  // namespace kv::web
