// A run's streams on the private PulseAudio daemon (label `audio`): the generator's signal comes
// back through capture bit for bit, a sink that goes away marks both streams lost, and the
// callbacks allocate nothing on the server's threads.
#define KV_DEFINE_COUNTING_NEW
#include "analyzer/tests/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "analyzer/streams.hpp"
#include "audio/testing/pulse_daemon.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct PulseRun : ::testing::Test {
    void SetUp() override {
        const std::string problem = kv::test::use_pulse_harness();
        ASSERT_TRUE(problem.empty()) << problem;
    }

    static RunStreamSettings settings(const std::string& sink) {
        RunStreamSettings s;
        s.host = "PulseAudio";
        s.out_device = "pulse:" + sink;
        s.device = "pulse:" + sink + ".monitor";
        s.out_channels = {1};
        s.mic_channel = 0;
        s.ref_channel = 1;
        s.signal = tf::Signal::Sine;
        s.sine_hz = 997.0f;
        s.gen_db = -6.0f;
        return s;
    }

    // Takes from the capture buffer every 20 ms until `enough` says so or 10 s have passed.
    static bool collect(RunStreams& run, std::vector<float>& mic, std::vector<float>& ref,
                        const std::function<bool()>& enough) {
        std::vector<float> m;
        std::vector<float> r;
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            run.input.buffer->take(m, &r);
            mic.insert(mic.end(), m.begin(), m.end());
            ref.insert(ref.end(), r.begin(), r.end());
            if (enough()) return true;
        }
        return false;
    }
};

TEST_F(PulseRun, TheGeneratorsSignalComesBackBitForBit) {
    // The same generator, run alone, gives what was played.
    generator::Generator g;
    g.current = {.sine_hz = 997.0f, .gen_db = -6.0f, .signal = tf::Signal::Sine};
    g.gain = generator::gain_of(-6.0f);
    g.rate = 48000.0f;
    std::vector<float> played(48000 + 9600);
    for (float& v : played)
        v = g.next_sample();

    // An underrun the server reports (logged by the streams' error callbacks) puts silence into
    // the recording; only then is the run tried again (a busy machine underruns in bursts).
    constexpr int kAttempts = 20;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        kv::test::LogCapture out_log("Karvelt::engine::generator");
        kv::test::LogCapture in_log("Karvelt::engine::capture");
        const auto xruns = [&] {
            for (const auto* log : {&out_log, &in_log}) {
                for (const auto& line : log->texts()) {
                    if (line.find("stream error") != std::string::npos) return true;
                }
            }
            return false;
        };
        std::vector<float> mic;
        std::vector<float> ref;
        std::size_t start = 0;
        {
            auto run = open_run_streams(settings("kv_loop"));
            ASSERT_TRUE(run) << run.error().what << ": " << run.error().error;
            EXPECT_EQ(run->fs, 48000.0f);
            const auto heard = [&] {
                start = 0;
                while (start < ref.size() && ref[start] == 0.0f)
                    ++start;
                return ref.size() >= start + 9600;
            };
            ASSERT_TRUE(collect(*run, mic, ref, heard)) << ref.size() << " samples";
        }
        if (xruns() && attempt + 1 < kAttempts) continue;
        ASSERT_FALSE(xruns()) << "xruns in every try: the machine is too busy";
        ASSERT_EQ(mic.size(), ref.size());
        // The input opened after the output had started: the first sound heard is somewhere in
        // the generator's first second.
        std::size_t at = 0;
        while (at < 48000 &&
               !std::equal(played.begin() + at, played.begin() + at + 16, ref.begin() + start)) {
            ++at;
        }
        ASSERT_LT(at, 48000u) << "the heard samples are not the played ones";
        for (std::size_t i = 0; i < 9600; ++i) {
            ASSERT_EQ(ref[start + i], played[at + i]) << i;
            ASSERT_EQ(mic[start + i], 0.0f) << "channel 1 plays nothing";
        }
        return;
    }
}

TEST_F(PulseRun, UnloadingTheSinkMarksBothStreamsLost) {
    kv::test::LoadedSink sink("kv_test_run", 48000);
    ASSERT_TRUE(sink.loaded());
    auto run = open_run_streams(settings("kv_test_run"));
    ASSERT_TRUE(run) << run.error().what << ": " << run.error().error;
    EXPECT_FALSE(run->input.buffer->lost.load());
    EXPECT_FALSE(run->output->output_lost->load());
    ASSERT_TRUE(sink.unload());
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline &&
           !(run->input.buffer->lost.load() && run->output->output_lost->load())) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(run->input.buffer->lost.load());
    EXPECT_TRUE(run->output->output_lost->load());
}

TEST_F(PulseRun, CallbacksAllocateNothingOnTheServersThreads) {
    // A stream error is logged, and logging allocates: a window with one (an underrun on a
    // busy machine) proves nothing and is taken again; any other allocation fails the test.
    kv::test::LogCapture out_log("Karvelt::engine::generator");
    kv::test::LogCapture in_log("Karvelt::engine::capture");
    const auto logged = [&] { return out_log.lines().size() + in_log.lines().size(); };
    RunStreamSettings s = settings("kv_loop");
    s.ref_internal = true;
    s.signal = tf::Signal::Pink;
    auto run = open_run_streams(s);
    ASSERT_TRUE(run) << run.error().what << ": " << run.error().error;
    std::vector<float> mic;
    std::vector<float> tapped;
    std::size_t heard = 0;
    std::size_t tapped_total = 0;  // a take holds only what came since the last one
    const auto pass = [&] {
        std::this_thread::sleep_for(20ms);
        run->input.buffer->take(mic, nullptr);
        run->tap->take(tapped);
        heard += mic.size();
        tapped_total += tapped.size();
    };
    for (int i = 0; i < 10; ++i)
        pass();
    int clean_windows = 0;
    for (int window = 0; window < 40 && clean_windows < 2; ++window) {
        const std::size_t errors_before = logged();
        const std::uint64_t before = kv::test::g_allocations.load();
        {
            kv::test::CountOtherThreads counting;
            for (int i = 0; i < 12; ++i)
                pass();
        }
        const std::uint64_t counted = kv::test::g_allocations.load() - before;
        // An error being logged as the window closed has its line written by now.
        std::this_thread::sleep_for(20ms);
        if (logged() != errors_before) continue;
        ++clean_windows;
        EXPECT_EQ(counted, 0u) << "in a window without stream errors";
    }
    EXPECT_EQ(clean_windows, 2) << "stream errors in every window: the machine is too busy";
    EXPECT_GT(heard, 0u);
    EXPECT_GT(tapped_total, 0u);
}

}  // namespace
}  // namespace kv::analyzer
