#pragma once
// A window with nothing but the engine link: a root component that calls use_engine_link first,
// on the interface framework's test app with its virtual clock, against fake engines on
// loopback. The link task's waits run on the virtual clock; its probes and sockets are real.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dravik/testing/test_app.hpp"
#include "log/testing/log_capture.hpp"
#include "ui/link/hook.hpp"
#include "ui/link/testing/fake_engine.hpp"
#include "ui/link/tests/fixtures.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"

namespace kv::ui::link::test {

// Holds the link task's probes back until the test lets each one go, so that the virtual
// clock stands where the test wants it when a probe's answer is judged. Open, probes pass.
class ProbeGate {
  public:
    Probe probe(const ProbeOptions& options) {
        {
            std::unique_lock lock(mu_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait_for(lock, 20s, [&] { return open_ || permits_ > 0; });
            if (permits_ > 0) --permits_;
            --waiting_;
            ++calls_;
        }
        return probe_engine(options);
    }
    void close() {
        std::lock_guard lock(mu_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        changed_.notify_all();
    }
    // Whether a probe waits that no permit has been given for yet.
    bool holding() const {
        std::lock_guard lock(mu_);
        return waiting_ > permits_;
    }
    // Lets one held probe go.
    void let_one_go() {
        std::lock_guard lock(mu_);
        ++permits_;
        changed_.notify_all();
    }
    std::size_t calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable changed_;
    bool open_ = true;
    std::size_t permits_ = 0;
    std::size_t waiting_ = 0;
    std::size_t calls_ = 0;
};

// What the root component needs, set by the fixture before the app is made.
struct RootSetup {
    LinkConfig config;
    std::function<void()> after_hook;  // runs in the root's render, after use_engine_link
    std::optional<EngineLink> link;
    int renders = 0;
};
inline RootSetup* g_root = nullptr;

inline dravik::Node link_root() {
    g_root->link = use_engine_link(g_root->config);
    ++g_root->renders;
    if (g_root->after_hook) g_root->after_hook();
    return dravik::placeholder();
}

class LinkHarness : public ::testing::Test {
  protected:
    LinkHarness() : log(kLogTarget) {
        detail::reset_process_link_for_tests();
        g_root = &setup;
        setup.config.probe.hello_read = 2s;
        setup.config.probe.state_read = 5s;
        setup.config.spawn_supervisor = [this] { ++spawns; };
        setup.config.first_render_clock = &first_render_clock;
        setup.config.first_render_sleep = [this](std::chrono::milliseconds d) {
            first_render_clock.advance(d);
            if (on_first_render_sleep) on_first_render_sleep();
        };
        setup.config.run_probe = [this](const ProbeOptions& o) { return gate.probe(o); };
    }
    ~LinkHarness() override {
        gate.open();
        app.reset();
        g_root = nullptr;
        detail::reset_process_link_for_tests();
    }

    // Renders the root the first time: the hook probes port `port`.
    void start(std::uint16_t port) {
        setup.config.probe.port = port;
        app = std::make_unique<dravik::test::TestApp>(link_root);
        app->dom.set_waker([this] {
            std::lock_guard lock(wake_mu);
            woken = true;
            wake_cv.notify_all();
        });
    }

    const EngineLink& link() const { return *setup.link; }

    // Runs the interface thread's work until `done` holds; false after `limit` of real time.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            app->update();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::unique_lock lock(wake_mu);
            wake_cv.wait_for(lock, 20ms, [&] { return woken; });
            woken = false;
        }
    }

    // The next command the window writes to `client`, its interface thread running meanwhile (a
    // queued command is written from there); none when nothing comes within `limit`.
    std::optional<proto::Command> next_command(FakeClient& client,
                                               std::chrono::milliseconds limit = 10s) {
        std::optional<proto::Command> got;
        pump_until([&] { return (got = client.read_command(1ms)).has_value(); }, limit);
        return got;
    }

    // Lets the link task's next probe go once it is made; false when none is made in time.
    bool release(std::chrono::milliseconds limit = 10s) {
        if (!pump_until([&] { return gate.holding(); }, limit)) return false;
        gate.let_one_go();
        return true;
    }

    // Runs until the link task has adopted a State other than the one it holds now.
    bool adopted() {
        const std::shared_ptr<proto::State> held = link().state.peek();
        return pump_until([&] { return link().state.peek() != held; });
    }

    // Waits until the link task sleeps; how long it sleeps for. None when it does not sleep.
    std::optional<dravik::Duration> sleep_started(std::chrono::milliseconds limit = 10s) {
        if (!pump_until([&] { return app->dom.next_deadline().has_value(); }, limit)) {
            return std::nullopt;
        }
        return *app->dom.next_deadline() - app->dom.clock().now();
    }

    // The back-offs of `n` attempts in a row, letting each held probe go and sleeping each out.
    std::vector<dravik::Duration> backoffs(int n) {
        std::vector<dravik::Duration> out;
        for (int i = 0; i < n; ++i) {
            if (!release()) break;
            auto d = sleep_started();
            if (!d) break;
            out.push_back(*d);
            app->advance(*d);
        }
        return out;
    }

    std::string run_text() const { return link().run.peek().status; }
    bool has_status(const LinkStatus& s) const { return link().status.peek() == s; }
    bool logged(const std::string& text) const {
        for (const auto& t : log.texts())
            if (t == text) return true;
        return false;
    }

    // Runs `f` on the interface thread, as a handler would.
    void on_ui(const std::function<void()>& f) { app->dom.in_scope(app->dom.root_scope(), f); }

    RootSetup setup;
    ProbeGate gate;
    std::atomic<int> spawns{0};
    ManualClock first_render_clock;
    std::function<void()> on_first_render_sleep;
    kv::test::LogCapture log;
    std::unique_ptr<dravik::test::TestApp> app;
    std::mutex wake_mu;
    std::condition_variable wake_cv;
    bool woken = false;
};

// An engine greeting and its first state, in one write.
inline std::string greeting(const proto::State& state = engine_state(), std::uint64_t stamp = 0) {
    return hello_line(stamp ? stamp : build_stamp()) + line_of(state);
}

}  // namespace kv::ui::link::test
