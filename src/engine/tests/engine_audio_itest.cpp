// The real `karvelt --engine` on the private PulseAudio daemon, each case in a network namespace
// of its own: devices that come and go, an input lost during a run, and a capture through the
// daemon's loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/testing/pulse_daemon.hpp"
#include "engine/spl_log.hpp"
#include "engine/tests/engine_process.hpp"
#include "proto/command.hpp"
#include "settings/engine.hpp"
#include "tf/grid.hpp"
#include "tf/signal.hpp"
#include "util/testing/scratch.hpp"

namespace kv::engine::test {
namespace {

namespace fs = std::filesystem;

bool lists(const proto::DeviceList& list, const std::string& id) {
    for (const auto& [host, devices] : list)
        for (const auto& d : devices)
            if (d.id == id) return true;
    return false;
}

// The first delta within the limit that `wanted` accepts; others are skipped.
std::optional<proto::Delta> first_that(TestClient& client,
                                       const std::function<bool(const proto::Delta&)>& wanted,
                                       std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto d = client.next_delta(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now()));
        if (!d) break;
        if (wanted(d->delta)) return d->delta;
    }
    return std::nullopt;
}

std::optional<proto::Run> run_that(TestClient& client,
                                   const std::function<bool(const proto::Run&)>& wanted,
                                   std::chrono::milliseconds limit = 15s) {
    auto d = first_that(
        client,
        [&](const proto::Delta& d) {
            const auto* r = std::get_if<proto::delta::Run>(&d);
            return r && wanted(r->run);
        },
        limit);
    if (!d) return std::nullopt;
    return std::get<proto::delta::Run>(*d).run;
}

class EngineOnPulse : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string problem = kv::test::use_pulse_harness();
        ASSERT_TRUE(problem.empty()) << problem;
    }
    void TearDown() override {
        // On failure the engine's own log says what it saw.
        if (!HasFailure()) return;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(config() / "logs", ec)) {
            std::ifstream in(e.path());
            std::fprintf(stderr, "%s:\n%s\n", e.path().filename().c_str(),
                         std::string(std::istreambuf_iterator<char>(in), {}).c_str());
        }
    }

    fs::path config() const { return dir.path() / "velmora" / "karvelt" / "config"; }

    // A run on the sink's monitor, its own pink noise played into the sink as the reference.
    void measure_on(const std::string& sink) {
        auto s = settings::EngineSettings::defaults();
        s.host = "PulseAudio";
        s.device = "pulse:" + sink + ".monitor";
        s.out_device = "pulse:" + sink;
        s.out_channels = {0};
        s.mic_channel = 0;
        s.ref_internal = true;
        s.signal = tf::Signal::Pink;
        s.gen_db = -12.0f;
        s.average_secs = 0.5f;
        fs::create_directories(config());
        settings::EngineSettings::save(config() / "engine.ron", s);
    }

    std::unique_ptr<TestClient> connect() {
        auto client = connect_when_listening();
        if (!client || !client->greet()) return nullptr;
        settle(*client);
        return client;
    }

    kv::test::ScratchDir dir;
};

TEST_F(EngineOnPulse, AFreshEngineTakesTheSoundServersDefaultSource) {
    EngineProcess engine(dir.path(), std::nullopt, std::nullopt, Sound::Inherited);
    auto a = connect_when_listening();
    ASSERT_TRUE(a);
    auto state = a->greet();
    ASSERT_TRUE(state);
    settings::EngineSettings picked = state->settings;
    while (picked.device.empty()) {
        auto s = first_of<proto::delta::Settings>(*a);
        ASSERT_TRUE(s) << "no input picked";
        picked = s->settings;
    }
    EXPECT_EQ(picked.host, "PulseAudio");
    EXPECT_EQ(picked.device, "pulse:kv_loop.monitor");
    EXPECT_EQ(picked.device_name, "Monitor of kv_loop");
}

