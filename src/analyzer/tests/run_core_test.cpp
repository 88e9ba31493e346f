// A run's analysis on plain samples: the start delay, the commands, the rebuild on a generator
// change, the delay find and the lock following a jump, and when a full snapshot is due.
#include "analyzer/run_core.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>

#include "log/testing/log_capture.hpp"

namespace kv::analyzer {
namespace {

using namespace std::chrono_literals;
using tf::Signal;

const Clock::Mono kStart{std::chrono::hours(24)};

CoreSettings core_settings(Signal signal, float sweep_secs = 4.0f, float delay_ms = 0.0f) {
    CoreSettings s;
    s.generator = {
        .sine_hz = 1000.0f, .sweep_secs = sweep_secs, .gen_db = -20.0f, .signal = signal};
    s.delay_ms = delay_ms;
    s.average_secs = 1.0f;
    return s;
}

// A microphone that hears a noise reference `delay` samples late, the delay changeable at any
// point; the source is one long noise so that a change is a jump of the arrival. Either stream
// may fall silent over a span of its samples, as a dropout silences it.
class Room {
  public:
    explicit Room(std::size_t delay) : delay_(delay), rng_(7) {}
    void set_delay(std::size_t d) { delay_ = d; }
    void silence_mic(std::size_t from, std::size_t to) { mic_silent_ = {from, to}; }
    void silence_ref(std::size_t from, std::size_t to) { ref_silent_ = {from, to}; }
    // Samples of either stream handed out so far.
    std::size_t taken() const { return src_.size(); }

    // The next `n` samples of both streams.
    void next(std::size_t n, std::vector<float>& mic, std::vector<float>& ref) {
        mic.clear();
        ref.clear();
        for (std::size_t i = 0; i < n; ++i) {
            src_.push_back(dist_(rng_));
            const std::size_t at = src_.size() - 1;
            const auto silent = [&](const std::pair<std::size_t, std::size_t>& s) {
                return at >= s.first && at < s.second;
            };
            ref.push_back(silent(ref_silent_) ? 0.0f : src_[at]);
            mic.push_back(silent(mic_silent_) || at < delay_ ? 0.0f : 0.7f * src_[at - delay_]);
        }
    }

  private:
    std::pair<std::size_t, std::size_t> mic_silent_{};
    std::pair<std::size_t, std::size_t> ref_silent_{};
    std::size_t delay_;
    std::mt19937 rng_;
    std::normal_distribution<float> dist_{0.0f, 0.2f};
    std::vector<float> src_;
};

// Passes of 20 ms (960 samples at 48 kHz) on a running clock.
struct Driver {
    RunCore& core;
    Room& room;
    Clock::Mono now = kStart;
    std::vector<float> mic{};
    std::vector<float> ref{};

