// The link task on the virtual clock: finding and starting the engine, the back-offs, stopping
// and restarting, and which queued commands reach which engine.
#include <gtest/gtest.h>

#include <thread>

#include "ui/link/tests/link_harness.hpp"
#include "util/process.hpp"

namespace kv::ui::link {
namespace {

using namespace std::chrono_literals;
using dravik::Duration;
using test::ClosedPort;
using test::FakeClient;
using test::FakeEngine;
using test::greeting;

class LinkTask : public test::LinkHarness {};

// Accepts every connection and closes it at once: a port that answers but never greets.
class Slammer {
  public:
    Slammer() : thread_([this] { run(); }) {}
    ~Slammer() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return engine_.port(); }
    std::size_t accepted() const { return engine_.accepted(); }

  private:
    void run() {
        while (!stop_) {
            if (auto c = engine_.next(20ms)) c->close();
        }
    }
    FakeEngine engine_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(LinkTask, AFailedHandshakeBacksOffAndNeverStartsTheEngine) {
    Slammer slammer;
    start(slammer.port());
    EXPECT_EQ(spawns, 0) << "something answers, so the first render starts nothing";
    EXPECT_TRUE(has_status(status::Connecting{}));
    gate.close();
    EXPECT_EQ(backoffs(5), (std::vector<Duration>{500ms, 1s, 2s, 2s, 2s}));
    EXPECT_EQ(spawns, 0);
    EXPECT_EQ(run_text(), "Engine lost: reconnecting\u2026");
    EXPECT_TRUE(logged("warning engine: closed before the hello"));
}

TEST_F(LinkTask, AnAbsentEngineIsStartedOnceAndAgainOnlyAfterMoreThan15s) {
    ClosedPort nothing;
    start(nothing.port());
    EXPECT_EQ(spawns, 1) << "the first render starts the engine";
    EXPECT_TRUE(logged("warning the engine did not answer within 5 s; going on connecting"));
    EXPECT_GE(gate.calls(), 100u) << "a probe every 50 ms for 5 s";
    EXPECT_TRUE(has_status(status::Connecting{}));

    gate.close();
    ASSERT_TRUE(release());  // the task's first probe, at 0 s
    ASSERT_EQ(sleep_started(), Duration(500ms));
    EXPECT_EQ(run_text(), "Starting the engine\u2026");
    app->advance(500ms);  // the second probe starts at 0.5 s and is held
    app->advance(14500ms);
    ASSERT_TRUE(release());  // judged at 15 s exactly
    ASSERT_EQ(sleep_started(), Duration(1s));
    EXPECT_EQ(spawns, 1) << "15 s exactly is not enough";
    app->advance(1s);
    ASSERT_TRUE(release());  // at 16 s
    ASSERT_EQ(sleep_started(), Duration(2s));
    EXPECT_EQ(spawns, 2);
}

TEST_F(LinkTask, AnEngineThatAnswersSoonAfterBeingStartedIsConnectedOnTheFirstRender) {
    ClosedPort nothing;
    std::unique_ptr<FakeEngine> engine;
    std::shared_ptr<FakeClient> client;
    on_first_render_sleep = [&] {
        // The engine comes up 1.2 s after it was started.
        if (!engine && first_render_clock.now() - ManualClock().now() >= 1200ms) {
            engine = std::make_unique<FakeEngine>();
            setup.config.probe.port = engine->port();
            std::thread([&] {
                client = engine->next();
                client->send(greeting());
            }).detach();
        }
    };
    // The first render probes through the runtime's copy of the config: point the gate's probes
    // at the engine once it is up.
    setup.config.run_probe = [&](const ProbeOptions& o) {
        ProbeOptions moved = o;
        if (engine) moved.port = engine->port();
        return gate.probe(moved);
    };
    start(nothing.port());
    EXPECT_EQ(spawns, 1);
    EXPECT_TRUE(logged("info engine started and connected ms=1200"));
    EXPECT_TRUE(has_status(status::Connected{4242, false, false}));
    EXPECT_EQ(link().projects.peek(), test::engine_state().projects) << "shown on the first paint";
    EXPECT_TRUE(link_connected.load());
}

TEST_F(LinkTask, ReRenderingTheRootNeitherProbesNorMakesNewSignals) {
    FakeEngine engine;
    std::shared_ptr<FakeClient> client;
    std::thread greet([&] {
        client = engine.next();
        client->send(greeting());
    });
    setup.after_hook = [&] { (void)link().notice.read(); };
    start(engine.port());
    greet.join();
    ASSERT_TRUE(adopted());
    const EngineLink first = link();
    const std::size_t probes = gate.calls();
    client->send(test::delta_line(0, proto::delta::Notice{"saved"}));
    ASSERT_TRUE(pump_until([&] { return setup.renders >= 2; }));
    EXPECT_EQ(gate.calls(), probes);
    EXPECT_EQ(engine.accepted(), 1u);
    EXPECT_TRUE(link().settings.same(first.settings));
    EXPECT_TRUE(link().status.same(first.status));
    EXPECT_TRUE(link().state.same(first.state));
    EXPECT_TRUE(link().trace_generation.same(first.trace_generation));
}

TEST_F(LinkTask, ShortConnectionsBackOffToFiveSecondsAndALastingOneReconnectsAtOnce) {
    FakeEngine engine;
    setup.config.probe.hello_read = 100ms;
    start(engine.port());  // the first render's probe hears no greeting
    ASSERT_TRUE(engine.next());
    gate.close();
    std::vector<Duration> waits;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(release());
        auto client = engine.next();
        ASSERT_TRUE(client);
        client->send(greeting());
        ASSERT_TRUE(pump_until([&] { return link_connected.load(); }));
        client->close();  // within the same virtual instant: a short connection
        auto d = sleep_started();
        ASSERT_TRUE(d);
        waits.push_back(*d);
        app->advance(*d);
    }
    EXPECT_EQ(waits, (std::vector<Duration>{500ms, 1s, 2s, 4s, 5s, 5s}));

