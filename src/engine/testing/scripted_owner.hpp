#pragma once
// The server alone with a scripted owner, for tests and benchmarks: the caller publishes deltas
// and frames itself, decides when subscriptions are answered, and sees the commands that reach
// the owner.
#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/owner_msg.hpp"
#include "engine/published.hpp"
#include "engine/server.hpp"
#include "proto/to_ui.hpp"

namespace kv::engine::test {

class ScriptedOwner {
  public:
    explicit ScriptedOwner(ServeOptions options = {}) {
        auto [tx, rx] = channel<OwnerMsg>();
        auto [deltas_tx, first] = broadcast<PublishedDelta>(kDeltaRingSize);
        deltas = std::move(deltas_tx);
        auto [frames_tx, frames_rx] = latest<FramesValue>(make_frames(proto::Frames{}));
        frames = std::move(frames_tx);
        messages_ = std::move(rx);
        auto bound = bind_listener(0);
        if (!bound) throw std::runtime_error(bound.error().text);
        ::fcntl(*bound, F_SETFL, ::fcntl(*bound, F_GETFL) | O_NONBLOCK);
        port_ = listening_port(*bound);
        server_ = std::thread([this, listener = *bound, options, tx = std::move(tx),
                               frames_rx = std::move(frames_rx)]() mutable {
            boost::asio::thread_pool blocking(1);
            boost::asio::co_spawn(
                io_, serve_engine(listener, std::move(tx), std::move(frames_rx), blocking, options),
                [this](std::exception_ptr, bool result) { served_.set_value(result); });
            io_.run();
            blocking.join();
        });
        owner_ = std::thread([this] { loop(); });
    }

    ~ScriptedOwner() {
        end();
        if (server_.joinable()) server_.join();
    }

    std::uint16_t port() const { return port_; }

    // Subscriptions wait while held; releasing answers them all.
    void hold_subscriptions(bool hold) {
        std::lock_guard lock(mu_);
        hold_ = hold;
        cv_.notify_all();
    }
    // The next subscription is dropped without an answer.
    void drop_next_subscription() {
        std::lock_guard lock(mu_);
        drop_next_ = true;
    }
    int subscriptions() const {
        std::lock_guard lock(mu_);
        return answered_;
    }
    // Waits until `n` subscriptions were answered.
    bool wait_subscriptions(int n, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return answered_ >= n; });
    }
    std::vector<owner_msg::Command> commands() {
        std::lock_guard lock(mu_);
        return commands_;
    }
    bool wait_commands(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return commands_.size() >= n; });
    }

    void publish(std::optional<ClientId> origin, std::uint32_t line, proto::Delta delta) {
        deltas.send(
            PublishedDelta{origin, line, *proto::SharedDelta::make(std::move(delta)), nullptr});
    }

    // Runs `work` on the server's thread while it is held there, so that what `work` does
    // to the channels is seen at once when the server goes on.
    void with_server_paused(const std::function<void()>& work) {
        std::promise<void> parked;
        std::promise<void> release;
        boost::asio::post(io_, [&] {
            parked.set_value();
            release.get_future().wait();
        });
        parked.get_future().wait();
        work();
        release.set_value();
    }

    // The owner goes: the ring and the slot close, the server drains and ends.
    bool end() {
        {
            std::lock_guard lock(mu_);
            if (ended_) return served_result_;
            ended_ = true;
            hold_ = false;
            cv_.notify_all();
        }
        stop_.send(true);
        owner_.join();
        // In the order the owner's state lets them go.
        frames.close();
        deltas.close();
        served_result_ = served_.get_future().get();
        return served_result_;
    }

    DeltaSender deltas;
    FramesSender frames;

  private:
    void loop() {
        for (;;) {
            auto m = messages_.recv_until(std::chrono::steady_clock::now() +
                                          std::chrono::milliseconds(5));
            if (stop_rx_.try_recv().ok()) return;
            if (!m) continue;
            if (auto* c = std::get_if<owner_msg::Command>(&*m)) {
                std::lock_guard lock(mu_);
                commands_.push_back(std::move(*c));
                cv_.notify_all();
            } else if (auto* s = std::get_if<owner_msg::Subscribe>(&*m)) {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return !hold_; });
                if (std::exchange(drop_next_, false)) continue;
                proto::State state;
                state.run.status = "Subscribed " + std::to_string(answered_ + 1);
                s->reply.send(Subscription{std::move(state), deltas.subscribe(), 0});
                ++answered_;
                cv_.notify_all();
            }
        }
    }

    boost::asio::io_context io_{1};
    Receiver<OwnerMsg> messages_;
    std::uint16_t port_ = 0;
    std::thread server_;
    std::thread owner_;
    std::promise<bool> served_;
    bool served_result_ = false;
    std::pair<Sender<bool>, Receiver<bool>> stop_channel_ = channel<bool>();
    Sender<bool>& stop_ = stop_channel_.first;
    Receiver<bool>& stop_rx_ = stop_channel_.second;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool hold_ = false;
    bool drop_next_ = false;
    bool ended_ = false;
    int answered_ = 0;
    std::vector<owner_msg::Command> commands_;
};

}  // namespace kv::engine::test