    PassOutput pass(std::uint64_t xruns = 0) {
        now += 20ms;
        room.next(960, mic, ref);
        return core.pass({.mic = &mic, .ref = &ref, .xruns = xruns}, now);
    }
    PassOutput idle() {
        now += 20ms;
        mic.clear();
        ref.clear();
        return core.pass({.mic = &mic, .ref = &ref}, now);
    }
};

TEST(RunCore, TheStartDelayIsTheSettingInSamples) {
    struct Case {
        float delay_ms;
        std::uint64_t lock;
    };
    const Case cases[] = {{10.0f, 480}, {-5.0f, 0}, {NAN, 0}, {0.0104f, 0}, {0.0105f, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay_ms);
        RunCore core(core_settings(Signal::Pink, 4.0f, c.delay_ms), 48000.0f, true, {}, kStart);
        EXPECT_EQ(core.lock(), c.lock);
        // The follower pairs the microphone at the lock; the layers take what it pairs whole.
        EXPECT_EQ(core.follower().lock(), c.lock);
        for (const tf::TfLayer& l : core.layers().layers) {
            EXPECT_EQ(l.delay, c.lock);
            EXPECT_EQ(l.skip, 0u);
        }
    }
}

// Another signal's frames hold other bins, and a sine's one frequency no response at all: a
// change of signal starts the averages and the sums again (the layers built anew when the period
// changed), while the same signal at another level keeps them. Before, pink that became a sine,
// or a sine that became pink, kept the old signal's frames in the averages and the sums.
TEST(RunCore, AGeneratorChangeStartsTheAveragesAgainOnAnotherSignal) {
    struct Case {
        const char* name;
        generator::GeneratorParams from;
        generator::GeneratorParams to;
        bool restarted;
        std::vector<std::size_t> lengths;
        std::vector<std::size_t> offsets;  // of the first layer afterwards
        std::size_t window;
    };
    const Case cases[] = {
        {"a 4 s sweep becomes a 2 s sweep",
         {.sweep_secs = 4.0f, .signal = Signal::Sweep},
         {.sweep_secs = 2.0f, .signal = Signal::Sweep},
         true,
         {96000},
         {9632, 15267, 19265, 22367},
         120000},
        {"pink noise becomes a sine",
         {.signal = Signal::Pink},
         {.signal = Signal::Sine},
         true,
         {32768, 16384, 4096, 1024},
         {},
         65536},
        {"a sine becomes pink noise",
         {.signal = Signal::Sine},
         {.signal = Signal::Pink},
         true,
         {32768, 16384, 4096, 1024},
         {},
         65536},
        {"a 1 kHz sine becomes a 2 kHz one",
         {.sine_hz = 1000.0f, .signal = Signal::Sine},
         {.sine_hz = 2000.0f, .signal = Signal::Sine},
         true,
         {32768, 16384, 4096, 1024},
         {},
         65536},
        {"pink noise 6 dB louder",
         {.gen_db = -20.0f, .signal = Signal::Pink},
         {.gen_db = -14.0f, .signal = Signal::Pink},
         false,
         {32768, 16384, 4096, 1024},
         {},
         65536},
        {"a 0.5 s sweep becomes a chirp",
         {.sweep_secs = 0.5f, .signal = Signal::Sweep},
         {.sweep_secs = 4.0f, .signal = Signal::Chirp},
         true,
         {24000},
         {481, 763, 963, 1118},
         65536},
        {"a sine becomes a 1 s sweep",
         {.signal = Signal::Sine},
         {.sweep_secs = 1.0f, .signal = Signal::Sweep},
         true,
         {48000},
         {4816, 7633, 9632, 11183},
         72000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreSettings s = core_settings(c.from.signal, c.from.sweep_secs, 10.0f);
        s.generator = c.from;
        RunCore core(std::move(s), 48000.0f, true, {}, kStart);
        Room room(480);
        Driver d{core, room};
        // Until every layer has averaged and accumulated.
        const auto accumulated = [&] {
            for (const tf::TfAccum& a : core.layers().accums)
                if (!has_weight(a)) return false;
            return true;
        };
        for (int i = 0; i < 1000 && !accumulated(); ++i)
            d.pass();
        const std::uint64_t frames_before = core.layers().layers[0].frames;
        ASSERT_GT(frames_before, 0u);
        ASSERT_TRUE(accumulated());

        core.set_generator(c.to, d.now);
        EXPECT_EQ(core.layers().sizes, c.lengths);
        EXPECT_EQ(core.layers().layers[0].harmonic_offsets, c.offsets);
        EXPECT_EQ(core.layers().layers[0].frames, c.restarted ? 0u : frames_before);
        for (const tf::TfAccum& a : core.layers().accums)
            EXPECT_EQ(has_weight(a), !c.restarted);
        EXPECT_EQ(core.lock(), 480u) << "the lock stays";
        EXPECT_EQ(core.pairing().window(), c.window);
        EXPECT_EQ(core.generator().signal, c.to.signal);
    }
}

TEST(RunCore, CommandsChangeTheRunState) {
    RunCore core(core_settings(Signal::Pink, 4.0f, 10.0f), 48000.0f, true, {}, kStart);
    Room room(480);
    Driver d{core, room};
    for (int i = 0; i < 40; ++i)
        d.pass();
    const tf::TfLayer& last = core.layers().layers[3];
    ASSERT_GT(last.frames, 0u);

    core.find_delay();
    core.cancel_find();
    EXPECT_FALSE(core.find().pending);
    EXPECT_FALSE(core.find().requested);
    EXPECT_EQ(core.find().best_quality, 0.0f);

    core.set_cycles(-3.0f);
    EXPECT_EQ(core.cycles(), 0.0f);

    // With accumulation on, clearing leaves the running means alone.
    core.clear_accumulated(d.now);
    EXPECT_GT(last.frames, 0u);
    core.set_accumulate(false, d.now);
    EXPECT_FALSE(core.accumulating());
    core.clear_accumulated(d.now);
    EXPECT_EQ(last.frames, 0u);
    EXPECT_EQ(core.lock(), 480u) << "cleared at its own lock";

    for (int i = 0; i < 5; ++i)
        d.pass();
    core.find_delay();
    core.set_delay(96, d.now);
    EXPECT_EQ(core.lock(), 96u);
    EXPECT_EQ(last.frames, 0u);
    EXPECT_EQ(core.follower().lock(), 96u);
    EXPECT_FALSE(core.find().pending);
    EXPECT_EQ(core.pairing().position(), 0u);
    EXPECT_FALSE(core.tracker().baseline);
}

TEST(RunCore, AFindReportsTheArrivalWithoutApplyingIt) {
    test::LogCapture log("Karvelt::engine::analyzer");
    RunCore core(core_settings(Signal::Pink), 48000.0f, true, {}, kStart);
    Room room(1234);
    Driver d{core, room};
    core.find_delay();
    PassOutput out = d.pass();
    EXPECT_EQ(out.status.status, "Finding delay");
    // The window fills after 65536 samples; the first search follows a second after the start.
    for (int i = 0; i < 80; ++i)
        out = d.pass();
    ASSERT_TRUE(out.status.found_delay);
    EXPECT_EQ(*out.status.found_delay, 1234u);
    EXPECT_GT(out.status.found_quality, 6.0f);
    EXPECT_EQ(core.lock(), 0u) << "a found delay is reported, not applied";
    EXPECT_TRUE(core.find().pending) << "and the find goes on";
}

TEST(RunCore, AFindWhileASinePlaysEndsWithTheSineMessage) {
    RunCore core(core_settings(Signal::Sine), 48000.0f, true, {}, kStart);
    Room room(10);
    Driver d{core, room};
    core.find_delay();
    const PassOutput out = d.pass();
    EXPECT_FALSE(core.find().pending);
    EXPECT_FALSE(core.find().requested);
    EXPECT_EQ(out.status.status, "Sine carries no delay information; use noise or a sweep");
    EXPECT_FALSE(out.status.warning);

    // Without an output nothing plays, whatever the setting: the find goes on.
    RunCore quiet(core_settings(Signal::Sine), 48000.0f, false, {}, kStart);
    Driver q{quiet, room};
    quiet.find_delay();
    q.pass();
    EXPECT_TRUE(quiet.find().pending);
}

// Lock 480 with the arrival 4 samples later: three checks give the baseline 4; then the arrival
// jumps by 96 samples, which is seen once (pending: the long-term sums stand still), then
// confirmed and followed; the sums stay.
TEST(RunCore, TheLockFollowsAJumpSeenTwiceAndFreezesTheSumsMeanwhile) {
    test::LogCapture log("Karvelt::engine::analyzer");
    CoreSettings s = core_settings(Signal::Pink, 4.0f, 10.0f);
    s.average_secs = 0.5f;
    RunCore core(std::move(s), 48000.0f, true, {}, kStart);
    Room room(484);
    Driver d{core, room};
    auto checks = [&] {
        std::size_t n = 0;
        for (const auto& t : log.texts())
            n += t.starts_with("info drift estimate");
        return n;
    };
    auto until_check = [&](std::size_t count) {
        PassOutput out;
        for (int i = 0; i < 400 && checks() < count; ++i)
            out = d.pass();
        return out;
    };
    until_check(3);
    ASSERT_TRUE(core.tracker().baseline);
    EXPECT_EQ(*core.tracker().baseline, 4);
    ASSERT_TRUE(has_weight(core.layers().accums[0])) << "accumulating before the jump";

    room.set_delay(580);
    until_check(4);
    ASSERT_TRUE(core.tracker().pending_step);
    EXPECT_EQ(*core.tracker().pending_step, 96);
    const std::vector<double> frozen = core.layers().accums[3].sum_weight;
    d.pass();
    d.pass();
    EXPECT_EQ(core.layers().accums[3].sum_weight, frozen) << "nothing added across a jump";

    const PassOutput out = until_check(5);
    EXPECT_EQ(core.lock(), 576u);
    EXPECT_EQ(out.status.delay_samples, 576u);
    EXPECT_EQ(out.status.status, "Lock moved +2.0 ms, followed");
    EXPECT_EQ(core.pairing().position(), 0u);
    const auto texts = log.texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.starts_with("info lock followed a buffer jump step=96 delay=576 quality=");
    }));
    EXPECT_NE(texts.back().find("action=Follow { delay: 576, step: 96 }"), std::string::npos)
        << texts.back();
    // The sums stay: the layers start again at the new lock, and their young averages do not
    // take the sums' place.
    for (int i = 0; i < 10; ++i)
        d.pass();
    const std::vector<double>& kept = core.layers().accums[3].sum_weight;
    for (std::size_t k = 0; k < kept.size(); ++k)
        ASSERT_GE(kept[k], frozen[k]) << "bin " << k;
}

