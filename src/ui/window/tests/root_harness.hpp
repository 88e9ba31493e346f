#pragma once
// The window's root on the framework's test app: its link against a scripted engine on loopback
// (or none), its settings in a scratch configuration folder, time on the virtual clock. The test
// root runs the root's creation sequence and keeps the state it made for the test to look at.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dravik/testing/test_app.hpp"
#include "proto/to_ui.hpp"
#include "supervisor/window_mode.hpp"
#include "ui/link/commands.hpp"
#include "ui/link/testing/fake_engine.hpp"
#include "ui/window/host.hpp"
#include "ui/window/layout.hpp"
#include "ui/window/root_state.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"
#include "util/testing/scratch.hpp"

namespace kv::ui::window::test {

using namespace std::chrono_literals;
using link::test::FakeClient;
using link::test::FakeEngine;

// A project named `file` with the sources Main and Sub and the given traces.
inline proto::State engine_state(std::string file = "Venue",
                                 std::vector<project::Trace> traces = {}) {
    proto::State s;
    s.run.status = "Stopped";
    s.project.sources = {"Main", "Sub"};
    s.project.traces = std::move(traces);
    s.project.design.sources = {project::Source::named("Main"), project::Source::named("Sub")};
    s.project.position = "FOH";
    s.file = {std::move(file), false};
    s.projects = {"Venue"};
    return s;
}

inline std::string greeting(const proto::State& state = engine_state(), std::uint64_t stamp = 0) {
    return link::test::hello_line(stamp ? stamp : build_stamp()) + link::test::line_of(state);
}

struct RootSetup {
    AppOptions options;
    std::optional<Root> root;
    int renders = 0;
    // Runs in the root's render after the creation sequence (a test's extra reads).
    std::function<void(const Root&)> after;
    // A component below the root, when set.
    dravik::Node (*child)() = nullptr;
};
inline RootSetup* g_setup = nullptr;

inline dravik::Node harness_root() {
    Root root = use_root(g_setup->options);
    ++g_setup->renders;
    if (g_setup->after) g_setup->after(root);
    g_setup->root = root;
    return g_setup->child ? dravik::component(g_setup->child, "child") : dravik::placeholder();
}

class RootHarness : public ::testing::Test {
  protected:
    RootHarness() {
        link::detail::reset_process_link_for_tests();
        supervisor::detail::reset_opened_files_for_tests();
        g_setup = &setup;
        auto& config = setup.options.link;
        config.probe.hello_read = 2s;
        config.probe.state_read = 5s;
        config.spawn_supervisor = [this] { ++spawns; };
        // No web remote answers, whatever runs on this machine's remote port.
        setup.options.remote_probe = [] { return std::vector<std::string>(); };
        // No release server here: the root's own check fails at once and only logs.
        UpdateClient no_server;
        no_server.check = [] {
            return update::UpdateAnswer{update::CheckFailed{"no server in tests"}};
        };
        setup.options.update = std::move(no_server);
        config.first_render_clock = &first_render_clock;
        config.first_render_sleep = [this](std::chrono::milliseconds d) {
            first_render_clock.advance(d);
        };
    }
    ~RootHarness() override {
        app.reset();
        g_setup = nullptr;
        link::detail::reset_process_link_for_tests();
        supervisor::detail::reset_opened_files_for_tests();
    }

    // The root's first render against an engine that greets with `state`.
    void start_connected(const proto::State& state = engine_state()) {
        engine = std::make_unique<FakeEngine>();
        std::thread greet([&] {
            client = engine->next();
            if (client) client->send(greeting(state));
        });
        start(engine->port());
        greet.join();
        ASSERT_TRUE(client);
        ASSERT_TRUE(pump_until([&] {
            return std::holds_alternative<link::status::Connected>(s().link.status.peek());
        }));
    }
    // The root's first render with no engine answering.
    void start_offline() {
        nothing = std::make_unique<link::test::ClosedPort>();
        start(nothing->port());
    }
    void start(std::uint16_t port) {
        setup.options.link.probe.port = port;
        app = std::make_unique<dravik::test::TestApp>(harness_root);
        app->dom.set_waker([this] {
            std::lock_guard lock(wake_mu);
            woken = true;
            wake_cv.notify_all();
        });
    }

    const state::WindowState& s() const { return setup.root->state; }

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

    // Runs `f` on the interface thread, as a handler would, then lets the window catch up.
    void on_ui(const std::function<void()>& f) {
        app->dom.in_scope(app->dom.root_scope(), f);
        app->update();
    }

    // Sends one delta and waits until the window has applied it (`applied` holds).
    bool push(proto::Delta delta, const std::function<bool()>& applied) {
        client->send(link::test::delta_line(0, std::move(delta)));
        return pump_until(applied);
    }

    // The next command line the window sends that `wanted` accepts, pumping the window while
    // waiting; none when none comes within `limit`.
    std::optional<proto::Command> command_where(
        const std::function<bool(const proto::Command&)>& wanted,
        std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            app->update();
            if (auto c = client->read_command(20ms); c && wanted(*c)) return c;
        }
        return std::nullopt;
    }
    template <class C>
    std::optional<C> command_of(std::chrono::milliseconds limit = 5s) {
        auto c = command_where([](const proto::Command& c) { return std::holds_alternative<C>(c); },
                               limit);
        if (!c) return std::nullopt;
        return std::get<C>(*c);
    }

    kv::test::ScratchDir home;
    kv::test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().string()};
    RootSetup setup;
    int spawns = 0;
    ManualClock first_render_clock;
    std::unique_ptr<FakeEngine> engine;
    std::unique_ptr<link::test::ClosedPort> nothing;
    std::shared_ptr<FakeClient> client;
    std::unique_ptr<dravik::test::TestApp> app;
    std::mutex wake_mu;
    std::condition_variable wake_cv;
    bool woken = false;
};

}  // namespace kv::ui::window::test