TEST_F(EngineOnPulse, ANullSinkLoadedAndUnloadedGivesBothListsEachTime) {
    EngineProcess engine(dir.path(), std::nullopt, std::nullopt, Sound::Inherited);
    auto a = connect();
    ASSERT_TRUE(a);
    const std::string out = "pulse:kv_plugged";
    const std::string in = "pulse:kv_plugged.monitor";
    kv::test::LoadedSink sink("kv_plugged", 48000);
    ASSERT_TRUE(sink.loaded());
    auto added = first_that(*a, [&](const proto::Delta& d) {
        const auto* l = std::get_if<proto::delta::Devices>(&d);
        return l && lists(l->outputs, out) && lists(l->inputs, in);
    });
    ASSERT_TRUE(added) << "no Devices with the new sink and its monitor";
    const auto& both = std::get<proto::delta::Devices>(*added);
    EXPECT_TRUE(lists(both.outputs, "pulse:kv_loop")) << "the lists are whole";
    EXPECT_TRUE(lists(both.inputs, "pulse:kv_loop.monitor"));

    ASSERT_TRUE(sink.unload());
    auto removed = first_that(*a, [&](const proto::Delta& d) {
        const auto* l = std::get_if<proto::delta::Devices>(&d);
        return l && !lists(l->outputs, out) && !lists(l->inputs, in);
    });
    ASSERT_TRUE(removed) << "no Devices without the sink";
    EXPECT_TRUE(lists(std::get<proto::delta::Devices>(*removed).outputs, "pulse:kv_loop"));
}

TEST_F(EngineOnPulse, AnInputLostDuringARunIsWaitedForAndTheRunGoesOnWhenItIsBack) {
    const std::string name = "kv_unplugged";
    std::optional<kv::test::LoadedSink> sink(std::in_place, name, 48000);
    ASSERT_TRUE(sink->loaded());
    measure_on(name);
    EngineProcess engine(dir.path(), std::nullopt, std::nullopt, Sound::Inherited);
    auto a = connect();
    ASSERT_TRUE(a);
    a->send("Start\n");
    ASSERT_TRUE(measures(*a, 15s));

    ASSERT_TRUE(sink->unload());
    // Whichever sees it first ends the run as lost: the run's own streams (the output is
    // checked first, and it is the same sink here) or the device lists without the input.
    auto lost = run_that(*a, [](const proto::Run& r) { return !r.running && r.lost; });
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost->warning);
    const std::vector<std::string> texts = {"Output device lost", "Input device lost",
                                            "Waiting for Monitor of " + name};
    EXPECT_NE(std::find(texts.begin(), texts.end(), lost->status), texts.end()) << lost->status;

    sink.emplace(name, 48000);
    ASSERT_TRUE(sink->loaded());
    auto back = run_that(*a, [](const proto::Run& r) { return r.running; });
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->lost);
    EXPECT_TRUE(measures(*a, 15s));
}

TEST_F(EngineOnPulse, AfterTheSoundServerRestartsTheListsFollowAndTheLostRunGoesOn) {
    kv::test::PrivateDaemon daemon(KV_PULSE_HARNESS, dir.path() / "pulse");
    ASSERT_EQ(daemon.start(), "");
    measure_on("kv_loop");
    EngineProcess engine(dir.path(), std::nullopt, std::nullopt, Sound::Inherited);
    auto a = connect();
    ASSERT_TRUE(a);
    a->send("Start\n");
    ASSERT_TRUE(measures(*a, 15s));

    // What the deltas last said of the run and of the loop's monitor, in whichever order the
    // run's end and the lists arrive.
    std::optional<proto::Run> run;
    bool listed = true;
    const auto follow = [&](const proto::Delta& d) {
        if (const auto* r = std::get_if<proto::delta::Run>(&d)) run = r->run;
        if (const auto* l = std::get_if<proto::delta::Devices>(&d)) {
            listed = lists(l->inputs, "pulse:kv_loop.monitor");
        }
    };
    ASSERT_TRUE(daemon.stop());
    const bool gone = first_that(*a, [&](const proto::Delta& d) {
                          follow(d);
                          return !listed && run && run->lost;
                      }).has_value();
    ASSERT_TRUE(gone) << "listed " << listed << ", status " << (run ? run->status : "");
    EXPECT_FALSE(run->running);
    EXPECT_TRUE(run->warning);

    ASSERT_EQ(daemon.start(), "");
    const bool back = first_that(*a, [&](const proto::Delta& d) {
                          follow(d);
                          return listed && run->running;
                      }).has_value();
    ASSERT_TRUE(back) << "listed " << listed << ", status " << run->status;
    EXPECT_FALSE(run->lost);
    EXPECT_FALSE(run->warning);
    EXPECT_TRUE(measures(*a, 15s));
}