// A dropout's report comes when the host learns of it, which may be well after its silence: what
// is left out of the frames is where the silence lies in either stream, not the last stretch
// before the report (before, 200 ms of silence reported 300 ms late stayed in the frames while
// 150 ms either side of the report were left out).
TEST(RunCore, ADropoutIsLeftOutWhereItsSilenceLies) {
    struct Case {
        const char* name;
        bool mic;
        bool ref;
        std::size_t length;  // samples of silence
        std::size_t report;  // the report comes with the pass holding this sample of the span on
    };
    const Case cases[] = {
        {"the microphone, 200 ms reported 300 ms late", true, false, 9600, 9600 + 14400},
        {"the microphone, reported as it begins", true, false, 1440, 0},
        {"both streams, 100 ms reported 100 ms late", true, true, 4800, 4800 + 4800},
        {"the reference, 50 ms reported 400 ms late", false, true, 2400, 2400 + 19200},
    };
    constexpr std::size_t kLock = 240;
    constexpr std::size_t kAt = 153'700;  // 3.2 s in
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunCore core(core_settings(Signal::Pink, 4.0f, 5.0f), 48000.0f, true, {}, kStart);
        ASSERT_EQ(core.lock(), kLock);
        Room room(kLock);
        if (c.mic) room.silence_mic(kAt, kAt + c.length);
        if (c.ref) room.silence_ref(kAt, kAt + c.length);
        Driver d{core, room};
        while (room.taken() <= kAt + c.report)
            d.pass();
        d.pass(1);
        for (int i = 0; i < 20; ++i)
            d.pass();
        // The silent aligned samples: a microphone sample pairs with the reference a lock
        // earlier.
        std::vector<char> silent(kAt + c.length + 48'000, 0);
        for (std::size_t i = kAt; i < kAt + c.length; ++i) {
            if (c.ref) silent[i] = 1;
            if (c.mic) silent[i - kLock] = 1;
        }
        std::vector<char> blank(silent.size(), 0);
        for (const RunCore::Blank& b : core.blanked()) {
            EXPECT_FALSE(b.open) << "the silence has ended";
            for (std::uint64_t i = b.from; i < std::min<std::uint64_t>(b.to, blank.size()); ++i)
                blank[i] = 1;
        }
        std::size_t missed = 0;
        std::size_t good = 0;
        for (std::size_t i = 0; i < silent.size(); ++i) {
            missed += silent[i] && !blank[i];
            good += blank[i] && !silent[i];
        }
        EXPECT_EQ(missed, 0u) << "silent samples left in";
        // A silence found by 5 ms blocks, a block either side.
        EXPECT_LE(good, 960u) << "good samples left out";
    }
}

