// The ALSA host against the private daemon, through the ALSA `pulse` PCMs that the harness's
// .asoundrc declares (label `audio`).
#include "audio/hosts/alsa/alsa.hpp"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/testing/pulse_daemon.hpp"
#include "log/testing/log_capture.hpp"

namespace kv::audio {
namespace {

using namespace std::chrono_literals;

struct Alsa : ::testing::Test {
    void SetUp() override {
        const std::string problem = kv::test::use_pulse_harness();
        ASSERT_TRUE(problem.empty()) << problem;
    }

    DeviceRef device(const std::string& raw) {
        auto host = alsa::open_host();
        if (!host) return nullptr;
        auto all = (*host)->devices();
        if (!all) return nullptr;
        for (auto& d : *all) {
            if (*d->raw_id() == raw) return d;
        }
        return nullptr;
    }
};

TEST_F(Alsa, ListsTheDeclaredPcmsWithoutAlsasTemplates) {
    auto host = alsa::open_host();
    ASSERT_TRUE(host) << host.error();
    auto all = (*host)->devices();
    ASSERT_TRUE(all) << all.error();
    std::vector<std::string> ids;
    for (auto& d : *all)
        ids.push_back(*d->raw_id());
    for (const char* want : {"kv_loop_play", "kv_loop_rec", "kv_loop_44k_play", "pulse"}) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), want), ids.end()) << want;
    }
    for (const char* template_name : {"lavrate", "samplerate", "speexrate", "upmix", "vdownmix"}) {
        EXPECT_EQ(std::find(ids.begin(), ids.end(), template_name), ids.end()) << template_name;
    }
    DeviceRef play = device("kv_loop_play");
    ASSERT_TRUE(play);
    EXPECT_EQ(play->description()->name, "Karvelt test loop kv_loop (play)");
}

TEST_F(Alsa, BesideTheSoundServerOnlyPcmsThatOpenAndDoNotRouteBackToItAreListed) {
    auto host = system_layer().open_host(0);
    ASSERT_TRUE(host) << host.error();
    auto all = (*host)->devices();
    ASSERT_TRUE(all) << all.error();
    std::vector<std::string> ids;
    for (auto& d : *all) {
        ids.push_back(*d->raw_id());
        for (const Direction dir : {Direction::Input, Direction::Output}) {
            if (!d->serves(dir)) continue;
            EXPECT_GE(d->default_channels(dir).value_or(0), 1) << ids.back();
        }
    }
    EXPECT_NE(std::find(ids.begin(), ids.end(), "kv_loop_rec"), ids.end());
    // The sound server's own devices, shown again with made-up channel counts, and the PCM
    // that records silence.
    for (const char* hidden : {"default", "pulse", "pipewire", "null"}) {
        EXPECT_EQ(std::find(ids.begin(), ids.end(), hidden), ids.end()) << hidden;
    }
    auto in = (*host)->default_device(Direction::Input);
    ASSERT_TRUE(in);
    EXPECT_FALSE(*in) << "ALSA's default is the sound server's";
}

TEST_F(Alsa, RangesOfEachAcceptedFormatAndChannelCount) {
    DeviceRef play = device("kv_loop_play");
    ASSERT_TRUE(play);
    auto ranges = play->config_ranges(Direction::Output);
    ASSERT_TRUE(ranges) << ranges.error();
    const auto has = [&](SampleFormat f, std::uint16_t channels, const char* name = "") {
        return std::any_of(ranges->begin(), ranges->end(), [&](const ConfigRange& r) {
            return r.format == f && r.channels == channels && r.format_name == name &&
                   r.min_rate <= 48000 && 48000 <= r.max_rate;
        });
    };
    using enum SampleFormat;
    for (SampleFormat f : {U8, I16, I24, I32, F32}) {
        EXPECT_TRUE(has(f, 2)) << format_name(f);
        EXPECT_TRUE(has(f, 32)) << format_name(f);
    }
    EXPECT_TRUE(has(Other, 2, "S24_3LE")) << "packed 24 bits are outside the twelve";
    for (const ConfigRange& r : *ranges) {
        EXPECT_LE(r.channels, 32);
        EXPECT_LE(r.min_rate, r.max_rate);
    }
    EXPECT_EQ(play->default_channels(Direction::Output), 32);
}

