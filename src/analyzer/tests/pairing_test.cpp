// Stream pairing: alignment, padding, polarity, silence, the window trim and the window rule.
#include "analyzer/pairing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "log/testing/log_capture.hpp"

namespace kv::analyzer {
namespace {

using tf::Signal;

std::vector<float> ramp(std::size_t n, float from) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

struct Step {
    std::vector<float> mic;
    std::vector<float> ref;
    std::uint64_t dropped = 0;
    std::optional<std::uint64_t> tap_dropped{};
};

void pass(Pairing& p, Step s, bool internal, bool invert = false) {
    p.pass({.mic = &s.mic,
            .ref = &s.ref,
            .dropped = s.dropped,
            .tap_dropped = s.tap_dropped,
            .internal = internal,
            .invert = invert},
           48000.0f);
}

TEST(Pairing, TheFirstSamplesAreLinedUpOnceAndLogged) {
    test::LogCapture log("Karvelt::engine::analyzer");
    Pairing p(65536);
    pass(p, {ramp(960, 0.0f), {}}, true);
    EXPECT_EQ(p.mic_history().size(), 960u);
    EXPECT_EQ(p.ref_history().size(), 0u);
    EXPECT_TRUE(p.new_mic().empty());
    EXPECT_FALSE(p.aligned());

    pass(p, {ramp(960, 960.0f), ramp(1200, 10000.0f)}, true);
    // The microphone had 720 more: its oldest 720 go.
    ASSERT_EQ(p.new_mic().size(), 1200u);
    ASSERT_EQ(p.new_ref().size(), 1200u);
    EXPECT_EQ(p.new_mic().front(), 720.0f);
    EXPECT_EQ(p.new_ref().front(), 10000.0f);
    EXPECT_EQ(p.paired(), 1200u);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "info reference ahead of the mic at the first samples, dropped "
                               "lead=-720 lead_ms=-15.0"}));

    // Later passes never align again.
    pass(p, {ramp(480, 0.0f), ramp(480, 0.0f)}, true);
    EXPECT_EQ(p.new_mic().size(), 480u);
    EXPECT_EQ(log.texts().size(), 1u);
}

TEST(Pairing, EqualCountsAlignWithoutALogLine) {
    test::LogCapture log("Karvelt::engine::analyzer");
    Pairing p(65536);
    pass(p, {ramp(480, 1.0f), ramp(480, 1.0f)}, false);
    EXPECT_EQ(p.new_mic().size(), 480u);
    EXPECT_TRUE(p.aligned());
    EXPECT_EQ(log.texts(), std::vector<std::string>{}) << "nothing was dropped";
}

TEST(Pairing, DropsArePaddedOnlyAgainstTheInternalReference) {
    struct Case {
        bool internal;
        std::optional<std::uint64_t> tap_dropped;
        std::size_t mic_zeros;  // at the front of this pass's microphone block
        std::size_t ref_zeros;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {true, 0, 32, 0, {"info input callback dropped samples dropped=32"}},
        {true,
         5,
         32,
         5,
         {"info input callback dropped samples dropped=32",
          "info output tap dropped samples tap_dropped=5"}},
        {false, std::nullopt, 0, 0, {"info input callback dropped samples dropped=32"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.internal ? "internal" : "recorded");
        Pairing p(65536);
        pass(p, {ramp(100, 1.0f), ramp(100, 1.0f)}, c.internal);
        test::LogCapture log("Karvelt::engine::analyzer");
        std::vector<float> mic = ramp(100, 1.0f);
        std::vector<float> ref = ramp(100, 1.0f);
        p.pass({.mic = &mic,
                .ref = &ref,
                .dropped = 32,
                .tap_dropped = c.tap_dropped,
                .internal = c.internal},
               48000.0f);
        EXPECT_EQ(mic.size(), 100 + c.mic_zeros);
        EXPECT_EQ(ref.size(), 100 + c.ref_zeros);
        EXPECT_EQ(mic[c.mic_zeros], 1.0f);
        if (c.mic_zeros) {
            EXPECT_EQ(mic[c.mic_zeros - 1], 0.0f);
        }
        EXPECT_EQ(p.position(), 200 + c.mic_zeros);
        EXPECT_EQ(log.texts(), c.logged);
    }
}

TEST(Pairing, InversionComesFirstAndSilenceIsCountedUntilSoundResumes) {
    Pairing p(65536);
    std::vector<float> mic{0.25f, 0.0f};
    std::vector<float> ref{1.0f, 1.0f};
    p.pass({.mic = &mic, .ref = &ref, .invert = true}, 48000.0f);
    EXPECT_EQ(p.new_mic()[0], -0.25f);
    EXPECT_EQ(p.zero_run(), 0u) << "a block mixing zeros and sound never counts";

    // Inverted silence is negative zero: still silence.
    std::vector<float> zeros(480, 0.0f);
    std::vector<float> refs(480, 1.0f);
    p.pass({.mic = &zeros, .ref = &refs, .invert = true}, 48000.0f);
    zeros.assign(480, 0.0f);
    refs.assign(480, 1.0f);
    p.pass({.mic = &zeros, .ref = &refs, .invert = true}, 48000.0f);
    EXPECT_EQ(p.zero_run(), 960u);
    std::vector<float> none;
    p.pass({.mic = &none, .ref = &none}, 48000.0f);
    EXPECT_EQ(p.zero_run(), 960u) << "an empty block changes nothing";

    std::vector<float> one(480, 0.0f);
    one[7] = 0.5f;
    refs.assign(480, 1.0f);
    test::LogCapture log("Karvelt::engine::analyzer");
    p.pass({.mic = &one, .ref = &refs, .invert = true}, 48000.0f);
    EXPECT_EQ(p.zero_run(), 0u);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"info input gap gap_ms=20.0"}));
}

