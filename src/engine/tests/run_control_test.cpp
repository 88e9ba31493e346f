// Run control on the owner: starting and stopping runs, the delay command, settings that
// restart or retune the run and the meter, and the device rules of both views.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/owner.hpp"
#include "engine/tests/fixtures.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::engine::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(RunControl, StartWithoutAnInputRefusesAndLeavesARunningRunAlone) {
    OwnerFixture idle;
    owner::start_run(idle.state);
    EXPECT_FALSE(idle.state.run.running);
    EXPECT_EQ(idle.state.run.status, "Pick an input device first");
    EXPECT_TRUE(idle.state.run.warning);
    EXPECT_EQ(idle.audio.analyzer_starts(), 0);

    OwnerFixture running(with_input());
    owner::start_run(running.state);
    running.state.settings.device.clear();
    owner::start_run(running.state);
    EXPECT_TRUE(running.state.run.running);
    EXPECT_TRUE(running.state.run_handle);
    EXPECT_FALSE(running.audio.analyzer()->stopped());
    EXPECT_EQ(running.state.run.status, "Pick an input device first");
}

TEST(RunControl, StartInTheLevelViewDoesNothing) {
    OwnerFixture f(with_input(settings::View::Spl));
    owner::start_run(f.state);
    EXPECT_FALSE(f.state.run.running);
    EXPECT_EQ(f.state.run.status, "Stopped");
    EXPECT_EQ(f.audio.analyzer_starts(), 0);
}

TEST(RunControl, StartReplacesARunAndKeepsTheStatusStopClearsIt) {
    OwnerFixture f(with_input());
    f.state.run.lost = true;
    f.state.run.status = "Waiting for Mic";
    f.state.run.warning = true;
    owner::start_run(f.state);
    auto first = f.audio.analyzer();
    EXPECT_TRUE(f.state.run.running);
    EXPECT_FALSE(f.state.run.lost);
    EXPECT_EQ(f.state.run.status, "Waiting for Mic");
    owner::start_run(f.state);
    EXPECT_TRUE(first->stopped());
    EXPECT_EQ(f.audio.analyzer_starts(), 2);
    EXPECT_EQ(f.audio.analyzer()->settings().device, "pulse:mic");

    f.state.run.pending = true;
    owner::stop_run(f.state);
    EXPECT_TRUE(f.audio.analyzer()->stopped());
    EXPECT_FALSE(f.state.run_handle);
    EXPECT_EQ(f.state.run, (proto::Run{false, false, false, "Stopped", false, true}));
}

TEST(RunControl, SetDelayClampsAndGoesToTheAnalyzerWhileARunGoesOn) {
    struct Case {
        float ms;
        float setting;
    };
    for (const Case c : {Case{750.0f, 500.0f}, Case{-3.0f, 0.0f}, Case{12.25f, 12.25f},
                         Case{NAN, 0.0f}, Case{INFINITY, 500.0f}}) {
        SCOPED_TRACE(c.ms);
        OwnerFixture f;
        owner::handle_command(f.state, Origin{1, 1}, proto::cmd::SetDelay{c.ms});
        EXPECT_EQ(f.state.settings.delay_ms, c.setting);
    }

    struct RunCase {
        float ms;
        std::uint32_t analyzer_rate;
        std::uint32_t settings_rate;
        std::string sent;
    };
    for (const RunCase& c : {RunCase{2.5f, 48000, 48000, "set delay 120 typed"},
                             RunCase{2.5f, 0, 44100, "set delay 110 typed"},
                             RunCase{750.0f, 96000, 48000, "set delay 48000 typed"},
                             RunCase{0.0104f, 48000, 48000, "set delay 0 typed"}}) {
        SCOPED_TRACE(c.sent);
        auto s = with_input();
        s.sample_rate = c.settings_rate;
        s.delay_ms = 1.0f;
        OwnerFixture f(s);
        owner::start_run(f.state);
        f.audio.analyzer()->update([&](project::Snapshot& r) { r.sample_rate = c.analyzer_rate; });
        owner::handle_command(f.state, Origin{1, 1}, proto::cmd::SetDelay{c.ms});
        EXPECT_EQ(f.audio.analyzer()->messages(), Strings{c.sent});
        EXPECT_EQ(f.state.settings.delay_ms, 1.0f);  // the tick brings it in line
    }
}

