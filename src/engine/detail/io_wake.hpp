#pragma once
// Waking tasks of the server's thread from other threads without ever blocking that thread.
//
// `IoPost` posts work to the server's executor until it is closed (when the server ends), so
// a late wake-up from the owner thread never reaches a finished server. `Wakeup` is what one
// task sleeps on: pokes from its own thread are direct, pokes from other threads go through a
// hook that posts at most one wake-up at a time, however often it is called.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::engine::detail {

class IoPost {
  public:
    explicit IoPost(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Any thread. Dropped once closed.
    void post(std::function<void()> work) {
        std::lock_guard lock(mu_);
        if (open_) boost::asio::post(executor_, std::move(work));
    }
    // The server's thread, before the executor goes away.
    void close() {
        std::lock_guard lock(mu_);
        open_ = false;
    }

  private:
    std::mutex mu_;
    boost::asio::any_io_executor executor_;
    bool open_ = true;
};

class Wakeup : public std::enable_shared_from_this<Wakeup> {
  public:
    Wakeup(boost::asio::any_io_executor executor, std::shared_ptr<IoPost> io)
        : timer_(executor), io_(std::move(io)), flag_(std::make_shared<Flag>()) {}

    // The server's thread.
    void poke() {
        poked_ = true;
        timer_.cancel();
    }

    // A hook for a channel's wake-up: callable from any thread, never blocks, posts at most one
    // wake-up until that one has run. It holds the task only weakly.
    std::function<void()> remote_hook() {
        return [flag = flag_, io = io_, self = weak_from_this()] {
            if (flag->posted.exchange(true)) return;
            io->post([flag, self] {
                flag->posted = false;
                if (auto wake = self.lock()) wake->poke();
            });
        };
    }

    // Returns once poked since the last return (at once if that happened already), or at the
    // deadline.
    boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
        if (!poked_) {
            timer_.expires_at(deadline);
            (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        poked_ = false;
    }
    boost::asio::awaitable<void> wait() {
        return wait_until(std::chrono::steady_clock::time_point::max());
    }

  private:
    struct Flag {
        std::atomic<bool> posted{false};
    };

    boost::asio::steady_timer timer_;
    std::shared_ptr<IoPost> io_;
    std::shared_ptr<Flag> flag_;
    bool poked_ = false;
};

}  // namespace kv::engine::detail