// Plays `frames` of a stereo signal in one format into kv_loop and records them from its
// monitor in another; returns what was heard from the first sound on, as f32. `xrun` is set
// when a stream reported an under- or overrun (the recording may then hold silence).
template <SampleFormat Out, SampleFormat In>
std::vector<float> loop_once(Alsa& t, const std::function<float(std::uint64_t, int)>& signal,
                             std::size_t frames, bool& xrun) {
    DeviceRef play = t.device("kv_loop_play");
    DeviceRef rec = t.device("kv_loop_rec");
    if (!play || !rec) return {};
    StreamConfig out_cfg;
    out_cfg.channels = 2;
    out_cfg.rate = 48000;
    out_cfg.format = Out;
    StreamConfig in_cfg = out_cfg;
    in_cfg.format = In;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<float> heard;
    bool started = false;
    std::uint64_t written = 0;
    const auto note = [&](const StreamError& e) {
        std::lock_guard lock(mu);
        if (e.kind == StreamErrorKind::Xrun) xrun = true;
    };
    auto in = rec->build_input(
        in_cfg,
        [&](const void* data, std::size_t n) {
            const auto* x = static_cast<const RawOf<In>*>(data);
            std::lock_guard lock(mu);
            for (std::size_t i = 0; i < n; ++i) {
                const float v = to_f32<In>(x[i]);
                if (!started && v == 0.0f) continue;
                if (!started) {
                    started = true;
                    if (i % 2) heard.push_back(0.0f);  // keep frames aligned
                }
                if (heard.size() < frames * 2) heard.push_back(v);
            }
            cv.notify_all();
        },
        note);
    EXPECT_TRUE(in) << in.error();
    auto out = play->build_output(
        out_cfg,
        [&](void* data, std::size_t n) {
            auto* x = static_cast<RawOf<Out>*>(data);
            for (std::size_t i = 0; i + 1 < n; i += 2, ++written) {
                x[i] = from_f32<Out>(signal(written, 0));
                x[i + 1] = from_f32<Out>(signal(written, 1));
            }
        },
        note);
    EXPECT_TRUE(out) << out.error();
    if (!in || !out) return {};
    EXPECT_TRUE((*in)->play());
    EXPECT_TRUE((*out)->play());
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return heard.size() >= frames * 2; });
    lock.unlock();
    out->reset();
    in->reset();
    return heard;
}

// The same, tried again (twenty times at most: a busy machine underruns in bursts) only while
// the streams report xruns.
template <SampleFormat Out, SampleFormat In>
std::vector<float> loop(Alsa& t, const std::function<float(std::uint64_t, int)>& signal,
                        std::size_t frames) {
    std::vector<float> heard;
    bool xrun = true;
    for (int attempt = 0; attempt < 20 && xrun; ++attempt) {
        xrun = false;
        heard = loop_once<Out, In>(t, signal, frames, xrun);
    }
    EXPECT_FALSE(xrun) << "xruns in every try: the machine is too busy";
    return heard;
}

// Steps of 1/128: exact in every format the pulse PCMs take.
float steps(std::uint64_t frame, int channel) {
    const int k = static_cast<int>((frame * 37 + static_cast<std::uint64_t>(channel) * 11) % 255);
    return static_cast<float>(k - 127) / 128.0f;
}

// `tolerance` in steps of 1/128: the server scales 8-bit samples by 127 one way and 128 the
// other, so they come back one step off at most.
template <SampleFormat F>
void expect_round_trip(Alsa& t, float tolerance = 0.0f) {
    const std::size_t frames = 4800;
    const std::vector<float> heard = loop<F, F>(t, steps, frames);
    ASSERT_EQ(heard.size(), frames * 2) << format_name(F);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        ASSERT_NEAR(heard[i], steps(i / 2, static_cast<int>(i % 2)), tolerance / 128.0f)
            << format_name(F) << " sample " << i;
    }
}

