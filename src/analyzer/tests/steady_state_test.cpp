// The audio callbacks allocate nothing once the streams run: counted on the fake world, where
// every callback runs on the test's own thread.
#define KV_DEFINE_COUNTING_NEW
#include "analyzer/tests/alloc_counter.hpp"

#include <gtest/gtest.h>

#include "analyzer/streams.hpp"
#include "audio/hosts/fake/fake.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;
using audio::Direction;
using audio::SampleFormat;
using audio::fake::FakeDevice;
using audio::fake::FakeWorld;
using audio::fake::kPulse;

TEST(SteadyState, CallbacksAndReaderPassesAllocateNothing) {
    struct Case {
        SampleFormat out, in;
        tf::Signal signal;
        bool ref_internal;
    };
    const Case cases[] = {
        {SampleFormat::F32, SampleFormat::F32, tf::Signal::Pink, true},
        {SampleFormat::I24, SampleFormat::I16, tf::Signal::Sweep, true},
        {SampleFormat::U8, SampleFormat::I32, tf::Signal::Sine, false},
        {SampleFormat::F64, SampleFormat::U16, tf::Signal::Chirp, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(audio::format_name(c.out));
        FakeWorld world;
        world.add_device(kPulse, FakeDevice::simple("out", Direction::Output, 2, 48000, c.out));
        world.add_device(kPulse, FakeDevice::simple("in", Direction::Input, 2, 48000, c.in));
        world.connect({.from = "pulse:out", .to = "pulse:in", .to_channel = 0, .delay = 100});
        world.connect({.from = "pulse:out", .to = "pulse:in", .to_channel = 1});
        RunStreamSettings s;
        s.host = "PulseAudio";
        s.device = "pulse:in";
        s.out_device = "pulse:out";
        s.out_channels = {0, 1};
        s.signal = c.signal;
        s.sweep_secs = 0.5f;
        s.ref_internal = c.ref_internal;
        auto run = open_run_streams(s, world.layer());
        ASSERT_TRUE(run) << run.error().error;

        // The reader's vectors, exchanged with the buffers at every pass as the analyzer does.
        std::vector<float> mic;
        std::vector<float> ref;
        std::vector<float> tapped;
        std::size_t heard = 0;
        const auto pass = [&] {
            world.advance(20ms);
            run->input.buffer->take(mic, c.ref_internal ? nullptr : &ref);
            if (run->tap) run->tap->take(tapped);
            heard += mic.size();
        };
        for (int i = 0; i < 10; ++i)
            pass();  // the first exchanges give the reader its room
        // A generator change on the way, as the analyzer's command makes it.
        run->params->store({.gen_db = -3.0f, .signal = tf::Signal::Pink});
        const std::uint64_t before = kv::test::g_allocations.load();
        {
            kv::test::CountAllocations counting;
            for (int i = 0; i < 100; ++i)
                pass();
        }
        EXPECT_EQ(kv::test::g_allocations.load() - before, 0u);
        EXPECT_EQ(heard, 110u * 960u) << "the callbacks did run";
        EXPECT_EQ(run->input.buffer->dropped.load(), 0u);
    }
}

}  // namespace
}  // namespace kv::analyzer