// A late report takes the frames that held the silence back out of the layers' means: they end
// as those of a run whose microphone carried the left-out samples as gaps from the start.
TEST(RunCore, ALateReportLeavesTheLayersAsIfTheSpanHadNeverBeenTaken) {
    struct Case {
        const char* name;
        std::size_t at;      // the microphone's silence begins at this sample
        std::size_t length;  // and lasts this long
        std::size_t late;    // the report comes this long after it ended
    };
    const Case cases[] = {
        {"200 ms reported 300 ms late", 153'700, 9600, 14400},
        {"30 ms reported 100 ms late, between two copies", 190'000, 1440, 4800},
        {"a whole second reported as it ends", 120'000, 48000, 0},
    };
    constexpr std::size_t kLock = 240;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CoreSettings settings = core_settings(Signal::Pink, 4.0f, 5.0f);
        RunCore late(settings, 48000.0f, true, {}, kStart);
        Room room(kLock);
        room.silence_mic(c.at, c.at + c.length);
        Driver d{late, room};
        while (room.taken() <= c.at + c.length + c.late)
            d.pass();
        d.pass(1);
        const std::size_t taken = room.taken();
        // The same run again, its microphone a gap wherever the late one left samples out.
        std::vector<char> gap(taken, 0);
        for (const RunCore::Blank& b : late.blanked()) {
            for (std::uint64_t i = b.from + kLock; i < std::min<std::uint64_t>(b.to + kLock, taken);
                 ++i)
                gap[i] = 1;
        }
        RunCore early(settings, 48000.0f, true, {}, kStart);
        Room again(kLock);
        again.silence_mic(c.at, c.at + c.length);
        Driver e{early, again};
        while (again.taken() < taken) {
            e.now += 20ms;
            again.next(960, e.mic, e.ref);
            for (std::size_t i = 0; i < 960; ++i) {
                if (gap[again.taken() - 960 + i])
                    e.mic[i] = std::numeric_limits<float>::quiet_NaN();
            }
            early.pass({.mic = &e.mic, .ref = &e.ref}, e.now);
        }
        for (std::size_t i = 0; i < late.layers().layers.size(); ++i) {
            const tf::TfLayer& a = late.layers().layers[i];
            const tf::TfLayer& b = early.layers().layers[i];
            SCOPED_TRACE(a.n);
            EXPECT_EQ(a.frames, b.frames);
            std::size_t off = 0;
            for (std::size_t k = 1; k < a.n / 2; ++k) {
                const float scale = b.ref_power[k] + b.mic_power[k];
                off += std::fabs(a.ref_power[k] - b.ref_power[k]) > 1e-5f * scale;
                off += std::fabs(a.mic_power[k] - b.mic_power[k]) > 1e-5f * scale;
                off += std::abs(a.cross[k] - b.cross[k]) > 1e-5f * scale;
            }
            EXPECT_EQ(off, 0u);
        }
    }
}

// The points of a snapshot worked out afresh from the layers as they stand.
std::vector<tf::Point> fresh_points(const RunCore& core) {
    const auto& layers = core.layers().layers;
    std::vector<std::vector<tf::GridValue>> bins(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i)
        layer_bins(layers[i], bins[i]);
    return compute_snapshot(layers, bins, core.layers().accums, false, 0.0f, {}, 48000.0f).points;
}

TEST(RunCore, AFullSnapshotIsDueOnlyWithANewFrameOrNewCycles) {
    RunCore core(core_settings(Signal::Pink), 48000.0f, true, {}, kStart);
    Room room(0);
    Driver d{core, room};
    int snapshots = 0;
    for (int i = 0; i < 80; ++i) {
        const PassOutput out = d.pass();
        if (!out.full) continue;
        ++snapshots;
        // Never the bins of an earlier pass.
        EXPECT_EQ(out.full->points, fresh_points(core)) << "pass " << i;
    }
    ASSERT_GE(snapshots, 2);
    // Nothing arrives: status only.
    PassOutput out = d.idle();
    EXPECT_FALSE(out.full);
    EXPECT_EQ(out.status.frames, core.layers().layers[0].frames);
    // New cycles while the input stands still: one snapshot, then none again.
    core.set_cycles(6.0f);
    EXPECT_TRUE(d.idle().full);
    EXPECT_FALSE(d.idle().full);
}

TEST(RunCore, NewCyclesBeforeTheFirstFrameComputeNothing) {
    RunCore core(core_settings(Signal::Pink), 48000.0f, true, {}, kStart);
    Room room(0);
    Driver d{core, room};
    core.set_cycles(3.0f);
    EXPECT_FALSE(d.idle().full);
}

// The mean confidence of the accumulated points from 40 Hz to 16 kHz, and the largest distance
// of their levels from `db` where drawn (confidence 0.01 up); the share of them drawn.
struct MainCurve {
    float confidence = 0.0f;
    float worst_db = 0.0f;
    float drawn = 0.0f;
};
MainCurve main_curve(const SnapshotParts& s, float db) {
    MainCurve m;
    std::size_t n = 0;
    for (const tf::Point& p : s.accumulated) {
        if (p.freq < 40.0f || p.freq > 16000.0f) continue;
        ++n;
        m.confidence += p.coherence;
        if (p.coherence < 0.01f) continue;
        m.drawn += 1.0f;
        m.worst_db = std::max(m.worst_db, std::fabs(p.mag_db - db));
    }
    if (n > 0) {
        m.confidence /= static_cast<float>(n);
        m.drawn /= static_cast<float>(n);
    }
    return m;
}

// With a user's 3 s of averaging the accumulated (main) curve shows with the longest layer's
// second frame, young (a low confidence) but at the right level, and its confidence only grows
// from there, past the point where the layers' averages fill up; the same after a new delay.
TEST(RunCore, TheAccumulatedCurveShowsFromTheFirstFramesAndItsConfidenceOnlyGrows) {
    CoreSettings settings = core_settings(Signal::Pink);
    settings.average_secs = 3.0f;
    RunCore core(settings, 48000.0f, true, {}, kStart);
    Room room(0);
    Driver d{core, room};
    const float db = 20.0f * std::log10(0.7f);
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "after a new delay" : "from the start");
        if (again) core.set_delay(0, d.now);
        const Clock::Mono start = d.now;
        int snapshots = 0;
        float before = 0.0f;
        while (d.now - start < 8s) {
            const PassOutput out = d.pass();
            if (!out.full) continue;
            ++snapshots;
            const MainCurve m = main_curve(*out.full, db);
            if (snapshots == 2) {
                EXPECT_LE(d.now - start, 1100ms);
                EXPECT_EQ(m.drawn, 1.0f) << "the whole main curve with the second frame";
                EXPECT_LT(m.worst_db, 1.0f);
                EXPECT_LT(m.confidence, 0.3f) << "a young curve says so";
            }
            EXPECT_GE(m.confidence, before * 0.98f) << "snapshot " << snapshots;
            before = m.confidence;
        }
        EXPECT_GT(before, 0.9f);
    }
}