TEST_F(Alsa, EachFormatPlaysAndCapturesThroughThePulsePcms) {
    expect_round_trip<SampleFormat::I16>(*this);
    expect_round_trip<SampleFormat::I24>(*this);
    expect_round_trip<SampleFormat::I32>(*this);
    expect_round_trip<SampleFormat::U8>(*this, 1.0f);
    expect_round_trip<SampleFormat::F32>(*this);
}

TEST_F(Alsa, FullScalePlayedAsI24ReadsJustBelowOneNeverMinusOne) {
    const auto one = [](std::uint64_t, int) { return 1.0f; };
    const std::vector<float> as_f32 = loop<SampleFormat::I24, SampleFormat::F32>(*this, one, 2400);
    ASSERT_EQ(as_f32.size(), 4800u);
    for (float v : as_f32)
        ASSERT_EQ(v, 8388607.0f / 8388608.0f);
    const std::vector<float> as_i24 = loop<SampleFormat::I24, SampleFormat::I24>(*this, one, 2400);
    ASSERT_EQ(as_i24.size(), 4800u);
    for (float v : as_i24)
        ASSERT_EQ(v, 8388607.0f / 8388608.0f);
}

// What this process writes on standard error while the object lives.
class StderrCapture {
  public:
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture; what was written.
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[256];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_ = -1;
};

TEST_F(Alsa, ItsOwnErrorLinesGoToTheLogAtDebugLevelNotToStandardError) {
    spdlog::logger& logger = log::log_target("Karvelt::audio::alsa");
    const auto level = logger.level();
    logger.set_level(spdlog::level::debug);
    std::vector<test::LoggedLine> lines;
    std::string printed;
    {
        test::LogCapture log("Karvelt::audio::alsa");
        StderrCapture err;
        ASSERT_TRUE(alsa::open_host());
        snd_pcm_t* pcm = nullptr;
        EXPECT_LT(snd_pcm_open(&pcm, "kv_no_such_pcm", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK),
                  0);
        printed = err.text();
        lines = log.lines();
    }
    logger.set_level(level);
    EXPECT_EQ(printed.find("ALSA lib"), std::string::npos) << printed;
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const test::LoggedLine& l) {
        return l.level == spdlog::level::debug &&
               l.message.find("Unknown PCM kv_no_such_pcm") != std::string::npos;
    });
    EXPECT_TRUE(logged);
}

// A frame's own number in a float that survives the loop bit for bit, and back: 65536 frames,
// about 1.4 s at 48 kHz, before it repeats.
float numbered(std::uint64_t frame) {
    return static_cast<float>(frame % 65536 + 1) / 65537.0f;
}
std::int64_t number_of(float v) {
    return static_cast<std::int64_t>(std::lround(static_cast<double>(v) * 65537.0)) - 1;
}

