#pragma once
// Runs a run's or meter's passes one at a time on the fake world: the thread's sleep waits until
// the test grants a pass, then runs the world for the sleep's time (which moves the attached
// manual clock). A pass ends by taking the commands queued meanwhile, so commands sent between
// steps show in the record only after the second step.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "audio/hosts/fake/fake.hpp"

namespace kv::test {

class Stepper {
  public:
    explicit Stepper(audio::fake::FakeWorld& world) : world_(world) {}
    ~Stepper() { release(); }

    // The thread's sleep.
    void sleep(std::chrono::nanoseconds d) {
        {
            std::unique_lock lock(mu_);
            ++arrived_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return free_ || granted_ > used_; });
            ++used_;
        }
        world_.advance(d);
    }

    // Lets `n` more passes run and waits until the thread is back at its sleep after them.
    // False when it did not come back within 20 s (it ended, or hangs).
    bool step(std::size_t n = 1) {
        std::unique_lock lock(mu_);
        granted_ += n;
        cv_.notify_all();
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            return arrived_ > granted_ || ended_;
        }) && !ended_;
    }

    // A spawn for the thread's context that tells the stepper when the body has returned.
    std::function<std::thread(std::function<void()>)> spawner() {
        return [this](std::function<void()> body) {
            return std::thread([this, body = std::move(body)] {
                body();
                std::lock_guard lock(mu_);
                ended_ = true;
                cv_.notify_all();
            });
        };
    }

    bool ended() {
        std::lock_guard lock(mu_);
        return ended_;
    }

    // Waits until the thread first reaches its sleep (its set-up is done).
    bool ready() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            return arrived_ > 0 || ended_;
        }) && !ended_;
    }

    // Every later sleep passes at once (for stopping the thread).
    void release() {
        std::lock_guard lock(mu_);
        free_ = true;
        cv_.notify_all();
    }

  private:
    audio::fake::FakeWorld& world_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t arrived_ = 0;
    std::size_t granted_ = 0;
    std::size_t used_ = 0;
    bool free_ = false;
    bool ended_ = false;
};

}  // namespace kv::test