// Programme material on one clock: a low-passed recording with a beat (loud, soft, silent in
// turn), the reference channel beside the microphone's. Its lock checks have a coarse time
// resolution and find lags that wander by tens of samples; before, those entered the drift
// readings and the status said "Clocks drift +82.64035 ppm: input and output are not on one
// clock" in red. On one clock no drift is named, whatever the signal.
TEST(RunCore, ProgrammeOnOneClockNamesNoDrift) {
    CoreSettings settings = core_settings(Signal::Off, 4.0f, 301.0f / 48.0f);
    RunCore core(settings, 48000.0f, false, {}, kStart);
    std::mt19937 rng(11);
    std::normal_distribution<double> white(0.0, 1.0);
    std::uniform_int_distribution<int> beat(0, 2);
    // Two second-order low-passes at 120 Hz (the audio EQ cookbook's, Q 0.707).
    const double w = 2.0 * std::numbers::pi * 120.0 / 48000.0;
    const double al = std::sin(w) / (2.0 * 0.707);
    const double c = std::cos(w);
    const double a0 = 1.0 + al;
    const double b[3] = {(1.0 - c) / 2.0 / a0, (1.0 - c) / a0, (1.0 - c) / 2.0 / a0};
    const double a[2] = {-2.0 * c / a0, (1.0 - al) / a0};
    double x1[2] = {}, x2[2] = {}, y1[2] = {}, y2[2] = {};
    std::vector<double> source;
    double gain = 1.0;
    Clock::Mono now = kStart;
    std::vector<float> mic, ref;
    for (int pass = 0; pass < 90 * 50; ++pass) {  // 90 s
        if (pass % 12 == 0) gain = std::array{0.0, 0.15, 1.0}[beat(rng)];
        mic.clear();
        ref.clear();
        for (int i = 0; i < 960; ++i) {
            double v = white(rng) * gain;
            for (int s = 0; s < 2; ++s) {
                const double y =
                    b[0] * v + b[1] * x1[s] + b[2] * x2[s] - a[0] * y1[s] - a[1] * y2[s];
                x2[s] = x1[s];
                x1[s] = v;
                y2[s] = y1[s];
                y1[s] = y;
                v = y;
            }
            source.push_back(v);
            const std::size_t at = source.size() - 1;
            ref.push_back(static_cast<float>(v));
            mic.push_back(
                static_cast<float>((at >= 301 ? 0.5 * source[at - 301] : 0.0) + 1e-4 * white(rng)));
        }
        now += 20ms;
        const PassOutput out = core.pass({.mic = &mic, .ref = &ref}, now);
        ASSERT_FALSE(out.status.status.starts_with("Clocks"))
            << out.status.status << " after " << pass / 50 << " s";
    }
    EXPECT_FALSE(core.follower().following());
    EXPECT_EQ(core.clock_ppm(), 0.0f);
}

}  // namespace
}  // namespace kv::analyzer