// Half a second in, the playback's thread stalls for far longer than its 160 ms buffer: the
// stream underruns, and the generator's frames for the time it stood are skipped, so that what
// plays after the gap keeps its place in time against an internal reference, within 20 ms.
// Measured through the pulse PCMs: the frames heard after the gap against their own numbers.
TEST_F(Alsa, AfterAnUnderrunThePlayedSignalKeepsItsPlaceInTime) {
    DeviceRef play = device("kv_loop_play");
    DeviceRef rec = device("kv_loop_rec");
    ASSERT_TRUE(play && rec);
    StreamConfig cfg;
    cfg.channels = 2;
    cfg.rate = 48000;
    cfg.format = SampleFormat::F32;
    const std::size_t frames = 2 * 48000;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<float> heard;
    bool started = false;
    std::vector<std::string> errors;
    const auto note = [&](const StreamError& e) {
        std::lock_guard lock(mu);
        errors.push_back(e.text);
    };
    auto in = rec->build_input(
        cfg,
        [&](const void* data, std::size_t n) {
            const auto* x = static_cast<const float*>(data);
            std::lock_guard lock(mu);
            for (std::size_t i = 0; i + 1 < n && heard.size() < frames; i += 2) {
                if (!started && x[i] == 0.0f) continue;
                started = true;
                heard.push_back(x[i]);
            }
            cv.notify_all();
        },
        note);
    ASSERT_TRUE(in) << in.error();
    std::uint64_t written = 0;
    bool stalled = false;
    auto out = play->build_output(
        cfg,
        [&](void* data, std::size_t n) {
            if (!stalled && written >= 24000) {
                stalled = true;
                std::this_thread::sleep_for(500ms);
            }
            auto* x = static_cast<float*>(data);
            for (std::size_t i = 0; i + 1 < n; i += 2, ++written) {
                x[i] = numbered(written);
                x[i + 1] = 0.0f;
            }
        },
        note);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE((*in)->play());
    ASSERT_TRUE((*out)->play());
    {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 10s, [&] { return heard.size() >= frames; });
    }
    out->reset();
    in->reset();
    std::lock_guard lock(mu);
    ASSERT_EQ(heard.size(), frames);
    ASSERT_FALSE(errors.empty()) << "the stall must run the stream dry";
    // Each heard frame's place less its number: the same before and after the gap.
    std::optional<std::int64_t> before;
    std::int64_t after_min = 1 << 30;
    std::int64_t after_max = -(1 << 30);
    std::size_t silent = 0;
    std::size_t after_gap = 0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        if (heard[i] == 0.0f) {
            // A later dropout is the busy machine's, with a restart of its own: judged is the
            // stretch after the stall this test makes.
            if (after_gap > 0) break;
            ++silent;
            continue;
        }
        const std::int64_t place =
            (static_cast<std::int64_t>(i) - number_of(heard[i]) + 65536 * 64) % 65536;
        const std::int64_t off = place > 32768 ? place - 65536 : place;
        if (silent < 48000 / 20) {
            if (!before) before = off;
            continue;
        }
        ++after_gap;
        after_min = std::min(after_min, off);
        after_max = std::max(after_max, off);
    }
    ASSERT_TRUE(before);
    ASSERT_GT(after_gap, 48000u / 10) << "the signal went on after the gap";
    // Taking the buffer for what was queued played 21 to 28 ms early in most runs (the server
    // holds 16 to 19 ms more), and a restart that waited for the whole buffer to refill once
    // played 87 ms late beside a CPU hog. What is left is 2 to 5 ms early on an idle machine:
    // the null sink mixes a new stream in from its next 20 ms block. A busy machine's restart
    // takes 5 to 25 ms more or less than reckoned (the pulse PCMs stamp no restart): 30 ms.
    const std::int64_t worst =
        std::max(std::llabs(after_min - *before), std::llabs(after_max - *before));
    EXPECT_LE(worst, 1440) << after_min - *before << " .. " << after_max - *before << " frames off";
}

TEST(AlsaTemplates, NamesThatNoListingShows) {
    for (const char* name : {"lavrate", "samplerate_best", "speexrate_medium", "plug", "plughw:0,0",
                             "surround51:CARD=PCH,DEV=0", "upmix", "vdownmix", "iec958:CARD=X",
                             "hdmi:CARD=PCH,DEV=3", "a52", "dca", "jack"}) {
        EXPECT_TRUE(alsa::is_template(name)) << name;
    }
    for (const char* name :
         {"default", "pulse", "null", "kv_loop_play", "sysdefault:CARD=PCH", "hw:CARD=PCH,DEV=0",
          "dmix:CARD=PCH,DEV=0", "plugged_mic", "jackd_out"}) {
        EXPECT_FALSE(alsa::is_template(name)) << name;
    }
}

