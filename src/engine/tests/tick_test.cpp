// The owner's periodic pass on a manual clock: frames per view, runs and meters that end by
// themselves, the automatic find acceptance, the delay follow-up, and the write timing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/owner.hpp"
#include "engine/tests/fixtures.hpp"
#include "settings/file.hpp"
#include "util/testing/scratch.hpp"

namespace kv::engine::test {
namespace {

using namespace std::chrono_literals;

TEST(Tick, TransferViewWithoutARunClearsOldFramesOnceAndThenStaysQuiet) {
    OwnerFixture f;
    proto::Frames old;
    old.meter = proto::MeterSnapshot{};
    owner::put_frames(f.state, old);
    f.frames.mark_seen();
    owner::tick(f.state);
    auto cleared = f.new_frames();
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->transfer);
    EXPECT_FALSE(cleared->meter);
    for (int i = 0; i < 3; ++i) {
        f.advance(33ms);
        owner::tick(f.state);
        EXPECT_FALSE(f.new_frames()) << "tick " << i;
    }
}

TEST(Tick, ARunSendsItsFrameOnEveryTickEvenUnchanged) {
    OwnerFixture f(with_input());
    owner::start_run(f.state);
    f.audio.analyzer()->update([](project::Snapshot& s) { s.status = "Measuring"; });
    for (int i = 0; i < 3; ++i) {
        owner::tick(f.state);
        auto frames = f.new_frames();
        ASSERT_TRUE(frames) << "tick " << i;
        ASSERT_TRUE(frames->transfer);
        EXPECT_EQ(frames->transfer->status, "Measuring");
        EXPECT_FALSE(frames->meter);
        f.advance(33ms);
    }
}

TEST(Tick, SplViewSendsAFrameOnEveryTickWithTheMeterWhenOneRuns) {
    struct Case {
        const char* what;
        settings::EngineSettings settings;
        bool meter;
    };
    auto no_device = settings::EngineSettings::defaults();
    no_device.view = settings::View::Spl;
    for (const Case& c : {Case{"no device", no_device, false},
                          Case{"a device", with_input(settings::View::Spl), true}}) {
        SCOPED_TRACE(c.what);
        OwnerFixture f(c.settings);
        for (int i = 0; i < 3; ++i) {
            owner::tick(f.state);
            auto frames = f.new_frames();
            ASSERT_TRUE(frames);
            EXPECT_FALSE(frames->transfer);
            EXPECT_EQ(frames->meter.has_value(), c.meter);
            f.advance(33ms);
        }
        EXPECT_EQ(f.audio.meter_starts(), c.meter ? 1 : 0);
    }
}

TEST(Tick, TheMeterTakesTheMeasurementInputWhenNoLevelInputIsChosen) {
    OwnerFixture f(with_input(settings::View::Spl));
    ASSERT_TRUE(f.state.settings.spl_input.device.empty());
    owner::tick(f.state);
    ASSERT_TRUE(f.audio.meter());
    EXPECT_EQ(f.audio.meter()->settings().spl_input.device, "pulse:mic");
    EXPECT_EQ(f.state.settings.spl_input.device, "pulse:mic");
    EXPECT_EQ(f.state.settings.spl_input.device_name, "Mic");
}

TEST(Tick, ARunThatEndsByItselfIsStoppedWithItsOwnReport) {
    OwnerFixture f(with_input());
    owner::start_run(f.state);
    f.state.run.finding = true;
    owner::tick(f.state);
    f.new_frames();
    f.audio.analyzer()->lose("Output device lost");
    f.advance(33ms);
    owner::tick(f.state);
    EXPECT_FALSE(f.state.run_handle);
    EXPECT_TRUE(f.audio.analyzer()->stopped());
    EXPECT_FALSE(f.state.run.running);
    EXPECT_FALSE(f.state.run.finding);
    EXPECT_TRUE(f.state.run.lost);
    EXPECT_TRUE(f.state.run.warning);
    EXPECT_EQ(f.state.run.status, "Output device lost");
    auto frames = f.new_frames();
    ASSERT_TRUE(frames);
    EXPECT_FALSE(frames->transfer);
}

TEST(Tick, AFoundDelayIsAcceptedAfterTwoSeconds) {
    auto s = with_input();
    s.find_on_start = true;
    OwnerFixture f(s);
    owner::start_run(f.state);
    auto analyzer = f.audio.analyzer();
    EXPECT_EQ(analyzer->messages(), std::vector<std::string>{"find"});
    EXPECT_TRUE(f.state.find_accept.armed);
    EXPECT_FALSE(f.state.run.finding);  // the run's own search is not the client's

    owner::tick(f.state);  // nothing found yet: the wait has not begun
    f.advance(5s);
    analyzer->update([](project::Snapshot& r) { r.found_delay = 480; });
    owner::tick(f.state);
    f.advance(1999ms);
    owner::tick(f.state);
    EXPECT_EQ(analyzer->messages().size(), 1u);
    f.advance(1ms);
    owner::tick(f.state);
    EXPECT_EQ(analyzer->messages(), (std::vector<std::string>{"find", "set delay 480"}));
    EXPECT_FALSE(f.state.find_accept.armed);
    f.advance(5s);
    owner::tick(f.state);
    EXPECT_EQ(analyzer->messages().size(), 2u);
}

TEST(Tick, TheDelayFollowsTheAnalyzerOnlyOnceItHasAFrame) {
    struct Case {
        const char* what;
        float setting_ms;
        std::uint64_t frame;
        std::uint64_t delay_samples;
        float expected_ms;
    };
    const Case cases[] = {
        // Set up (rate known) but no result yet: the delay reads 0 and must not be taken.
        {"before the first frame", 2.51f, 0, 0, 2.51f},
        {"the same sample count keeps the typed fraction", 2.51f, 1, 120, 2.51f},
        {"another count is taken", 2.51f, 4, 240, 5.0f},
        {"a delay cleared by the analyzer", 2.5f, 4, 0, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = with_input();
        s.delay_ms = c.setting_ms;
        OwnerFixture f(s);
        owner::start_run(f.state);
        f.audio.analyzer()->update([&](project::Snapshot& r) {
            r.sample_rate = 48000;
            r.frame = c.frame;
            r.delay_samples = c.delay_samples;
        });
        owner::tick(f.state);
        EXPECT_FLOAT_EQ(f.state.settings.delay_ms, c.expected_ms);
    }
}

TEST(Tick, TheMeterLossHoldsRestartsOffForTwoSeconds) {
    auto s = with_input(settings::View::Spl);
    OwnerFixture f(s);
    f.state.inputs = devices_of("PulseAudio", {"pulse:mic"});
    owner::tick(f.state);
    ASSERT_EQ(f.audio.meter_starts(), 1);
    f.audio.meter()->lose();
    f.new_frames();
    f.advance(33ms);
    owner::tick(f.state);
    EXPECT_FALSE(f.state.meter_handle);
    EXPECT_TRUE(f.state.run.lost);
    EXPECT_EQ(f.state.run.status, "Input device lost");
    auto frames = f.new_frames();
    ASSERT_TRUE(frames);
    EXPECT_FALSE(frames->meter);  // the lost frame is not sent

    f.advance(1900ms);
    owner::tick(f.state);
    EXPECT_EQ(f.audio.meter_starts(), 1);
    EXPECT_TRUE(f.state.run.lost);
    f.advance(100ms);
    owner::tick(f.state);
    EXPECT_FALSE(f.state.run.lost);
    EXPECT_EQ(f.audio.meter_starts(), 2);
}

TEST(Tick, ANewlyPickedLevelInputStartsTheMeterWithoutADeviceEvent) {
    auto s = with_input(settings::View::Spl);
    s.spl_input = {"PulseAudio", "pulse:old", "Old", 0, 48000, ""};
    OwnerFixture f(s);
    f.state.inputs = devices_of("PulseAudio", {"pulse:old", "pulse:new"});
    owner::tick(f.state);
    f.audio.meter()->lose();
    owner::tick(f.state);
    ASSERT_TRUE(f.state.run.lost);
    f.advance(3s);
    f.state.settings.spl_input = {"PulseAudio", "pulse:new", "New", 0, 48000, ""};
    owner::tick(f.state);
    EXPECT_FALSE(f.state.run.lost);
    ASSERT_EQ(f.audio.meter_starts(), 2);
    EXPECT_EQ(f.audio.meter()->settings().spl_input.device, "pulse:new");
}

TEST(Tick, AnUnlistedLevelInputStaysLost) {
    OwnerFixture f(with_input(settings::View::Spl));
    owner::tick(f.state);
    f.audio.meter()->lose();
    owner::tick(f.state);
    f.advance(10s);
    owner::tick(f.state);
    EXPECT_TRUE(f.state.run.lost);
    EXPECT_EQ(f.audio.meter_starts(), 1);
}

TEST(Tick, EngineSettingsAreWrittenAtMostOnceASecond) {
    OwnerFixture f;
    const auto file = f.config_path("engine.ron");
    auto delay_on_disk = [&] {
        return settings::EngineSettings::load(file, "engine settings").delay_ms;
    };
    f.state.last_write_at = f.clock.now();
    f.advance(1500ms);  // the last write was long ago

    f.state.settings.delay_ms = 10.0f;
    owner::publish_changes(f.state, Origin{});
    owner::tick(f.state);
    EXPECT_EQ(delay_on_disk(), 10.0f);

    f.advance(200ms);
    f.state.settings.delay_ms = 20.0f;
    owner::publish_changes(f.state, Origin{});
    for (int i = 0; i < 23; ++i) {  // up to 959 ms after the write
        owner::tick(f.state);
        ASSERT_EQ(delay_on_disk(), 10.0f) << "tick " << i;
        f.advance(33ms);
    }
    f.advance(41ms);  // one second after the write
    owner::tick(f.state);
    EXPECT_EQ(delay_on_disk(), 20.0f);
    EXPECT_FALSE(f.state.settings_due);
}

TEST(Tick, TheFirstWriteComesAtTheTickAfterAChange) {
    OwnerFixture f;
    owner::tick(f.state);
    EXPECT_FALSE(f.state.last_write_at);
    EXPECT_FALSE(std::filesystem::exists(f.config_path("engine.ron")));
    f.state.settings.average_secs = 5.0f;  // a setup value: the autosave too
    owner::publish_changes(f.state, Origin{});
    owner::tick(f.state);
    EXPECT_TRUE(std::filesystem::exists(f.config_path("engine.ron")));
    auto job = f.disk.try_recv();
    ASSERT_TRUE(job.ok());
    auto* write = std::get_if<project::disk_msg::Write>(&*job);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->path, f.config_path("autosave.kvproject"));
    EXPECT_FALSE(write->notice);
    EXPECT_TRUE(write->session.dirty);
    EXPECT_EQ(write->session.setup.average_secs, 5.0f);
    EXPECT_EQ(f.state.last_write_at, f.clock.now());
}

}  // namespace
}  // namespace kv::engine::test