TEST(Pairing, AStalledReferenceEmptiesBothHistoriesAfterAWindow) {
    const std::size_t window = 4096;
    Pairing p(window);
    pass(p, {ramp(3000, 0.0f), ramp(3000, 0.0f)}, false);
    test::LogCapture log("Karvelt::engine::analyzer");
    // The reference stops: each pass trims both histories by what the microphone added, and no
    // new pairs reach the layers.
    pass(p, {ramp(1000, 0.0f), {}}, false);
    EXPECT_EQ(p.mic_history().size(), 4000u);
    EXPECT_EQ(p.ref_history().size(), 3000u);
    EXPECT_TRUE(p.new_mic().empty());
    pass(p, {ramp(1000, 0.0f), {}}, false);
    EXPECT_EQ(p.mic_history().size(), window);
    EXPECT_EQ(p.ref_history().size(), 3000u - 904u);
    EXPECT_EQ(p.paired(), 3000u - 904u);
    EXPECT_TRUE(p.full());
    EXPECT_TRUE(log.texts().empty());
    pass(p, {ramp(1000, 0.0f), {}}, false);
    pass(p, {ramp(1000, 0.0f), {}}, false);
    EXPECT_EQ(p.ref_history().size(), 96u);
    pass(p, {ramp(1000, 0.0f), {}}, false);
    EXPECT_TRUE(p.mic_history().empty());
    EXPECT_TRUE(p.ref_history().empty());
    EXPECT_EQ(p.paired(), 0u);
    EXPECT_FALSE(p.aligned());
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "info one stream stood still for the whole window, pairing again"}));
    // The reference returns: the next pass aligns afresh.
    pass(p, {ramp(500, 0.0f), ramp(300, 0.0f)}, false);
    EXPECT_TRUE(p.aligned());
    EXPECT_EQ(p.new_mic().size(), 300u);
}

// Two streams on clocks `drift` apart (the microphone's takes 1 + drift samples while the
// reference's takes one), each sample holding the instant it was taken at, in reference samples:
// whether the histories pair samples taken together can be read off them. A stream that stands
// still loses the instants meanwhile.
struct TwoClocks {
    double drift;
    double now = 0.0;
    std::uint64_t mic_taken = 0;

    Step next(std::size_t n, bool ref_runs = true, bool mic_runs = true) {
        Step s;
        for (std::size_t i = 0; i < n && ref_runs; ++i)
            s.ref.push_back(static_cast<float>(now + static_cast<double>(i)));
        now += static_cast<double>(n);
        for (;;) {
            const double at = static_cast<double>(mic_taken) / (1.0 + drift);
            if (at >= now) break;
            if (mic_runs) s.mic.push_back(static_cast<float>(at));
            ++mic_taken;
        }
        return s;
    }
};

// How far apart in time the samples of each pair in the histories were taken, the newest pair's
// and the largest.
std::pair<float, float> apart(const Pairing& p) {
    std::vector<float> mic;
    std::vector<float> ref;
    p.paired_window(mic, ref);
    EXPECT_EQ(mic.size(), ref.size());
    if (mic.empty()) return {1e9f, 1e9f};
    float worst = 0.0f;
    for (std::size_t i = 0; i < mic.size(); ++i)
        worst = std::max(worst, std::fabs(mic[i] - ref[i]));
    return {std::fabs(mic.back() - ref.back()), worst};
}