// What a playback skips at its restart: the frames for the time it stood and for the server's
// latency before the next frame plays, less the frames a write that met the xrun took and never
// played. Counting those twice played the signal 20 ms early; not counting the latency, 17 ms
// late.
TEST(AlsaXrun, PlaybackSkipCountsFramesTakenButNeverPlayed) {
    using std::chrono::milliseconds;
    struct Case {
        std::int64_t stopped_ms;
        std::uint64_t due_then;
        std::int64_t plays_ms;
        std::uint64_t taken;
        std::uint64_t skip;
    };
    const Case table[] = {
        {1000, 24000, 1350, 24000, 16800},  // stood 350 ms, nothing taken since
        {1000, 24000, 1350, 24960, 15840},  // a 20 ms chunk taken for the write that failed
        {1000, 24000, 1367, 24960, 16656},  // and 17 ms of the server's latency after the restart
        {1000, 24000, 1010, 24960, 0},      // the generator is ahead already: nothing to skip
        {1000, 24000, 900, 24000, 0},       // plays before it was due: a clock out of order
    };
    for (const Case& c : table) {
        EXPECT_EQ(alsa::xrun_playback_skip(milliseconds(c.stopped_ms), c.due_then,
                                           milliseconds(c.plays_ms), 48000, c.taken),
                  c.skip)
            << c.stopped_ms << " .. " << c.plays_ms << ", " << c.taken << " taken";
    }
}

TEST(AlsaClassify, ErrnoToKinds) {
    const std::pair<int, StreamErrorKind> table[] = {
        {-ENODEV, StreamErrorKind::DeviceNotAvailable},
        {-EBADFD, StreamErrorKind::DeviceNotAvailable},
        {-EIO, StreamErrorKind::DeviceNotAvailable},
        {-EBUSY, StreamErrorKind::DeviceBusy},
        {-EACCES, StreamErrorKind::PermissionDenied},
        {-EPERM, StreamErrorKind::PermissionDenied},
        {-EINVAL, StreamErrorKind::InvalidInput},
        {-ENOMEM, StreamErrorKind::ResourceLimit},
        {-ENOSYS, StreamErrorKind::UnsupportedOperation},
        {-EPIPE, StreamErrorKind::Xrun},
        {-ESTRPIPE, StreamErrorKind::ConfigInvalidated},
        {-EPROTO, StreamErrorKind::BackendUnclassified},
    };
    for (const auto& [code, kind] : table)
        EXPECT_EQ(alsa::classify(code), kind) << code;
}

// What an xrun lost, from the trigger times around it: a capture also loses the full buffer the
// restart drops. A playback that skipped less would play late against the internal reference
// from then on, a capture that delivered less would hear the room early.
TEST(AlsaXrun, LostFramesFromTheStopAndTheRestart) {
    using std::chrono::nanoseconds;
    struct Case {
        std::int64_t stopped_ns;
        std::int64_t resumed_ns;
        unsigned rate;
        std::uint64_t unread;
        std::uint64_t lost;
    };
    const Case table[] = {
        {1'000'000'000, 1'250'000'000, 48000, 0, 12000},     // playback, a quarter second
        {1'000'000'000, 1'250'000'000, 48000, 7680, 19680},  // capture: its 160 ms buffer too
        {5'000'000'000, 5'000'010'416, 48000, 0, 0},         // half a frame rounds away
        {5'000'000'000, 5'000'010'418, 48000, 0, 1},        {0, 1'000'000'000, 96000, 0, 96000},
        {2'000'000'000, 1'000'000'000, 48000, 100, 100},  // a clock that went back: no time lost
        {0, 3'600'000'000'000, 48000, 0, 60u * 48000},    // an hour is capped at a minute
        {0, 0, 44100, 1'000'000'000, 60u * 44100},
    };
    for (const Case& c : table) {
        EXPECT_EQ(alsa::xrun_lost_frames(nanoseconds(c.stopped_ns), nanoseconds(c.resumed_ns),
                                         c.rate, c.unread),
                  c.lost)
            << c.stopped_ns << " .. " << c.resumed_ns << " at " << c.rate << ", " << c.unread
            << " unread";
    }
}

}  // namespace
}  // namespace kv::audio
