#pragma once
// Fixtures shared by the audio folder's tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "audio/devices.hpp"
#include "audio/layer.hpp"
#include "audio/testing/gate_layer.hpp"
#include "audio/watcher.hpp"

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
    Result<std::unique_ptr<DeviceWatch>> watch_devices(audio::WatchWake wake) override {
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

// The engine's side of a start: it starts the watcher and lists the outputs at once, on a
// thread the gate lets pass. Ends the watcher's threads before the layer goes.
struct StartingEngine {
    explicit StartingEngine(GateLayer& layer) : layer_(layer), list_(listed_.get_future()) {
        thread_ = std::thread([this] {
            layer_.set_lister(std::this_thread::get_id());
            auto started = audio::audio_watcher::start_watcher(layer_);
            if (started) watcher_.emplace(std::move(*started));
            listed_.set_value(audio::capture::describe_device(false, layer_));
        });
    }
    ~StartingEngine() {
        if (thread_.joinable()) thread_.join();
        if (!watcher_) return;
        { auto stop = std::move(watcher_->handle); }
        while (watcher_->events.recv()) {
        }
    }
    // Whether the outputs were listed within `limit`.
    bool listed_within(std::chrono::milliseconds limit) {
        return list_.wait_for(limit) == std::future_status::ready;
    }
    // Waits for the start and its list; whether that list names `id`.
    bool first_list_names(const std::string& id) {
        thread_.join();
        for (const auto& [host, devices] : list_.get()) {
            for (const auto& d : devices) {
                if (d.id == id) return true;
            }
        }
        return false;
    }
    audio::audio_watcher::Watcher* watcher() { return watcher_ ? &*watcher_ : nullptr; }

  private:
    GateLayer& layer_;
    std::promise<proto::DeviceList> listed_;
    std::future<proto::DeviceList> list_;
    std::optional<audio::audio_watcher::Watcher> watcher_;
    std::thread thread_;
};

}  // namespace kv::test
