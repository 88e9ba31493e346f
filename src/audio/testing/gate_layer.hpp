#pragma once
// Test support: a layer that holds the device watcher's snapshots or its subscription back, for
// tests of what happens while the watcher starts.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/layer.hpp"

namespace kv::test {

// The PulseAudio host, the only one the watcher reads.
inline constexpr std::size_t kGatedHost = 1;

// A layer over another that can hold back, before they reach it, the PulseAudio host's openings
// (one per watcher snapshot) and the device subscription, and tells when one waits. Openings on
// the thread named the lister pass freely: that one lists devices as the engine does.
class GateLayer final : public audio::Layer {
  public:
    explicit GateLayer(audio::Layer& inner) : inner_(inner) {}

    Result<std::unique_ptr<audio::Host>> open_host(std::size_t index) override {
        if (index != kGatedHost || std::this_thread::get_id() == lister()) {
            return inner_.open_host(index);
        }
        pass(hold_snapshots_, snapshots_waiting_);
        auto host = inner_.open_host(index);
        std::lock_guard lock(mu_);
        ++snapshots_read_;
        cv_.notify_all();
        return host;
    }
    Result<std::unique_ptr<audio::DeviceWatch>> watch_devices(audio::WatchWake wake) override {
        pass(hold_watch_, watches_waiting_);
        return inner_.watch_devices(std::move(wake));
    }

    void set_lister(std::thread::id id) {
        std::lock_guard lock(mu_);
        lister_ = id;
    }
    void hold_snapshots(bool on) { set(hold_snapshots_, on); }
    void hold_watch(bool on) { set(hold_watch_, on); }
    void wait_snapshot_waiting() { wait_for_count(snapshots_waiting_); }
    void wait_watch_waiting() { wait_for_count(watches_waiting_); }
    // Whether a snapshot has read the world within `limit`.
    bool snapshot_read_within(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return snapshots_read_ > 0; });
    }

  private:
    std::thread::id lister() {
        std::lock_guard lock(mu_);
        return lister_;
    }
    void pass(const bool& hold, int& waiting) {
        std::unique_lock lock(mu_);
        ++waiting;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold; });
    }
    void set(bool& flag, bool on) {
        std::lock_guard lock(mu_);
        flag = on;
        cv_.notify_all();
    }
    void wait_for_count(const int& count) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return count > 0; });
    }

    audio::Layer& inner_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread::id lister_;
    bool hold_snapshots_ = false;
    bool hold_watch_ = false;
    int snapshots_waiting_ = 0;
    int watches_waiting_ = 0;
    int snapshots_read_ = 0;
};

}  // namespace kv::test