    ASSERT_TRUE(release());
    auto lasting = engine.next();
    ASSERT_TRUE(lasting);
    lasting->send(greeting());
    ASSERT_TRUE(pump_until([&] { return link_connected.load(); }));
    app->advance(3s);
    lasting->close();
    ASSERT_TRUE(release()) << "a connection of 3 s is followed by a probe at once";
    EXPECT_FALSE(app->dom.next_deadline().has_value());
    auto again = engine.next();
    ASSERT_TRUE(again);
    again->send(greeting());
    ASSERT_TRUE(pump_until([&] { return link_connected.load(); }));
    again->close();
    EXPECT_EQ(sleep_started(), Duration(500ms)) << "the back-off starts over";
    EXPECT_TRUE(logged("info engine connection closed"));
}

TEST_F(LinkTask, StopFromHereWaitsForTheEngineAndStopsWantingIt) {
    auto engine = std::make_unique<FakeEngine>();
    const std::uint16_t port = engine->port();
    std::shared_ptr<FakeClient> client;
    std::thread greet([&] {
        client = engine->next();
        client->send(greeting());
    });
    start(port);
    greet.join();
    ASSERT_TRUE(adopted());

    auto [reply, answer] = dravik::oneshot<bool>();
    queue_command(request::StopEngine{std::move(reply)});
    ASSERT_TRUE(pump_until([&] { return has_status(status::Stopped{}); }));
    auto command = client->read_command();
    ASSERT_TRUE(command);
    EXPECT_EQ(*command, proto::Command(proto::cmd::Shutdown{}));
    EXPECT_TRUE(has_status(status::Stopped{}));
    EXPECT_FALSE(answer.try_recv().has_value()) << "the reply waits for the engine";
    client->send(test::delta_line(0, proto::delta::Stopping{}));
    engine.reset();  // the engine closes the connection and goes
    std::optional<std::optional<bool>> answered;
    ASSERT_TRUE(pump_until([&] { return (answered = answer.try_recv()).has_value(); }));
    EXPECT_EQ(*answered, std::optional<bool>(true));
    EXPECT_TRUE(logged("info the engine was stopped from here"));
    EXPECT_EQ(run_text(), "Engine stopped");

    gate.close();
    app->advance(*sleep_started());
    EXPECT_EQ(backoffs(3).size(), 3u);
    EXPECT_EQ(spawns, 0) << "an engine stopped from here is not started again";
    EXPECT_TRUE(has_status(status::Stopped{}));
}

TEST_F(LinkTask, AStopThatTheEngineIgnoresEndsAfterSixSecondsWithAWarning) {
    FakeEngine engine;
    std::shared_ptr<FakeClient> client;
    std::thread greet([&] {
        client = engine.next();
        client->send(greeting());
    });
    start(engine.port());
    greet.join();
    ASSERT_TRUE(adopted());
    auto [reply, answer] = dravik::oneshot<bool>();
    queue_command(request::StopEngine{std::move(reply)});
    ASSERT_TRUE(pump_until([&] { return app->dom.next_deadline().has_value(); }));
    ASSERT_TRUE(client->read_command().has_value());
    app->advance(6s - 1ns);
    EXPECT_FALSE(answer.try_recv().has_value());
    app->advance(1ns);
    std::optional<std::optional<bool>> answered;
    ASSERT_TRUE(pump_until([&] { return (answered = answer.try_recv()).has_value(); }));
    EXPECT_EQ(*answered, std::optional<bool>(false)) << "the reply says the engine still runs";
    EXPECT_TRUE(logged("warning the engine did not shut down within 6s"));
    EXPECT_TRUE(logged("info the engine was stopped from here"));
}

TEST_F(LinkTask, AnEngineStoppedElsewhereIsWantedAgainOnceAnotherAnswers) {
    auto engine = std::make_unique<FakeEngine>();
    const std::uint16_t port = engine->port();
    std::shared_ptr<FakeClient> client;
    std::thread greet([&] {
        client = engine->next();
        client->send(greeting());
    });
    start(port);
    greet.join();
    ASSERT_TRUE(link_connected.load());
    gate.close();

    client->send(test::delta_line(0, proto::delta::Stopping{}));
    ASSERT_TRUE(pump_until([&] { return has_status(status::Stopped{}); }));
    engine.reset();
    ASSERT_TRUE(pump_until([&] { return logged("info the engine was stopped elsewhere"); }));
    app->advance(*sleep_started());
    EXPECT_EQ(backoffs(3).size(), 3u);
    EXPECT_EQ(spawns, 0);
    EXPECT_EQ(run_text(), "Engine stopped");

    // Someone starts an engine again: this window connects and wants it from then on.
    engine = std::make_unique<FakeEngine>(port);
    ASSERT_TRUE(release());
    client = engine->next();
    ASSERT_TRUE(client);
    client->send(greeting());
    ASSERT_TRUE(pump_until([&] { return link_connected.load(); }));
    engine.reset();
    ASSERT_TRUE(pump_until([&] { return has_status(status::Connecting{}); }));
    app->advance(*sleep_started());
    backoffs(10);
    EXPECT_TRUE(has_status(status::Connecting{})) << "wanted again";
    EXPECT_EQ(spawns, 1) << "and started once nothing answered for more than 15 s";
}

TEST_F(LinkTask, RestartShutsTheEngineDownAndStartsItAtOnce) {
    auto engine = std::make_unique<FakeEngine>();
    std::shared_ptr<FakeClient> client;
    std::thread greet([&] {
        client = engine->next();
        client->send(greeting());
    });
    start(engine->port());
    greet.join();
    ASSERT_TRUE(adopted());
    gate.close();
    queue_command(request::RestartEngine{});
    ASSERT_TRUE(pump_until([&] { return has_status(status::Connecting{}); }));
    EXPECT_EQ(client->read_command(), proto::Command(proto::cmd::Shutdown{}));
    engine.reset();
    ASSERT_TRUE(release()) << "the next probe follows at once";
    ASSERT_TRUE(sleep_started());
    EXPECT_EQ(spawns, 1) << "nothing listens: the engine is started without waiting";
    EXPECT_TRUE(logged("info restarting the engine"));
    EXPECT_EQ(run_text(), "Starting the engine\u2026");
}

TEST_F(LinkTask, AStopAskedWhileNoEngineAnswersIsCarriedToTheNextOne) {
    auto nothing = std::make_unique<ClosedPort>();
    const std::uint16_t port = nothing->port();
    start(port);
    gate.close();
    ASSERT_TRUE(release());
    auto wait = sleep_started();
    ASSERT_TRUE(wait);

    auto [reply, answer] = dravik::oneshot<bool>();
    queue_command(request::StopEngine{std::move(reply)});
    app->advance(*wait);
    ASSERT_TRUE(release());
    wait = sleep_started();
    ASSERT_TRUE(wait);
    EXPECT_TRUE(has_status(status::Stopped{})) << "not wanted from the moment it was asked";
    EXPECT_EQ(run_text(), "Engine stopped");
    EXPECT_FALSE(answer.try_recv().has_value()) << "the reply waits for an engine";

    nothing.reset();
    FakeEngine engine(port);
    app->advance(*wait);
    ASSERT_TRUE(release());
    auto client = engine.next();
    ASSERT_TRUE(client);
    client->send(greeting());
    ASSERT_TRUE(pump_until([&] { return app->dom.next_deadline().has_value(); }))
        << "the shutdown waits for the engine to close";
    EXPECT_EQ(client->read_command(), proto::Command(proto::cmd::Shutdown{}));
    client->close();
    std::optional<std::optional<bool>> answered;
    ASSERT_TRUE(pump_until([&] { return (answered = answer.try_recv()).has_value(); }));
    EXPECT_EQ(*answered, std::optional<bool>(true));
    EXPECT_TRUE(logged("info the engine was stopped from here"));
    EXPECT_EQ(link().state.peek(), nullptr) << "the stopped engine's state is never adopted";
}

TEST_F(LinkTask, ARestartAskedWhileAwayRestartsOnlyAnEngineOfAnotherBuild) {
    for (bool another_build : {false, true}) {
        SCOPED_TRACE(another_build);
        auto nothing = std::make_unique<ClosedPort>();
        const std::uint16_t port = nothing->port();
        start(port);
        gate.close();
        ASSERT_TRUE(release());
        auto wait = sleep_started();
        ASSERT_TRUE(wait);
        const int spawned = spawns;
        queue_command(request::RestartEngine{});
        app->advance(*wait);
        ASSERT_TRUE(release());
        ASSERT_TRUE(sleep_started());
        EXPECT_EQ(spawns, spawned + 1) << "asked to restart: started at once";

        nothing.reset();
        FakeEngine engine(port);
        app->advance(*sleep_started());
        ASSERT_TRUE(release());
        auto client = engine.next();
        ASSERT_TRUE(client);
        client->send(greeting(test::engine_state(), another_build ? build_stamp() + 7 : 0));
        if (another_build) {
            ASSERT_TRUE(pump_until([&] { return app->dom.next_deadline().has_value(); }));
            EXPECT_EQ(client->read_command(), proto::Command(proto::cmd::Shutdown{}));
            client->close();
            ASSERT_TRUE(pump_until([&] { return logged("info restarting the engine"); }));
        } else {
            ASSERT_TRUE(pump_until([&] { return link_connected.load(); }));
            send_if_connected(proto::Command(proto::cmd::Start{}));
            EXPECT_EQ(next_command(*client), proto::Command(proto::cmd::Start{}))
                << "the restart was dropped: the first line is the next command";
            EXPECT_TRUE(has_status(status::Connected{4242, false, false}));
        }
        gate.open();
        app.reset();
        detail::reset_process_link_for_tests();
    }
}

TEST_F(LinkTask, CommandsReachOnlyTheEngineTheyWereQueuedFor) {
    // During the first render, after the hook found an engine: written before anything else.
    FakeEngine engine;
    std::shared_ptr<FakeClient> client;
    std::thread greet([&] {
        client = engine.next();
        client->send(greeting());
    });
    setup.after_hook = [&] {
        if (setup.renders == 1) {
            send_if_connected(proto::Command(proto::cmd::Start{}));
            queue_command(proto::Command(proto::cmd::FindDelay{}));
        }
    };
    start(engine.port());
    greet.join();
    EXPECT_EQ(next_command(*client), proto::Command(proto::cmd::Start{}));
    EXPECT_EQ(next_command(*client), proto::Command(proto::cmd::FindDelay{}));

    // Queued while the engine is away, before and while the next probe is out: dropped, never
    // written to the next engine.
    gate.close();
    client->close();
    ASSERT_TRUE(pump_until([&] { return has_status(status::Connecting{}); }));
    queue_command(proto::Command(proto::cmd::Snap{}));
    app->advance(*sleep_started());
    ASSERT_TRUE(pump_until([&] { return gate.holding(); }));
    queue_command(proto::Command(proto::cmd::ResetMeter{}));
    gate.let_one_go();
    auto next = engine.next();
    ASSERT_TRUE(next);
    next->send(greeting());
    ASSERT_TRUE(pump_until([&] { return link_connected.load(); }));
    send_if_connected(proto::Command(proto::cmd::Stop{}));
    EXPECT_EQ(next_command(*next), proto::Command(proto::cmd::Stop{}));
}

// An engine that went away mid-run and comes back stopped says so, once; one that went away
// idle comes back with its own run line.
TEST_F(LinkTask, AnEngineLostMidRunComesBackSayingTheMeasurementWasStopped) {
    FakeEngine engine;
    proto::State measuring = test::engine_state();
    measuring.run.running = true;
    measuring.run.status = "Measuring";
    std::shared_ptr<FakeClient> client;
    std::thread greet([&] {
        client = engine.next();
        client->send(greeting(measuring));
    });
    start(engine.port());
    greet.join();
    ASSERT_TRUE(pump_until([&] { return run_text() == "Measuring"; }));

    const auto lose_and_reconnect = [&](const proto::State& back) {
        gate.close();
        client->close();
        ASSERT_TRUE(pump_until([&] { return has_status(status::Connecting{}); }));
        app->advance(*sleep_started());
        ASSERT_TRUE(release());
        client = engine.next();
        ASSERT_TRUE(client);
        client->send(greeting(back));
        ASSERT_TRUE(pump_until([&] { return link_connected.load(); }));
    };
    lose_and_reconnect(test::engine_state());
    EXPECT_EQ(run_text(), "The engine restarted; the measurement was stopped.");
    EXPECT_FALSE(link().run.peek().running);
    lose_and_reconnect(test::engine_state());
    EXPECT_EQ(run_text(), "Stopped") << "said once only";
}

TEST_F(LinkTask, AnIncompatibleEngineIsHeldUntilItIsStoppedFromHere) {
    FakeEngine engine;
    std::shared_ptr<FakeClient> client;
    std::thread greet([&] {
        client = engine.next();
        client->send(test::hello_line(build_stamp() + 60, 8));
    });
    start(engine.port());
    greet.join();
    EXPECT_EQ(spawns, 0);
    ASSERT_TRUE(pump_until([&] {
        return has_status(status::Incompatible{"protocol 8, this window 9", true});
    }));
    EXPECT_TRUE(
        logged("warning the engine is another build: protocol 8, this window 9 (this window is the "
               "older one)"));
    EXPECT_EQ(run_text(), "The engine is another build: restart it (Engine menu)");

    queue_command(proto::Command(proto::cmd::Start{}));
    queue_command(request::StartEngine{});
    client->send("Frames(anything)\n");
    auto [reply, answer] = dravik::oneshot<bool>();
    queue_command(request::StopEngine{std::move(reply)});
    ASSERT_TRUE(pump_until([&] { return app->dom.next_deadline().has_value(); }));
    EXPECT_EQ(client->read_command(), proto::Command(proto::cmd::Shutdown{}))
        << "nothing but the shutdown is written to it";
    client->close();
    std::optional<std::optional<bool>> answered;
    ASSERT_TRUE(pump_until([&] { return (answered = answer.try_recv()).has_value(); }));
    EXPECT_EQ(*answered, std::optional<bool>(true));
    EXPECT_TRUE(logged("info the engine was stopped from here"));
}

}  // namespace
}  // namespace kv::ui::link
