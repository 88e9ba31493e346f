#pragma once
// Fixtures shared by the audio folder's tests.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "audio/layer.hpp"

namespace kv::test {

inline constexpr std::size_t kPulseHost = 1;

using audio::DeviceWatch;
using audio::Host;
using audio::Layer;

// A layer over another that counts the PulseAudio host's openings (one per watcher snapshot)
// and can hold one up or make it throw.
class CountingLayer final : public Layer {
  public:
    explicit CountingLayer(Layer& inner) : inner_(inner) {}

    Result<std::unique_ptr<Host>> open_host(std::size_t index) override {
        auto host = inner_.open_host(index);
        if (index == kPulseHost) {
            // Counted once the fake host has taken its copy of the world.
            std::unique_lock lock(mu_);
            ++opened_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !hold_; });
            if (throw_next_) {
                throw_next_ = false;
                throw std::runtime_error("listing exploded");
            }
        }
        return host;
    }
    Result<std::unique_ptr<DeviceWatch>> watch_devices(std::function<void()> wake) override {
        return inner_.watch_devices(std::move(wake));
    }

    void hold(bool on) {
        std::lock_guard lock(mu_);
        hold_ = on;
        cv_.notify_all();
    }
    void throw_next() {
        std::lock_guard lock(mu_);
        throw_next_ = true;
    }
    // Waits until at least n snapshots have read the world.
    void wait_opened(int n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return opened_ >= n; });
    }
    int opened() {
        std::lock_guard lock(mu_);
        return opened_;
    }

  private:
    Layer& inner_;
    std::mutex mu_;
    std::condition_variable cv_;
    int opened_ = 0;
    bool hold_ = false;
    bool throw_next_ = false;
};

}  // namespace kv::test