// A delay the user set is what the next run starts at, and that run keeps it where it is set as
// the run it was typed in did (the mark was lost on Stop and Start, and under drift the new run
// put the delay back on the arrival). A found delay taken, or another path measured, ends the
// mark; a restart on the same path keeps it.
TEST(RunControl, ATypedDelayIsCarriedToTheNextRunUntilAFoundOneOrAnotherPath) {
    using Step = void (*)(OwnerFixture&);
    const Origin client{1, 1};
    static const auto change = [](OwnerFixture& f, void (*edit)(settings::EngineSettings&)) {
        auto next = f.state.settings;
        edit(next);
        owner::handle_command(f.state, Origin{1, 1}, proto::cmd::SetSettings{next});
    };
    struct Case {
        const char* what;
        bool stopped;  // typed with no run going
        Step after;    // what happens after it is typed
        bool typed;    // the next run's mark
    };
    constexpr bool running = false;
    const Step none = [](OwnerFixture&) {};
    const Case cases[] = {
        {"typed while a run goes on", running, none, true},
        {"typed while stopped", true, none, true},
        {"a find accepted", running,
         [](OwnerFixture& f) {
             owner::handle_command(f.state, Origin{1, 1}, proto::cmd::FindDelay{});
             f.audio.analyzer()->update([](project::Snapshot& r) { r.found_delay = 96; });
             owner::handle_command(f.state, Origin{1, 1}, proto::cmd::AcceptFind{});
         },
         false},
        {"a find accepted by itself after two seconds", running,
         [](OwnerFixture& f) {
             f.state.find_accept.armed = true;
             f.audio.analyzer()->update([](project::Snapshot& r) { r.found_delay = 96; });
             owner::tick(f.state);
             f.advance(2s);
             owner::tick(f.state);
         },
         false},
        {"a find that found nothing", running,
         [](OwnerFixture& f) {
             owner::handle_command(f.state, Origin{1, 1}, proto::cmd::FindDelay{});
             owner::handle_command(f.state, Origin{1, 1}, proto::cmd::AcceptFind{});
         },
         true},
        {"another input device", running,
         [](OwnerFixture& f) { change(f, [](auto& s) { s.device = "pulse:other"; }); }, false},
        {"another mic channel", running,
         [](OwnerFixture& f) { change(f, [](auto& s) { s.mic_channel = 1; }); }, false},
        {"another reference channel", running,
         [](OwnerFixture& f) { change(f, [](auto& s) { s.ref_channel = 0; }); }, false},
        {"the reference from the generator", running,
         [](OwnerFixture& f) { change(f, [](auto& s) { s.ref_internal = true; }); }, false},
        {"another output", running,
         [](OwnerFixture& f) { change(f, [](auto& s) { s.out_device = "pulse:out2"; }); }, false},
        {"another rate", running,
         [](OwnerFixture& f) { change(f, [](auto& s) { s.sample_rate = 96000; }); }, true},
        {"two clocks named", running,
         [](OwnerFixture& f) { change(f, [](auto& s) { s.clocks = settings::Clocks::Two; }); },
         true},
        {"the input gone and back", running,
         [](OwnerFixture& f) {
             owner::devices_changed(f.state, {}, {});
             owner::devices_changed(f.state, devices_of("PulseAudio", {"pulse:mic"}), {});
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = with_input();
        s.out_device = "pulse:out";
        OwnerFixture f(s);
        owner::devices_changed(f.state, devices_of("PulseAudio", {"pulse:mic", "pulse:other"}),
                               devices_of("PulseAudio", {"pulse:out", "pulse:out2"}));
        owner::handle_command(f.state, client, proto::cmd::Start{});
        ASSERT_FALSE(f.audio.analyzer()->delay_typed()) << "nothing typed yet";
        if (c.stopped) owner::handle_command(f.state, client, proto::cmd::Stop{});
        owner::handle_command(f.state, client, proto::cmd::SetDelay{2.5f});
        const int starts = f.audio.analyzer_starts();
        c.after(f);
        if (f.audio.analyzer_starts() > starts) {
            EXPECT_EQ(f.audio.analyzer()->delay_typed(), c.typed) << "the run restarted by it";
        }
        owner::handle_command(f.state, client, proto::cmd::Stop{});
        owner::handle_command(f.state, client, proto::cmd::Start{});
        EXPECT_EQ(f.audio.analyzer()->delay_typed(), c.typed);
        // A run takes the typed delay into the setting on a later tick; with none it is set.
        if (c.stopped) {
            EXPECT_EQ(f.audio.analyzer()->settings().delay_ms, 2.5f);
        }
    }
}

TEST(RunControl, NewSettingsRetuneOrRestartARun) {
    struct Case {
        const char* what;
        void (*change)(settings::EngineSettings&);
        int starts;
        Strings messages;
    };
    const Case cases[] = {
        {"level only",
         [](settings::EngineSettings& s) { s.gen_db = -10.0f; },
         1,
         {"generator 1000 4 -10 0"}},
        {"rate and level",
         [](settings::EngineSettings& s) {
             s.gen_db = -10.0f;
             s.sample_rate = 96000;
         },
         2,
         {}},
        {"accumulate and cycles",
         [](settings::EngineSettings& s) {
             s.accumulate = false;
             s.cycles = 8.0f;
         },
         1,
         {"accumulate 0", "cycles 8"}},
        {"level meter only", [](settings::EngineSettings& s) { s.spl_peak_decay = 3.0f; }, 1, {}},
        {"nothing", [](settings::EngineSettings&) {}, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OwnerFixture f(with_input());
        owner::start_run(f.state);
        auto first = f.audio.analyzer();
        auto next = f.state.settings;
        c.change(next);
        owner::apply_settings(f.state, next);
        EXPECT_EQ(f.audio.analyzer_starts(), c.starts);
        EXPECT_EQ(first->messages(), c.messages);
        EXPECT_TRUE(f.state.run.running);
        EXPECT_EQ(f.state.settings, next);
    }
}

TEST(RunControl, NewSettingsRetuneOrRestartTheMeter) {
    struct Case {
        const char* what;
        void (*change)(settings::EngineSettings&);
        int starts;
        Strings messages;
    };
    const Case cases[] = {
        {"fft size", [](settings::EngineSettings& s) { s.spl_fft = 16384; }, 2, {}},
        {"peak decay",
         [](settings::EngineSettings& s) { s.spl_peak_decay = 3.0f; },
         1,
         {"peak decay 3"}},
        {"response and leq",
         [](settings::EngineSettings& s) {
             s.spl_response = settings::Response::Slow;
             s.spl_leq_short_secs = 10;
         },
         1,
         {"response 2", "leq 10 900"}},
        {"the generator", [](settings::EngineSettings& s) { s.gen_db = -6.0f; }, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OwnerFixture f(with_input(settings::View::Spl));
        owner::tick(f.state);
        auto first = f.audio.meter();
        ASSERT_TRUE(first);
        auto next = f.state.settings;
        c.change(next);
        owner::apply_settings(f.state, next);
        EXPECT_EQ(f.audio.meter_starts(), c.starts);
        EXPECT_EQ(first->messages(), c.messages);
    }
}

TEST(RunControl, ChangingTheViewStopsWhatTheOtherViewRan) {
    OwnerFixture f(with_input());
    owner::start_run(f.state);
    f.state.run.lost = true;
    auto spl = f.state.settings;
    spl.view = settings::View::Spl;
    owner::apply_settings(f.state, spl);
    EXPECT_TRUE(f.audio.analyzer()->stopped());
    EXPECT_EQ(f.state.run, (proto::Run{false, false, false, "Stopped", false, false}));
    EXPECT_EQ(f.audio.meter_starts(), 0);  // the tick starts it

    owner::tick(f.state);
    ASSERT_EQ(f.audio.meter_starts(), 1);
    f.state.run.status = "Microphone clipping";
    f.state.run.warning = true;
    auto transfer = f.state.settings;
    transfer.view = settings::View::Transfer;
    owner::apply_settings(f.state, transfer);
    EXPECT_TRUE(f.audio.meter()->stopped());
    EXPECT_FALSE(f.state.meter_handle);
    EXPECT_EQ(f.state.run, (proto::Run{false, false, false, "Stopped", false, false}));
    EXPECT_EQ(f.audio.analyzer_starts(), 1);
}

TEST(RunControl, ANewCyclesSettingWindowsTheStoredTracesAgain) {
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running);
        OwnerFixture f(with_input());
        project::Trace t;
        t.id = 3;
        f.state.project.traces = {t};
        if (running) owner::start_run(f.state);
        auto next = f.state.settings;
        next.cycles = 8.0f;
        owner::apply_settings(f.state, next);
        EXPECT_EQ(f.state.window_generation, 1u);
        auto result = f.owner.recv_until(std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(result.ok());
        auto* windowed = std::get_if<owner_msg::Windowed>(&*result);
        ASSERT_TRUE(windowed);
        EXPECT_EQ(windowed->generation, 1u);
        ASSERT_EQ(windowed->traces.size(), 1u);
        EXPECT_EQ(windowed->traces[0].id, 3u);
        if (running) {
            EXPECT_EQ(f.audio.analyzer()->messages(), Strings{"cycles 8"});
        }
    }
}

TEST(RunControl, LateOrStaleWindowingResultsAreHandledByGeneration) {
    OwnerFixture f;
    project::Trace t;
    t.id = 5;
    t.h = {{1.0f, 0.0f}};
    t.confidence = {1.0f};
    f.state.project.traces = {t};
    f.state.window_generation = 2;
    const std::vector<project::Pair> response{{0.25f, -0.5f}};

    owner::handle_message(f.state, owner_msg::Windowed{1, {{5, false, response}}});
    EXPECT_TRUE(f.state.project.traces[0].windowed.empty());
    EXPECT_TRUE(f.sent().empty());

    // The trace was flipped while the job ran: the result is turned as well.
    f.state.project.traces[0].flipped = true;
    owner::handle_message(f.state, owner_msg::Windowed{2, {{5, false, response}, {9, false, {}}}});
    EXPECT_EQ(f.state.project.traces[0].windowed, (std::vector<project::Pair>{{-0.25f, 0.5f}}));
    EXPECT_FALSE(f.state.project.traces[0].points.empty());
    auto traces = f.sent_of<proto::delta::Traces>();
    ASSERT_EQ(traces.size(), 1u);
    ASSERT_EQ(traces[0].traces.size(), 1u);
    EXPECT_EQ(traces[0].traces[0].h, (std::vector<project::Pair>{{-0.25f, 0.5f}}));
}

// ---- device rules ------------------------------------------------------------------------

TEST(Devices, AFirstInputIsPickedWhenNoneIsSet) {
    OwnerFixture f;
    auto inputs = devices_of("ALSA", {"alsa:hw0", "alsa:hw1"});
    auto more = devices_of("PulseAudio", {"pulse:mic"});
    inputs.push_back(more[0]);
    owner::devices_changed(f.state, inputs, {});
    EXPECT_EQ(f.state.settings.host, "ALSA");
    EXPECT_EQ(f.state.settings.device, "alsa:hw0");
    EXPECT_EQ(f.state.settings.device_name, "alsa:hw0");
    EXPECT_EQ(f.state.inputs, inputs);

    OwnerFixture chosen(with_input());
    owner::devices_changed(chosen.state, inputs, {});
    EXPECT_EQ(chosen.state.settings.device, "pulse:mic");

    OwnerFixture empty_group;
    owner::devices_changed(empty_group.state, {{"ALSA", {}}, more[0]}, {});
    EXPECT_TRUE(empty_group.state.settings.device.empty());
}

// One device under its own name.
proto::DeviceList named(std::string id, std::string name) {
    auto list = devices_of("PulseAudio", {std::move(id)});
    list[0].second[0].name = std::move(name);
    return list;
}

TEST(Devices, ARunStopsWhenItsInputOrOutputVanishesAndWaitsForTheMissingOne) {
    struct Case {
        const char* what;
        proto::DeviceList inputs;
        proto::DeviceList outputs;
        const char* waiting_for;  // nothing when the run goes on
    };
    const auto mic = named("pulse:mic", "Mic");
    const auto out = named("pulse:out", "Speakers");
    const Case cases[] = {
        {"both there", mic, out, nullptr},
        {"input gone", devices_of("PulseAudio", {"pulse:other"}), out, "Mic"},
        {"input on another host", devices_of("ALSA", {"pulse:mic"}), out, "Mic"},
        {"output gone", mic, {}, "Speakers"},
        {"both gone", {}, {}, "Mic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = with_input();
        s.out_device = "pulse:out";
        OwnerFixture f(s);
        owner::devices_changed(f.state, mic, out);
        owner::start_run(f.state);
        owner::devices_changed(f.state, c.inputs, c.outputs);
        EXPECT_EQ(f.state.run.running, !c.waiting_for);
        if (c.waiting_for) {
            EXPECT_TRUE(f.audio.analyzer()->stopped());
            EXPECT_EQ(f.state.run,
                      (proto::Run{false, false, true, std::string("Waiting for ") + c.waiting_for,
                                  true, false}));
        }
    }
}

TEST(Devices, AReturningInputRestartsTheRunOnlyWithAClientAndClearsTheWait) {
    for (const bool client : {true, false}) {
        SCOPED_TRACE(client);
        kv::test::LogCapture log("Karvelt::engine::owner");
        OwnerFixture f(with_input());
        if (!client) {
            auto gone = std::move(f.client);
        }
        owner::start_run(f.state);
        owner::devices_changed(f.state, {}, {});
        ASSERT_TRUE(f.state.run.lost);
        owner::devices_changed(f.state, devices_of("PulseAudio", {"pulse:mic"}), {});
        EXPECT_EQ(f.state.run.running, client);
        EXPECT_EQ(f.audio.analyzer_starts(), client ? 2 : 1);
        EXPECT_FALSE(f.state.run.lost);
        EXPECT_EQ(f.state.run.status, "Stopped");
        EXPECT_FALSE(f.state.run.warning) << "the device is back";
        if (!client) {
            EXPECT_EQ(log.texts(), Strings{"info the device is back, no UI connected: the run "
                                           "stays stopped"});
        }
    }
}

TEST(Devices, ARunThatReportedItsDeviceLostRestartsWithoutTheWarningWhenItIsBack) {
    OwnerFixture f(with_input());
    const auto mic = devices_of("PulseAudio", {"pulse:mic"});
    owner::devices_changed(f.state, mic, {});
    owner::start_run(f.state);
    f.audio.analyzer()->lose();
    owner::tick(f.state);
    ASSERT_EQ(f.state.run, (proto::Run{false, false, true, "Input device lost", true, false}));
    owner::devices_changed(f.state, {}, {});
    owner::devices_changed(f.state, mic, {});
    EXPECT_EQ(f.audio.analyzer_starts(), 2);
    EXPECT_EQ(f.state.run, (proto::Run{true, false, false, "Stopped", false, false}));
}

// The sound server goes: the run's streams are lost, and lists read just before still show the
// device, so the run restarts and cannot open. The lists without the device make that a wait.
TEST(Devices, ARestartThatCouldNotOpenWaitsWhenItsDeviceLeavesTheListsAndGoesOnWhenBack) {
    OwnerFixture f(with_input());
    const auto mic = devices_of("PulseAudio", {"pulse:mic"});
    owner::devices_changed(f.state, mic, {});
    owner::start_run(f.state);
    f.audio.analyzer()->lose("Output device lost");
    owner::tick(f.state);
    owner::devices_changed(f.state, mic, {});
    ASSERT_EQ(f.audio.analyzer_starts(), 2);
    project::Snapshot refused;
    refused.running = false;
    refused.warning = true;
    refused.status = "Cannot open output: Connection refused";
    f.audio.analyzer()->publish(refused);
    owner::tick(f.state);
    ASSERT_FALSE(f.state.run.running);

    owner::devices_changed(f.state, {}, {});
    EXPECT_EQ(f.state.run, (proto::Run{false, false, true, "Waiting for Mic", true, false}));
    owner::devices_changed(f.state, mic, {});
    EXPECT_EQ(f.audio.analyzer_starts(), 3);
    EXPECT_EQ(f.state.run, (proto::Run{true, false, false, "Stopped", false, false}));

    // A run that failed and was then stopped by the user stays stopped.
    f.audio.analyzer()->publish(refused);
    owner::tick(f.state);
    owner::stop_run(f.state);
    owner::devices_changed(f.state, {}, {});
    owner::devices_changed(f.state, mic, {});
    EXPECT_EQ(f.audio.analyzer_starts(), 3);
    EXPECT_FALSE(f.state.run.lost);
}

TEST(Devices, WithoutARunAVanishingInputChangesOnlyTheLists) {
    OwnerFixture f(with_input());
    owner::devices_changed(f.state, {}, {});
    EXPECT_EQ(f.state.run, proto::Run{});
}

TEST(Devices, TheLevelViewFollowsItsOwnInput) {
    auto s = with_input(settings::View::Spl);
    s.spl_input = {"PulseAudio", "pulse:spl", "Level mic", 0, 48000, ""};
    OwnerFixture f(s);
    const auto listed = devices_of("PulseAudio", {"pulse:spl"});
    owner::tick(f.state);
    ASSERT_EQ(f.audio.meter_starts(), 1);

    // The measurement input vanishing means nothing here.
    owner::devices_changed(f.state, listed, {});
    EXPECT_TRUE(f.state.meter_handle);
    EXPECT_FALSE(f.state.run.lost);

    owner::devices_changed(f.state, devices_of("PulseAudio", {"pulse:mic"}), {});
    EXPECT_FALSE(f.state.meter_handle);
    EXPECT_TRUE(f.audio.meter()->stopped());
    EXPECT_EQ(f.state.run, (proto::Run{false, false, true, "Waiting for Level mic", true, false}));
    owner::tick(f.state);
    EXPECT_EQ(f.audio.meter_starts(), 1);  // held off while lost

    owner::devices_changed(f.state, listed, {});
    EXPECT_EQ(f.state.run, proto::Run{}) << "back: no longer waiting";
    owner::tick(f.state);
    EXPECT_EQ(f.audio.meter_starts(), 2);

    // Listed, but the meter gave up: it is dropped so that the next tick starts a fresh one.
    proto::MeterSnapshot gave_up;
    gave_up.status = "Cannot open input: busy";
    gave_up.warning = true;
    f.audio.meter()->publish(gave_up);
    owner::devices_changed(f.state, listed, {});
    EXPECT_FALSE(f.state.meter_handle);
    owner::tick(f.state);
    EXPECT_EQ(f.audio.meter_starts(), 3);
}

}  // namespace
}  // namespace kv::engine::test