// On two clocks the microphone's count runs ahead of the reference's (or behind) by the drift;
// with that drift followed the histories pair samples taken together for as long as the run
// lasts, where they once took the surplus, when it passed the window, for a stream that stood
// still and paired the streams again. Every sample is handed out once, in order, the
// microphone's more or fewer than the reference's as the drift moves on.
TEST(Pairing, AFollowedDriftKeepsTheStreamsPaired) {
    const std::size_t window = 4096;
    for (const double drift : {0.02, -0.02}) {
        SCOPED_TRACE(drift);
        test::LogCapture log("Karvelt::engine::analyzer");
        Pairing p(window);
        TwoClocks clocks{drift};
        std::vector<float> mic_out;
        std::vector<float> ref_out;
        // 400 passes: the surplus passes the window after about 200.
        for (int i = 0; i < 400; ++i) {
            Step s = clocks.next(1000);
            p.pass({.mic = &s.mic, .ref = &s.ref, .drift = drift}, 48000.0f);
            mic_out.insert(mic_out.end(), p.new_mic().begin(), p.new_mic().end());
            ref_out.insert(ref_out.end(), p.new_ref().begin(), p.new_ref().end());
            const auto [newest, worst] = apart(p);
            ASSERT_LE(newest, 1.0f) << "pass " << i;
            // The drift moves the arrival over the window (and a pass): at most its share.
            ASSERT_LE(worst, std::fabs(drift) * (window + 1000) + 1.0f) << "pass " << i;
        }
        EXPECT_EQ(log.texts(), std::vector<std::string>{});
        EXPECT_NEAR(static_cast<double>(p.skew()), drift * 400000.0, 1.0);
        EXPECT_TRUE(p.full());
        EXPECT_GE(p.paired(), window - 1000);
        // Each stream's samples, each once and in order.
        for (std::size_t i = 1; i < ref_out.size(); ++i)
            ASSERT_EQ(ref_out[i] - ref_out[i - 1], 1.0f) << i;
        for (std::size_t i = 1; i < mic_out.size(); ++i)
            ASSERT_NEAR(mic_out[i] - mic_out[i - 1], 1.0 / (1.0 + drift), 0.1) << i;
        EXPECT_GT(ref_out.size(), 398000u);
        EXPECT_NEAR(static_cast<double>(mic_out.size()),
                    static_cast<double>(ref_out.size()) * (1.0 + drift), 2.0);
    }
}

// A stream that truly stands still is still one: under a followed drift the reference stops for
// longer than a window, the histories start again with the stall message, and once it returns
// the newest samples are paired again, the drift's skew kept.
TEST(Pairing, AStreamStandingStillIsAStallUnderDriftToo) {
    const double drift = 0.02;
    Pairing p(4096);
    TwoClocks clocks{drift};
    for (int i = 0; i < 100; ++i) {
        Step s = clocks.next(1000);
        p.pass({.mic = &s.mic, .ref = &s.ref, .drift = drift}, 48000.0f);
    }
    const std::int64_t skew = p.skew();
    test::LogCapture log("Karvelt::engine::analyzer");
    for (int i = 0; i < 5; ++i) {
        Step s = clocks.next(1000, false);
        p.pass({.mic = &s.mic, .ref = &s.ref, .drift = drift}, 48000.0f);
        EXPECT_TRUE(p.new_ref().empty());
    }
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "info one stream stood still for the whole window, pairing again"}));
    EXPECT_FALSE(p.aligned());
    for (int i = 0; i < 3; ++i) {
        Step s = clocks.next(1000);
        p.pass({.mic = &s.mic, .ref = &s.ref, .drift = drift}, 48000.0f);
    }
    EXPECT_TRUE(p.aligned());
    EXPECT_LE(apart(p).first, 1.0f);
    EXPECT_NEAR(static_cast<double>(p.skew()), static_cast<double>(skew) + drift * 3000.0, 1.0);
}