TEST_F(EngineOnPulse, ASnapStoredThroughTheLoopIsAWholeTrace) {
    kv::test::LoadedSink sink("kv_snapped", 48000);
    ASSERT_TRUE(sink.loaded());
    measure_on(sink.name());
    EngineProcess engine(dir.path(), std::nullopt, std::nullopt, Sound::Inherited);
    auto a = connect();
    ASSERT_TRUE(a);
    a->send("Edit(AddSource(\"Main\"))\nStart\n");
    ASSERT_TRUE(measures(*a, 15s));
    a->send("Snap\nStore(source:\"Main\",name:\"\")\n");
    auto added = first_of<proto::delta::TraceAdded>(*a);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->trace.name, "Main");
    EXPECT_EQ(added->trace.fs, 48000u);
    EXPECT_EQ(added->trace.h.size(), tf::kGridLen);
    EXPECT_TRUE(added->trace.layers.empty());
    a->send("Shutdown\n");
    EXPECT_EQ(engine.wait_exit(), 0);
}

}  // namespace
}  // namespace kv::engine::test

namespace kv::engine::test {
namespace {

// Every line of every day's file, read as the engine reads them at start.
std::vector<proto::SplEntry> logged(const fs::path& folder, bool& whole) {
    std::vector<fs::path> days;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".csv") days.push_back(e.path());
    std::sort(days.begin(), days.end());
    std::vector<proto::SplEntry> out;
    whole = true;
    for (const auto& day : days) {
        const auto text = spl_log::read_day(kv::test::get(day));
        whole = whole && text.damaged_line == 0 && !text.torn;
        out.insert(out.end(), text.entries.begin(), text.entries.end());
    }
    return out;
}

// The engine killed outright while its meter runs, again and again: after each restart the log
// holds every second to within 10 s of the kill (here, as each line is written when its second
// closes, to within the second or two in flight), each line whole and in the audio's order.
TEST_F(EngineOnPulse, AnEngineKilledWhileMeteringKeepsItsSplLogToTheLastSeconds) {
    auto s = settings::EngineSettings::defaults();
    s.view = settings::View::Spl;
    s.spl_input =
        settings::Input{"PulseAudio", "pulse:kv_loop.monitor", "Monitor of kv_loop", 0, 48000, ""};
    fs::create_directories(config());
    settings::EngineSettings::save(config() / "engine.ron", s);
    const fs::path folder = config() / "spl-log";

    constexpr int kRounds = 4;
    std::size_t before = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        EngineProcess engine(dir.path(), std::nullopt, std::nullopt, Sound::Inherited);
        auto client = connect();
        ASSERT_TRUE(client);
        // After a kill the file the engine opened again holds whole lines only.
        bool whole = false;
        const auto at_start = logged(folder, whole);
        EXPECT_TRUE(whole);
        EXPECT_EQ(at_start.size(), before) << "nothing lost or invented between a kill and a start";
        client->send(
            *proto::Command(proto::cmd::SplLog{0, INT64_MAX, proto::SplResolution::Second, true})
                 .to_line());
        std::optional<proto::SplEntry> last;
        int seen = 0;
        while (seen < 3 + round) {
            auto d = first_of<proto::delta::SplSecond>(*client, 15s);
            ASSERT_TRUE(d) << "no logged second within 15 s";
            last = d->entry;
            ++seen;
        }
        engine.signal(SIGKILL);
        ASSERT_TRUE(engine.wait_exit());

        const auto after = logged(folder, whole);
        ASSERT_FALSE(after.empty());
        EXPECT_GE(after.back().time_ms, last->time_ms - 10000) << "more than 10 s lost at the kill";
        std::size_t found = 0;
        for (const auto& e : after)
            found += e.time_ms == last->time_ms && e.samples == last->samples ? 1 : 0;
        EXPECT_LE(found, 1u);
        before = after.size();
    }

    // One more start cuts whatever the last kill tore; then the whole log is read.
    {
        EngineProcess engine(dir.path(), std::nullopt, std::nullopt, Sound::Inherited);
        auto client = connect();
        ASSERT_TRUE(client);
        bool whole = false;
        const auto all = logged(folder, whole);
        EXPECT_TRUE(whole);
        int restarts = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].marks & proto::spl_mark::kRestart) {
                ++restarts;
                continue;
            }
            ASSERT_GT(i, 0u);
            // Within a meter's run the audio's count rises by about a second each line.
            EXPECT_GT(all[i].samples, all[i - 1].samples) << i;
            EXPECT_LT(all[i].samples - all[i - 1].samples, 2u * 48000u) << i;
        }
        EXPECT_EQ(restarts, kRounds);
    }
}

}  // namespace
}  // namespace kv::engine::test
