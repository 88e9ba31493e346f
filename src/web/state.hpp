#pragma once
// The one state that every request, browser session and relay of the web remote shares: where
// the page files are, where the engine listens, and the limits. Copies are cheap and share the
// limits (reference-counted); page folder, engine address and the two numbers are values.
//
// Thread rules: every member may be used from any thread. Each bucket and `last_settings` has a
// mutex of its own, held only for arithmetic or one comparison and copy, never across a wait.
#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "settings/engine.hpp"
#include "web/notifier.hpp"
#include "web/options.hpp"
#include "web/token_bucket.hpp"

namespace kv::web {

// Permits taken without waiting; none left means a refusal.
class Permits : public std::enable_shared_from_this<Permits> {
  public:
    explicit Permits(std::size_t count) : available_(count) {}

    // One permit, given back when its holder drops it.
    class Permit {
      public:
        Permit() = default;
        explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::move(other.owner_);
            }
            return *this;
        }
        ~Permit() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        void release() {
            if (owner_) owner_->give_back();
            owner_.reset();
        }

      private:
        std::shared_ptr<Permits> owner_;
    };

    std::optional<Permit> try_take() {
        std::lock_guard lock(mu_);
        if (available_ == 0) return std::nullopt;
        --available_;
        return Permit(shared_from_this());
    }
    std::size_t available() const {
        std::lock_guard lock(mu_);
        return available_;
    }

  private:
    void give_back() {
        std::lock_guard lock(mu_);
        ++available_;
    }

    mutable std::mutex mu_;
    std::size_t available_;
};

// A counting semaphore whose waiters are served first come, first served, suspending the task
// and never a thread. Waiters must run on a strand (their wake-up is posted to it).
class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
  public:
    explicit AsyncSemaphore(std::size_t count) : available_(count) {}

    class Permit {
      public:
        Permit() = default;
        explicit Permit(std::shared_ptr<AsyncSemaphore> owner) : owner_(std::move(owner)) {}
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::move(other.owner_);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release() {
            if (owner_) owner_->give_back();
            owner_.reset();
        }

      private:
        std::shared_ptr<AsyncSemaphore> owner_;
    };

    // A permit once one is free; waiters get theirs in the order they asked.
    boost::asio::awaitable<Permit> take() {
        auto self = shared_from_this();
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mu_);
            if (available_ > 0 && waiters_.empty()) {
                --available_;
                co_return Permit(self);
            }
            waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
            waiters_.push_back(waiter);
        }
        while (!waiter->granted.load())
            co_await waiter->wake->wait();
        co_return Permit(self);
    }

    std::size_t available() const {
        std::lock_guard lock(mu_);
        return available_;
    }
    std::size_t waiting() const {
        std::lock_guard lock(mu_);
        return waiters_.size();
    }

  private:
    struct Waiter {
        explicit Waiter(boost::asio::any_io_executor executor)
            : wake(std::make_shared<Notifier>(std::move(executor))) {}
        std::shared_ptr<Notifier> wake;
        std::atomic<bool> granted{false};
    };

    void give_back() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mu_);
            if (waiters_.empty()) {
                ++available_;
                return;
            }
            // The permit goes straight to the first waiter.
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next->granted.store(true);
        next->wake->notify();
    }

    mutable std::mutex mu_;
    std::size_t available_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The settings of the last SetSettings line any browser sent that decoded.
class LastSettings {
  public:
    // Stores `next` and answers what was stored before, as one step under the lock.
    std::optional<settings::EngineSettings> exchange(const settings::EngineSettings& next) {
        std::lock_guard lock(mu_);
        auto previous = std::move(stored_);
        stored_ = next;
        return previous;
    }
    std::optional<settings::EngineSettings> peek() const {
        std::lock_guard lock(mu_);
        return stored_;
    }

  private:
    mutable std::mutex mu_;
    std::optional<settings::EngineSettings> stored_;
};

struct WebState {
    std::optional<std::filesystem::path> page_dir;
    boost::asio::ip::tcp::endpoint engine_addr;
    std::shared_ptr<Permits> remotes;
    std::shared_ptr<LockedBucket> command_pace;
    std::shared_ptr<LockedBucket> import_pace;
    std::shared_ptr<LockedBucket> start_pace;
    std::shared_ptr<LockedBucket> connect_rate;
    std::shared_ptr<AsyncSemaphore> file_reads;
    std::shared_ptr<LastSettings> last_settings;
    double command_rate = 1000.0;
    double command_burst = 2000.0;

    // The state with the page folder as its only input; the buckets are full at `now`.
    static WebState build(std::optional<std::filesystem::path> page_dir, const WebOptions& options,
                          Mono now);
};

}  // namespace kv::web