// The microphone stands still for half a second while the reference plays on (an interface
// that hung): when its samples come back without what it missed they pair with the reference of
// their own time at once, newest to newest, and the drift's skew grows only with what pairs. A
// microphone that was late but delivers everything it owed pairs on as it did. Before, its
// samples paired with the reference of half a second before until a whole window had passed, and
// the skew grew with every reference sample of the stall.
TEST(Pairing, AMicrophoneBackWithoutWhatItMissedPairsAgainAtOnce) {
    struct Case {
        const char* what;
        bool delivered_late;  // what the microphone missed comes in one block when it is back
        bool pairs_again;
    };
    const double drift = 0.02;
    for (const Case c : {Case{"lost", false, true}, Case{"late", true, false}}) {
        SCOPED_TRACE(c.what);
        Pairing p(65536);
        TwoClocks clocks{drift};
        for (int i = 0; i < 100; ++i) {
            Step s = clocks.next(1000);
            p.pass({.mic = &s.mic, .ref = &s.ref, .drift = drift}, 48000.0f);
        }
        const std::int64_t skew = p.skew();
        const std::uint64_t paired_to = p.ref_end();
        test::LogCapture log("Karvelt::engine::analyzer");
        std::vector<float> owed;
        for (int i = 0; i < 24; ++i) {
            Step s = clocks.next(1000);
            owed.insert(owed.end(), s.mic.begin(), s.mic.end());
            s.mic.clear();
            p.pass({.mic = &s.mic, .ref = &s.ref, .drift = drift}, 48000.0f);
            EXPECT_FALSE(p.paired_again());
        }
        std::optional<std::uint64_t> again;
        std::uint64_t dropped_ref = 0;
        for (int i = 0; i < 5; ++i) {
            Step s = clocks.next(1000);
            if (i == 0 && c.delivered_late) s.mic.insert(s.mic.begin(), owed.begin(), owed.end());
            const std::uint64_t before = p.ref_end();
            p.pass({.mic = &s.mic, .ref = &s.ref, .drift = drift}, 48000.0f);
            if (p.paired_again()) {
                again = p.paired_again();
                dropped_ref = before + s.ref.size() - p.ref_end();
            }
            if (i >= 2) {
                EXPECT_LE(apart(p).first, 1.0f) << "pass " << i;
            }
        }
        EXPECT_EQ(again.has_value(), c.pairs_again);
        const std::vector<std::string> lines = log.texts();
        const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with(
                "info the microphone came back without what it missed, pairing again");
        });
        EXPECT_EQ(said, c.pairs_again ? 1 : 0);
        if (!c.pairs_again) continue;
        // The seam is where the pairs stopped: the reference came up to a pass ahead of them.
        EXPECT_GE(*again, paired_to);
        EXPECT_LE(*again, paired_to + 1000);
        EXPECT_GT(dropped_ref, 23000u) << "the reference of the stall goes";
        // The skew grew with the pairs after the stall, not with the reference of the stall.
        EXPECT_NEAR(
            static_cast<double>(p.skew()),
            static_cast<double>(skew) + drift * static_cast<double>(p.ref_end() - paired_to), 1.5);
    }
}

TEST(Pairing, TheWindowTrimKeepsTheNewestPairs) {
    Pairing p(1000);
    pass(p, {ramp(800, 0.0f), ramp(800, 0.0f)}, false);
    pass(p, {ramp(800, 800.0f), ramp(800, 800.0f)}, false);
    // The new pairs of this pass are handed on whole; the histories keep the newest 1000.
    EXPECT_EQ(p.new_mic().size(), 800u);
    EXPECT_EQ(p.mic_history().size(), 1000u);
    std::vector<float> kept;
    p.mic_history().copy(0, 1, kept);
    EXPECT_EQ(kept, std::vector<float>{600.0f});
    EXPECT_EQ(p.paired(), 1000u);
    EXPECT_EQ(p.longest(), 1000u);
}

TEST(Pairing, WindowAndPeriodFollowTheSignalAndRate) {
    struct Case {
        float fs;
        Signal signal;
        float sweep_secs;
        bool output;
        std::optional<std::size_t> period;
        std::size_t window;
    };
    const Case cases[] = {
        {48000, Signal::Pink, 4.0f, true, std::nullopt, 65536},
        {44100, Signal::Sine, 4.0f, true, std::nullopt, 65536},
        {96000, Signal::Pink, 4.0f, true, std::nullopt, 131072},
        {192000, Signal::Off, 4.0f, true, std::nullopt, 262144},
        {48000, Signal::Sweep, 4.0f, true, 192000, 216000},
        {48000, Signal::Sweep, 0.05f, true, 4800, 65536},
        {48000, Signal::Chirp, 4.0f, true, 24000, 65536},
        {48000, Signal::Sweep, 10.0f, true, 480000, 216000},
        // Without an output nothing plays, whatever the setting.
        {48000, Signal::Sweep, 4.0f, false, std::nullopt, 65536},
        // Below about 14.6 kHz the range is empty: 4.5 s wins.
        {8000, Signal::Sweep, 4.0f, true, 32000, 36000},
        {8000, Signal::Chirp, 4.0f, true, 4000, 36000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fs << " Hz, signal " << static_cast<int>(c.signal)
                                        << ", " << c.sweep_secs << " s");
        const auto period = sweep_period(c.fs, c.signal, c.sweep_secs, c.output);
        EXPECT_EQ(period, c.period);
        EXPECT_EQ(pair_window(c.fs, period), c.window);
    }
}

}  // namespace
}  // namespace kv::analyzer
